// The video pane's context menu and its fisheye view, on offscreen Qt with the scripted engine:
// the menu's items and marks, when it shows and what it greys, the commands and the channel
// group's setters (refused while a channel of a playlist plays no recording), the fisheye mouse
// and wheel, and a dewarped picture through the real dewarp library.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/CMPlayerManager.h"
#include "app/CPanorama_VIVOTEK.h"
#include "app/CVideoDlg.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/FisheyeLibraryLog.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

using fisheye_test::AngleDegrees;
using fisheye_test::Dir;
using fisheye_test::Polar;

constexpr int kWorld = 242;  // the fisheye picture's side: rows of 726 bytes, not padded

class Owner : public IPaneOwner {
  public:
    explicit Owner(CMPlayerManager& players) : players_(players) {}
    void PaneClicked(int pane) override { players_.Context().selectedPane = pane; }
    void PaneDoubleClicked(int) override {}
    CMplayer* ChannelPlayer(int channel) override {
        return channel >= 0 && channel < CMPlayerManager::kChannels ? &players_.Channel(channel)
                                                                    : nullptr;
    }
    CMPlayerManager* ChannelGroup() override { return &players_; }
    bool RemoteSourceSeen() const override { return remote; }

    bool remote = false;

  private:
    CMPlayerManager& players_;
};

class PaneMenu : public ::testing::Test {
  protected:
    void SetUp() override {
        LanguageCaptions::SetLanguageForTest(QLocale::English);
        CVideoDlg::SetMenuRunnerForTest(
            [this](QMenu& menu, const QPoint&) { shown.push_back(&menu); });
        for (int k = 0; k < 2; ++k) {
            panes[k] = std::make_unique<CVideoDlg>();
            panes[k]->SetOwner(&owner);
            panes[k]->SetPaneNumber(k);
            panes[k]->resize(320, 240);
            players.Context().panes[static_cast<size_t>(k)] = panes[k].get();
        }
    }
    void TearDown() override {
        for (int k = 0; k < 2; ++k)
            players.Channel(k).Close();
        players.Context().panes = {};
        CVideoDlg::SetMenuRunnerForTest(nullptr);
        LanguageCaptions::SetLanguageForTest(QLocale::AnyLanguage);
    }

    // Binds channel k to pane k and opens it on the scripted engine (it plays).
    std::string Open(int k, const std::string& path, PlayerScript script = PlayerScript{}) {
        script.mediaPath = path;
        script.imageWidth = kWorld;
        script.imageHeight = kWorld;
        script.image24 = BottomUpWorld(kWorld, kWorld);
        engine.ScriptForPath(path, script);
        CMplayer& channel = players.Channel(k);
        panes[k]->SetBoundChannel(k);
        channel.SetPane(panes[k].get());
        channel.SetFiles(QString::fromStdString(path), QString(), QString());
        panes[k]->RebuildMenu();
        channel.FinishOpen(channel.Open());
        return channel.Handle();
    }
    void RightClick(int k, QPoint at = QPoint(20, 20)) {
        QTest::mouseClick(panes[k].get(), Qt::RightButton, Qt::NoModifier, at);
    }
    bool Enabled(int k, int command) { return panes[k]->MenuAction(command)->isEnabled(); }
    bool Checked(int k, int command) { return panes[k]->MenuAction(command)->isChecked(); }

    FakeEngineApi engine;
    ScopedEngineApi scoped{engine};
    CMPlayerManager players;
    Owner owner{players};
    std::unique_ptr<CVideoDlg> panes[2];
    std::vector<QMenu*> shown;
};

QStringList Texts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* a : menu->actions())
        texts << a->text() + (a->isChecked() ? "*" : "");
    return texts;
}

TEST_F(PaneMenu, ItemsAndOrderWithAndWithoutARemoteSource) {
    Open(0, "/rec/a.avi");
    const QMenu* menu = panes[0]->Menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(Texts(menu), QStringList({"Panorama", "Time-Divided Search"}));
    const QMenu* panorama = menu->actions()[0]->menu();
    ASSERT_EQ(Texts(panorama),
              QStringList({"De-warping Method", "Camera Position", "Display Mode"}));
    EXPECT_EQ(Texts(panorama->actions()[0]->menu()), QStringList({"Disable*", "TARV Dewarp"}));
    EXPECT_EQ(Texts(panorama->actions()[1]->menu()), QStringList({"Wall", "Ceiling*", "Ground"}));
    EXPECT_EQ(Texts(panorama->actions()[2]->menu()), QStringList({"PTZ", "Perimeter", "QUAD*"}));
    EXPECT_EQ(Texts(menu->actions()[1]->menu()), QStringList({"2x2", "3x3", "3x4"}));

    owner.remote = true;
    panes[0]->BuildMenu();
    EXPECT_EQ(Texts(panes[0]->Menu()), QStringList({"Panorama"}));
    EXPECT_EQ(panes[0]->MenuAction(kMenuSearch2x2), nullptr);
}

