#include "app/CMPlayerCommandThread.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

#include "app/CMPlayerManager.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "platform/Clock.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/support/TempDir.h"

namespace {

// The user-interface thread of these tests: the test thread, with its event loop.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "channel_workers";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QCoreApplication> app_;
};
const auto* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        guiThread = std::this_thread::get_id();
        for (int k = 0; k < ChannelGroupContext::kPanes; ++k)
            manager.Context().panes[static_cast<size_t>(k)] = &panes[static_cast<size_t>(k)];
    }
    void TearDown() override { SetPumpingWaitHookForTest(nullptr); }

    // Every pane call came on the user-interface thread.
    void ExpectPaneCallsOnGuiThread() {
        for (const FakeChannelPane& p : panes)
            for (const FakeChannelPane::Call& c : p.Calls())
                EXPECT_EQ(c.thread, guiThread) << c.what;
    }
    // Opens channel i bound to pane k in multi-channel mode, without a playlist.
    std::string OpenBound(int k, int channel) {
        CMplayer& c = manager.Channel(channel);
        c.SetFiles(QString("/rec/%1.da").arg(channel), "", "");
        c.SetPane(&panes[static_cast<size_t>(k)]);
        panes[static_cast<size_t>(k)].SetBoundChannel(channel);
        CMPlayerCommandThread command;
        command.command = CMPlayerCommandThread::kOpen;
        command.player = &c;
        RunChannelCommands({&command});
        return c.Handle();
    }

    FakeEngineApi engine;
    ScopedEngineApi useFake{engine};
    tarv::ManualClock clock;
    tarv::ScopedClock useClock{clock};
    std::array<FakeChannelPane, ChannelGroupContext::kPanes> panes;
    CMPlayerManager manager;
    std::thread::id guiThread;
};

TEST_F(WorkerTest, EmptyWaitReturnsAtOnce) {
    EXPECT_EQ(WaitForObjectsPumpingMessages({}), 0);
    EXPECT_EQ(WaitForObjectsPumpingMessages({nullptr}), 0);
}

