// labels: dbus
// The main window with its controller, settings and pane text wired, against a scripted engine:
// the 500 ms progress tick, seeking by the bar, the end of a recording moving on to the next
// one, frame steps, the settings file and dialog, and side-file text drawn over the picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "app/AppPaths.h"
#include "app/BrevantoSettings.h"
#include "app/CAboutDlg.h"
#include "app/CBrevantoDlg.h"
#include "app/CLoadBarDlg.h"
#include "app/CNVRListDlg.h"
#include "app/CTransparentStatic.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"
#include "app/NVRSettingDlg.h"
#include "app/ParserMediaFileThread.h"
#include "app/SnapshotFile.h"
#include "media/CTarvPlayerImageData.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// GoogleTest takes ownership of the registered environment, so the raw new has no matching delete
// here. The namespace-scope initialiser registers it while the binary starts, and GoogleTest sets
// environments up before the first test; widgets cannot be built without an application object.
// The pointer itself is kept just to have something to initialise.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Accepts every name by its extension; a name holding "locked" carries the password "pw".
MediaProbeResult AcceptByExtension(const QString& path) {
    MediaProbeResult r;
    // A negative kind marks an extension that is not recognised. The file's content plays no part
    // in the verdict, which is why the tests can use empty files as recordings.
    const int kind = KindFromExtension(path);
    r.code = kind < 0 ? kProbeBadExtension : kProbeAccepted;
    // The lower bound of 0 keeps a rejected name from casting -1 to the enum; such a result is
    // told apart by its code, not by its kind.
    r.kind = static_cast<MediaKind>(std::max(kind, 0));
    if (path.contains(u"locked"))
        r.password = QStringLiteral("pw");
    return r;
}

// The scripted engine, with play times that are calendar times (as recorder files have), so
// side-file text is shown.
class CalendarEngine : public FakeEngineApi {
  public:
    // The base class answers first, so its error code for a failed call passes through unchanged
    // and the output is left as the base set it. The flag is forced to 1 just on success, and a
    // null output pointer is tolerated.
    int GetTarvPlayerIsTarvgFormatFrameTime(const std::string& handle, int* out) override {
        const int r = FakeEngineApi::GetTarvPlayerIsTarvgFormatFrameTime(handle, out);
        if (r == 0 && out)
            *out = 1;
        return r;
    }
};

// Shared fixture for the window tests. Member order matters: scoped_ holds a reference to engine_,
// so engine_ has to be constructed earlier and destroyed later, and the window comes last so that
// it goes before the engine and the folders it uses. A test normally scripts the engine and writes
// settings first, then calls MakeWindow, then adds files or calls Initialise.
class Wiring : public ::testing::Test {
  protected:
    // The hooks are process-wide statics, so they are installed before a window exists. The root
    // moves to a fresh temporary folder for each test, so a settings file written by one test is
    // not seen by the next.
    void SetUp() override {
        AppPaths::SetRootForTest(Q(root_.path()));
        ParserMediaFileThread::SetProbeForTest(AcceptByExtension);
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& text) { messages_ << text; });
    }
    // The window is destroyed while the hooks are still in place, since closing it may still use
    // them. The message sink captures this fixture and would dangle if it stayed installed into
    // the next test.
    void TearDown() override {
        dlg_.reset();
        ParserMediaFileThread::SetProbeForTest(nullptr);
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    // Builds and shows the window with its questions, notices, sleeps and folder opening replaced
    // by stubs, so that no test blocks on user input. It does not call Initialise: tests that
    // depend on the settings file or on the arguments do that themselves, and others may replace a
    // stub afterwards.
    void MakeWindow(const QStringList& args = {}) {
        dlg_ = std::make_unique<CBrevantoDlg>(args);
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->SetAutoLinkQuestionForTest([] { return false; });
        dlg_->SetMissingNoticeForTest([] {});
        dlg_->Controller()->SetSleeper([](int) {});
        dlg_->Controller()->SetFolderOpener([](const QString&) {});
        dlg_->resize(1280, 800);
        dlg_->show();
    }
    // Creates the file in dir_, apart from the application root, and returns its full path. The
    // QFile destructor closes and flushes it before the caller gets the path, so the content is on
    // disk by the time the window opens it.
    QString File(const std::string& name, const QByteArray& content = {}) {
        const QString p = Q(dir_.File(name));
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return p;
    }
    // Starts from the defaults and lets the caller change single fields, so a test states just
    // what differs. It has to run before Initialise, which reads the file. A failed ASSERT here
    // leaves this helper but not the calling test.
    void WriteSettingsFile(const std::function<void(BrevantoSettings&)>& change) {
        BrevantoSettings s;
        SetDefaultSettings(s);
        change(s);
        ASSERT_TRUE(WriteSettings(AppPaths::SettingsFile(), s, false));
    }
    // Filters the engine's record for one player handle down to one command and keeps the recorded
    // order, so tests can check both how many were sent and in which sequence.
    std::vector<RecordedCommand> Commands(const std::string& handle, int command) const {
        std::vector<RecordedCommand> out;
        for (const RecordedCommand& c : engine_.CommandsFor(handle))
            if (c.command == command)
                out.push_back(c);
        return out;
    }
    CxSkinButton* Button(int id) const { return dlg_->Controller()->Button(id); }
    void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }

    CalendarEngine engine_;
    ScopedEngineApi scoped_{engine_};
    tarv::test::TempDir root_;
    tarv::test::TempDir dir_;
    QStringList messages_;
    std::unique_ptr<CBrevantoDlg> dlg_;
};

