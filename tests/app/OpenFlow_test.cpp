// labels: dbus
// The file intake and the open flow of the main window against a scripted engine and a scripted
// probe: several files at once (sorted, probed on a bounded pool, failures in one message, the
// first good one played), the password gate, drag and drop, deferred commands during a waiting
// open, and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/FileExistsCheck.h"
#include "app/LanguageCaptions.h"
#include "app/ParserMediaFileThread.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "platform/Clock.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// The tests create widgets, which Qt allows only once an application object exists. googletest
// runs the SetUp of a registered environment before the first test and owns the object given to
// it.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Creates the file empty, or empties an existing one; that is enough because the scripted probe
// judges names alone. A failed ASSERT here leaves just this function, so the calling test records
// the failure and goes on.
void Touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

// A probe that accepts every name by its extension, except names containing "bad" (-4); a
// ".nvr" whose name contains "locked" carries the password "pw".
MediaProbeResult ScriptedProbe(const QString& path) {
    MediaProbeResult r;
    // A negative kind means that the extension is unknown. This test comes first, so "bad.txt"
    // reports a bad extension and not a wrong format.
    const int kind = KindFromExtension(path);
    if (kind < 0) {
        r.code = kProbeBadExtension;
        return r;
    }
    // The whole path is searched, folder included, and case counts. Pool threads may run this
    // function at the same time, which works because it keeps no shared state.
    if (path.contains(u"bad")) {
        r.code = kProbeWrongFormat;
        return r;
    }
    r.code = kProbeAccepted;
    r.kind = static_cast<MediaKind>(kind);
    if (path.contains(u"locked")) {
        r.password = QStringLiteral("pw");
    }
    return r;
}

// Runs a real main window with its surroundings replaced: the engine, the probe, the message boxes
// and the application's root folder. Tests act on the window and then read the media list, the
// players the engine created and the collected messages.
class OpenFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root folder, the probe and the message sink are static and are set before the window
        // is built, so its constructor already meets the replacements. The hooks called on dlg_
        // belong to that one window and must be set again when a test builds another.
        AppPaths::SetRootForTest(Q(root_.path()));
        ParserMediaFileThread::SetProbeForTest(ScriptedProbe);
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& text) { messages_ << text; });
        dlg_ = std::make_unique<CBrevantoDlg>();
        // With no minimum an intake ends as soon as its probes do; tests that need a longer intake
        // raise the value themselves.
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->SetAutoLinkQuestionForTest([] { return false; });
        dlg_->SetMissingNoticeForTest([] {});
        dlg_->resize(1280, 800);
        dlg_->show();
    }
    void TearDown() override {
        // The window goes first, while the sink and the engine it may still use are in place. The
        // static hooks outlive the fixture, and the sink holds a pointer to it, so both are taken
        // out before the fixture dies.
        dlg_.reset();
        ParserMediaFileThread::SetProbeForTest(nullptr);
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    // The file is really created in dir_. A name with a folder in it, such as "sub/deep.avi",
    // needs that folder to be made beforehand.
    QString File(const std::string& name) {
        const QString p = Q(dir_.File(name));
        Touch(p);
        return p;
    }
    QStringList Paths() const {
        QStringList out;
        for (int i = 0; i < dlg_->Media().Count(); ++i) {
            out << dlg_->Media().At(i)->path;
        }
        return out;
    }

    // Members are destroyed in reverse order: scoped_ refers to engine_ and so comes after it, and
    // dlg_ comes last so that the window would go before everything it uses.
    FakeEngineApi engine_;
    ScopedEngineApi scoped_{engine_};
    tarv::test::TempDir root_;
    tarv::test::TempDir dir_;
    QStringList messages_;
    std::unique_ptr<CBrevantoDlg> dlg_;
};