// The menu shows for a playing, paused or backward channel only.
TEST_F(PaneMenu, ShownOnlyWhilePlayingPausedOrBackward) {
    const std::string handle = Open(0, "/rec/a.avi");
    struct Case {
        int status;
        bool shown;
    };
    const Case cases[] = {{TarvPlayerStatusPlaying, true},  {TarvPlayerStatusPaused, true},
                          {TarvPlayerStatusBackward, true}, {TarvPlayerStatusReady, false},
                          {TarvPlayerStatusFailed, false},  {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        engine.SetStatus(handle, c.status);
        shown.clear();
        RightClick(0);
        EXPECT_EQ(shown.size(), c.shown ? 1u : 0u);
    }
    // Not while no channel is bound.
    panes[1]->RebuildMenu();
    shown.clear();
    RightClick(1);
    EXPECT_TRUE(shown.empty());
}

TEST_F(PaneMenu, GreyingFollowsModePositionAndView) {
    Open(0, "/rec/a.avi");
    struct Case {
        int mode, display, position;
        bool wall, perimeter, dewarp;  // items 148, 152, 147 enabled
    };
    const Case cases[] = {
        {1, kDisplayPerimeter, kPositionCeiling, false, true, true},
        {1, kDisplayQuad, kPositionWall, true, false, true},
        {1, kDisplayPerimeter, kPositionWall, false, false, false},
        {1, kDisplayPtz, kPositionGround, true, true, true},
        // Outside the dewarp mode only "TARV Dewarp" follows.
        {0, kDisplayPerimeter, kPositionWall, true, true, false},
        {0, kDisplayQuad, kPositionCeiling, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.display) + " " +
                     std::to_string(c.position));
        panes[0]->BuildMenu();
        PaneFisheye& f = *panes[0]->Fisheye();
        f.mode = c.mode;
        f.displayMode = c.display;
        f.cameraPosition = c.position;
        RightClick(0);
        EXPECT_EQ(Enabled(0, kMenuWall), c.wall);
        EXPECT_EQ(Enabled(0, kMenuPerimeter), c.perimeter);
        EXPECT_EQ(Enabled(0, kMenuTarvDewarp), c.dewarp);
    }
}

// Commands mark their item and set the selected pane's state through the channel group; the
// right click selects the pane first.
TEST_F(PaneMenu, CommandsMarkAndSetTheClickedPane) {
    Open(0, "/rec/a.avi");
    Open(1, "/rec/b.avi");
    RightClick(1);
    EXPECT_EQ(players.Context().selectedPane, 1);
    panes[1]->RunMenuCommand(kMenuTarvDewarp);
    panes[1]->RunMenuCommand(kMenuGround);
    panes[1]->RunMenuCommand(kMenuPtz);
    const PaneFisheye& f = *panes[1]->Fisheye();
    EXPECT_TRUE(f.on);
    EXPECT_EQ(f.method, 3);
    EXPECT_EQ(f.mode, 1);
    EXPECT_EQ(f.cameraPosition, kPositionGround);
    EXPECT_EQ(f.displayMode, kDisplayPtz);
    EXPECT_FALSE(panes[0]->Fisheye()->on);
    EXPECT_TRUE(Checked(1, kMenuTarvDewarp) && !Checked(1, kMenuDewarpDisable));
    EXPECT_TRUE(Checked(1, kMenuGround) && !Checked(1, kMenuCeiling) && !Checked(1, kMenuWall));
    EXPECT_TRUE(Checked(1, kMenuPtz) && !Checked(1, kMenuQuad) && !Checked(1, kMenuPerimeter));
    // Each group keeps one mark, however often an item is chosen.
    panes[1]->RunMenuCommand(kMenuPtz);
    EXPECT_TRUE(Checked(1, kMenuPtz));

    panes[1]->RunMenuCommand(kMenuDewarpDisable);
    EXPECT_FALSE(f.on);
    EXPECT_EQ(f.View(), nullptr);
    EXPECT_EQ(f.mode, 0);
    EXPECT_TRUE(Checked(1, kMenuDewarpDisable) && !Checked(1, kMenuTarvDewarp));
}

// A list of recordings with a gap in its middle: a placeholder for a minute without video.
const std::vector<std::pair<std::string, int64_t>> kListWithAGap = {
    {"/rec/NVR_1/20240102-100000-100100.avi", 60},
    {"/rec/NVR_1/20240102-100100-100200.nodata", 60},
    {"/rec/NVR_1/20240102-100200-100300.avi", 60}};