// The window stays responsive: a timer on the user-interface thread keeps firing while the
// workers wait. Each worker's status poll holds until the timer has fired a few more times, so
// the opens can only finish if the timer runs during the wait.
TEST_F(WorkerTest, GuiTimerKeepsFiringDuringEveryWait) {
    std::atomic<int> fires{0};
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fires; });
    timer.start();
    // Until the wait has begun no number of fires is enough: a worker that polls before it
    // must not get through on an earlier round's count.
    constexpr int kWaitNotBegun = 1 << 24;
    std::atomic<int> firesAtWaitStart{kWaitNotBegun};
    SetPumpingWaitHookForTest([&] { firesAtWaitStart = fires.load(); });
    engine.onStatusRead = [&](const std::string&, int) {
        // Only the workers hold: a status read on the user-interface thread (a channel completed
        // there while the others still open) would stop the very timer it waits for.
        if (std::this_thread::get_id() == guiThread)
            return;
        for (int i = 0; i < 20000 && fires.load() < firesAtWaitStart.load() + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    for (int round = 0; round < 2; ++round) {
        manager.Context().playlist.clear();
        for (int i = 0; i < 3; ++i) {
            PlaylistChannel c;
            c.cameraEntryName = QString("S_1\\S_Cam%1").arg(i);
            c.listFilePath = QString("/tmp/CameraFileList%1.da").arg(i, 2, 10, QChar('0'));
            manager.Context().playlist.push_back(c);
        }
        manager.Context().channelsInUse = 3;
        firesAtWaitStart = kWaitNotBegun;
        manager.OpenAll();
        EXPECT_GE(fires.load(), firesAtWaitStart.load() + 3) << "round " << round;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(manager.Channel(i).GetState(), ChannelPlaying);
        manager.CloseAll();
    }
    ExpectPaneCallsOnGuiThread();
}

TEST_F(WorkerTest, OpenAllFillsPanesInOrderOfEnabledRecords) {
    auto& ctx = manager.Context();
    ctx.showName = true;
    ctx.posSeconds = 4;
    for (int i = 0; i < 3; ++i) {
        PlaylistChannel c;
        c.cameraEntryName = QString("NVR_1\\NVR_Cam%1@host").arg(i);
        c.listFilePath = QString("/tmp/CameraFileList%1.da").arg(i, 2, 10, QChar('0'));
        c.enabled = i != 1;
        c.startOffset = 10 * i;
        ctx.playlist.push_back(c);
    }
    ctx.channelsInUse = 2;
    manager.OpenAll();

    EXPECT_EQ(engine.Created().size(), 2u);
    EXPECT_EQ(panes[0].BoundChannel(), 0);
    EXPECT_EQ(panes[1].BoundChannel(), 1);
    EXPECT_EQ(panes[2].BoundChannel(), -1);
    // Pane 1 shows the third record: its list file, names and offset.
    const std::string h1 = manager.Channel(1).Handle();
    EXPECT_EQ(engine.RegisteredNames(h1),
              (std::vector<std::string>{"NVR", "Cam2", "/tmp/CameraFileList02.da"}));
    EXPECT_EQ(manager.Channel(1).StartOffset(), 20);
    EXPECT_EQ(panes[1].What().front(), "menu");
    EXPECT_EQ(panes[1].What().back(), "osd:1,0,4");
    EXPECT_EQ(manager.GetGroupState(), ChannelPlaying);
    ExpectPaneCallsOnGuiThread();
}

// A playlist with more records than there are players fills the sixteen panes and stops.
TEST_F(WorkerTest, OpenAllWithMoreThanSixteenRecordsStaysInsideThePlayers) {
    auto& ctx = manager.Context();
    for (int i = 0; i < 20; ++i) {
        PlaylistChannel c;
        c.cameraEntryName = QString("Cam%1").arg(i);
        c.listFilePath = QString("/tmp/CameraFileList%1.da").arg(i, 2, 10, QChar('0'));
        ctx.playlist.push_back(c);
    }
    ctx.channelsInUse = 16;
    manager.OpenAll();
    EXPECT_EQ(engine.Created().size(), 16u);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(panes[static_cast<size_t>(k)].BoundChannel(), k);
    EXPECT_EQ(engine.RegisteredNames(manager.Channel(15).Handle()).at(2),
              "/tmp/CameraFileList15.da");
}

// A channel whose record the engine refused keeps its player through CloseAll; opening the
// playlist again lets that player go and opens the channel afresh.
TEST_F(WorkerTest, ReopeningReleasesAPlayerLeftOnTheChannel) {
    PlaylistChannel c;
    c.cameraEntryName = "Cam";
    c.listFilePath = "/tmp/l0.da";
    manager.Context().playlist = {c};
    manager.Context().channelsInUse = 1;
    PlayerScript refused;
    refused.registerResult = -1;
    engine.QueueScript(refused);
    manager.OpenAll();
    const std::string first = manager.Channel(0).Handle();
    ASSERT_FALSE(first.empty());
    manager.CloseAll();
    EXPECT_TRUE(manager.Channel(0).HasHandle());

    manager.OpenAll();
    EXPECT_FALSE(engine.Alive(first));
    EXPECT_EQ(manager.Channel(0).GetState(), ChannelPlaying);
    EXPECT_EQ(panes[0].BoundChannel(), 0);
}

TEST_F(WorkerTest, AllDisabledOpensNothing) {
    PlaylistChannel c;
    c.enabled = false;
    manager.Context().playlist = {c, c};
    manager.OpenAll();
    EXPECT_TRUE(engine.Created().empty());
}

// One failing player among good ones: every worker reports, the failed channel ends without a
// handle and its pane never draws; no pane is touched from a worker.
TEST_F(WorkerTest, AFailingPlayerDoesNotHoldUpTheOthers) {
    engine.ScriptForPath("/tmp/l0.da", PlayerScript::WithStatuses({0, 5}));
    engine.ScriptForPath("/tmp/l1.da", PlayerScript::WithStatuses({0, 0, 4}));
    engine.ScriptForPath("/tmp/l2.da", PlayerScript::WithStatuses({5}));
    for (int i = 0; i < 3; ++i) {
        PlaylistChannel c;
        c.cameraEntryName = QString("Cam%1").arg(i);
        c.listFilePath = QString("/tmp/l%1.da").arg(i);
        manager.Context().playlist.push_back(c);
    }
    manager.Context().channelsInUse = 3;
    manager.OpenAll();

    ASSERT_EQ(engine.Created().size(), 3u);
    EXPECT_TRUE(manager.Channel(0).HasHandle());
    EXPECT_FALSE(manager.Channel(1).HasHandle());
    EXPECT_TRUE(manager.Channel(2).HasHandle());
    ASSERT_EQ(engine.Destroyed().size(), 1u);
    EXPECT_EQ(engine.RegisteredMediaPath(engine.Destroyed()[0]), "/tmp/l1.da");
    for (const std::string& w : panes[1].What())
        EXPECT_NE(w.rfind("start:", 0), 0u) << w;
    ExpectPaneCallsOnGuiThread();
}

// A starter that runs one command and waits by itself gets the channel drawn and playing, the
// pane touched only on the user-interface thread, and the completion only once.
TEST_F(WorkerTest, OwnWaitCompletesTheChannelOnce) {
    CMplayer& channel = manager.Channel(2);
    channel.SetFiles("/rec/a.avi", "", "Cam");
    channel.SetPane(&panes[2]);
    CompletionEvent done;
    CMPlayerCommandThread command;
    command.command = CMPlayerCommandThread::kOpen;
    command.player = &channel;
    command.doneEvent = &done;
    command.showTime = true;
    command.Start();
    EXPECT_EQ(WaitForObjectsPumpingMessages({&done}), 1);
    command.Join();
    command.Complete();  // a second completion changes nothing
    EXPECT_EQ(channel.GetState(), ChannelPlaying);
    EXPECT_EQ(panes[2].What(),
              (std::vector<std::string>{"records:0", "start:" + channel.Handle(), "osd:0,1,0"}));
    int starts = 0;
    for (const RecordedCommand& c : engine.Commands())
        starts += c.command == TarvPlayerCmdStart ? 1 : 0;
    EXPECT_EQ(starts, 1);
    ExpectPaneCallsOnGuiThread();
}

TEST_F(WorkerTest, NullPlayerOnlySignals) {
    CMPlayerCommandThread command;
    command.command = CMPlayerCommandThread::kOpen;
    RunChannelCommands({&command});
    EXPECT_TRUE(engine.Created().empty());
}

// Commands that arrive while a wait runs are held back until it ends, so they never free a
// player a worker still polls.
TEST_F(WorkerTest, ActionsDuringAWaitRunAfterIt) {
    std::vector<std::string> order;
    // Keep the open going until the request has been handled.
    engine.SetDefaultScript(PlayerScript::WithStatuses({0, 0, 0, 0, 0, 5}));
    CMplayer& c = manager.Channel(0);
    CMPlayerCommandThread command;
    command.command = CMPlayerCommandThread::kOpen;
    command.player = &c;
    // The worker asks on its first poll and holds until the user-interface thread has queued
    // an action; a timer on the user-interface thread answers, so it runs inside the wait.
    std::atomic<bool> requested{false};
    std::atomic<bool> handled{false};
    QTimer answer;
    answer.setInterval(1);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!requested.load() || handled.load())
            return;
        EXPECT_TRUE(PumpingWaitActive());
        RunAfterPumpingWait([&] {
            order.push_back("deferred");
            // By now the channel has been completed: its pane draws.
            EXPECT_EQ(c.GetState(), ChannelPlaying);
        });
        order.push_back("queued");
        handled = true;
    });
    answer.start();
    engine.onStatusRead = [&](const std::string&, int) {
        requested = true;
        for (int i = 0; i < 20000 && !handled.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    RunChannelCommands({&command});
    order.push_back("wait returned");
    EXPECT_EQ(order, (std::vector<std::string>{"queued", "deferred", "wait returned"}));
    EXPECT_FALSE(PumpingWaitActive());
    RunAfterPumpingWait([&] { order.push_back("now"); });
    EXPECT_EQ(order.back(), "now");
}

struct NameCase {
    const char* entry;
    const char* server;
    const char* camera;
};

class CameraEntry : public ::testing::TestWithParam<NameCase> {};

TEST_P(CameraEntry, Splits) {
    const CameraEntryNames n = SplitCameraEntryName(QString::fromUtf8(GetParam().entry));
    EXPECT_EQ(n.serverName.toStdString(), GetParam().server);
    EXPECT_EQ(n.cameraName.toStdString(), GetParam().camera);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CameraEntry,
    ::testing::Values(NameCase{"A_1\\A_Cam@x", "A", "Cam"}, NameCase{"Plain", "", "Plain"},
                      NameCase{"Lobby_Door", "", "Door"},
                      NameCase{"NoUnderscore\\X_Cam", "", "Cam"},
                      NameCase{"My_NVR_2\\My_NVR_Front@a@b", "My_NVR", "Front@a"},
                      NameCase{"S_1\\@lead", "S", "@lead"},  // "@" at 0 stays
                      NameCase{"S_1\\S_a S_b", "S", "a b"}));

class GroupTest : public WorkerTest {
  protected:
    void SetUp() override {
        WorkerTest::SetUp();
        manager.Context().multiChannelMode = 1;
        manager.Context().channelsInUse = 2;
        manager.Context().playlist.resize(2);
        // Pane 0 shows channel 5, pane 1 channel 9: the group must follow the bindings.
        h5 = OpenBound(0, 5);
        h9 = OpenBound(1, 9);
        engine.ClearCommands();
    }
    std::vector<int> CommandsOf(const std::string& h) {
        std::vector<int> out;
        for (const RecordedCommand& c : engine.CommandsFor(h))
            out.push_back(c.command);
        return out;
    }
    std::string h5, h9;
};

TEST_F(GroupTest, CommandsGoToTheChannelBoundToEachPane) {
    ASSERT_FALSE(h5.empty());
    ASSERT_FALSE(h9.empty());
    manager.ReverseAll();
    manager.StepForwardAll();
    manager.StepBackwardAll();
    const std::vector<RecordedCommand> all = engine.Commands();
    ASSERT_EQ(all.size(), 6u);
    for (const RecordedCommand& c : all)
        EXPECT_TRUE(c.handle == h5 || c.handle == h9);
    EXPECT_EQ(engine.CommandsFor(h5)[1].argument, 1);
    EXPECT_EQ(engine.CommandsFor(h5)[2].argument, -1);
    EXPECT_EQ(CommandsOf(h9), (std::vector<int>{TarvPlayerCmdReverse, TarvPlayerCmdFrameStep,
                                                TarvPlayerCmdFrameStep}));
}

TEST_F(GroupTest, TogglePauseDecidesPerChannel) {
    engine.SetStatus(h5, TarvPlayerStatusPaused);
    engine.SetStatus(h9, TarvPlayerStatusPlaying);
    manager.TogglePauseAll();
    EXPECT_EQ(CommandsOf(h5), std::vector<int>{TarvPlayerCmdResume});
    EXPECT_EQ(CommandsOf(h9), std::vector<int>{TarvPlayerCmdPause});
}

TEST_F(GroupTest, SeekAllWritesTheClockAndSeeksFromEachOffset) {
    tarv::test::TempDir dir;
    manager.Context().ctrlTimeFile = QString::fromStdString(dir.path()) + "/CtrlTime";
    manager.Channel(9).SetStartOffset(int64_t{1} << 33);  // the group seek keeps 64 bits
    manager.SeekAll(1000, 7);
    EXPECT_EQ(manager.Context().sharedClock, 1001);
    QFile f(manager.Context().ctrlTimeFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("1001"));
    EXPECT_EQ(engine.CommandsFor(h5).at(0).argument, 7);
    EXPECT_EQ(engine.CommandsFor(h9).at(0).argument, (int64_t{1} << 33) + 7);

    // One channel in use: no clock file.
    f.remove();
    manager.Context().channelsInUse = 1;
    manager.SeekAll(5, 0);
    EXPECT_FALSE(QFile::exists(manager.Context().ctrlTimeFile));
}

TEST_F(GroupTest, SpeedAndStateFollowTheBoundChannels) {
    manager.SetSpeedAll(4.0f);
    EXPECT_EQ(engine.CommandsFor(h5).at(0).argument, 3);
    EXPECT_EQ(engine.CommandsFor(h9).at(0).argument, 3);
    engine.SetStatus(h5, TarvPlayerStatusFailed);
    engine.SetStatus(h9, TarvPlayerStatusPaused);
    EXPECT_EQ(manager.GetGroupState(), ChannelPaused);
}

TEST_F(GroupTest, SnapshotSkipsAChannelWithoutRecordings) {
    std::vector<std::string> shots;
    CMplayer::SetSnapshotWriter([&](CMplayer& c, const QString& folder) {
        shots.push_back(c.Handle() + "|" + folder.toStdString());
        return true;
    });
    manager.Context().snapshotFolder = "/snaps";
    manager.Context().selectedPane = 1;
    manager.SnapshotAll();
    EXPECT_EQ(shots, std::vector<std::string>{h9 + "|/snaps/"});
    // A list at a gap: the recording at the play position is a placeholder.
    const std::vector<std::pair<std::string, int64_t>> recordings = {
        {"/rec/20240102-100000-100100.avi", 60}, {"/rec/20240102-100100-100200.nodata", 60}};
    tarv::test::TempDir dir;
    const QString list = QString::fromStdString(dir.File("CameraFileList01.da"));
    ASSERT_TRUE(WriteListFile(list, recordings));
    manager.Channel(9).SetFiles(list, "", "");
    engine.SetListRecordings(h9, recordings);
    engine.SetFilePlayTime(h9, 90);
    manager.SnapshotAll();
    EXPECT_EQ(shots.size(), 1u);
    engine.SetFilePlayTime(h9, 30);
    manager.SnapshotAll();
    EXPECT_EQ(shots.size(), 2u);
    manager.Channel(9).SetFiles("/tmp/nodata.da", "", "");
    manager.SnapshotAll();
    EXPECT_EQ(shots.size(), 2u);
    CMplayer::SetSnapshotWriter(nullptr);
}

TEST_F(GroupTest, CloseAllClosesActiveChannelsAndKeepsFailedBindings) {
    engine.SetStatus(h9, TarvPlayerStatusFailed);
    panes[0].noRecording = true;
    manager.CloseAll();
    EXPECT_FALSE(manager.Channel(5).HasHandle());
    EXPECT_EQ(panes[0].BoundChannel(), -1);
    EXPECT_FALSE(panes[0].noRecording);
    EXPECT_TRUE(manager.Channel(9).HasHandle());
    EXPECT_EQ(panes[1].BoundChannel(), 9);
    EXPECT_EQ(manager.GetGroupState(), ChannelIdle);
}

TEST_F(WorkerTest, SingleModeAddressesTheCurrentChannel) {
    manager.Context().multiChannelMode = 0;
    const std::string h = OpenBound(3, 3);
    OpenBound(4, 4);
    engine.ClearCommands();
    EXPECT_EQ(manager.GetGroupState(), ChannelIdle);  // no current channel yet
    manager.SetCurrentChannel(3);
    manager.ReverseAll();
    ASSERT_EQ(engine.Commands().size(), 1u);
    EXPECT_EQ(engine.Commands()[0].handle, h);
    manager.CloseAll();
    EXPECT_EQ(manager.CurrentChannel(), -1);
    EXPECT_FALSE(manager.Channel(3).HasHandle());
    EXPECT_TRUE(manager.Channel(4).HasHandle());
}

}  // namespace