TEST_F(OpenFlow, SeveralFilesSortedFailuresInOneMessageFirstGoodOnePlays) {
    const QString c = File("c.avi"), bad = File("bad.avi"), a = File("a.avi"), b = File("b.nvr");
    const QString txt = File("notes.txt");
    // The names are given out of order. The text file is dropped by its extension, bad.avi fails
    // in the probe, and the three others end up sorted by name, with the .nvr between the two .avi
    // files.
    dlg_->AddMediaFiles({c, bad, txt, a, b});

    EXPECT_EQ(Paths(), (QStringList{a, b, c}));
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("bad.avi [-4]\r\n")) << messages_[0].toStdString();
    EXPECT_FALSE(messages_[0].contains("notes.txt")) << "unknown kinds never reach the probe";

    // The first good one plays in pane 0, in single mode.
    EXPECT_FALSE(dlg_->MultiChannel());
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
    // An ASSERT rather than an EXPECT, because the next line reads element 0.
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[0]), a.toStdString());
    EXPECT_EQ(dlg_->Players().CurrentChannel(), 0);
    EXPECT_TRUE(dlg_->Pane(0)->IsDrawing());
    EXPECT_TRUE(dlg_->Pane(0)->isVisible());
    EXPECT_EQ(dlg_->PaneGrid().Selected(), 0);
}

TEST_F(OpenFlow, ManyFilesProbeOnABoundedPoolWithOneMinimumPerBatch) {
    tarv::ManualClock clock;
    tarv::ScopedClock scopedClock(clock);
    dlg_->SetProbeMinimumMsForTest(1000);
    // None of these files exists; the scripted probe needs just the names. The number is padded to
    // four digits, so sorting by name also sorts by number within "bad" and "ok".
    QStringList names;
    for (int i = 0; i < 1500; ++i) {
        names << QStringLiteral("/nowhere/%1%2.avi")
                     .arg(i % 7 == 0 ? "bad" : "ok")
                     .arg(i, 4, 10, QChar('0'));
    }
    dlg_->ProbeFiles(names);
    // Every seventh number from 0 on is bad: 0, 7 and so on up to 1498. That is 1500 / 7 rounded
    // up, written as (1500 + 6) / 7 = 215, which leaves 1285 accepted files.
    EXPECT_EQ(dlg_->Media().Count(), 1500 - (1500 + 6) / 7);
    EXPECT_LE(dlg_->LastProbeThreads(), 8);
    EXPECT_GE(dlg_->LastProbeThreads(), 1);
    // The peak is the highest number of probes running at once; it cannot exceed the number of
    // workers if each handles one file at a time.
    EXPECT_LE(dlg_->LastProbePeak(), dlg_->LastProbeThreads());
    // The one-second minimum is waited out once for the whole intake.
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>{1000});
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0].count("[-4]"), (1500 + 6) / 7);
    EXPECT_TRUE(messages_[0].contains("bad1498.avi [-4]")) << "failures of every part listed";
}

TEST_F(OpenFlow, ThreadsThatCannotStartCountAsFailedProbes) {
    // Not one worker: every job fails, all listed once, and the wait still ends.
    dlg_->SetMayStartProbeThreadForTest([] { return false; });
    // A file that was never probed is reported with -1. Both failures share one message, one line
    // per file.
    dlg_->ProbeFiles({"/x/a.avi", "/x/b.avi"});
    EXPECT_EQ(dlg_->Media().Count(), 0);
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("a.avi [-1]\r\nb.avi [-1]\r\n"))
        << messages_[0].toStdString();
    // The busy state must end even when no worker ran, or the window would refuse later drops.
    EXPECT_FALSE(dlg_->IntakeBusy());

    // Only the first worker starts: it probes every file.
    messages_.clear();
    std::atomic<int> asked{0};
    // fetch_add returns the old value, so the first request alone gets true and the later ones are
    // refused. The counter is atomic, so it does not matter which thread asks.
    dlg_->SetMayStartProbeThreadForTest([&asked] { return asked.fetch_add(1) == 0; });
    dlg_->SetProbeThreadLimitForTest(4);
    dlg_->ProbeFiles({"/x/a.avi", "/x/b.avi", "/x/c.avi", "/x/d.avi", "/x/e.avi"});
    EXPECT_EQ(dlg_->Media().Count(), 5);
    // Of up to four workers one started, and it must empty the whole queue of five. A refused
    // start is no failure as long as another worker takes the files, hence no message.
    EXPECT_EQ(dlg_->LastProbeThreads(), 1);
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(OpenFlow, WindowKeepsHandlingEventsWhileProbesWait) {
    // The probe blocks until a timer of the user-interface thread releases it: only a window
    // that keeps running its event loop during the wait gets there.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // The lambda uses locals of this test by reference from the pool threads, which is sound only
    // because ProbeFiles returns after its workers have finished with them.
    ParserMediaFileThread::SetProbeForTest([&](const QString& path) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return released; });
        return ScriptedProbe(path);
    });
    bool ticked = false;
    // The timer is set before ProbeFiles because that call does not return until the probes are
    // done. It can fire only from an event loop that runs inside the call.
    QTimer::singleShot(20, [&] {
        ticked = true;
        EXPECT_TRUE(dlg_->IntakeBusy());
        EXPECT_TRUE(dlg_->LoadingBoxShown());
        // The flag changes under the mutex so that a probe between its check and its wait cannot
        // miss the wake-up. Both files may be waiting, hence notify_all.
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    });
    dlg_->ProbeFiles({"/x/a.avi", "/x/b.avi"});
    EXPECT_TRUE(ticked);
    EXPECT_EQ(dlg_->Media().Count(), 2);
    EXPECT_FALSE(dlg_->LoadingBoxShown());
}

