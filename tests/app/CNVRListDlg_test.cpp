// labels: slow
// The recording list panel inside the main window: the camera tree of a loaded playlist (ticks
// by record, the sixteen limit, group ticks), the file list (marks, missing text, double click,
// Delete, and both of those during an open's wait), the sizing limits, and a playlist played
// on the real engine from generated recordings; and the panel alone on a fake host (what the
// list files' probes and passwords tell and ask of the host, ticks outside a playlist, the
// widths an edge drag hands over).
#include "app/CNVRListDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/CMPlayerManager.h"
#include "app/CVideoManager.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/IListPanelHost.h"
#include "app/LanguageCaptions.h"
#include "app/MediaFileProbe.h"
#include "app/MediaItem.h"
#include "app/RecordingNameTimes.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/PlaylistWriter.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

class ListPanel : public ::testing::Test {
  public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        AppPaths::SetRootForTest(Q(root_.path()));
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& t) { messages_ << t; });
        dlg_ = std::make_unique<CBrevantoDlg>();
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->SetAutoLinkQuestionForTest([] { return false; });
        dlg_->resize(1280, 800);
        dlg_->show();
        Panel().SetMessageBoxForTest([this](const QString& text, bool okCancel) {
            boxes_ << text;
            return okCancel ? answer_ : true;
        });
    }
    void TearDown() override {
        dlg_.reset();
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    CNVRListDlg& Panel() { return *dlg_->ListPanel(); }
    // Loads a playlist of the cameras through the panel, as opening it does.
    bool LoadCameras(const std::vector<std::string>& entries) {
        PlaylistSpec spec;
        spec.startTime = "20240102-100000";
        spec.endTime = "20240102-110000";
        for (const std::string& e : entries) {
            PlaylistCamera c;
            c.entryName = e;
            c.files = {"20240102-100000-101000.avi"};
            spec.cameras.push_back(c);
        }
        WritePlaylist(root_.File("p.list"), spec);
        item_ = std::make_unique<MediaItem>(Q(root_.File("p.list")));
        item_->kind = 2;
        if (!Panel().LoadPlaylist(item_.get()))
            return false;
        Panel().BuildGroupList();
        return Panel().FillCameraTree();
    }
    QTreeWidgetItem* Group(int g) { return Panel().Tree()->topLevelItem(g); }
    // A user's click on an item's check box.
    void Toggle(QTreeWidgetItem* item) {
        item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
    std::vector<int> Ticked() {
        std::vector<int> out;
        for (size_t i = 0; i < Panel().Records().size(); ++i)
            if (Panel().Records()[i].checked)
                out.push_back(static_cast<int>(i));
        return out;
    }
    bool PlayEnabled() { return dlg_->Controller()->Button(kCtlPlay)->isEnabled(); }

    TempDir root_;
    QStringList messages_;
    QStringList boxes_;
    bool answer_ = true;
    std::unique_ptr<MediaItem> item_;
    std::unique_ptr<CBrevantoDlg> dlg_;
};

std::vector<std::string> Cameras(const std::string& group, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(group + "_1\\" + group + "_Cam" + std::to_string(i));
    return out;
}

TEST_F(ListPanel, TreeShowsGroupsAndCameraTexts) {
    ASSERT_TRUE(LoadCameras({"site_01\\site_cam2@7", "site_01\\site_cam3@7", "cam9"}));
    ASSERT_EQ(Panel().Tree()->topLevelItemCount(), 2);
    EXPECT_EQ(Group(0)->text(0), "site");
    EXPECT_EQ(Group(0)->child(0)->text(0), "cam2");
    EXPECT_EQ(Group(0)->child(1)->text(0), "cam3");
    EXPECT_EQ(Group(1)->text(0), "");  // a name without "\" sits under an empty group
    EXPECT_EQ(Group(1)->child(0)->text(0), "cam9");
    EXPECT_TRUE(Group(0)->isExpanded());
}

// Two groups with the same group text show the same camera label; the tick goes to the
// camera that was clicked.
TEST_F(ListPanel, MatchingGroupTextsTickTheClickedCamera) {
    ASSERT_TRUE(LoadCameras({"NVR_1\\NVR_Cam1", "NVR_2\\NVR_Cam1"}));
    ASSERT_EQ(Panel().Tree()->topLevelItemCount(), 2);
    QTreeWidgetItem* second = Group(1)->child(0);
    ASSERT_EQ(second->text(0), "Cam1");
    Toggle(second);
    EXPECT_EQ(Ticked(), std::vector<int>({1}));
    EXPECT_TRUE(PlayEnabled());
    Toggle(second);
    EXPECT_TRUE(Ticked().empty());
    EXPECT_FALSE(PlayEnabled());
}

TEST_F(ListPanel, SixteenLimitTable) {
    struct Case {
        const char* label;
        std::function<void(ListPanel&)> act;
        std::vector<int> ticked;
        bool groupChecked;  // the state of the group acted on
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; ++i)
            v.push_back(i);
        return v;
    };
    std::vector<int> tenAndSix = range(0, 10);
    for (int i = 20; i < 26; ++i)
        tenAndSix.push_back(i);
    const Case cases[] = {
        {"after a load the first sixteen in tree order",
         [](ListPanel& t) { EXPECT_EQ(t.Panel().CheckFirstCameras(), 16); }, range(0, 16), false},
        {"a group of 20 ticked while 10 are ticked takes 6",
         [](ListPanel& t) {
             for (int i = 0; i < 10; ++i)
                 t.Toggle(t.Group(0)->child(i));
             t.Toggle(t.Group(1));
         },
         tenAndSix, true},
        {"unticking a group clears only its own",
         [](ListPanel& t) {
             t.Toggle(t.Group(0)->child(0));
             t.Toggle(t.Group(1)->child(3));
             t.Toggle(t.Group(1)->child(4));
             t.Toggle(t.Group(1));  // on: 14 more, to sixteen
             t.Toggle(t.Group(1));  // off
         },
         {0},
         false},
        {"a group none of whose cameras can be ticked stays unticked",
         [](ListPanel& t) {
             for (int i = 0; i < 16; ++i)
                 t.Toggle(t.Group(0)->child(i));
             t.Toggle(t.Group(1));
         },
         range(0, 16), false},
        {"a seventeenth camera is refused",
         [](ListPanel& t) {
             for (int i = 0; i < 17; ++i)
                 t.Toggle(t.Group(0)->child(i));
         },
         range(0, 16), false},
    };
    std::vector<std::string> entries = Cameras("A", 20);
    for (const std::string& e : Cameras("B", 20))
        entries.push_back(e);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(LoadCameras(entries));
        c.act(*this);
        EXPECT_EQ(Ticked(), c.ticked);
        EXPECT_LE(Panel().CheckedCount(), 16);
        // The check boxes show what the records hold.
        for (int g = 0; g < 2; ++g)
            for (int i = 0; i < 20; ++i) {
                const bool shown = Group(g)->child(i)->checkState(0) == Qt::Checked;
                EXPECT_EQ(shown, Panel().Records()[static_cast<size_t>(g * 20 + i)].checked);
            }
        if (std::string(c.label).find("group") != std::string::npos) {
            EXPECT_EQ(Group(1)->checkState(0) == Qt::Checked, c.groupChecked);
        }
    }
}