TEST_F(Wiring, ProgressTickMovesTheSeekBarAndReleasingItSeeks) {
    PlayerScript script;
    // 150 of 600 seconds is 25 %, the bar position awaited below; the same length turns a release
    // at 50 % into a seek to second 300.
    script.fileLength = 600;
    script.filePlayTime = 150;
    engine_.SetDefaultScript(script);
    MakeWindow();
    dlg_->AddMediaFiles({File("a.avi")});
    ASSERT_EQ(engine_.Created().size(), 1u);
    const std::string handle = engine_.Created()[0];
    CControllerDlg& controller = *dlg_->Controller();
    ASSERT_TRUE(controller.ProgressTimerActive());

    // The timer's own tick (not a direct call) brings the bar to 150 of 600 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.SeekBar().GetPos() == 25; }, 5000))
        << controller.SeekBar().GetPos();

    // Press and release the bar at 50 % with the mouse (the first pixel that stands for 50).
    CBitmapSlider& bar = controller.SeekBar();
    // Several pixels can stand for the same value, so the search starts at the pixel for 49 and
    // walks right until the value reaches 50. The check after the loop catches a bar too narrow to
    // have a pixel for exactly 50.
    int x = bar.ValueToPixel(49);
    while (bar.PixelToValue(x) < 50)
        ++x;
    ASSERT_EQ(bar.PixelToValue(x), 50);
    const QPoint middle(x, bar.height() / 2);
    QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, middle);
    QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, middle);
    // The seek is awaited rather than expected at once, because it may reach the engine after the
    // release has returned.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Commands(handle, TarvPlayerCmdSeek).empty(); }));
    const auto seeks = Commands(handle, TarvPlayerCmdSeek);
    // One seek for the whole gesture: the press must not send one of its own.
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].argument, 300);
    EXPECT_TRUE(controller.ProgressTimerActive());
}

// One row per button pressed before the recording ends, with the state expected once the next
// recording has started.
struct EndCase {
    const char* name;
    int control;  // pressed while the first recording plays
    double factorAfter;
    std::optional<int64_t> speedCode;  // the speed command the next recording gets
};

class EndOfRecording : public Wiring, public ::testing::WithParamInterface<EndCase> {};

// Presses a control during the first recording, ends it, and checks what carries over to the
// second: the speed factor does, the reverse direction does not. It then ends the second one to
// cover the end of the list.
TEST_P(EndOfRecording, NextRecordingPlaysWithTheUsersSpeedButNotReverse) {
    const EndCase c = GetParam();
    MakeWindow();
    const QString a = File("a.avi"), b = File("b.avi");
    dlg_->AddMediaFiles({a, b});
    ASSERT_EQ(engine_.Created().size(), 1u);
    const std::string first = engine_.Created()[0];
    Click(c.control);

    // The scripted status changes without an event, so the end is noticed at the next progress
    // tick. Calling the tick directly avoids waiting for the timer and fixes the moment of the
    // change.
    engine_.SetStatus(first, 0);  // the recording ended
    dlg_->Controller()->ProgressTick();

    ASSERT_EQ(engine_.Created().size(), 2u);
    const std::string next = engine_.Created()[1];
    EXPECT_EQ(engine_.RegisteredMediaPath(next), b.toStdString());
    // The old player must be gone, not just idle, or handles would pile up as the list plays
    // through.
    EXPECT_FALSE(engine_.Alive(first));
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 1);
    EXPECT_EQ(dlg_->SpeedFactor(), c.factorAfter);
    EXPECT_FALSE(dlg_->Controller()->Reverse());
    const auto speeds = Commands(next, TarvPlayerCmdSpeed);
    // With a code, exactly one speed command is expected, so a repeated one fails too. Without a
    // code the next recording runs at normal speed and must get no speed command at all.
    if (c.speedCode) {
        ASSERT_EQ(speeds.size(), 1u);
        EXPECT_EQ(speeds[0].argument, c.speedCode);
    } else {
        EXPECT_TRUE(speeds.empty());
    }
    EXPECT_TRUE(Commands(next, TarvPlayerCmdReverse).empty());
    EXPECT_TRUE(dlg_->Controller()->ProgressTimerActive());

    // The end of the last recording stops everything and plays nothing more.
    engine_.SetStatus(next, 0);
    dlg_->Controller()->ProgressTick();
    EXPECT_EQ(engine_.Created().size(), 2u);
    EXPECT_FALSE(dlg_->Controller()->ProgressTimerActive());
    EXPECT_TRUE(dlg_->Controller()->StopRequested());
}