TEST_F(OpenFlow, PasswordAskedOnceForTheSamePasswordAndRefusedOnCancel) {
    const QString one = File("locked1.nvr"), two = File("locked2.nvr"), open = File("open.avi");
    // The list is sorted, so locked1 has index 0, locked2 index 1 and open.avi index 2. ProbeFiles
    // fills the list without playing, so no password has been asked for yet.
    dlg_->ProbeFiles({one, two, open});
    ASSERT_EQ(dlg_->Media().Count(), 3);
    int asked = 0;
    // Stands in for the password dialog: it puts the entered text into accepted and returns true
    // for OK. The count shows whether the window asked at all.
    dlg_->SetPasswordPromptForTest([&asked](const MediaItem&, QString* accepted) {
        ++asked;
        *accepted = QStringLiteral("pw");
        return true;
    });
    EXPECT_TRUE(dlg_->CheckItemPassword(dlg_->Media().At(2))) << "no password, no prompt";
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(dlg_->CheckItemPassword(dlg_->Media().At(0)));
    EXPECT_TRUE(dlg_->CheckItemPassword(dlg_->Media().At(1)));
    EXPECT_EQ(asked, 1) << "the second item opens with the remembered password";
    EXPECT_EQ(dlg_->RememberedPassword(), "pw");
    // A null item is refused rather than followed, so a caller may pass the result of a lookup
    // that found nothing.
    EXPECT_FALSE(dlg_->CheckItemPassword(nullptr));
}

TEST_F(OpenFlow, ProtectedRecordingOpensOnlyAfterTheRightPassword) {
    const QString locked = File("locked.nvr");
    // A prompt that ends with OK but the wrong text, then one that is cancelled: nothing opens.
    dlg_->SetPasswordPromptForTest([](const MediaItem&, QString* accepted) {
        *accepted = QStringLiteral("PW");  // case matters
        return true;
    });
    // The prompt returned true, so the refusal must come from the window comparing the text
    // itself. The item stays in the list without becoming current, and the second attempt below
    // can still open it.
    dlg_->AddMediaFiles({locked});
    EXPECT_TRUE(engine_.Created().empty());
    EXPECT_EQ(dlg_->Media().CurrentIndex(), -1);

    dlg_->SetPasswordPromptForTest([](const MediaItem& item, QString* accepted) {
        EXPECT_EQ(item.password, "pw");
        *accepted = QStringLiteral("pw");
        return true;
    });
    // With -1 and no current item, playing starts at the head of the list.
    dlg_->PlayItemAt(-1);
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[0]), locked.toStdString());
}