TEST_F(ListPanel, LoadAndTreeFailuresShowTheirTexts) {
    item_ = std::make_unique<MediaItem>(Q(root_.File("missing.list")));
    EXPECT_FALSE(Panel().LoadPlaylist(item_.get()));
    EXPECT_TRUE(Panel().Records().empty());
    EXPECT_FALSE(Panel().FillCameraTree());
    EXPECT_EQ(boxes_, QStringList({"Return -2", "Return -4"}));
}

TEST(FileEntryText, Table) {
    struct Case {
        bool current, paused, missing;
        const char* text;
    };
    const Case cases[] = {
        {false, false, false, "a.avi"},
        {true, false, false, " \u25B6 a.avi"},
        {true, true, false, " || a.avi"},
        {false, true, true, "(File is not existed) a.avi"},
        {true, false, true, " \u25B6 (File is not existed) a.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            FormatFileEntryText("a.avi", c.current, c.paused, c.missing, "File is not existed"),
            QString::fromUtf8(c.text));
    }
}

TEST_F(ListPanel, WidthStaysWithinItsLimits) {
    for (const auto& [asked, got] :
         {std::pair{100, 200}, std::pair{1000, 640}, std::pair{400, 400}, std::pair{199, 200}}) {
        dlg_->SetListPanelWidth(asked);
        EXPECT_EQ(dlg_->ListPanelWidth(), got);
    }
    // A drag of the left edge far out and far in.
    dlg_->SetListPanelWidth(315);
    QWidget* panel = dlg_->ListPanelArea();
    const QPoint edge(1, 100);
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(local), QPointF(panel->mapToGlobal(local)), Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(panel, &e);
    };
    send(QEvent::MouseButtonPress, edge, Qt::LeftButton);
    send(QEvent::MouseMove, edge - QPoint(900, 0), Qt::LeftButton);
    EXPECT_EQ(dlg_->ListPanelWidth(), 640);
    send(QEvent::MouseMove, edge + QPoint(900, 0), Qt::LeftButton);
    EXPECT_EQ(dlg_->ListPanelWidth(), 200);
    send(QEvent::MouseButtonRelease, edge, Qt::NoButton);
    EXPECT_EQ(panel->width(), 200);
}