// In a playlist, a channel that plays no recording refuses the setters: the item is marked,
// the pane is not dewarped. That is a "nodata" channel, or a list whose recording at the play
// position is a placeholder. A single recording's path is not looked at.
TEST_F(PaneMenu, NodataChannelsOfAPlaylistStayUndewarped) {
    struct Case {
        int multiChannelMode;
        std::string path;
        std::vector<std::pair<std::string, int64_t>> list;
        int64_t playOffset;
        bool dewarped;
    };
    const Case cases[] = {{1, "/tmp/list/cam01.nodata", {}, 0, false},
                          {1, "/tmp/list/cam01.da", {}, 0, true},
                          {1, "CameraFileList00.da", kListWithAGap, 90, false},
                          {1, "CameraFileList00.da", kListWithAGap, 30, true},
                          {1, "CameraFileList00.da", kListWithAGap, 150, true},
                          {0, "/rec/nodata.avi", {}, 0, true}};
    tarv::test::TempDir dir;
    const QString list = QString::fromStdString(dir.File("CameraFileList00.da"));
    ASSERT_TRUE(WriteListFile(list, kListWithAGap));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.playOffset));
        players.Channel(0).Close();
        players.Context().multiChannelMode = c.multiChannelMode;
        PlayerScript script;
        script.listRecordings = c.list;
        script.filePlayTime = c.playOffset;
        Open(0, c.list.empty() ? c.path : list.toStdString(), script);
        RightClick(0);
        panes[0]->RunMenuCommand(kMenuTarvDewarp);
        panes[0]->RunMenuCommand(kMenuPerimeter);
        EXPECT_TRUE(Checked(0, kMenuTarvDewarp));
        EXPECT_TRUE(Checked(0, kMenuPerimeter));
        const PaneFisheye& f = *panes[0]->Fisheye();
        EXPECT_EQ(f.on, c.dewarped);
        EXPECT_EQ(f.displayMode, c.dewarped ? kDisplayPerimeter : kDisplayQuad);
        panes[0]->Tick();
        panes[0]->Tick();
        EXPECT_EQ(f.View() != nullptr, c.dewarped);
    }
}

// The wheel leaves the zoom level alone while the channel plays no recording.
TEST_F(PaneMenu, TheWheelDoesNothingWithoutARecording) {
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, int64_t>> list;
        int64_t playOffset;
        int zoomLevel;
    };
    const Case cases[] = {{"/tmp/list/cam01.nodata", {}, 0, 1},
                          {"CameraFileList00.da", kListWithAGap, 90, 1},
                          {"CameraFileList00.da", kListWithAGap, 30, 2},
                          {"/rec/a.avi", {}, 0, 2}};
    tarv::test::TempDir dir;
    const QString list = QString::fromStdString(dir.File("CameraFileList00.da"));
    ASSERT_TRUE(WriteListFile(list, kListWithAGap));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.playOffset));
        players.Channel(0).Close();
        players.Context().multiChannelMode = 1;
        PlayerScript script;
        script.listRecordings = c.list;
        script.filePlayTime = c.playOffset;
        Open(0, c.list.empty() ? c.path : list.toStdString(), script);
        ASSERT_EQ(panes[0]->ZoomLevel(), 1);
        QWheelEvent e(QPointF(20, 20), QPointF(20, 20), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(panes[0].get(), &e);
        EXPECT_EQ(panes[0]->ZoomLevel(), c.zoomLevel);
    }
}

// "Disable" acts only after a request to switch on since the menu was built.
TEST_F(PaneMenu, DisableActsOnlyAfterDewarpWasChosen) {
    Open(0, "/rec/a.avi");
    RightClick(0);
    panes[0]->RunMenuCommand(kMenuTarvDewarp);
    ASSERT_TRUE(panes[0]->Fisheye()->on);
    panes[0]->BuildMenu();  // a new binding builds the menu again
    panes[0]->RunMenuCommand(kMenuDewarpDisable);
    EXPECT_TRUE(panes[0]->Fisheye()->on);
    panes[0]->RunMenuCommand(kMenuTarvDewarp);
    panes[0]->RunMenuCommand(kMenuDewarpDisable);
    EXPECT_FALSE(panes[0]->Fisheye()->on);
}

TEST_F(PaneMenu, TheWheelZoomsTheViewInStepsOfThirty) {
    Open(0, "/rec/a.avi");
    RightClick(0);
    panes[0]->RunMenuCommand(kMenuTarvDewarp);
    auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(20, 20), QPointF(20, 20), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(panes[0].get(), &e);
    };
    wheel(120);
    EXPECT_EQ(panes[0]->Fisheye()->zoomStep, 30);
    wheel(-120);
    EXPECT_EQ(panes[0]->Fisheye()->zoomStep, -30);
    EXPECT_EQ(panes[0]->ZoomLevel(), 1);
}