TEST_F(OpenFlow, MissingFilesAreSkippedAndTheNextExistingOnePlays) {
    // Only the path is made, not the file. The scripted probe still accepts it, so the absence
    // shows when the item is to be played, and the name sorts first so that the missing item is
    // tried first.
    const QString gone = Q(dir_.File("a-gone.avi"));
    const QString here = File("b-here.avi");
    int notices = 0;
    dlg_->SetMissingNoticeForTest([&notices] { ++notices; });
    dlg_->ProbeFiles({gone, here});
    dlg_->PlayItemAt(-1);
    EXPECT_EQ(notices, 1);
    // The missing item is marked and keeps its place in the list, so the file that plays has index
    // 1, not 0.
    EXPECT_EQ(dlg_->Media().At(0)->missing, 1);
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 1);
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[0]), here.toStdString());
}

TEST_F(OpenFlow, DropAddsFilesAndADropDuringAnIntakeIsIgnored) {
    const QString a = File("a.avi"), b = File("b.avi");
    QMimeData mime;
    // The addresses are in reverse order, so the result also shows that dropped files are sorted
    // before the first one plays. The events keep a pointer to mime, which must live until they
    // have been delivered.
    mime.setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a)});
    // Qt delivers a drop only to the target its drag entered.
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg_.get(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg_.get(), &drop);
    EXPECT_EQ(Paths(), (QStringList{a, b}));
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[0]), a.toStdString());

    // A drop that arrives while a probe waits is refused.
    const QString c = File("c.avi");
    bool dropped = false;
    // A timer of 0 ms fires as soon as an event loop runs, here the one inside ProbeFiles, so the
    // second drop arrives in the middle of an intake.
    QTimer::singleShot(0, [&] {
        QMimeData late;
        late.setUrls({QUrl::fromLocalFile(c)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &late, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(dlg_.get(), &enter);
        QDropEvent ev(QPointF(10, 10), Qt::CopyAction, &late, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(dlg_.get(), &ev);
        dropped = true;
    });
    // The 50 ms minimum keeps the intake going long enough for the timer to get its turn; with 0
    // the probe of a single file could end first.
    dlg_->SetProbeMinimumMsForTest(50);
    dlg_->ProbeFiles({File("d.avi")});
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(Paths().contains(c));
}

TEST_F(OpenFlow, FolderDropTakesItsFilesOneLevelDeep) {
    // The subfolder has to exist before File("sub/deep.avi"), since opening a file for writing
    // does not create folders.
    QDir(Q(dir_.path())).mkpath("sub");
    const QString a = File("a.avi"), n = File("n.nvr");
    File("skip.txt");
    File("sub/deep.avi");
    const QStringList gathered = GatherMediaNames({Q(dir_.path())}, false);
    EXPECT_TRUE(gathered.contains(a));
    EXPECT_TRUE(gathered.contains(n));
    EXPECT_FALSE(gathered.contains(Q(dir_.File("sub/deep.avi"))));
    // The filter takes a null pointer when the caller does not need the playlist flag, and it
    // removes the text file that gathering may have brought along.
    EXPECT_EQ(FilterMediaNames(gathered, nullptr), (QStringList{a, n}));
}

TEST_F(OpenFlow, AutoLinkBringsTheCameraFilesOnceAndPathsAreCaseSensitive) {
    const QString a1 = File("0900-CH02.nvr"), a2 = File("1000-CH02.nvr");
    File("1000-CH03.nvr");
    const QString upper = File("1100-CH02.NVR");  // another tail: not linked
    // Both files carry the same camera part, so each would bring in the other; the result must
    // still hold each of them once. The CH03 file differs in that part and stays out.
    QStringList gathered = GatherMediaNames({a2, a1}, true);
    // Sorting first keeps the comparison independent of the order in which the folder was listed.
    gathered.sort();
    EXPECT_EQ(gathered, (QStringList{a1, a2}));
    EXPECT_FALSE(gathered.contains(upper));

    // With auto-link on, a file already listed is not added again; a path differing only in
    // case is another file.
    dlg_->MutableSettings().autoLinkFile = true;
    const QString lower = File("x.avi");
    const QString mixed = File("X.avi");
    // The first call puts x.avi in the list. The second offers it again together with X.avi, and
    // only the latter may be added, after the entry already there.
    dlg_->ProbeFiles({lower});
    dlg_->AddMediaFiles({lower, mixed});
    EXPECT_EQ(Paths(), (QStringList{lower, mixed}));
}

TEST_F(OpenFlow, SideFilesFoundByCameraName) {
    const QString rec = File("20240102-100000-100500.avi");
    const QString gate = File("Gate.sub");
    const QString given = File("given.gps");
    // With no path given, the search looks beside the recording for the camera name plus the
    // extension. The next line shows that a given path that exists is used even though no Gate.gps
    // is there.
    EXPECT_EQ(FindSideFile("", rec, "Gate", ".sub"), gate);
    EXPECT_EQ(FindSideFile(given, rec, "Gate", ".gps"), given);
    // A given path that does not exist is not handed back: with no file for the camera either, the
    // result is empty. An empty camera name finds nothing as well.
    EXPECT_EQ(FindSideFile(Q(dir_.File("missing.gps")), rec, "Nobody", ".gps"), "");
    EXPECT_EQ(FindSideFile("", rec, "", ".metadata"), "");
}

TEST_F(OpenFlow, FileExistsCheckShowsTheLoadingBoxOnlyForASlowAnswer) {
    FileExistsCheck check;
    int shown = 0, hidden = 0;
    check.SetLoadingBox([&shown] { ++shown; }, [&hidden] { ++hidden; });
    EXPECT_TRUE(check.CheckFileExistsAsync(File("here.avi")));
    // A folder counts as existing, and an empty path as missing. These four quick answers must
    // leave the box unshown, which the count of 0 below confirms.
    EXPECT_TRUE(check.CheckFileExistsAsync(Q(dir_.path())));
    EXPECT_FALSE(check.CheckFileExistsAsync(Q(dir_.File("gone.avi"))));
    EXPECT_FALSE(check.CheckFileExistsAsync(QString()));
    EXPECT_EQ(shown, 0);

    // A slow answer: the query blocks until a timer of the user-interface thread, after the
    // loading-box delay, releases it; the box is shown during the wait and hidden after it.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    check.SetLoadingBoxDelayMs(10);
    // The replaced query blocks without holding up the user-interface thread, so it must run on
    // another one. CheckFileExistsAsync still returns the answer itself and keeps handling events
    // while it waits.
    check.SetQueryForTest([&](const QString&) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return released; });
        return false;
    });
    // 60 ms lies well after the box delay of 10 ms, so the box should be up when this fires and
    // not yet hidden, as the answer is still held back.
    QTimer::singleShot(60, [&] {
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(hidden, 0);
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    });
    EXPECT_FALSE(check.CheckFileExistsAsync(QStringLiteral("/net/slow/a.avi")));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 1);
    EXPECT_TRUE(check.LoadingBoxWasShown());
}