// ---- the panel alone, on a fake host ----

// The main window as the list panel sees it: no controller, no channel bound to a pane.
class FakeListHost : public IListPanelHost {
  public:
    MediaList& Media() override { return media; }
    CMPlayerManager& Players() override { return players; }
    CVideoManager& PaneGrid() override { return grid; }
    int PaneChannel(int) const override { return -1; }
    int MultiChannelModeValue() const override { return mode; }
    void SetSpeedFactor(double factor) override { speed = factor; }
    CControllerDlg* Controller() const override { return nullptr; }
    void SetListPanelWidth(int width) override { widths.push_back(width); }
    void NoteRemoteSource() override { ++remoteNotes; }
    bool CheckItemPassword(MediaItem* item) override {
        const size_t n = asked.size();
        asked << item->GetFileName();
        return n < passwordAnswers.size() ? passwordAnswers[n] : true;
    }

    MediaList media;
    CMPlayerManager players;
    CVideoManager grid;
    int mode = 1;
    double speed = 1;
    std::vector<int> widths;
    int remoteNotes = 0;
    std::vector<bool> passwordAnswers;
    QStringList asked;
};

class PanelAlone : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::SetRootForTest(Q(root_.path()));
        QDir().mkpath(AppPaths::PlaylistTempDir());
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& t) { messages_ << t; });
        panel_ = std::make_unique<CNVRListDlg>(host_);
        panel_->resize(315, 600);
        panel_->SetMessageBoxForTest([](const QString&, bool) { return true; });
    }
    void TearDown() override {
        panel_.reset();
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }

    TempDir root_;
    FakeListHost host_;
    QStringList messages_;
    std::unique_ptr<CNVRListDlg> panel_;
};