// The command code is not the factor: double speed is sent as 2 and half speed as -1. The reverse
// row expects factor 1.0 and no speed command, which shows that the direction is dropped and not
// turned into a speed.
INSTANTIATE_TEST_SUITE_P(Table, EndOfRecording,
                         ::testing::Values(EndCase{"Faster", kCtlFast, 2.0, 2},
                                           EndCase{"Slower", kCtlSlow, 0.5, -1},
                                           EndCase{"Reverse", kCtlRewind, 1.0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row combines how the picked entry fails with what the first recording is doing at that
// moment.
struct PickedFailureCase {
    const char* name;
    const char* file;    // the entry double-clicked in the list
    bool removed;        // its file is gone by then
    bool playing;        // the first recording still plays when it is picked
    bool endsMeanwhile;  // the first recording ends while the notice or prompt is up
    const char* opened;  // what opens straight after the failure (empty: nothing)
};

class PickedFailure : public Wiring, public ::testing::WithParamInterface<PickedFailureCase> {};

// An entry double-clicked in the list that fails to open leaves the recording that plays alone:
// its seek bar goes on following it and its end still moves on to the next item that opens.
// With nothing playing the failure changes nothing; when the playing recording ended during
// the notice, the next item after it opens at once.
TEST_P(PickedFailure, PlayingRecordingKeepsItsProgressAndItsEnd) {
    const PickedFailureCase c = GetParam();
    PlayerScript script;
    script.fileLength = 600;
    engine_.SetDefaultScript(script);
    MakeWindow();
    // The failing entry sits between two that open, at index 1. Going on from it therefore has to
    // land on index 2, which tells skipping ahead apart from starting again at index 0.
    const QString a = File("a.avi"), picked = File(c.file), z = File("z.avi");
    // Declared before the callback that captures it by reference, and filled in once the player
    // has been created. The callback runs later, at the double click.
    std::string first;
    int refusals = 0;
    // Stands for the moment a notice or prompt is on screen. In the row where the recording ends
    // meanwhile, the first call marks it as ended before returning, so the window finds it
    // finished when it resumes. Later calls just count.
    const auto refused = [&] {
        ++refusals;
        if (c.endsMeanwhile && refusals == 1)
            engine_.SetStatus(first, 0);
    };
    dlg_->SetMissingNoticeForTest(refused);
    // Returning false is the user's refusal. The prompt shares the counter with the missing-file
    // notice, so the checks below treat both failures alike.
    dlg_->SetPasswordPromptForTest([&](const MediaItem&, QString*) {
        refused();
        return false;
    });
    dlg_->AddMediaFiles({a, picked, z});
    ASSERT_EQ(dlg_->Media().Count(), 3);
    ASSERT_EQ(engine_.Created().size(), 1u);
    first = engine_.Created()[0];
    // Stopping by the button leaves no current recording, hence the index of -1 expected further
    // down.
    if (!c.playing)
        Click(kCtlStop);
    // Removed after it was added, so the list still holds an entry whose file is gone.
    if (c.removed) {
        ASSERT_TRUE(QFile::remove(picked));
    }

    QListWidget* list = dlg_->ListPanel()->FileList();
    ASSERT_EQ(list->count(), 3);
    // The user's double click on the entry's row, event by event as the window system sends it.
    const QPointF at = list->visualItemRect(list->item(1)).center();
    for (QEvent::Type type :
         {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonPress,
          QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        const bool down = type != QEvent::MouseButtonRelease;
        // The button that changed is the left one in all five events, but the set of held buttons
        // is empty on a release. visualItemRect gives viewport coordinates, so the events go to
        // the viewport and not to the list widget.
        QMouseEvent e(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                      down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &e);
    }
    // The entry may be opened after the events have been handled, so the test waits for the first
    // notice or prompt before checking anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return refusals > 0; }, 5000)) << "the entry was not opened";
    CControllerDlg& controller = *dlg_->Controller();
    if (c.removed) {
        EXPECT_EQ(dlg_->Media().At(1)->missing, 1);
    }

    // The first recording ended during the notice, so playback goes on from the failed entry at
    // index 1 to index 2 without waiting for a further end. The remaining checks assume the first
    // recording is alive, so this row returns here.
    if (*c.opened != 0) {
        ASSERT_EQ(engine_.Created().size(), 2u);
        EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[1]), dir_.File(c.opened));
        EXPECT_EQ(dlg_->Media().CurrentIndex(), 2);
        EXPECT_TRUE(controller.ProgressTimerActive());
        return;
    }
    EXPECT_EQ(engine_.Created().size(), 1u);
    // One pick gives one notice; the failing entry is not retried while the first recording goes
    // on.
    EXPECT_EQ(refusals, 1);
    if (!c.playing) {
        EXPECT_FALSE(controller.ProgressTimerActive());
        EXPECT_EQ(dlg_->Media().CurrentIndex(), -1);
        return;
    }
    EXPECT_TRUE(engine_.Alive(first));
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
    ASSERT_TRUE(controller.ProgressTimerActive());
    // The timer's own ticks: the bar follows the play position, and the end moves on past the
    // failing entry to the last one.
    engine_.SetFilePlayTime(first, 300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.SeekBar().GetPos() == 50; }, 5000))
        << controller.SeekBar().GetPos();
    // Here the list walks from index 0 over the failing index 1 to index 2, driven by the running
    // timer and not by a direct tick.
    engine_.SetStatus(first, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine_.Created().size() == 2u; }, 5000));
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[1]), z.toStdString());
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PickedFailure,
    ::testing::Values(
        PickedFailureCase{"MissingWhilePlaying", "b.avi", true, true, false, ""},
        PickedFailureCase{"PasswordRefusedWhilePlaying", "locked.nvr", false, true, false, ""},
        PickedFailureCase{"MissingWhileStopped", "b.avi", true, false, false, ""},
        PickedFailureCase{"MissingAsThePlayingOneEnds", "b.avi", true, true, true, "z.avi"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stopped player and an ended one both leave nothing playing. The tick after the stop checks
// that the controller tells them apart: the second file must not get a player.
TEST_F(Wiring, StopEndsPlaybackAndNoNextRecordingStarts) {
    MakeWindow();
    dlg_->AddMediaFiles({File("a.avi"), File("b.avi")});
    ASSERT_EQ(engine_.Created().size(), 1u);
    Click(kCtlStop);
    EXPECT_FALSE(engine_.Alive(engine_.Created()[0]));
    EXPECT_FALSE(dlg_->Pane(0)->IsDrawing());
    dlg_->Controller()->ProgressTick();
    EXPECT_EQ(engine_.Created().size(), 1u) << "a stop is not the end of a recording";
}

TEST_F(Wiring, FrameStepsOnlyWhilePaused) {
    MakeWindow();
    dlg_->AddMediaFiles({File("a.avi")});
    ASSERT_EQ(engine_.Created().size(), 1u);
    const std::string handle = engine_.Created()[0];

    // Both step buttons are clicked during playback first, so a step sent in the wrong state shows
    // up before the count of two is taken.
    Click(kCtlStepForward);
    Click(kCtlStepBackward);
    EXPECT_TRUE(Commands(handle, TarvPlayerCmdFrameStep).empty()) << "playing: no steps";

    Click(kCtlPause);
    ASSERT_EQ(dlg_->Players().GetGroupState(), ChannelPaused);
    Click(kCtlStepForward);
    Click(kCtlStepBackward);
    const auto steps = Commands(handle, TarvPlayerCmdFrameStep);
    // The argument is the direction and size of the step: 1 for one frame forward, -1 for one
    // back, in the order of the clicks.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].argument, 1);
    EXPECT_EQ(steps[1].argument, -1);

    Click(kCtlResumePlay);
    ASSERT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying);
    Click(kCtlStepForward);
    // Still two: the command record is cumulative, so a third entry would mean that the last click
    // got through.
    EXPECT_EQ(Commands(handle, TarvPlayerCmdFrameStep).size(), 2u) << "playing again: no steps";
}

TEST_F(Wiring, FirstStartWritesTheSettingsFileAndTheAutoLinkAnswerIsKept) {
    const QString file = AppPaths::SettingsFile();
    // The temporary root starts without a settings file; without this check a leftover file would
    // make the test pass for the wrong reason.
    ASSERT_FALSE(QFile::exists(file));
    MakeWindow();
    dlg_->Initialise();
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_TRUE(file.endsWith("/BrevantoInfo.ini"));
    BrevantoSettings onDisk;
    ASSERT_TRUE(ReadSettings(file, onDisk));
    // Compares the whole structure after a round trip through the file, so a field that is not
    // written or not read back shows up once it differs from what the reader leaves.
    EXPECT_EQ(onDisk, dlg_->Settings());

    // Replaces the stub from MakeWindow that answers no. The file is then read again from disk,
    // because the value in the window's memory would not show that the answer was saved.
    dlg_->SetAutoLinkQuestionForTest([] { return true; });
    dlg_->OpenFiles({File("20240102-100000-CH01.avi")});
    ASSERT_TRUE(ReadSettings(file, onDisk));
    EXPECT_TRUE(onDisk.autoLinkFile) << "the answer outlives the run";
}

TEST_F(Wiring, ExistingSettingsFileIsReadNotOverwritten) {
    // The values differ from the ones a default start would give, so finding them in the window
    // proves they came from the file. The position seconds are checked in the players' context as
    // well, since that is where a later open takes them from.
    WriteSettingsFile([](BrevantoSettings& s) {
        s.showName = false;
        s.posTime = 17;
        s.snapShotPath = "/somewhere/shots";
    });
    MakeWindow();
    dlg_->Initialise();
    EXPECT_FALSE(dlg_->Settings().showName);
    EXPECT_EQ(dlg_->Settings().posTime, 17);
    EXPECT_EQ(dlg_->SnapshotFolder(), "/somewhere/shots");
    EXPECT_EQ(dlg_->Players().Context().posSeconds, 17);
}

TEST_F(Wiring, SettingsDialogAppliesTheDisplaySwitchesToThePlayingChannel) {
    MakeWindow();
    dlg_->Initialise();
    dlg_->AddMediaFiles({File("a.avi")});
    ASSERT_EQ(engine_.Created().size(), 1u);
    const std::string handle = engine_.Created()[0];
    // The starting state is checked first; otherwise the switched-off values below could have been
    // there all along.
    ASSERT_TRUE(dlg_->Pane(0)->Osd().ShowTime());
    ASSERT_EQ(dlg_->Pane(0)->Osd().PosSeconds(), 3);

    bool ran = false;
    // Runs in place of the modal dialog, which would otherwise wait for a user. It changes two
    // boxes, accepts the dialog and returns the matching code, so the window goes down its normal
    // path for OK.
    dlg_->SetSettingsRunnerForTest([&](NVRSettingDlg& dlg) {
        ran = true;
        static_cast<QCheckBox*>(dlg.Control(NVRSettingDlg::kShowTime))->setChecked(false);
        static_cast<QCheckBox*>(dlg.Control(NVRSettingDlg::kPosEnable))->setChecked(false);
        dlg.accept();
        return int(QDialog::Accepted);
    });
    Click(kCtlSetting);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(dlg_->Settings().showTime);
    EXPECT_FALSE(dlg_->Pane(0)->Osd().ShowTime());
    // Switching the POS text off is expressed as 0 seconds, down from the 3 checked above.
    EXPECT_EQ(dlg_->Pane(0)->Osd().PosSeconds(), 0);
    EXPECT_TRUE(dlg_->Pane(0)->Osd().ShowServerName()) << "untouched switches stay";
    // The change has to reach four places: the pane, the engine's own display for the open handle,
    // the context used for later opens, and the file.
    ASSERT_TRUE(engine_.Osd(handle).has_value());
    EXPECT_EQ(engine_.Osd(handle)->dateTime, 0);
    EXPECT_EQ(dlg_->Players().Context().posSeconds, 0) << "the next open gets the new switches";
    BrevantoSettings onDisk;
    ASSERT_TRUE(ReadSettings(AppPaths::SettingsFile(), onDisk));
    EXPECT_FALSE(onDisk.showTime);
}

TEST_F(Wiring, LoadingBoxStaysCentredOverTheMovedAndResizedWindow) {
    if (!QFile::exists(AppPaths::Join(AppPaths::DataDir(), "mplayer/bar.gif")))
        GTEST_SKIP() << "no loading animation in the data folder (BREVANTO_DATA_DIR)";
    MakeWindow();
    dlg_->ShowLoadingBox();
    auto* box = dlg_->findChild<CLoadBarDlg*>();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    // Both centres are rounded to whole pixels, so an odd and an even size can differ by one on
    // each axis. The distance adds both axes, so one pixel off in x and one in y still passes at
    // 2.
    const auto centred = [&] {
        const QRect area(dlg_->mapToGlobal(QPoint(0, 0)), dlg_->size());
        return (box->geometry().center() - area.center()).manhattanLength() <= 2;
    };
    EXPECT_TRUE(centred());
    // The box has its own screen position, so it has to be moved along with the window. The wait
    // lets the move and resize events be delivered first.
    dlg_->move(dlg_->pos() + QPoint(37, 21));
    EXPECT_TRUE(QTest::qWaitFor(centred, 2000)) << "after a move";
    dlg_->resize(1100, 780);
    EXPECT_TRUE(QTest::qWaitFor(centred, 2000)) << "after a resize";
    dlg_->HideLoadingBox();
    EXPECT_FALSE(box->isVisible());
}

struct ClickCase {
    const char* name;
    int windowWidth;
    int id;
};

class ClickThrough : public Wiring, public ::testing::WithParamInterface<ClickCase> {};

// Clicks go through the window's real widget tree: every pixel of the button's face belongs to
// the button, and a click at window coordinates where the time label lies over the button works
// the button.
TEST_P(ClickThrough, WholeButtonFaceTakesClicksAtWindowCoordinates) {
    const ClickCase c = GetParam();
    MakeWindow();
    // Overrides the 1280 set by MakeWindow. The events are processed so that the layout has
    // settled before positions are read, and the width check confirms that the controller spans
    // the window.
    dlg_->resize(c.windowWidth, 768);
    QApplication::processEvents();
    ASSERT_EQ(dlg_->Controller()->width(), c.windowWidth);
    CxSkinButton* button = Button(c.id);
    ASSERT_TRUE(button->isVisible());
    ASSERT_TRUE(button->isEnabled());
    const QRect face(button->mapTo(dlg_.get(), QPoint(0, 0)), button->size());
    int dead = 0;
    // QRect's bottom and right are inclusive, hence the <= in both loops. childAt returns the
    // topmost visible child at a point, so a label lying over the button counts as a dead pixel
    // even if it looks transparent.
    for (int y = face.top(); y <= face.bottom(); ++y)
        for (int x = face.left(); x <= face.right(); ++x)
            if (dlg_->childAt(x, y) != button)
                ++dead;
    EXPECT_EQ(dead, 0) << "pixels of the face that another control takes";

    // Where the time label overlaps the button (its middle otherwise).
    QWidget* label = dlg_->Controller()->Control(kCtlTimeLabel);
    const QRect labelRect(label->mapTo(dlg_.get(), QPoint(0, 0)), label->size());
    const QRect overlap = face.intersected(labelRect);
    const QPoint at = overlap.isEmpty() ? face.center() : overlap.center();
    int settingsRuns = 0;
    // Counts the runs and reports a cancel, so the settings click can be observed without changing
    // any settings.
    dlg_->SetSettingsRunnerForTest([&](NVRSettingDlg&) {
        ++settingsRuns;
        return int(QDialog::Rejected);
    });
    // Sent to the native window and not to the button, so Qt's own hit testing decides which
    // widget gets it. A click sent straight to the button would pass even with the label in the
    // way.
    QTest::mouseClick(dlg_->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QApplication::processEvents();
    if (c.id == kCtlSetting) {
        EXPECT_EQ(settingsRuns, 1);
    } else {
        EXPECT_TRUE(dlg_->Controller()->Muted());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClickThrough,
                         ::testing::Values(ClickCase{"Setting1024", 1024, kCtlSetting},
                                           ClickCase{"Sound1024", 1024, kCtlVolumeOff},
                                           ClickCase{"Setting1280", 1280, kCtlSetting},
                                           ClickCase{"Sound1280", 1280, kCtlVolumeOff},
                                           ClickCase{"Setting1600", 1600, kCtlSetting}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pixels of the pane's overlay colour (red 231, green 177, blue 78) in its composed picture.
int OverlayPixels(const QImage& image) {
    // Only exact matches count. Edge pixels blended by text smoothing fall out, so callers that
    // expect text ask for more than 20 pixels and not for a precise number; callers that expect
    // none can ask for 0.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == qRgb(231, 177, 78))
                ++n;
    return n;
}

// The window's menu opens the About box: the program's icon (our artwork), its version line, a
// notice and OK. The windows carry the icon.
TEST_F(Wiring, AboutBoxFromTheWindowMenuShowsTheIconAndVersion) {
    MakeWindow();
    EXPECT_FALSE(dlg_->windowIcon().isNull());
    QAction* about = nullptr;
    for (QAction* a : dlg_->WindowMenu()->actions())
        if (a->text() == "&About Brevanto...")
            about = a;
    ASSERT_NE(about, nullptr);
    int runs = 0;
    // The runner gets the box while it is alive, so all checks on its contents happen inside. It
    // is shown without a modal loop, and the click on OK has to set the result on its own.
    dlg_->SetAboutRunnerForTest([&](CAboutDlg& box) {
        ++runs;
        box.show();
        EXPECT_EQ(box.VersionLabel()->text(), "Brevanto Version 3.0.1.0");
        EXPECT_FALSE(box.NoticeLabel()->text().isEmpty());
        const QImage icon = box.IconLabel()->pixmap().toImage();
        EXPECT_FALSE(icon.isNull());
        // The artwork is drawn: opaque pixels in the middle, a transparent corner.
        EXPECT_EQ(qAlpha(icon.pixel(icon.width() / 2, icon.height() / 2)), 255);
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        QTest::mouseClick(box.OkButton(), Qt::LeftButton);
        EXPECT_EQ(box.result(), int(QDialog::Accepted));
        return box.result();
    });
    about->trigger();
    // A menu entry that opens the box twice, or not at all, fails here.
    EXPECT_EQ(runs, 1);
}

// A playlist pane whose channel has no recordings: "No video ..." in the overlay colour over the
// pane and a 500 ms picture timer; hiding it takes the text away and gives a drawing pane its
// picture period back.
TEST_F(Wiring, NoRecordingDisplayShowsItsTextAndSlowsThePane) {
    MakeWindow();
    CVideoDlg* pane = dlg_->Pane(0);
    dlg_->PaneGrid().Layout(1, 0);
    QApplication::processEvents();
    ASSERT_TRUE(pane->isVisible());
    // The bare pane must hold no pixel of the overlay colour, or the count after the text appears
    // would prove nothing.
    ASSERT_EQ(OverlayPixels(pane->grab().toImage()), 0);

    dlg_->ShowNoRecording(0);
    EXPECT_TRUE(pane->NoRecordingShown());
    EXPECT_TRUE(pane->NoRecordingText(0)->isVisible());
    EXPECT_EQ(pane->NoRecordingText(0)->Text(), "No video ...");
    EXPECT_TRUE(pane->NoRecordingText(1)->isVisible());
    EXPECT_EQ(pane->TickPeriodMs(), CVideoDlg::kNoRecordingTickMs);
    EXPECT_GT(OverlayPixels(pane->grab().toImage()), 20) << "the text is drawn over the pane";

    pane->HideNoRecording();
    EXPECT_FALSE(pane->NoRecordingShown());
    EXPECT_FALSE(pane->NoRecordingText(0)->isVisible());
    EXPECT_FALSE(pane->NoRecordingText(1)->isVisible());
    EXPECT_EQ(pane->TickPeriodMs(), 0) << "a pane that draws nothing stops its timer";
    EXPECT_EQ(OverlayPixels(pane->grab().toImage()), 0);

    // A drawing pane: the display slows its pictures, hiding it restores their period.
    dlg_->AddMediaFiles({File("a.avi")});
    ASSERT_TRUE(pane->IsDrawing());
    const int drawingPeriod = pane->TickPeriodMs();
    ASSERT_GT(drawingPeriod, 0);
    // The drawing period must be shorter than the slow one; were they equal, the slowdown and the
    // restored period could not be told apart.
    ASSERT_LT(drawingPeriod, CVideoDlg::kNoRecordingTickMs);
    pane->ShowNoRecording();
    EXPECT_EQ(pane->TickPeriodMs(), CVideoDlg::kNoRecordingTickMs);
    pane->HideNoRecording();
    EXPECT_EQ(pane->TickPeriodMs(), drawingPeriod);
}

struct TextCase {
    const char* name;
    bool showPos;
    bool expectText;
};

class SideFileText : public Wiring, public ::testing::WithParamInterface<TextCase> {};

// The recording's play time equals the stamp of the single side-file line, so the line is due at
// the first tick. The same file is loaded with the POS switch on and off, and the drawn pixels
// must follow the switch.
TEST_P(SideFileText, LineOfTheSubFileIsDrawnOverThePicture) {
    const TextCase c = GetParam();
    constexpr int64_t kNow = 1704189600;  // 2024-01-02 10:00:00
    PlayerScript script;
    script.playTime = kNow;
    script.imageWidth = 64;
    script.imageHeight = 36;
    engine_.SetDefaultScript(script);
    // Only the POS line may use the overlay colour: names and time are off.
    WriteSettingsFile([&](BrevantoSettings& s) {
        s.showName = false;
        s.showTime = false;
        s.showPOS = c.showPos;
    });
    // One line holds the time in seconds, a semicolon and the text, here 1704189600;CASH 42.00.
    // The file is passed by the -sub argument together with the recording.
    const QString sub = File("a.sub", QByteArray::number(kNow) + ";CASH 42.00\r\n");
    const QString rec = File("a.avi");
    MakeWindow({"-sub", sub, rec});
    dlg_->Initialise();
    ASSERT_EQ(engine_.Created().size(), 1u);
    CVideoDlg* pane = dlg_->Pane(0);
    ASSERT_TRUE(pane->IsDrawing());
    // The records survive the start of drawing.
    ASSERT_EQ(pane->Osd().PosRecords().size(), 1u);

    // A direct tick composes the picture at a known moment, so the test does not depend on the
    // pane's timer.
    pane->Tick();
    EXPECT_EQ(pane->Osd().PosText().isEmpty(), !c.expectText);
    const int pixels = OverlayPixels(pane->Composed());
    if (c.expectText)
        EXPECT_GT(pixels, 20);
    else
        EXPECT_EQ(pixels, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SideFileText,
                         ::testing::Values(TextCase{"PosOn", true, true},
                                           TextCase{"PosOff", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PictureCase {
    const char* name;
    int width, height, bits;
    uint32_t capacity;  // bytes allocated
    int32_t length;     // bytes the engine says it filled (it leaves 0)
    uint32_t sizeImage;
    bool valid;
};

class SnapshotPicture : public ::testing::TestWithParam<PictureCase> {};

// Builds a picture header by hand and checks when the conversion accepts it. The buffer size, the
// filled length and the size in the header each limit the pixels independently, and a zero length
// or header size means not stated.
TEST_P(SnapshotPicture, EnginePictureIsBoundedByItsBuffer) {
    const PictureCase c = GetParam();
    CTarvPlayerImageRGBData picture;
    ASSERT_TRUE(picture.Reserve(c.capacity));
    picture.length = c.length;
    picture.header.biWidth = c.width;
    picture.header.biHeight = c.height;
    picture.header.biBitCount = static_cast<uint16_t>(c.bits);
    picture.header.biSizeImage = c.sizeImage;
    const QImage image = PictureFromEngine(picture);
    EXPECT_EQ(image.isNull(), !c.valid);
    if (c.valid) {
        // A negative height marks a top-down bitmap, so the image has its absolute value: -2 gives
        // two rows.
        EXPECT_EQ(image.size(), QSize(c.width, std::abs(c.height)));
    }
}

// A row of 4 pixels at 24 bits is 12 bytes, so two rows need 24: a capacity of 23, a header size
// of 23 or a filled length of 20 is each too small. The 16-bit picture would fit its 64 bytes and
// is refused for its depth. The huge one needs 65536 * 65536 * 4 = 2^34 bytes, which is 0 in
// 32-bit arithmetic and would then seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotPicture,
    ::testing::Values(PictureCase{"LengthLeftZero", 4, 2, 24, 24, 0, 24, true},
                      PictureCase{"NoImageSize", 4, 2, 24, 24, 0, 0, true},
                      PictureCase{"TopDown32", 4, -2, 32, 32, 32, 32, true},
                      PictureCase{"AllocationTooSmall", 4, 2, 24, 23, 0, 0, false},
                      PictureCase{"ImageSizeTooSmall", 4, 2, 24, 64, 0, 23, false},
                      PictureCase{"FilledLengthTooSmall", 4, 2, 24, 64, 20, 0, false},
                      PictureCase{"NegativeWidth", -4, 2, 24, 64, 0, 0, false},
                      PictureCase{"ZeroHeight", 4, 0, 24, 64, 0, 0, false},
                      PictureCase{"SixteenBits", 4, 2, 16, 64, 0, 0, false},
                      PictureCase{"HugeSidesOverflowNothing", 65536, 65536, 32, 64, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