// Opening a recording whose file check answers slowly shows the window's loading box while
// the check waits, and hides it once the answer has come.
TEST_F(OpenFlow, SlowFileCheckShowsTheWindowsLoadingBox) {
    // The test depends on the animation file, so it is skipped, not failed, where the data folder
    // lacks it.
    if (!QFile::exists(AppPaths::Join(AppPaths::DataDir(), "mplayer/bar.gif")))
        GTEST_SKIP() << "no loading animation in the data folder (BREVANTO_DATA_DIR)";
    const QString a = File("a.avi");
    dlg_->ProbeFiles({a});
    ASSERT_EQ(dlg_->Media().Count(), 1);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    dlg_->FileCheck().SetLoadingBoxDelayMs(10);
    dlg_->FileCheck().SetQueryForTest([&](const QString& path) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        // The wait is bounded, so a box that never appears ends in a failed expectation instead of
        // a hanging test. The real answer is returned afterwards, because the file must count as
        // present for the recording to open.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return FileAttributesReadable(path);
    });
    // Released as soon as the box shows (or after a bound, and then the test fails).
    bool shownDuringCheck = false;
    QTimer poll;
    QElapsedTimer since;
    since.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        std::lock_guard<std::mutex> lock(m);
        // Nothing is sampled before the query has begun, so a box shown for some earlier reason
        // cannot count, and nothing after the release.
        if (!entered || released)
            return;
        // Sampled before the release, because the box is hidden once the answer is in. The limit
        // of 5000 ms is below the ten seconds the query waits, so this timer normally ends the
        // wait.
        shownDuringCheck = dlg_->LoadingBoxShown();
        if (shownDuringCheck || since.elapsed() > 5000) {
            released = true;
            cv.notify_all();
        }
    });
    poll.start(5);
    EXPECT_TRUE(dlg_->OpenItem(dlg_->Media().At(0)));
    poll.stop();
    EXPECT_TRUE(shownDuringCheck);
    EXPECT_FALSE(dlg_->LoadingBoxShown());
    ASSERT_EQ(engine_.Created().size(), 1u);
}