// The list files' probes and the password step: what the host is told and asked.
TEST_F(PanelAlone, CameraFileListsTellAndAskTheHost) {
    const QString a = QStringLiteral("20240102-100000-101000.avi");
    const QString b = QStringLiteral("20240102-101000-102000.avi");
    const QString web = QStringLiteral("http://nvr/20240102-100000-101000.avi");
    struct Case {
        const char* label;
        QStringList files{};
        QStringList failing{};        // names whose probe fails
        QStringList probedRemote{};   // names the probe finds remote
        std::vector<bool> answers{};  // the password step's answers in turn (then yes)
        bool result = true;
        QStringList asked{};  // the names whose password step ran
        int remoteNotes = 0;
        int itemRemote = 0;     // the playlist item's remote flag afterwards
        QString failureText{};  // part of the one message; empty: no message
    };
    const Case cases[] = {
        {.label = "two good recordings, both passwords given",
         .files = {a, b},
         .answers = {true, true},
         .asked = {a, b}},
        {.label = "a refused password stops the step",
         .files = {a, b},
         .answers = {false, true},
         .result = false,
         .asked = {a}},
        {.label = "a failed probe is reported and asks for no password",
         .files = {a, b},
         .failing = {a},
         .asked = {b},
         .failureText = QStringLiteral("[NVR_1\\Cam0]") + a},
        {.label = "a remote line tells the host, without a probe or a password",
         .files = {web},
         .remoteNotes = 1},
        {.label = "a recording the probe finds remote marks the playlist remote",
         .files = {a},
         .probedRemote = {a},
         .asked = {a},
         .itemRemote = 1},
    };
    int64_t r0 = 0, r1 = 0;
    ASSERT_TRUE(LocalCalendarTime(2024, 1, 2, 10, 0, 0, r0));
    ASSERT_TRUE(LocalCalendarTime(2024, 1, 2, 11, 0, 0, r1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.asked.clear();
        host_.remoteNotes = 0;
        messages_.clear();
        ChannelRecord record;
        record.cameraEntryName = QStringLiteral("NVR_1\\Cam0");
        record.fileNames = c.files;
        record.checked = true;
        panel_->Records() = {record};
        host_.passwordAnswers = c.answers;
        panel_->SetProbeRunnerForTest([&c](const QStringList& paths) {
            std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
            for (const QString& path : paths) {
                auto job = std::make_unique<ParserMediaFileThread>(
                    std::make_unique<MediaItem>(path), static_cast<int>(jobs.size()) + 1);
                const QString name = QFileInfo(path).fileName();
                job->SetResult(c.failing.contains(name) ? 1 : kProbeAccepted);
                job->Item()->remote = c.probedRemote.contains(name) ? 1 : 0;
                jobs.push_back(std::move(job));
            }
            return jobs;
        });
        MediaItem playlist(Q(root_.File("site.list")));
        EXPECT_EQ(panel_->BuildCameraFileLists(&playlist, r0, r1), c.result);
        EXPECT_EQ(host_.asked, c.asked) << host_.asked.join(", ").toStdString();
        EXPECT_EQ(host_.remoteNotes, c.remoteNotes);
        EXPECT_EQ(playlist.remote, c.itemRemote);
        if (c.failureText.isEmpty()) {
            EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
        } else {
            ASSERT_EQ(messages_.size(), 1);
            EXPECT_TRUE(messages_[0].contains(c.failureText)) << messages_[0].toStdString();
        }
    }
}

// Camera ticks count only while a playlist is open; otherwise the box goes back.
TEST_F(PanelAlone, TicksCountOnlyForAPlaylist) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        host_.mode = mode;
        ChannelRecord record;
        record.cameraEntryName = QStringLiteral("NVR_1\\NVR_Cam0");
        panel_->Records() = {record};
        panel_->BuildGroupList();
        ASSERT_TRUE(panel_->FillCameraTree());
        QTreeWidgetItem* camera = panel_->Tree()->topLevelItem(0)->child(0);
        camera->setCheckState(0, Qt::Checked);
        EXPECT_EQ(camera->checkState(0) == Qt::Checked, mode == 1);
        EXPECT_EQ(panel_->Records()[0].checked, mode == 1);
        EXPECT_EQ(panel_->CheckedCount(), mode == 1 ? 1 : 0);
    }
}