// Press, drag and release on a dewarped pane in QUAD: the press picks the quarter, the drag
// sets the movement from the press point, the release ends it.
TEST_F(PaneMenu, MouseMovesTheQuarterUnderThePress) {
    Open(0, "/rec/a.avi");
    RightClick(0);
    panes[0]->RunMenuCommand(kMenuTarvDewarp);
    panes[0]->Tick();
    panes[0]->Tick();
    const auto* view = static_cast<const CPanorama_VIVOTEK*>(panes[0]->Fisheye()->View());
    ASSERT_NE(view, nullptr);
    const auto before = view->Quarters();
    QTest::mousePress(panes[0].get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
    EXPECT_EQ(view->SelectedQuarter(), 3);
    QMouseEvent move(QEvent::MouseMove, QPointF(310, 195), QPointF(310, 195), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panes[0].get(), &move);
    EXPECT_EQ(panes[0]->Fisheye()->pan, 10);
    EXPECT_EQ(panes[0]->Fisheye()->tilt, -5);
    panes[0]->Tick();
    QTest::mouseRelease(panes[0].get(), Qt::LeftButton, Qt::NoModifier, QPoint(310, 195));
    EXPECT_EQ(panes[0]->Fisheye()->pan, 0);
    EXPECT_EQ(panes[0]->Fisheye()->tilt, 0);
    for (int q = 0; q < 3; ++q)
        EXPECT_EQ(view->Quarters()[q].pan, before[q].pan) << q;
    EXPECT_NE(view->Quarters()[3].pan, before[3].pan);
    EXPECT_NE(view->Quarters()[3].tilt, before[3].tilt);
}

// The pane's picture through the real library: the first tick draws the fisheye picture as it
// came, the next ones the four QUAD views; a pane too small for an output says so.
TEST_F(PaneMenu, DewarpedPictureShowsTheFourQuadViews) {
    Open(0, "/rec/a.avi");
    panes[0]->resize(400, 400);
    panes[0]->show();
    RightClick(0);
    panes[0]->RunMenuCommand(kMenuTarvDewarp);
    panes[0]->Tick();
    const QRect dest = panes[0]->PictureRect();
    ASSERT_EQ(dest, QRect(0, 0, 400, 400));
    auto seen = [&](int x, int y) {
        const QRgb c = panes[0]->Composed().pixel(x, y);
        const uint8_t bgr[3] = {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                                static_cast<uint8_t>(qRed(c))};
        return fisheye_test::Decode(bgr);
    };
    // The fisheye picture itself: its centre looks along the optical axis.
    EXPECT_LT(AngleDegrees(seen(200, 200), Dir{0, 0, 1}), 3.0);
    for (int tick = 0; tick < 2; ++tick) {
        panes[0]->Tick();
        EXPECT_EQ(panes[0]->CentreText(), "");
        const double pans[4] = {180, 270, 0, 90};
        const QPoint centres[4] = {{100, 100}, {300, 100}, {100, 300}, {300, 300}};
        for (int q = 0; q < 4; ++q) {
            EXPECT_LT(AngleDegrees(seen(centres[q].x(), centres[q].y()), Polar(45, pans[q])), 3.0)
                << "quarter " << q;
        }
    }
    panes[0]->resize(3, 3);
    panes[0]->Tick();
    panes[0]->Tick();
    EXPECT_EQ(panes[0]->CentreText(), QString(kNoPanoramaText));
}

// Over a pane with a channel only the pane's own menu shows: the context-menu request does
// not reach the window behind it.
TEST_F(PaneMenu, ContextMenuRequestsStopAtAPaneWithAChannel) {
    struct Window : QWidget {
        int requests = 0;
        void contextMenuEvent(QContextMenuEvent*) override { ++requests; }
    } window;
    panes[0]->setParent(&window);
    panes[1]->setParent(&window);
    Open(0, "/rec/a.avi");
    for (int k : {0, 1}) {
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(10, 10), QPoint(10, 10));
        QApplication::sendEvent(panes[k].get(), &e);
    }
    EXPECT_EQ(window.requests, 1) << "only the pane without a channel passes it on";
    panes[0]->setParent(nullptr);
    panes[1]->setParent(nullptr);
}

// The menu's setters act on the selected pane: the main window's selection reaches them.
TEST(MainWindowSelection, ReachesTheChannelGroup) {
    tarv::test::TempDir root;
    AppPaths::SetRootForTest(QString::fromStdString(root.path()));
    CBrevantoDlg dlg;
    for (int pane : {5, 2, 15, 0}) {
        dlg.PaneGrid().Select(pane);
        EXPECT_EQ(dlg.Players().Context().selectedPane, pane);
    }
}

}  // namespace