// The window takes no input while a recording opens, and takes it again afterwards.
TEST_F(OpenFlow, WindowIsDisabledWhileTheRecordingOpens) {
    const QString a = File("a.avi");
    dlg_->ProbeFiles({a});
    ASSERT_EQ(dlg_->Media().Count(), 1);
    std::mutex m;
    std::condition_variable cv;
    bool sampled = false;
    // Starts as true so that a missing sample could not pass for a disabled window; the ASSERT on
    // sampled guards the same point.
    bool enabledDuringOpen = true;
    engine_.onStatusRead = [&](const std::string&, int reads) {
        if (reads != 1)
            return;
        // The status is read on the thread that opens the recording, while widgets may be used
        // only on the user-interface thread, so the question is queued there. Blocking until it is
        // answered holds the open at its first status read, so the sample falls within it.
        QMetaObject::invokeMethod(
            dlg_.get(),
            [&] {
                std::lock_guard<std::mutex> lock(m);
                enabledDuringOpen = dlg_->isEnabled();
                sampled = true;
                cv.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return sampled; });
    };
    EXPECT_TRUE(dlg_->OpenItem(dlg_->Media().At(0)));
    // The callback refers to locals of this test, so it is removed before they go out of scope.
    engine_.onStatusRead = nullptr;
    ASSERT_TRUE(sampled);
    EXPECT_FALSE(enabledDuringOpen);
    EXPECT_TRUE(dlg_->isEnabled());
    EXPECT_TRUE(dlg_->Pane(0)->IsDrawing());
}

// Outside playlist mode the pane split buttons are off after every resize, also when the
// recording never opened.
TEST_F(OpenFlow, ResizingInSingleModeDisablesTheSplitButtons) {
    dlg_.reset();
    // A path on the command line puts the window in single mode; the window built further down
    // without arguments starts in playlist mode. The missing file keeps a player from being
    // created.
    dlg_ = std::make_unique<CBrevantoDlg>(QStringList{Q(dir_.File("gone.avi"))});
    // These hooks were set on the window just destroyed, so the new one needs them again, and
    // before Initialise, which handles the command line.
    dlg_->SetProbeMinimumMsForTest(0);
    dlg_->SetMissingNoticeForTest([] {});
    dlg_->resize(1280, 800);
    dlg_->show();
    dlg_->Initialise();
    ASSERT_FALSE(dlg_->MultiChannel());
    ASSERT_TRUE(engine_.Created().empty());
    dlg_->resize(1200, 780);
    // A resize can leave posted events behind, so they are processed before the buttons are looked
    // at.
    QApplication::processEvents();
    for (int id : {kCtlSplit1, kCtlSplit4, kCtlSplit9, kCtlSplit16})
        EXPECT_FALSE(dlg_->Controller()->Control(id)->isEnabled()) << id;

    // In playlist mode a resize leaves them as they are.
    CBrevantoDlg multi;
    multi.resize(1280, 800);
    multi.show();
    ASSERT_TRUE(multi.MultiChannel());
    multi.resize(1200, 780);
    QApplication::processEvents();
    for (int id : {kCtlSplit1, kCtlSplit4, kCtlSplit9, kCtlSplit16})
        EXPECT_TRUE(multi.Controller()->Control(id)->isEnabled()) << id;
}

// out lists the names the filter must keep, with their order and spelling unchanged; playlist is
// the flag it must report beside them.
struct FilterCase {
    const char* name;
    QStringList in;
    QStringList out;
    bool playlist;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, RecordingsWinOverAPlaylist) {
    bool playlist = false;
    EXPECT_EQ(FilterMediaNames(GetParam().in, &playlist), GetParam().out);
    EXPECT_EQ(playlist, GetParam().playlist);
}