// A drag of the left edge hands the host the width within the panel's limits.
TEST_F(PanelAlone, EdgeDragGivesTheHostClampedWidths) {
    panel_->show();
    const QPoint edge(1, 100);
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(local), QPointF(panel_->mapToGlobal(local)), Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(panel_.get(), &e);
    };
    send(QEvent::MouseButtonPress, edge, Qt::LeftButton);
    send(QEvent::MouseMove, edge - QPoint(100, 0), Qt::LeftButton);
    send(QEvent::MouseMove, edge - QPoint(900, 0), Qt::LeftButton);
    send(QEvent::MouseMove, edge + QPoint(900, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, edge, Qt::NoButton);
    send(QEvent::MouseMove, edge - QPoint(50, 0), Qt::NoButton);  // no drag after the release
    EXPECT_EQ(host_.widths, std::vector<int>({415, 640, 200}));
}

// ---- the file list with recordings on the real engine ----

class FileListPanel : public ListPanel {
  protected:
    QString Recording(const std::string& name, int frames = 250) {
        RecordingSpec spec;
        spec.video.width = 160;
        spec.video.height = 120;
        spec.video.frames = frames;
        const std::string path = root_.File(name);
        WriteRecording(path, spec);
        return Q(path);
    }
    void OpenThree() {
        a_ = Recording("a-20240102-100000.avi");
        b_ = Recording("b-20240102-100010.avi");
        c_ = Recording("c-20240102-100020.avi");
        dlg_->AddMediaFiles({a_, b_, c_});
        ASSERT_EQ(dlg_->Media().Count(), 3);
        ASSERT_TRUE(WaitPlaying());
    }
    bool WaitPlaying() {
        return QTest::qWaitFor([&] { return dlg_->Players().GetGroupState() == ChannelPlaying; },
                               10000);
    }
    QStringList Entries() {
        QStringList out;
        for (int i = 0; i < Panel().FileList()->count(); ++i)
            out << Panel().FileList()->item(i)->text();
        return out;
    }
    void Select(int row) {
        Panel().FileList()->clearSelection();
        Panel().FileList()->setCurrentRow(row);
        Panel().FileList()->item(row)->setSelected(true);
    }
    void PressDelete() { QTest::keyClick(Panel().FileList(), Qt::Key_Delete); }
    QString a_, b_, c_;
};

TEST_F(FileListPanel, MarksDeleteAndDoubleClick) {
    OpenThree();
    EXPECT_EQ(Panel().ViewMode(), 0);
    EXPECT_TRUE(Panel().FileList()->isVisible());
    EXPECT_EQ(Entries(), QStringList({QString::fromUtf8(" \u25B6 a-20240102-100000.avi"),
                                      "b-20240102-100010.avi", "c-20240102-100020.avi"}));
    dlg_->Controller()->TogglePause();
    EXPECT_EQ(Entries()[0], " || a-20240102-100000.avi");
    dlg_->Controller()->ResumePlay();
    ASSERT_TRUE(WaitPlaying());

    // A double click on the current entry does nothing.
    Select(0);
    Panel().OnDoubleClickFileList();
    QTest::qWait(CNVRListDlg::kOpenDelayMs + 200);
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
    EXPECT_EQ(dlg_->Players().Channel(dlg_->Players().CurrentChannel()).GetMediaPath(), a_);

    // Deleting the current entry plays the one after it.
    Select(0);
    PressDelete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->Media().Count() == 2; }, 2000));
    ASSERT_TRUE(WaitPlaying());
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
    EXPECT_EQ(dlg_->Players().Channel(dlg_->Players().CurrentChannel()).GetMediaPath(), b_);
    EXPECT_EQ(Entries(), QStringList({QString::fromUtf8(" \u25B6 b-20240102-100010.avi"),
                                      "c-20240102-100020.avi"}));

    // A missing file is marked when it is to be opened.
    QFile::remove(c_);
    dlg_->SetMissingNoticeForTest([] {});
    Select(1);
    Panel().OnDoubleClickFileList();
    QTest::qWait(CNVRListDlg::kOpenDelayMs + 400);
    EXPECT_EQ(Entries()[1], "(File is not existed) c-20240102-100020.avi");
    // The recording that plays goes on, followed by the progress timer.
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying);
    EXPECT_TRUE(dlg_->Controller()->ProgressTimerActive());
}

