/*
 * Checks the playback control panel, from its layout and speed arithmetic up to whole playback
 * sequences. The first tests call free functions with tables of numbers. The others build the
 * panel over a fake host and a fake engine: a test scripts what the engine reports for a path,
 * calls the panel, and reads back the commands the engine recorded. Control runs in a circle, as
 * the panel asks the host to play an item and the host opens a channel or calls the panel's Play
 * again. Progress ticks are mostly called by hand, so timing plays no part in those tests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QTest>
#include <cmath>
#include <memory>

#include "app/AppPaths.h"
#include "app/CControllerDlg.h"
#include "app/CMPlayerManager.h"
#include "app/CTransparentStatic.h"
#include "app/CVideoManager.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"
#include "app/MediaItem.h"
#include "app/RemoteControl.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// Registered during static initialisation, before the tests run, so the widgets below find a
// QApplication; GoogleTest owns the environment.
const auto* const kApp =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// ---------------------------------------------------------------- pure parts

TEST(ControllerLayoutTest, PlacesByWidth) {
    // The layout works with w, the panel width less 200. The centre is w / 2, the play button
    // starts 21 pixels left of it, and the seek bar starts at (w - 800) / 2: for width 1223, w is
    // 1023 and these are 511, 490 and 111. The end picker is placed from the right edge instead,
    // 138 pixels in.
    const struct {
        int width;
        int gap, step, border, centre;
        QRect play, open, snapshot, split16, volume, setting, speedLabel, seekBar, endPicker;
    } rows[] = {
        // w = 1720: wide spacing
        {1920, 20, 40, 5, 860, QRect(839, 49, 43, 45), QRect(528, 58, 54, 28),
         QRect(602, 58, 54, 28), QRect(1172, 55, 37, 28), QRect(1232, 55, 52, 27),
         QRect(1312, 55, 54, 28), QRect(428, 65, 100, 30), QRect(460, 10, 800, 17),
         QRect(1782, 58, 130, 18)},
        // w = 1024: the first width with the wide spacing
        {1224, 20, 40, 5, 512, QRect(491, 49, 43, 45), QRect(180, 58, 54, 28),
         QRect(254, 58, 54, 28), QRect(824, 55, 37, 28), QRect(884, 55, 52, 27),
         QRect(964, 55, 54, 28), QRect(80, 65, 100, 30), QRect(112, 10, 800, 17),
         QRect(1086, 58, 130, 18)},
        // w = 1023: narrow spacing, wide border
        {1223, 5, 35, 5, 511, QRect(490, 49, 43, 45), QRect(209, 58, 54, 28),
         QRect(268, 58, 54, 28), QRect(808, 55, 37, 28), QRect(848, 55, 52, 27),
         QRect(918, 55, 54, 28), QRect(109, 65, 100, 30), QRect(111, 10, 800, 17),
         QRect(1085, 58, 130, 18)},
        // w = 923: narrow border; volume moves up and settings below it
        {1123, 5, 35, 1, 461, QRect(440, 49, 43, 45), QRect(163, 58, 54, 28),
         QRect(222, 58, 54, 28), QRect(754, 55, 37, 28), QRect(794, 40, 52, 27),
         QRect(794, 70, 54, 28), QRect(63, 65, 100, 30), QRect(61, 10, 800, 17),
         QRect(985, 58, 130, 18)},
    };
    // The widths 1224 and 1223 lie on the two sides of the change in spacing, so a comparison that
    // is off by one moves one of these rows.
    for (const auto& r : rows) {
        const ControllerLayout l = ComputeControllerLayout(r.width);
        SCOPED_TRACE(r.width);
        EXPECT_EQ(l.gap, r.gap);
        EXPECT_EQ(l.splitStep, r.step);
        EXPECT_EQ(l.border, r.border);
        EXPECT_EQ(l.centre, r.centre);
        EXPECT_EQ(l.play, r.play);
        // Pause takes the very place of Play; the panel shows one of them at a time.
        EXPECT_EQ(l.pause, r.play);
        EXPECT_EQ(l.open, r.open);
        EXPECT_EQ(l.snapshot, r.snapshot);
        EXPECT_EQ(l.split[3], r.split16);
        EXPECT_EQ(l.volume, r.volume);
        EXPECT_EQ(l.setting, r.setting);
        EXPECT_EQ(l.speedLabel, r.speedLabel);
        EXPECT_EQ(l.seekBar, r.seekBar);
        EXPECT_EQ(l.endPicker, r.endPicker);
    }
}

// Open and the time range belong to local mode, and Export to remote mode. The seek bar is hidden
// in one case only: remote mode with its switch off.
TEST(ControllerLayoutTest, VisibilityByMode) {
    const struct {
        bool remote, showSeekBar;
        bool open, exportButton, timeRange, seekBar;
    } rows[] = {
        {false, false, true, false, true, true},
        {false, true, true, false, true, true},
        {true, false, false, true, false, false},
        {true, true, false, true, false, true},
    };
    for (const auto& r : rows) {
        const ControllerVisibility v = ComputeControllerVisibility(r.remote, r.showSeekBar);
        SCOPED_TRACE(testing::Message() << r.remote << r.showSeekBar);
        EXPECT_EQ(v.open, r.open);
        EXPECT_EQ(v.exportButton, r.exportButton);
        EXPECT_EQ(v.timeRange, r.timeRange);
        EXPECT_EQ(v.seekBar, r.seekBar);
    }
}

// Finds one rectangle of the box that the obstacles leave free, for text that must not run under a
// button.
TEST(ControllerLayoutTest, UncoveredPartOfABox) {
    // The box covers x 100 to 204 and y 65 to 95. The buttons over its top end at y 83, which
    // leaves a strip 12 high. The 8-pixel gap between those two buttons is not used. The buttons
    // down its left end at x 144, which leaves 60 in width.
    const QRect box(100, 65, 104, 30);
    const struct {
        const char* what;
        std::vector<QRect> obstacles;
        QRect free;
    } rows[] = {
        {"nothing over it", {QRect(0, 0, 50, 50)}, box},
        {"buttons over its top",
         {QRect(90, 55, 52, 27), QRect(150, 55, 54, 28)},
         QRect(100, 83, 104, 12)},
        {"a button down its left side",
         {QRect(90, 40, 52, 27), QRect(90, 70, 54, 28)},
         QRect(144, 65, 60, 30)},
        {"a button over its bottom", {QRect(100, 85, 104, 20)}, QRect(100, 65, 104, 20)},
        {"buttons down its left, a label over its top right",
         {QRect(90, 40, 52, 27), QRect(90, 70, 54, 28), QRect(154, 60, 50, 20)},
         QRect(144, 80, 60, 15)},
        {"covered whole", {QRect(90, 60, 120, 40)}, QRect()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(UncoveredPart(box, r.obstacles), r.free);
    }
}

TEST(ControllerLayoutTest, FitPixelSizeShrinksToTheBoxOrGivesUp) {
    QFont base = ControllerTextFont();
    ASSERT_EQ(base.pixelSize(), 11);  // 8 points at 96 points per inch
    const QFontMetricsF m(base);
    // Rounded up, so that a box of exactly this size holds the text at the full 11 pixels. One
    // pixel less in height, or 8 less in width, must force a smaller font.
    const int lineHeight = static_cast<int>(std::ceil(m.height()));
    const int width = static_cast<int>(std::ceil(m.horizontalAdvance("Start Time:")));
    EXPECT_EQ(FitPixelSize(base, "Start Time:", QSize(width, lineHeight)), 11);
    const int smaller = FitPixelSize(base, "Start Time:", QSize(width - 8, lineHeight));
    EXPECT_GT(smaller, 0);
    EXPECT_LT(smaller, 11);
    EXPECT_LT(FitPixelSize(base, "x", QSize(100, lineHeight - 1)), 11);  // too low a box
    // 0 means that no acceptable size fits; a caller has to test for it before using the result as
    // a font size.
    EXPECT_EQ(FitPixelSize(base, "a long caption that fits nowhere", QSize(40, 20)), 0);
}

// Speeds double or halve between 0.25 and 8, and the end values map to themselves. Slow is off at
// 0.25, and when playing backward it is off at normal speed as well. A factor outside the table,
// such as 3, has no suffix.
TEST(ControllerSpeedTest, Table) {
    const struct {
        double factor;
        const char* suffix;
        bool fast, slow, slowBackward;
        double faster, slower;
    } rows[] = {
        {8, "x8", false, true, true, 8, 4},       {4, "x4", true, true, true, 8, 2},
        {2, "x2", true, true, true, 4, 1},        {1, "x1", true, true, false, 2, 0.5},
        {0.5, "x1/2", true, true, true, 1, 0.25}, {0.25, "x1/4", true, false, false, 0.5, 0.25},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.factor);
        EXPECT_EQ(SpeedSuffix(r.factor), QString::fromLatin1(r.suffix));
        EXPECT_EQ(FastEnabledAt(r.factor), r.fast);
        EXPECT_EQ(SlowEnabledAt(r.factor, false), r.slow);
        EXPECT_EQ(SlowEnabledAt(r.factor, true), r.slowBackward);
        EXPECT_EQ(FasterFactor(r.factor), r.faster);
        EXPECT_EQ(SlowerFactor(r.factor), r.slower);
    }
    EXPECT_TRUE(SpeedSuffix(3).isEmpty());
}

// Percentages are truncated and held at 100, so 599 of 600 seconds is still 99. A length of zero
// or less gives 0 instead of a division.
TEST(ControllerProgressTest, PercentAndSeekTarget) {
    EXPECT_EQ(ProgressPercent(300, 600), 50);
    EXPECT_EQ(ProgressPercent(599, 600), 99);
    EXPECT_EQ(ProgressPercent(900, 600), 100);
    EXPECT_EQ(ProgressPercent(10, 0), 0);
    EXPECT_EQ(ProgressPercent(10, -5), 0);
    EXPECT_EQ(ProgressPercent(INT64_MAX, 600), 100);  // no overflow in position * 100
    EXPECT_EQ(SingleSeekTarget(600, 0, 50), 300);
    // The start offset is added to the share of the length: 60 + 600 * 50 / 100 = 360.
    EXPECT_EQ(SingleSeekTarget(600, 60, 50), 360);
    EXPECT_EQ(SingleSeekTarget(601, 0, 33), 198);  // 198.33 truncated
    // The download address is the path without its player prefix; a path that lacks the prefix
    // passes unchanged. The file name is what follows the last slash.
    EXPECT_EQ(RemoteRecordingSource("ffmpeg://http://h/rec/a.avi"), "http://h/rec/a.avi");
    EXPECT_EQ(RemoteRecordingSource("http://h/a.avi"), "http://h/a.avi");
    EXPECT_EQ(RemoteRecordingName("http://h/rec/a.avi"), "a.avi");
}

// ---------------------------------------------------------------- the panel

// The main window as the panel sees it, over the fake engine. Playing the current item opens
// it in channel 0 (single mode); playing the next item calls the panel's Play again.
class FakeHost : public IControllerHost, public IPaneGridHost {
  public:
    MediaList& Media() override { return media; }
    CMPlayerManager& Players() override { return players; }
    CVideoManager& PaneGrid() override { return grid; }
    int MultiChannelModeValue() const override { return mode; }
    bool RemoteMode() const override { return remote; }
    bool ShowSeekBarSwitch() const override { return showSeekBar; }
    double SpeedFactor() const override { return speed; }
    void SetSpeedFactor(double f) override { speed = f; }
    void SetMutedFlag(bool m) override { muted = m; }
    bool IntakeBusy() const override { return busy; }
    void OpenChosenFiles(const QStringList& names) override { chosen = names; }
    // Uses the current item without a null check, so the panel has to have set the current index
    // first; with an empty list Play does not call this.
    bool PlayCurrent() override {
        ++playCurrentCalls;
        MediaItem* item = media.GetCurrent();
        CMplayer& channel = players.Channel(0);
        // Files and start offset are given to the channel before Open.
        channel.SetFiles(item->GetPath(), QString(), QString());
        channel.SetStartOffset(item->startOffset);
        channel.FinishOpen(channel.Open());
        players.SetCurrentChannel(0);
        // A speed carried over from the previous recording is sent to the new channel; at normal
        // speed no command is sent.
        if (speed != 1)
            channel.SetSpeed(static_cast<float>(speed));
        // The result can be set to false to act out a play that did not start, although the
        // channel was opened here.
        return playCurrentResult;
    }
    // Notes the speed first, before the panel's Play can change it. A negative index means the
    // item after the current one. Otherwise the index is made current and the panel's Play is
    // called, which comes back through PlayCurrent.
    void PlayItemAt(int index) override {
        speedAtPlayItemAt.push_back(speed);
        if (index < 0)
            index = media.CurrentIndex() + 1;
        if (index >= media.Count()) {
            // Past the last item the stop is marked before everything is stopped, so the end is
            // not taken for a reason to move on again.
            controller->SetStopRequested(true);
            media.SetCurrentIndex(-1);
            controller->StopAll();
            return;
        }
        media.SetCurrentIndex(index);
        controller->Play();
    }
    void StopAll() override {
        ++stopAllCalls;
        players.CloseAll();
    }
    void RefreshFileList(bool) override {}
    void DeleteSelectedListFiles() override { ++deleteCalls; }
    int64_t PlaylistStartTime() const override { return playlistStart; }
    int64_t PlaylistEndTime() const override { return playlistEnd; }
    QString SnapshotFolder() const override { return snapshotFolder; }
    QString AviFolder() const override { return QString(); }
    void OpenSettings() override { ++settingsCalls; }
    void SetPaneShown(int pane, bool shown) override { paneShown[pane] = shown; }
    void ShowNoRecording(int pane) override { noRecording.push_back(pane); }

    // IPaneGridHost
    bool MultiChannelMode() const override { return mode != 0; }
    bool Muted() const override { return muted; }
    QRect GridArea() const override { return QRect(0, 0, 800, 600); }
    void PlacePane(int, const QRect&, bool) override {}
    // Goes through the panes stored in the players' context, so a test that binds a pane there is
    // seen here as well. -1 stands for a pane that is not set.
    int PaneChannel(int pane) const override {
        const IChannelPane* p = players.Context().panes[static_cast<size_t>(pane)];
        return p ? p->BoundChannel() : -1;
    }
    bool SetChannelSound(int, bool) override { return true; }
    void FramesChanged() override {}

    MediaList media;
    CMPlayerManager players;
    // Declared after media and players, so it is built after them and destroyed before them.
    CVideoManager grid{this};
    // Not owned; Make() sets it, and PlayItemAt needs it.
    CControllerDlg* controller = nullptr;
    int mode = 0;
    bool remote = false;
    bool showSeekBar = false;
    double speed = 1;
    bool muted = false;
    bool busy = false;
    bool playCurrentResult = true;
    QStringList chosen;
    int playCurrentCalls = 0;
    int stopAllCalls = 0;
    int deleteCalls = 0;
    int settingsCalls = 0;
    std::vector<double> speedAtPlayItemAt;
    int64_t playlistStart = 0, playlistEnd = 0;
    QString snapshotFolder;
    // A map, so that a test can tell a pane that was shown or hidden from one that was not touched
    // at all.
    std::map<int, bool> paneShown;
    std::vector<int> noRecording;
};

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::SetRootForTest(QString::fromStdString(root_.path()));
        LanguageCaptions::SetLanguageForTest(QLocale::English);
    }
    // Closes the channels while the panel still exists, then deletes the panel. The check on
    // controller_ lets this run for a test that made no panel, and more than once, which the
    // end-of-recording test relies on.
    void TearDown() override {
        if (controller_) {
            host_.players.CloseAll();
            controller_.reset();
        }
        // The writer is shared by the whole class and may hold references to a test's local
        // variables, so it must not outlast the test.
        CMplayer::SetSnapshotWriter(nullptr);
    }
    // Builds the panel from the host's present state, so a test sets mode or remote before calling
    // this. The mode is copied into the players' context first, so that both agree.
    void Make() {
        host_.players.Context().multiChannelMode = host_.mode;
        controller_ = std::make_unique<CControllerDlg>(host_);
        host_.controller = controller_.get();
        // Pauses are noted instead of slept, which keeps the tests quick and lets them check the
        // length.
        controller_->SetSleeper([this](int ms) { sleeps_.push_back(ms); });
        // Gives w = 1024 in the layout, the first width with wide spacing.
        controller_->resize(1224, 110);
        controller_->show();
        controller_->LayoutControls();
    }
    // Appends an item and tells the fake engine what to report for its path. The script is found
    // by path, so it has to be registered before the channel is opened.
    void AddItem(const QString& path, int64_t length, int64_t played, int32_t offset = 0) {
        auto item = std::make_unique<MediaItem>(path);
        item->kind = 0;
        item->startOffset = offset;
        host_.media.Append(std::move(item));
        PlayerScript s = PlayerScript::WithStatuses({5});
        s.fileLength = length;
        s.filePlayTime = played;
        engine_.ScriptForPath(path.toStdString(), s);
    }
    // One recording playing in single mode.
    void PlaySingle(int64_t length = 600, int64_t played = 0, int32_t offset = 0) {
        Make();
        AddItem("/rec/a.avi", length, played, offset);
        // Play makes the first item current and goes through the host, which opens channel 0.
        controller_->Play();
        ASSERT_TRUE(host_.players.Channel(0).HasHandle());
        // Kept apart, so that a test can still ask the engine about this player once the channel
        // has closed it.
        handle_ = host_.players.Channel(0).Handle();
        // Drops the commands sent while opening, so later counts cover just what the test itself
        // causes.
        engine_.ClearCommands();
    }
    // The recorded commands of one kind, in the order they were sent.
    std::vector<RecordedCommand> Sent(int command) const {
        std::vector<RecordedCommand> out;
        for (const RecordedCommand& c : engine_.Commands())
            if (c.command == command)
                out.push_back(c);
        return out;
    }
    bool On(int id) const { return controller_->Control(id)->isEnabled(); }
    // isHidden() looks at the control's own state, so the answer does not depend on whether the
    // panel is visible.
    bool Shown(int id) const { return !controller_->Control(id)->isHidden(); }

    tarv::test::TempDir root_;
    FakeEngineApi engine_;
    ScopedEngineApi scoped_{engine_};
    // The members are destroyed in reverse order: the panel goes before the host it refers to, and
    // the host with its players goes before the fake engine is uninstalled.
    FakeHost host_;
    std::unique_ptr<CControllerDlg> controller_;
    std::vector<int> sleeps_;
    std::string handle_;
};

TEST_F(ControllerTest, LayoutMovesControlsAndHidesByMode) {
    Make();
    auto* picker = static_cast<QDateTimeEdit*>(controller_->Control(kCtlStartPicker));
    EXPECT_EQ(picker->text(), "0000-00-00  00:00:00");
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(controller_->Control(kCtlPlay)->geometry(), QRect(491, 49, 43, 45));
    EXPECT_EQ(controller_->Control(kCtlSeekBar)->geometry(), QRect(112, 10, 800, 17));
    EXPECT_TRUE(Shown(kCtlOpen));
    EXPECT_FALSE(Shown(kCtlExport));
    EXPECT_TRUE(Shown(kCtlStartPicker));

    // Changing the host's state does nothing by itself; the panel asks for it at its next layout,
    // which the resize brings about.
    host_.remote = true;
    controller_->resize(1123, 110);  // relays out
    EXPECT_EQ(controller_->Control(kCtlVolumeOff)->geometry(), QRect(794, 40, 52, 27));
    EXPECT_FALSE(Shown(kCtlOpen));
    EXPECT_TRUE(Shown(kCtlExport));
    for (int id : {kCtlStartLabel, kCtlEndLabel, kCtlStartPicker, kCtlEndPicker})
        EXPECT_FALSE(Shown(id)) << id;
    EXPECT_FALSE(Shown(kCtlSeekBar));
    // A hidden seek bar is also disabled, not just out of sight.
    EXPECT_FALSE(On(kCtlSeekBar));

    host_.showSeekBar = true;
    // Called directly, because the size stays the same and no resize would start a layout.
    controller_->LayoutControls();
    EXPECT_TRUE(Shown(kCtlSeekBar));
    EXPECT_TRUE(On(kCtlSeekBar));
    EXPECT_EQ(controller_->Control(kCtlSeekBar)->geometry(), QRect(61, 10, 800, 17));
}

// At every width of the layout's three spacings (and the 1024 and 4K windows) each label and
// picker shows its whole text: one line of its font fits its text area, and the time label's
// text area is clear of the buttons placed over the label.
TEST_F(ControllerTest, EveryTextFitsItsBoxAtEveryWidth) {
    Make();
    auto* startPicker = static_cast<QDateTimeEdit*>(controller_->Control(kCtlStartPicker));
    auto* endPicker = static_cast<QDateTimeEdit*>(controller_->Control(kCtlEndPicker));
    controller_->SetEndTime(1704218405);  // one picker with a time, one blank
    // With the mnemonic flag an ampersand that marks a shortcut is not counted as a visible
    // character.
    const int flags = Qt::TextSingleLine | Qt::TextShowMnemonic;
    const int kEveryControl[] = {kCtlSplit1,     kCtlSplit4,     kCtlSplit9,      kCtlSplit16,
                                 kCtlVolumeOn,   kCtlVolumeOff,  kCtlStop,        kCtlExport,
                                 kCtlOpen,       kCtlPause,      kCtlRewind,      kCtlTimeLabel,
                                 kCtlSnapshot,   kCtlFast,       kCtlSlow,        kCtlSpeedLabel,
                                 kCtlPlay,       kCtlResumePlay, kCtlStepForward, kCtlStepBackward,
                                 kCtlStartLabel, kCtlEndLabel,   kCtlStartPicker, kCtlEndPicker,
                                 kCtlSeekBar,    kCtlSetting};
    // Includes both sides of the spacing change, 1223 and 1224, and 1123, where the volume and
    // settings buttons stand one above the other.
    for (int width : {1024, 1100, 1123, 1130, 1223, 1224, 1280, 1920, 3840}) {
        SCOPED_TRACE(width);
        controller_->resize(width, 110);
        // "x1" and "x1/4" are a short and a long speed text, so the label is fitted anew in both
        // directions.
        for (double factor : {1.0, 0.25}) {
            host_.speed = factor;
            controller_->UpdateSpeedLabel();
            for (int id : {kCtlTimeLabel, kCtlSpeedLabel, kCtlStartLabel, kCtlEndLabel}) {
                SCOPED_TRACE(id);
                auto* label = static_cast<CTransparentStatic*>(controller_->Control(id));
                const QRect area = label->contentsRect();
                const QSize text = QFontMetrics(label->font()).size(flags, label->Text());
                // A text may be shrunk to fit, but not below 7 pixels.
                EXPECT_GE(label->font().pixelSize(), 7);
                EXPECT_LE(text.width(), area.width()) << label->Text().toStdString();
                EXPECT_LE(text.height(), area.height());
                // Moves the text area into the panel's coordinates, where it can be compared with
                // the other controls.
                const QRect inPanel = area.translated(label->pos());
                // Other labels only draw inside their own text areas.
                for (int other : kEveryControl) {
                    const QWidget* w = controller_->Control(other);
                    // A hidden control covers nothing, and a label necessarily overlaps itself.
                    if (other == id || w->isHidden())
                        continue;
                    const auto* otherLabel = qobject_cast<const CTransparentStatic*>(w);
                    // Labels are transparent, so just their text areas count as drawn; other
                    // controls count with their whole box.
                    const QRect drawn = otherLabel ? otherLabel->contentsRect().translated(w->pos())
                                                   : w->geometry();
                    EXPECT_FALSE(inPanel.intersects(drawn)) << other;
                }
            }
        }
        for (QDateTimeEdit* picker : {startPicker, endPicker}) {
            SCOPED_TRACE(picker->text().toStdString());
            // The picker draws its text in an inner line edit, so the room is measured there and
            // not on the outer box.
            const QLineEdit* edit = picker->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            const QFontMetrics m(picker->font());
            EXPECT_GE(picker->font().pixelSize(), 7);
            // The line edit keeps 2 pixels each side and one for the cursor.
            EXPECT_LE(m.horizontalAdvance(picker->text()) + 5, edit->width());
            EXPECT_LE(m.height(), edit->height());
        }
    }
    // The expected text is made through local time as well, so the test does not depend on the
    // machine's time zone.
    EXPECT_EQ(
        endPicker->text(),
        QDateTime::fromSecsSinceEpoch(1704218405).toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")));
}

// The panel and its controls get the template's dialog font at 96 points per inch; the
// template names every control of the panel, so the scaler's walk reaches them all.
TEST_F(ControllerTest, DialogFontReachesEveryControlOfTheTemplate) {
    Make();
    EXPECT_TRUE(controller_->FontScaler().Applied());
    const QFont scaled = controller_->FontScaler().ScaledFont();
    // 8 points at 96 pixels per inch are 8 * 96 / 72 = 10.67 pixels, rounded to 11.
    EXPECT_EQ(scaled.pixelSize(), 11);
    // QFontInfo names the font really in use, not the one asked for, so this needs Liberation Sans
    // to be installed.
    EXPECT_EQ(QFontInfo(scaled).family(), "Liberation Sans");
    QStringList named;
    for (const DialogTemplate::Item& item : ControllerTemplate().items) {
        named << item.name;
        // An item's name is the control's id as text. The search is limited to direct children, so
        // a widget of the same name deeper down is not accepted.
        const QWidget* control =
            controller_->findChild<QWidget*>(item.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(control, nullptr) << item.name.toStdString();
        EXPECT_EQ(control, controller_->Control(item.name.toInt())) << item.name.toStdString();
    }
    // The loop above shows that each template item has a control; this one shows the reverse, that
    // each of these ids is named in the template.
    for (int id : {kCtlOpen,       kCtlPlay,       kCtlPause,    kCtlResumePlay,  kCtlStop,
                   kCtlFast,       kCtlSlow,       kCtlRewind,   kCtlStepForward, kCtlStepBackward,
                   kCtlSplit1,     kCtlSplit4,     kCtlSplit9,   kCtlSplit16,     kCtlVolumeOn,
                   kCtlVolumeOff,  kCtlSnapshot,   kCtlExport,   kCtlSetting,     kCtlTimeLabel,
                   kCtlSpeedLabel, kCtlStartLabel, kCtlEndLabel, kCtlStartPicker, kCtlEndPicker,
                   kCtlSeekBar})
        EXPECT_TRUE(named.contains(QString::number(id))) << id;
    // The buttons keep the scaled font (the labels and pickers are fitted to their boxes).
    for (int id : {kCtlPlay, kCtlSetting, kCtlSeekBar})
        EXPECT_EQ(controller_->Control(id)->font(), scaled) << id;
}

// The columns give the state a set has to leave behind; others stands for Snapshot, Stop and
// Rewind together. While playing, Resume is enabled but hidden, so it can take the place of Pause
// without a further change.
TEST_F(ControllerTest, ButtonStateSets) {
    using Set = void (CControllerDlg::*)();
    const struct {
        const char* name;
        Set set;
        bool remote;
        bool fastSlow, play, playShown, pause, pauseShown, resume, resumeShown, others;
        int openOrExport;  // -1 untouched, 0 off, 1 on
    } rows[] = {
        {"idle", &CControllerDlg::ShowIdleControls, false, false, false, true, false, false, false,
         false, false, -1},
        {"opening", &CControllerDlg::ShowOpeningControls, false, false, false, true, false, false,
         false, false, false, 0},
        {"ready", &CControllerDlg::ShowReadyControls, false, false, true, true, false, false, false,
         false, false, 1},
        {"playing", &CControllerDlg::ShowPlayingControls, false, true, false, false, true, true,
         true, false, true, 1},
        {"opening remote", &CControllerDlg::ShowOpeningControls, true, false, false, true, false,
         false, false, false, false, 0},
        {"playing remote", &CControllerDlg::ShowPlayingControls, true, true, false, false, true,
         true, true, false, true, 1},
    };
    Make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        host_.remote = r.remote;
        // The same column stands for Export in remote mode and for Open otherwise.
        const int target = r.remote ? kCtlExport : kCtlOpen;
        // Start from the opposite of what the set should leave behind.
        controller_->Control(target)->setEnabled(r.openOrExport != 1);
        (controller_.get()->*r.set)();
        EXPECT_EQ(On(kCtlFast), r.fastSlow);
        EXPECT_EQ(On(kCtlSlow), r.fastSlow);
        EXPECT_EQ(On(kCtlPlay), r.play);
        EXPECT_EQ(Shown(kCtlPlay), r.playShown);
        EXPECT_EQ(On(kCtlPause), r.pause);
        EXPECT_EQ(Shown(kCtlPause), r.pauseShown);
        EXPECT_EQ(On(kCtlResumePlay), r.resume);
        EXPECT_EQ(Shown(kCtlResumePlay), r.resumeShown);
        for (int id : {kCtlSnapshot, kCtlStop, kCtlRewind})
            EXPECT_EQ(On(id), r.others) << id;
        if (r.openOrExport >= 0) {
            EXPECT_EQ(On(target), r.openOrExport == 1);
        }
    }
    // In remote mode the idle set also leaves Open both disabled and hidden.
    host_.remote = true;
    controller_->ShowIdleControls();
    EXPECT_FALSE(On(kCtlOpen));
    EXPECT_FALSE(Shown(kCtlOpen));
    EXPECT_FALSE(On(kCtlStepForward));
    EXPECT_FALSE(On(kCtlStepBackward));
}

TEST_F(ControllerTest, FasterAndSlowerWalkTheTableAndStopAtItsEnds) {
    // Three steps lead from 1 over 2 and 4 to 8, one speed command for each.
    PlaySingle();
    for (int i = 0; i < 3; ++i)
        controller_->Faster();
    EXPECT_EQ(host_.speed, 8);
    EXPECT_EQ(controller_->SpeedLabelText(), "Speed x8");
    EXPECT_FALSE(On(kCtlFast));
    EXPECT_TRUE(On(kCtlSlow));
    const size_t sent = Sent(TarvPlayerCmdSpeed).size();
    EXPECT_EQ(sent, 3u);
    controller_->Faster();  // at x8 nothing changes
    EXPECT_EQ(host_.speed, 8);
    // At the end of the table the command is left out as well, not sent again with the same speed.
    EXPECT_EQ(Sent(TarvPlayerCmdSpeed).size(), sent);

    // Set straight in the host, so the two calls below go from 1 over 0.5 to 0.25.
    host_.speed = 1;
    controller_->Slower();
    controller_->Slower();
    EXPECT_EQ(host_.speed, 0.25);
    EXPECT_EQ(controller_->SpeedLabelText(), "Speed x1/4");
    EXPECT_FALSE(On(kCtlSlow));
    EXPECT_TRUE(On(kCtlFast));
    controller_->Slower();
    EXPECT_EQ(host_.speed, 0.25);
}

TEST_F(ControllerTest, RewindPlaysBackwardAndDisablesSlowAtNormalSpeed) {
    PlaySingle();
    host_.speed = 4;
    controller_->Rewind();
    EXPECT_EQ(Sent(TarvPlayerCmdReverse).size(), 1u);
    EXPECT_TRUE(controller_->Reverse());
    // Turning round drops the speed from 4 to normal. Slow is then off, because backward play has
    // no step below normal speed.
    EXPECT_EQ(host_.speed, 1);
    EXPECT_TRUE(controller_->Button(kCtlRewind)->isChecked());  // looks pressed
    EXPECT_FALSE(On(kCtlSlow));
    EXPECT_TRUE(On(kCtlFast));
    EXPECT_FALSE(On(kCtlStepForward));

    // Rewind is a toggle: the second call returns to forward play, where Slow is allowed again at
    // normal speed.
    controller_->Rewind();  // forward again
    EXPECT_FALSE(controller_->Reverse());
    EXPECT_FALSE(controller_->Button(kCtlRewind)->isChecked());
    EXPECT_TRUE(On(kCtlSlow));
}

TEST_F(ControllerTest, FrameStepsOnlyWhilePaused) {
    PlaySingle();
    // While playing, both calls must send nothing at all.
    controller_->StepForward();
    controller_->StepBackward();
    EXPECT_TRUE(Sent(TarvPlayerCmdFrameStep).empty());

    controller_->TogglePause();
    // Pausing asks for a wait of 300 ms, seen here through the replaced sleeper.
    EXPECT_EQ(sleeps_.back(), 300);
    EXPECT_TRUE(On(kCtlStepForward));
    EXPECT_FALSE(On(kCtlFast));
    EXPECT_TRUE(Shown(kCtlResumePlay));
    EXPECT_FALSE(Shown(kCtlPause));
    controller_->StepForward();
    controller_->StepBackward();
    const auto steps = Sent(TarvPlayerCmdFrameStep);
    ASSERT_EQ(steps.size(), 2u);
    // The argument carries the direction: 1 is a frame forward, -1 a frame back.
    EXPECT_EQ(steps[0].argument, 1);
    EXPECT_EQ(steps[1].argument, -1);

    controller_->ResumePlay();
    EXPECT_EQ(host_.players.GetGroupState(), ChannelPlaying);
    EXPECT_TRUE(Shown(kCtlPause));
    EXPECT_EQ(controller_->SpeedLabelText(), "Speed x1");
}

TEST_F(ControllerTest, PauseWhilePlayingBackwardReturnsForwardFirst) {
    PlaySingle();
    controller_->Rewind();
    ASSERT_EQ(host_.players.GetGroupState(), ChannelPlayingBackward);
    controller_->TogglePause();
    EXPECT_FALSE(controller_->Reverse());
    // One command comes from Rewind and the second from the pause, which turns the player forward
    // again before it stops.
    EXPECT_EQ(Sent(TarvPlayerCmdReverse).size(), 2u);
    EXPECT_EQ(host_.players.GetGroupState(), ChannelPaused);
}

TEST_F(ControllerTest, SoundInSingleMode) {
    PlaySingle();
    controller_->SoundOff();
    EXPECT_TRUE(host_.muted);
    auto sound = Sent(TarvPlayerCmdAudio);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].handle, handle_);
    EXPECT_EQ(sound[0].argument, 0);
    // The visible button offers the opposite action: while muted, the one that turns the sound on
    // is shown.
    EXPECT_TRUE(Shown(kCtlVolumeOn));
    EXPECT_FALSE(Shown(kCtlVolumeOff));

    controller_->SoundOn();
    EXPECT_FALSE(host_.muted);
    sound = Sent(TarvPlayerCmdAudio);
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(sound[1].argument, 1);
    EXPECT_FALSE(Shown(kCtlVolumeOn));
    EXPECT_TRUE(Shown(kCtlVolumeOff));
}

// A playlist of three channels bound to panes 0..2, all playing.
class PlaylistControllerTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Set before Make(), which copies the host's mode into the players' context.
        host_.mode = 1;
        ChannelGroupContext& ctx = host_.players.Context();
        ctx.multiChannelMode = 1;
        ctx.channelsInUse = 3;
        ctx.ctrlTimeFile = QString::fromStdString(root_.path()) + "/CtrlTime";
        auto item = std::make_unique<MediaItem>("/rec/day.list");
        item->kind = 2;
        host_.media.Append(std::move(item));
        host_.media.SetCurrentIndex(0);
        // For each channel the pane is bound and the engine script registered before the channel
        // is opened, since opening looks the script up by path.
        for (int k = 0; k < 3; ++k) {
            ctx.playlist.push_back(PlaylistChannel{});
            panes_[k].bound = k;
            ctx.panes[static_cast<size_t>(k)] = &panes_[k];
            const std::string path = "/rec/cam" + std::to_string(k) + ".da";
            PlayerScript s = PlayerScript::WithStatuses({5});
            // The engine reports 100 seconds played for each channel; the tests below compare this
            // with the length of the span.
            s.filePlayTime = 100;
            engine_.ScriptForPath(path, s);
            CMplayer& c = host_.players.Channel(k);
            c.SetFiles(QString::fromStdString(path), QString(), QString());
            c.FinishOpen(c.Open());
            handles_[k] = c.Handle();
        }
        Make();
        engine_.ClearCommands();
    }
    // The channels are closed first, while the pane pointers are still valid. panes_ belongs to
    // this derived class and is destroyed before host_ in the base, so the pointers are cleared
    // here.
    void TearDown() override {
        ControllerTest::TearDown();
        host_.players.Context().panes = {};  // the panes go before the players
    }
    FakeChannelPane panes_[3];
    std::string handles_[3];
};

TEST_F(PlaylistControllerTest, SoundOffSilencesEveryChannelSoundOnOnlyTheSelected) {
    host_.grid.Select(1);
    // Selecting a pane may itself switch sound, so those commands are dropped before counting.
    engine_.ClearCommands();
    controller_->SoundOff();
    auto sound = Sent(TarvPlayerCmdAudio);
    // Muting has to reach all three channels, while turning sound on reaches just the channel of
    // the selected pane.
    ASSERT_EQ(sound.size(), 3u);
    for (const auto& c : sound)
        EXPECT_EQ(c.argument, 0);
    engine_.ClearCommands();
    controller_->SoundOn();
    sound = Sent(TarvPlayerCmdAudio);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].handle, handles_[1]);
    EXPECT_EQ(sound[0].argument, 1);
}

TEST_F(PlaylistControllerTest, SeekAt25PercentOfTheSpan) {
    controller_->SetStartTime(1000);
    controller_->SetEndTime(4600);
    // The span is 4600 - 1000 = 3600 seconds, and 25 percent of it is 900. Each channel is sent
    // this relative time, while the shared clock uses the absolute 1900.
    controller_->SeekBar().SetPos(25);
    controller_->OnSeekReleased();
    EXPECT_EQ(host_.players.Context().sharedClock, 1901);  // SeekAll(1900, 900)
    const auto seeks = Sent(TarvPlayerCmdSeek);
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_EQ(seeks[0].argument, 900);
    // The next tick is to be passed over, as the engines may still report the time before the
    // seek.
    EXPECT_TRUE(controller_->SkipNextTick());
}

TEST_F(PlaylistControllerTest, WhenEveryChannelHasStoppedNothingMovesOn) {
    controller_->SetStartTime(1000);
    controller_->SetEndTime(4600);
    controller_->StartProgressTimer();
    // Status 0 makes two of the three channels look finished.
    for (int k = 0; k < 2; ++k)
        engine_.SetStatus(handles_[k], 0);
    controller_->ProgressTick();
    EXPECT_EQ(host_.stopAllCalls, 0);
    // A finished channel's pane is hidden at once, while the others play on; pane 2 was not
    // touched.
    EXPECT_FALSE(host_.paneShown.at(0));
    EXPECT_EQ(host_.paneShown.count(2), 0u);

    engine_.SetStatus(handles_[2], 0);
    controller_->ProgressTick();
    EXPECT_EQ(host_.stopAllCalls, 1);
    EXPECT_TRUE(controller_->StopRequested());
    EXPECT_FALSE(controller_->ProgressTimerActive());
    // Once the last channel has ended, everything is stopped and the hidden panes come back. A
    // playlist does not go on to another item, so PlayItemAt is not called.
    EXPECT_TRUE(host_.paneShown.at(0));
    EXPECT_TRUE(host_.speedAtPlayItemAt.empty());
}

TEST_F(PlaylistControllerTest, ChannelsPastTheEndAreClosed) {
    controller_->SetStartTime(1000);
    // The span is 50 seconds long and the channels have played 100, so one tick has to close all
    // three.
    controller_->SetEndTime(1050);  // every channel has played 100 s
    controller_->ProgressTick();
    for (const std::string& h : handles_)
        EXPECT_FALSE(engine_.Alive(h));
}

// A channel's pane shows the no-recording display while the recording at the channel's play
// position is a placeholder, and hides it once a recording plays again.
TEST_F(PlaylistControllerTest, NoRecordingDisplayFollowsTheGapsOfAList) {
    controller_->SetStartTime(1000);
    // An hour is well past the times used below, so the channels are not closed as finished.
    controller_->SetEndTime(1000 + 3600);
    const std::vector<std::pair<std::string, int64_t>> recordings = {
        {"/rec/NVR_1/20240102-100000-100100.avi", 60},
        {"/rec/NVR_1/20240102-100100-100200.nodata", 60},
        {"/rec/NVR_1/20240102-100200-100300.avi", 60}};
    const QString list = QString::fromStdString(root_.File("CameraFileList00.da"));
    ASSERT_TRUE(WriteListFile(list, recordings));
    // Gives the already open channel a list file to look positions up in; the engine is told the
    // same recordings separately.
    host_.players.Channel(0).SetFiles(list, QString(), QString());
    engine_.SetListRecordings(handles_[0], recordings);
    // The three entries last 60 seconds each, so 30 falls in the first, 90 in the ".nodata" entry
    // and 150 in the third.
    engine_.SetFilePlayTime(handles_[0], 30);
    controller_->ProgressTick();
    EXPECT_TRUE(host_.noRecording.empty());

    engine_.SetFilePlayTime(handles_[0], 90);
    controller_->ProgressTick();
    EXPECT_EQ(host_.noRecording, std::vector<int>{0});
    panes_[0].noRecording = true;  // what the main window's pane does when asked
    controller_->ProgressTick();
    // The pane already shows the display, so the host is not asked a second time.
    EXPECT_EQ(host_.noRecording, std::vector<int>{0});

    engine_.SetFilePlayTime(handles_[0], 150);
    controller_->ProgressTick();
    // Hiding clears the pane's own flag, without another call to the host.
    EXPECT_FALSE(panes_[0].noRecording);
    EXPECT_EQ(host_.noRecording, std::vector<int>{0});
}

TEST_F(PlaylistControllerTest, PickersStayInsideThePlaylistAndInOrder) {
    host_.playlistStart = 1000;
    host_.playlistEnd = 9000;
    controller_->SetStartTime(2000);
    controller_->SetEndTime(5000);
    // Sets the picker as a user's choice would, so the panel's own handler corrects the time.
    auto pick = [&](int id, int64_t t) {
        controller_->Picker(id)->setDateTime(QDateTime::fromSecsSinceEpoch(t));
    };
    pick(kCtlStartPicker, 6000);  // after the end picker
    // A start past the end picker is pulled back to the end, 5000.
    EXPECT_EQ(controller_->StartTime(), 5000);
    pick(kCtlStartPicker, 500);  // before the playlist
    EXPECT_EQ(controller_->StartTime(), 1000);
    pick(kCtlEndPicker, 9500);
    EXPECT_EQ(controller_->EndTime(), 9000);
    pick(kCtlEndPicker, 800);  // before the playlist, then before the start
    // Both limits are 1000 by now, the playlist's start and the start picker, which the second
    // step moved there.
    EXPECT_EQ(controller_->EndTime(), 1000);
}

TEST_F(ControllerTest, ProgressTickMovesTheBar) {
    // 150 of 600 seconds played is 25 percent.
    PlaySingle(600, 150);
    EXPECT_TRUE(controller_->ProgressTimerActive());
    controller_->ProgressTick();
    EXPECT_EQ(controller_->SeekBar().GetPos(), 25);
}

TEST_F(ControllerTest, ReleaseAtHalfOf600SecondsSeeksTo300) {
    PlaySingle(600, 0);
    controller_->SeekBar().SetPos(50);
    controller_->OnSeekReleased();
    const auto seeks = Sent(TarvPlayerCmdSeek);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].handle, handle_);
    EXPECT_EQ(seeks[0].argument, 300);
    EXPECT_TRUE(controller_->ProgressTimerActive());
    // The next tick is skipped: the engine has not reached the new place yet.
    controller_->ProgressTick();
    EXPECT_EQ(controller_->SeekBar().GetPos(), 50);
    // The fake engine still reports 0 seconds, so the bar falling back to 0 proves that this
    // second tick was carried out.
    controller_->ProgressTick();
    EXPECT_EQ(controller_->SeekBar().GetPos(), 0);
}

TEST_F(ControllerTest, ReleaseAtTheEndDoesNotSkipTheNextTick) {
    PlaySingle(600, 120);
    controller_->SeekBar().SetPos(100);
    controller_->OnSeekReleased();
    EXPECT_EQ(Sent(TarvPlayerCmdSeek).at(0).argument, 600);
    // After a seek to the very end the next tick must not be lost. It reads 120 of 600 seconds and
    // shows 20.
    EXPECT_FALSE(controller_->SkipNextTick());
    controller_->ProgressTick();
    EXPECT_EQ(controller_->SeekBar().GetPos(), 20);
}

TEST_F(ControllerTest, SeekCountsFromTheStartOffsetLikeTheBar) {
    // 60 s offset, 600 s long, the engine at file time 360: the bar shows 50 %.
    PlaySingle(600, 360, 60);
    // (360 - 60) / 600 is 50 percent. Seeking adds the offset back, 60 + 300 = 360; if one side
    // left the offset out, dropping the thumb in place would make the picture jump.
    controller_->ProgressTick();
    ASSERT_EQ(controller_->SeekBar().GetPos(), 50);
    // Dropping the thumb where it is seeks to where the engine already is.
    controller_->OnSeekReleased();
    EXPECT_EQ(Sent(TarvPlayerCmdSeek).at(0).argument, 360);
}

TEST_F(ControllerTest, ReleaseWhilePausedSnapsBackToZero) {
    PlaySingle();
    controller_->TogglePause();
    engine_.ClearCommands();
    controller_->SeekBar().SetPos(70);
    controller_->OnSeekReleased();
    // Nothing is sent while paused, so the bar must not stay at a place the player has not gone
    // to, and no tick is marked to be skipped.
    EXPECT_TRUE(Sent(TarvPlayerCmdSeek).empty());
    EXPECT_EQ(controller_->SeekBar().GetPos(), 0);
    EXPECT_FALSE(controller_->SkipNextTick());
}

// With the timer running, a tick would pull the thumb away from the pointer in the middle of a
// drag.
TEST_F(ControllerTest, DraggingStopsTheTimer) {
    PlaySingle();
    controller_->OnSeekDragging();
    EXPECT_FALSE(controller_->ProgressTimerActive());
}

TEST_F(ControllerTest, TheRealTimerTicks) {
    PlaySingle(600, 300);
    // qWaitFor keeps the event loop running, so the panel's own timer moves the bar to 300 of 600
    // seconds; 5 seconds is the upper limit, not the usual wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller_->SeekBar().GetPos() == 50; }, 5000));
}

TEST_F(ControllerTest, EndOfARecordingPlaysTheNextWithTheSpeedButNotReverse) {
    const struct {
        const char* name;
        double speed;
        bool reverse;
        double carried;
    } rows[] = {{"x2", 2, false, 2}, {"x1/2", 0.5, false, 0.5}, {"backward", 1, true, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Closes the panel and channels of the previous row without running SetUp again. The host
        // and the fake engine live on, so the list, the noted speeds and the speed are reset by
        // hand.
        TearDown();
        host_.media.Clear();
        host_.speedAtPlayItemAt.clear();
        host_.speed = 1;
        PlaySingle();
        AddItem("/rec/b.avi", 900, 0);
        if (r.reverse) {
            controller_->Rewind();
        } else {
            host_.speed = r.speed;
            // The host's number and the channels' speed are both set, so they agree as they would
            // after using the buttons.
            host_.players.SetSpeedAll(static_cast<float>(r.speed));
        }
        // With status 0 the tick has to close this player and ask the host for the next item,
        // whose Play then starts the timer again.
        engine_.SetStatus(handle_, 0);  // the recording has ended
        controller_->ProgressTick();
        ASSERT_EQ(host_.speedAtPlayItemAt.size(), 1u);
        // The speed seen when the host is asked to move on. For backward play it is 1, and the
        // next recording starts forward.
        EXPECT_EQ(host_.speedAtPlayItemAt[0], r.carried);
        EXPECT_FALSE(engine_.Alive(handle_));
        EXPECT_EQ(host_.media.CurrentIndex(), 1);
        EXPECT_EQ(engine_.RegisteredMediaPath(host_.players.Channel(0).Handle()), "/rec/b.avi");
        EXPECT_TRUE(controller_->ProgressTimerActive());
        EXPECT_FALSE(controller_->Reverse());
        EXPECT_TRUE(Shown(kCtlPause));
        // The next recording plays at the carried speed.
        EXPECT_EQ(controller_->SpeedLabelText(), "Speed " + SpeedSuffix(r.carried));
    }
}

TEST_F(ControllerTest, AfterStopTheEndDoesNotMoveOn) {
    PlaySingle();
    AddItem("/rec/b.avi", 900, 0);
    // Stop clears the current item and marks the stop, so the later tick must not take the closed
    // player for a recording that ran out.
    controller_->Stop();
    EXPECT_FALSE(engine_.Alive(handle_));
    EXPECT_EQ(host_.media.CurrentIndex(), -1);
    EXPECT_FALSE(controller_->ProgressTimerActive());
    EXPECT_TRUE(Shown(kCtlPlay));
    EXPECT_FALSE(Shown(kCtlPause));
    controller_->ProgressTick();
    EXPECT_TRUE(host_.speedAtPlayItemAt.empty());
}

TEST_F(ControllerTest, TheLastRecordingEndingStopsEverything) {
    PlaySingle();
    engine_.SetStatus(handle_, 0);
    // The item after index 0 does not exist in a list of one, so the host takes its stopping
    // branch.
    controller_->ProgressTick();
    EXPECT_EQ(host_.media.CurrentIndex(), -1);
    EXPECT_TRUE(controller_->StopRequested());
    EXPECT_FALSE(controller_->ProgressTimerActive());
}

TEST_F(ControllerTest, PlayWithoutItemsDoesNothingAndAnUnstartedPlayIsReady) {
    Make();
    controller_->Play();
    EXPECT_EQ(host_.playCurrentCalls, 0);
    EXPECT_FALSE(controller_->ProgressTimerActive());

    AddItem("/rec/a.avi", 600, 0);
    // The item becomes current although the play did not start. The panel goes back to its ready
    // state, with Play on, Stop off and no timer.
    host_.playCurrentResult = false;
    controller_->Play();
    EXPECT_EQ(host_.media.CurrentIndex(), 0);
    EXPECT_FALSE(controller_->ProgressTimerActive());
    EXPECT_TRUE(On(kCtlPlay));
    EXPECT_FALSE(On(kCtlStop));
}

TEST_F(ControllerTest, SnapshotShowsTheFolderAndTakesThePicture) {
    PlaySingle();
    // Neither of the two folder levels exists yet, so Snapshot has to create both.
    host_.snapshotFolder = QString::fromStdString(root_.path()) + "/shots/new";
    QStringList opened;
    controller_->SetFolderOpener([&](const QString& f) { opened << f; });
    QStringList written;
    // Takes the place of writing a picture and counts the calls: one channel gives one picture.
    CMplayer::SetSnapshotWriter([&](CMplayer&, const QString& folder) {
        written << folder;
        return true;
    });
    controller_->Snapshot();
    EXPECT_TRUE(QDir(host_.snapshotFolder).exists());
    ASSERT_EQ(opened.size(), 1);
    // Compared as directories, so a different spelling of the same path does not matter.
    EXPECT_EQ(QDir(opened[0]), QDir(host_.snapshotFolder));
    EXPECT_EQ(written.size(), 1);
}

TEST_F(ControllerTest, SettingsOpenAndEscapeDeletesListEntries) {
    Make();
    controller_->Button(kCtlSetting)->click();
    EXPECT_EQ(host_.settingsCalls, 1);
    // Escape must not close the panel; it is passed on as the command to delete the selected list
    // entries. Return must leave the panel open as well.
    QTest::keyClick(controller_.get(), Qt::Key_Escape);
    EXPECT_EQ(host_.deleteCalls, 1);
    EXPECT_TRUE(controller_->isVisible());
    QTest::keyClick(controller_.get(), Qt::Key_Return);
    EXPECT_TRUE(controller_->isVisible());
}

TEST_F(ControllerTest, OpenFilesHandsTheChoiceOnUnlessBusy) {
    Make();
    controller_->SetOpenChooser([](QWidget*) { return QStringList{"/rec/x.avi"}; });
    // The chooser would return a file, so the empty result shows that the host's busy state holds
    // it back.
    host_.busy = true;
    controller_->OpenFiles();
    EXPECT_TRUE(host_.chosen.isEmpty());
    host_.busy = false;
    // click() on a disabled button does nothing, so the button is enabled first.
    controller_->Button(kCtlOpen)->setEnabled(true);
    controller_->Button(kCtlOpen)->click();
    EXPECT_EQ(host_.chosen, QStringList{"/rec/x.avi"});
}

TEST_F(ControllerTest, SaveRemoteRecordingDownloadsFromTheAddress) {
    host_.remote = true;
    Make();
    auto item = std::make_unique<MediaItem>("ffmpeg://http://127.0.0.1/rec/cam1.avi");
    item->kind = 0;
    item->remote = 1;
    host_.media.Append(std::move(item));
    QString proposed, source, target;
    // Stands for the save dialog: the second argument is the name proposed to the user, and the
    // result is the target of the download.
    controller_->SetSaveChooser([&](const QString&, const QString& name) {
        proposed = name;
        return QStringLiteral("/tmp/out.avi");
    });
    controller_->SetDownloader([&](const QString& s, const QString& t) {
        source = s;
        target = t;
        return true;
    });
    // The downloader has to receive the address without the player prefix, and the proposed name
    // is the last part of that address.
    controller_->SaveRemoteRecording();
    EXPECT_EQ(proposed, "cam1.avi");
    EXPECT_EQ(source, "http://127.0.0.1/rec/cam1.avi");
    EXPECT_EQ(target, "/tmp/out.avi");
}

TEST_F(ControllerTest, RemoteMessagesDriveThePanel) {
    host_.remote = true;
    Make();
    AddItem("ffmpeg://http://127.0.0.1/rec/cam1.avi", 600, 0);
    // Stays valid to the end of the test: closing clears the current index but leaves the item in
    // the list.
    MediaItem* item = host_.media.At(0);
    item->remote = 1;
    item->subPath = QString::fromStdString(root_.path()) + "/cam1.sub";
    {
        // Creates the side file; the block closes it before the panel has to delete it.
        QFile sub(item->subPath);
        ASSERT_TRUE(sub.open(QIODevice::WriteOnly));
    }
    int ended = 0;
    // The callback stands for ending the program, so the test can count that it happens once.
    ControllerRemoteTarget target(*controller_, [&] { ++ended; });
    RemoteControl remote(target);

    remote.Handle(RemoteControl::kPlay, 0);
    ASSERT_TRUE(host_.players.Channel(0).HasHandle());
    const std::string handle = host_.players.Channel(0).Handle();
    remote.Handle(RemoteControl::kSeek, 150);  // the bar clamps to 100
    EXPECT_EQ(controller_->SeekBar().GetPos(), 100);
    // The value 150 is held at 100 percent, and all of the 600 seconds gives a seek to 600.
    EXPECT_EQ(Sent(TarvPlayerCmdSeek).at(0).argument, 600);
    remote.Handle(RemoteControl::kFaster, 0);
    EXPECT_EQ(host_.speed, 2);
    // Leaves a state that the normal closing steps would change, so the check after the close
    // message can tell whether they ran.
    controller_->SoundOff();

    // Close: the side file of the remote item goes although the stop clears the current item;
    // the program ends without the window's closing steps (the sound stays off).
    remote.Handle(RemoteControl::kClose, 0);
    EXPECT_FALSE(engine_.Alive(handle));
    EXPECT_EQ(host_.media.CurrentIndex(), -1);
    EXPECT_FALSE(QFile::exists(item->subPath));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(controller_->Muted());
    EXPECT_TRUE(Shown(kCtlVolumeOn));
}

}  // namespace