// One recording anywhere removes all playlists and leaves the flag false. Without a recording, the
// first playlist alone remains and the flag is true. Extensions match whatever their case, so
// b.NVR and q.LIST are recognised.
const FilterCase kFilterCases[] = {
    {"PlaylistThenRecordings", {"p.list", "a.avi", "b.NVR"}, {"a.avi", "b.NVR"}, false},
    {"RecordingThenPlaylist", {"a.avi", "p.list"}, {"a.avi"}, false},
    {"TwoPlaylistsFirstWins", {"p.list", "q.LIST"}, {"p.list"}, true},
    {"UnknownDropped", {"a.txt", "noext", "b.avi"}, {"b.avi"}, false},
    {"Nothing", {"a.txt"}, {}, false},
};

// The name of a case becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, FilterTable, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PaneChoiceCase {
    const char* name;
    std::map<int, int> status;  // channel -> engine status; others have no player (-1)
    int pane;
};

class PaneChoiceTable : public ::testing::TestWithParam<PaneChoiceCase> {};

TEST_P(PaneChoiceTable, FirstChannelNotInUse) {
    // Unlisted channels hold -1, no player. Channel numbers in the table must be below kPaneCount,
    // because the array index is not checked.
    std::array<int, kPaneCount> status;
    status.fill(-1);
    for (const auto& [ch, st] : GetParam().status) {
        status[static_cast<size_t>(ch)] = st;
    }
    EXPECT_EQ(ChooseFreePane(status), GetParam().pane);
}

// Gives the channels the statuses 1, 2, 3, 1, 2, 3 and so on, so that no pane is free and
// different busy statuses occur together.
std::map<int, int> AllBusy() {
    std::map<int, int> m;
    for (int i = 0; i < kPaneCount; ++i) {
        m[i] = 1 + (i % 3);
    }
    return m;
}