// A Delete pressed while an open waits for its worker runs once that wait has ended.
TEST_F(FileListPanel, DeleteDuringAnOpensWaitRunsAfterIt) {
    OpenThree();
    Select(2);
    int countInWait = -1;
    bool timerFiredInWait = false;
    CompletionEvent done;
    std::thread worker([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        done.Signal();
    });
    SetPumpingWaitHookForTest([&] {
        PressDelete();
        QTimer::singleShot(CNVRListDlg::kDeleteDelayMs + 300, [&] {
            timerFiredInWait = !Panel().DeleteTimerActive();
            countInWait = dlg_->Media().Count();
        });
    });
    WaitForObjectsPumpingMessages({&done});
    SetPumpingWaitHookForTest(nullptr);
    worker.join();
    EXPECT_TRUE(timerFiredInWait);
    EXPECT_EQ(countInWait, 3) << "nothing is deleted inside the wait";
    EXPECT_EQ(dlg_->Media().Count(), 2);
    EXPECT_EQ(dlg_->Media().CurrentIndex(), 0);
}

// ---- a playlist on the real engine ----

TEST_F(ListPanel, PlaylistPlaysTickedCamerasFromTheirOffsets) {
    // Four cameras, each with three recordings of 20 s from 10:00:00; the range starts at
    // 10:00:25, inside the second recording.
    PlaylistSpec spec;
    spec.startTime = "20240102-100000";
    spec.endTime = "20240102-100100";
    for (int cam = 0; cam < 4; ++cam) {
        PlaylistCamera c;
        c.entryName = "NVR_1\\NVR_Cam" + std::to_string(cam);
        const std::string folder = root_.File("NVR_1");
        QDir().mkpath(Q(folder));
        for (int f = 0; f < 3; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "20240102-1000%02d-1000%02d-c%d.avi", f * 20,
                          f * 20 + 20, cam);
            RecordingSpec r;
            r.video.width = 160;
            r.video.height = 120;
            r.video.frames = 500;
            // Frame times as the name says (recorder local time, no zone offset).
            r.zone_code = 100;
            r.start_utc = 1704189600 + f * 20;
            WriteRecording(folder + "/" + name, r);
            c.files.push_back(name);
        }
        // Camera 0 has an event under way at the range's start, camera 1 one that is over.
        c.infos = {cam == 0 ? "1704189620;1704189700;1" : "1704189600;1704189610;1"};
        spec.cameras.push_back(c);
    }
    WritePlaylist(root_.File("site.list"), spec);
    dlg_->AddMediaFiles({Q(root_.File("site.list"))});
    ASSERT_EQ(Panel().CheckedCount(), 4);
    EXPECT_EQ(dlg_->PaneGrid().GridSize(), 4);
    EXPECT_EQ(Panel().ViewMode(), 1);
    EXPECT_TRUE(Panel().Tree()->isVisible());
    EXPECT_TRUE(PlayEnabled());

    int64_t r0 = 0;
    ASSERT_TRUE(LocalCalendarTime(2024, 1, 2, 10, 0, 25, r0));
    dlg_->Controller()->SetStartTime(r0);
    dlg_->Controller()->Play();
    ASSERT_EQ(dlg_->Players().Context().channelsInUse, 4);
    for (int cam = 0; cam < 4; ++cam) {
        SCOPED_TRACE(cam);
        const ChannelRecord& r = Panel().Records()[static_cast<size_t>(cam)];
        EXPECT_EQ(r.startOffset, 5);
        ASSERT_TRUE(QFile::exists(r.listFilePath)) << r.listFilePath.toStdString();
        QFile f(r.listFilePath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        ASSERT_EQ(lines.size(), 3);  // two recordings and the end
        EXPECT_TRUE(lines[0].endsWith(QString::asprintf("-c%d.avi", cam).toUtf8()));
        EXPECT_TRUE(lines[0].contains("100020-100040"));
    }
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg_->Players().GetGroupState() == ChannelPlaying; }, 10000));
    for (int k = 0; k < 4; ++k) {
        CMplayer& ch = dlg_->Players().Channel(k);
        const int64_t t = ch.GetFilePlayTime();
        EXPECT_GE(t, 4) << k;
        EXPECT_LE(t, 9) << k;
    }
    // The event marks count from the first recording each channel's list names: pane 0
    // blinks red, pane 1 keeps its frame.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return dlg_->PaneGrid().FrameColour(0) == kFrameEvent; }, 5000));
    EXPECT_NE(dlg_->PaneGrid().FrameColour(1), kFrameEvent);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

}  // namespace