// Statuses 1, 2, 3 and 5 keep a pane in use, while -1, 0 and 4 leave it free. With 0 and 1 given
// as 1 and 4, for example, pane 1 is chosen although it has a player. When nothing is free the
// answer is 0, so a caller always gets a valid pane.
const PaneChoiceCase kPaneChoiceCases[] = {
    {"AllFree", {}, 0},
    {"FirstPlaying", {{0, 1}}, 1},
    {"PausedBackwardReadyAreBusy", {{0, 2}, {1, 3}, {2, 5}}, 3},
    {"IdleOrFailedPlayerIsFree", {{0, 1}, {1, 4}}, 1},
    {"IdleStatusIsFree", {{0, 0}}, 0},
    {"AllBusyFallsBackToZero", AllBusy(), 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PaneChoiceTable, ::testing::ValuesIn(kPaneChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenFlow, CommandLineItemOpensWithItsSwitches) {
    dlg_.reset();
    const QString rec = File("front.avi");
    File("Gate.sub");
    dlg_ = std::make_unique<CBrevantoDlg>(QStringList{"-offset", "30", "-cameraname", "Gate", rec});
    dlg_->SetProbeMinimumMsForTest(0);
    dlg_->resize(1280, 800);
    dlg_->show();
    dlg_->Initialise();
    ASSERT_EQ(dlg_->Media().Count(), 1);
    EXPECT_EQ(dlg_->Media().At(0)->startOffset, 30);
    // The scripted probe sets no camera name, so "Gate" can come only from the switch. The same
    // name then leads to Gate.sub beside the recording, checked at the end.
    EXPECT_EQ(dlg_->Media().At(0)->cameraName, "Gate");
    EXPECT_FALSE(dlg_->MultiChannel());
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_EQ(engine_.RegisteredMediaPath(engine_.Created()[0]), rec.toStdString());
    EXPECT_EQ(dlg_->Players().Channel(0).PosFilePath(), Q(dir_.File("Gate.sub")));
}

TEST_F(OpenFlow, CommandLineItemThatFailsTheProbeLeavesAnEmptyList) {
    dlg_.reset();
    dlg_ = std::make_unique<CBrevantoDlg>(QStringList{"/rec/a.avi", "-cameraname"});
    dlg_->SetProbeMinimumMsForTest(0);
    // Failures in the batch intake are gathered in a message; here the window has to stay silent,
    // with no item, no message and no player.
    dlg_->Initialise();
    EXPECT_EQ(dlg_->Media().Count(), 0);
    EXPECT_TRUE(messages_.isEmpty());
    EXPECT_TRUE(engine_.Created().empty());
}

TEST_F(OpenFlow, CloseDuringAWaitingOpenRunsAfterTheOpen) {
    const QString a = File("a.avi");
    // The close arrives while the open's worker still polls the engine.
    PlayerScript slow = PlayerScript::WithStatuses({0, 0, 0, 5});
    // Three reads of 0 come before the 5 that lets the open succeed, so the open is still waiting
    // when the close queued at the first read is handled.
    engine_.SetDefaultScript(slow);
    bool closeSent = false;
    engine_.onStatusRead = [&](const std::string&, int reads) {
        if (reads == 1) {
            // Queued, because the window must be closed from its own thread. The event is handled
            // by the loop running inside the open, where close may only be noted: the window has
            // to be still visible right after the call.
            QMetaObject::invokeMethod(
                dlg_.get(),
                [&] {
                    closeSent = true;
                    dlg_->close();
                    EXPECT_TRUE(dlg_->isVisible()) << "closed inside the wait";
                },
                Qt::QueuedConnection);
        }
    };
    dlg_->AddMediaFiles({a});
    engine_.onStatusRead = nullptr;
    // Lets a close that was put off during the open run now, before the window's state is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(closeSent);
    EXPECT_FALSE(dlg_->isVisible());
    ASSERT_EQ(engine_.Created().size(), 1u);
    EXPECT_FALSE(engine_.Alive(engine_.Created()[0])) << "the channel player was closed";
}

TEST_F(OpenFlow, ClosingClosesEveryChannelAndRemovesTheTemporaryFolder) {
    const QString a = File("a.avi");
    dlg_->AddMediaFiles({a});
    ASSERT_EQ(engine_.Created().size(), 1u);
    // The handle is copied so that the engine can be asked about this player after the window has
    // closed it.
    const std::string handle = engine_.Created()[0];
    const QString tmp = AppPaths::PlaylistTempDir();
    ASSERT_TRUE(QDir().mkpath(tmp));
    Touch(AppPaths::Join(tmp, "CameraFileList00.da"));
    Touch(AppPaths::Join(tmp, "CtrlTime"));
    dlg_->close();
    EXPECT_FALSE(engine_.Alive(handle));
    EXPECT_FALSE(QDir(tmp).exists());
    EXPECT_FALSE(dlg_->Pane(0)->IsDrawing());
    // A closed channel must also let go of its pane, so that it keeps no pointer to a widget that
    // is about to be destroyed.
    for (int i = 0; i < kPaneCount; ++i) {
        EXPECT_EQ(dlg_->Players().Channel(i).Pane(), nullptr) << i;
    }

    // A subfolder keeps the folder, emptied of its files.
    ASSERT_TRUE(QDir().mkpath(AppPaths::Join(tmp, "keep")));
    Touch(AppPaths::Join(tmp, "x.da"));
    // This is a static function, so it works after the window has closed. It deletes the files but
    // must leave the folder standing, as the subfolder keeps it from being empty.
    CBrevantoDlg::ClearTempFolder(true);
    EXPECT_TRUE(QDir(tmp).exists());
    EXPECT_FALSE(QFile::exists(AppPaths::Join(tmp, "x.da")));
}

TEST_F(OpenFlow, DestroyingTheWindowWithAnOpenChannelClosesItBeforeThePanes) {
    // Under AddressSanitizer a Close that reached a destroyed pane would be reported here.
    const QString a = File("a.avi");
    dlg_->AddMediaFiles({a});
    ASSERT_EQ(engine_.Created().size(), 1u);
    const std::string handle = engine_.Created()[0];
    ASSERT_TRUE(dlg_->Pane(0)->IsDrawing());
    // close() is not called here, so the destructor itself has to close the player. It must do
    // that while the panes still exist, because closing a channel reaches its pane.
    dlg_.reset();
    EXPECT_FALSE(engine_.Alive(handle));
}

}  // namespace