namespace {

using namespace tarv::test;

struct StartRecording {
    const char* file;
    int startSecond;  // its frames' first time, in seconds from 10:00:00
    int frames;       // 25 a second
};

struct StartCase {
    const char* name;
    std::vector<StartRecording> recordings;  // in the playlist's order
    int r0Second;                            // the chosen start, from 10:00:00
    int32_t offset;                          // the camera's start offset
};

class PlaylistStart : public ListPanel, public ::testing::WithParamInterface<StartCase> {};

// The channel's first pictures are those of the chosen start time (the engine plays a list as
// its recordings one after the other, from the offset). A recording whose name carries no times
// and that stands before the one holding the start plays after it; otherwise the offset would
// fall into that recording and show its hour. Of two overlapping recordings holding the start,
// the first, where the list begins, gives the offset; the second's would start the pictures as
// much too early as the two starts lie apart.
TEST_P(PlaylistStart, PicturesBeginAtTheChosenTime) {
    const StartCase c = GetParam();
    constexpr int64_t kTen = 1704189600;  // 2024-01-02 10:00:00 UTC
    PlaylistSpec spec;
    spec.startTime = "20240102-090000";
    spec.endTime = "20240102-110000";
    PlaylistCamera camera;
    camera.entryName = "NVR_1\\NVR_Cam0";
    const std::string folder = root_.File("NVR_1");
    QDir().mkpath(Q(folder));
    for (const StartRecording& r : c.recordings) {
        RecordingSpec rec;
        rec.video.width = 160;
        rec.video.height = 120;
        rec.video.frames = r.frames;
        rec.zone_code = 100;  // frame times as the names say
        rec.start_utc = kTen + r.startSecond;
        WriteRecording(folder + "/" + r.file, rec);
        camera.files.push_back(r.file);
    }
    spec.cameras.push_back(camera);
    WritePlaylist(root_.File("site.list"), spec);
    dlg_->AddMediaFiles({Q(root_.File("site.list"))});
    ASSERT_EQ(Panel().CheckedCount(), 1);

    const int64_t r0 = kTen + c.r0Second;
    dlg_->Controller()->SetStartTime(r0);
    dlg_->Controller()->Play();
    ASSERT_EQ(dlg_->Players().Context().channelsInUse, 1);
    EXPECT_EQ(Panel().Records()[0].startOffset, c.offset);
    CMplayer& channel = dlg_->Players().Channel(0);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg_->Players().GetGroupState() == ChannelPlaying; }, 10000));
    int64_t shown = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shown = Engine().GetTarvPlayerPlayTime(channel.Handle());
            return shown >= kTen - 3600;
        },
        10000));
    EXPECT_GE(shown, r0 - 1);
    EXPECT_LE(shown, r0 + 4);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, PlaylistStart,
                         ::testing::Values(StartCase{"UnplacedRecordingBeforeTheStart",
                                                     {{"Rec_Group_1.avi", -3600, 500},
                                                      {"20240102-100000-100020.avi", 0, 500}},
                                                     5,
                                                     5},
                                           StartCase{"OverlappingRecordingsHoldTheStart",
                                                     {{"20240102-100000-100040.avi", 0, 1000},
                                                      {"20240102-100020-100040.avi", 20, 500}},
                                                     30,
                                                     30}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
