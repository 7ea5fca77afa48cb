/*
 * Drives a CMplayer channel from open to close and checks what it asks of the engine and of its
 * pane. An open has two halves: Open does the waiting and can run on a worker thread, then
 * FinishOpen takes its result on the user-interface thread and brings the pane in. Fixture tests
 * use a scripted engine and a manual clock, so waits cost no real time, and they read back the
 * recorded commands, destroyed handles and pane calls. The last two tests make the same calls on
 * the real engine.
 */
#include "app/CMplayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

// A side-file record marker: the channel only moves records around, so a tagged pointer that is
// never dereferenced shows which record went where.
std::shared_ptr<CMediaSubtitle> Marker(int tag) {
    // The returned pointer shares ownership with this int, so releasing the last copy frees the
    // int and no CMediaSubtitle destructor runs.
    auto owner = std::make_shared<int>(tag);
    return std::shared_ptr<CMediaSubtitle>(owner, reinterpret_cast<CMediaSubtitle*>(owner.get()));
}
int TagOf(const std::shared_ptr<CMediaSubtitle>& r) {
    // Valid for records made by Marker alone: the cast returns the pointer to its true type, int.
    // A real record or a null one must not come here.
    return *reinterpret_cast<int*>(r.get());
}

// Base of the tests on the fake engine. Channels are locals of the test bodies, so they are gone
// before TearDown runs and before the engine and clock below are destroyed.
class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loader and writer are static, shared by all channels in the process. Clearing them
        // before and after a test keeps one test's lambda from serving the next.
        CMplayer::SetSideFileLoader(nullptr);
        CMplayer::SetSnapshotWriter(nullptr);
    }
    void TearDown() override {
        CMplayer::SetSideFileLoader(nullptr);
        CMplayer::SetSnapshotWriter(nullptr);
    }
    // Opens the channel the way a worker and then the user-interface thread do.
    CMplayer::OpenResult OpenAndFinish(CMplayer& channel) {
        // Both halves run here on one thread, one after the other; FinishOpen must get the result
        // of the Open just before it.
        const CMplayer::OpenResult r = channel.Open();
        channel.FinishOpen(r);
        return r;
    }
    // A playing channel on the fake engine.
    std::string Playing(CMplayer& channel) {
        channel.SetFiles("/rec/a.avi", "", "Cam");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a string.
        EXPECT_EQ(OpenAndFinish(channel), CMplayer::OpenResult::Ready);
        // Drops what the open itself sent, the start command included, so a test can count its own
        // commands from zero.
        engine.ClearCommands();
        return channel.Handle();
    }

    // Declaration order matters: members are destroyed in reverse, so each scoped guard goes
    // before the engine or clock it was given.
    FakeEngineApi engine;
    ScopedEngineApi useFake{engine};
    tarv::ManualClock clock;
    tarv::ScopedClock useClock{clock};
};

// One scripted open and what must hold afterwards. In these scripts status 5 means ready and 4
// means failed; an open goes on polling while it reads 0.
struct OpenCase {
    const char* name;
    // Statuses the engine reports in turn. The last one holds, so {0} alone is a player that never
    // becomes ready.
    std::vector<int> statuses;
    int registerResult;
    CMplayer::OpenResult result;
    bool handleAfter;     // the channel still holds an engine player after FinishOpen
    bool destroyed;       // the engine player was stopped and destroyed
    int stateAfter;       // ChannelPlayState after FinishOpen
    bool drawingStarted;  // the pane was asked to draw
};

class ChannelOpen : public ChannelTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ChannelOpen, StatusScripts) {
    const OpenCase& c = GetParam();
    PlayerScript s;
    s.openStatuses = c.statuses;
    s.registerResult = c.registerResult;
    // Queued before Open, since the script belongs to the engine player that Open creates.
    engine.QueueScript(s);
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    channel.SetFiles("/rec/a.avi", "Srv", "Cam");

    EXPECT_EQ(OpenAndFinish(channel), c.result);
    // Stops the test here if no player was created, as the next line reads the first element.
    ASSERT_EQ(engine.Created().size(), 1u);
    const std::string handle = engine.Created()[0];
    EXPECT_EQ(channel.HasHandle(), c.handleAfter);
    EXPECT_EQ(!engine.Alive(handle), c.destroyed);
    EXPECT_EQ(channel.GetState(), c.stateAfter);

    const std::vector<std::string> what = pane.What();
    // The pane logs its calls as text with the handle appended, so this also proves that it was
    // told to draw this very player.
    const bool started = std::find(what.begin(), what.end(), "start:" + handle) != what.end();
    EXPECT_EQ(started, c.drawingStarted);
    // Play is sent only to a ready player, after its pane draws.
    int starts = 0;
    for (const RecordedCommand& rc : engine.CommandsFor(handle))
        if (rc.command == TarvPlayerCmdStart)
            ++starts;
    EXPECT_EQ(starts, c.result == CMplayer::OpenResult::Ready ? 1 : 0);
    // Every poll after the first waits the poll period.
    for (uint32_t ms : clock.Sleeps())
        EXPECT_EQ(ms, CMplayer::kStatusPollMs);
}

// The lambda at the end turns the name field into the test's suffix, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ChannelOpen,
    ::testing::Values(
        OpenCase{"ReadyThenPlaying",
                 {0, 0, 5},
                 0,
                 CMplayer::OpenResult::Ready,
                 true,
                 false,
                 ChannelPlaying,
                 true},
        OpenCase{
            "ReadyAtOnce", {5}, 0, CMplayer::OpenResult::Ready, true, false, ChannelPlaying, true},
        OpenCase{
            "Failed", {0, 4}, 0, CMplayer::OpenResult::Failed, false, true, ChannelIdle, false},
        // A refused record leaves the engine player for a later Close, and draws nothing.
        OpenCase{"RegisterRefused",
                 {5},
                 -1,
                 CMplayer::OpenResult::RegisterFailed,
                 true,
                 false,
                 ChannelReady,
                 false},
        // A status that never leaves 0 ends by the time limit instead of blocking for good.
        OpenCase{"StuckAtZero",
                 {0},
                 0,
                 CMplayer::OpenResult::TimedOut,
                 false,
                 true,
                 ChannelIdle,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// FinishOpen is left out on purpose: Open alone must stop and destroy a player it gives up on.
TEST_F(ChannelTest, StuckOpenGivesUpAfterTheTimeLimitOnTheInjectedClock) {
    engine.SetDefaultScript(PlayerScript::WithStatuses({0}));
    CMplayer channel;
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(channel.Open(), CMplayer::OpenResult::TimedOut);
    const uint64_t waited = clock.NowMs() - before;
    EXPECT_GE(waited, CMplayer::kOpenTimeLimitMs);
    // The limit is noticed between polls, so the wait may overshoot it, but by no more than one
    // poll period.
    EXPECT_LE(waited, CMplayer::kOpenTimeLimitMs + CMplayer::kStatusPollMs);
    const std::string handle = engine.Created().at(0);
    const std::vector<RecordedCommand> cmds = engine.CommandsFor(handle);
    ASSERT_FALSE(cmds.empty());
    // The stop has to be the last command the player gets before it is destroyed.
    EXPECT_EQ(cmds.back().command, TarvPlayerCmdStop);
    EXPECT_EQ(engine.Destroyed(), std::vector<std::string>{handle});
}

// With no player created there is nothing to command or draw, so both logs stay empty even though
// FinishOpen still runs.
TEST_F(ChannelTest, NoHandleFromTheEngineEndsOpenQuietly) {
    engine.SetFailCreate(true);
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    EXPECT_EQ(OpenAndFinish(channel), CMplayer::OpenResult::NoHandle);
    EXPECT_FALSE(channel.HasHandle());
    EXPECT_TRUE(engine.Commands().empty());
    EXPECT_TRUE(pane.What().empty());
}

// Close from the user-interface thread while a worker still polls a player that never answers:
// the open ends at its next poll and the player is destroyed once, by Close.
TEST_F(ChannelTest, CloseCancelsAnOpenThatIsStillPolling) {
    // The manual clock would run through the time limit at once and the open would end as
    // TimedOut; real time keeps the worker polling until Close arrives.
    tarv::SystemClock real;
    tarv::ScopedClock useReal(real);
    engine.SetDefaultScript(PlayerScript::WithStatuses({0}));
    tarv::Event polled(tarv::Event::Mode::Manual);
    // Runs on the worker's thread, inside its status read.
    engine.onStatusRead = [&](const std::string&, int) { polled.Set(); };
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    channel.SetFiles("/rec/a.avi", "", "");

    std::atomic<int> result{-1};
    std::thread worker([&] { result = static_cast<int>(channel.Open()); });
    // After the first status read the player surely exists and the worker is in its polling loop,
    // so the handle can be read and Close meets an open under way.
    ASSERT_TRUE(polled.Wait(10000));
    const std::string handle = engine.Created().at(0);
    // Close comes before the join: it is what ends the worker's loop early. Joining first would
    // sit out the whole time limit.
    channel.Close();
    worker.join();

    EXPECT_EQ(result.load(), static_cast<int>(CMplayer::OpenResult::Cancelled));
    EXPECT_FALSE(channel.HasHandle());
    EXPECT_EQ(engine.Destroyed(), std::vector<std::string>{handle});
    const int reads = engine.StatusReads(handle);
    // Longer than one poll period, so a poller still running would add at least one read to the
    // count taken above.
    std::this_thread::sleep_for(std::chrono::milliseconds(CMplayer::kStatusPollMs + 50));
    EXPECT_EQ(engine.StatusReads(handle), reads);  // nobody polls any more
    // The pane is told to stop although it was never told to start: Close does not depend on how
    // far the open got.
    EXPECT_EQ(pane.What(), std::vector<std::string>{"stop"});
}

TEST_F(ChannelTest, RegistrationRecordCarriesTheChannelAndOnlyThat) {
    CMplayer channel;
    // Names with characters outside ASCII must reach the engine as UTF-8. In the literal, the dot
    // also ends the last hex escape; a hex digit directly after it would be read as part of the
    // escape.
    channel.SetFiles(QString::fromUtf8("/rec/\xE6\x9D\xB1.da"), "Srv",
                     QString::fromUtf8("Cam\xC3\xA9"));
    // The low 32 bits are what arrives: 2^32 + 5 is registered as start position 5.
    channel.SetStartOffset((int64_t{1} << 32) + 5);  // the engine takes 32 bits
    ASSERT_EQ(channel.Open(), CMplayer::OpenResult::Ready);
    const std::string handle = channel.Handle();
    const auto info = engine.Registered(handle);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->playerKind, 2);
    EXPECT_EQ(info->startPosition, 5);
    EXPECT_EQ(info->httpPort, 80);
    EXPECT_EQ(info->sipPort, 5060);
    EXPECT_EQ(info->recordType, -1);
    EXPECT_EQ(info->serverHost, nullptr);
    EXPECT_EQ(info->channel, 0);
    EXPECT_EQ(engine.RegisteredNames(handle),
              (std::vector<std::string>{"Srv", "Cam\xC3\xA9", "/rec/\xE6\x9D\xB1.da"}));
    // The engine's own display is switched off before registration.
    const auto osd = engine.Osd(handle);
    ASSERT_TRUE(osd.has_value());
    // One sum checks four switches; the failure message will not tell which of them was on.
    EXPECT_EQ(osd->serverName + osd->cameraName + osd->dateTime + osd->subtitles, 0);
    EXPECT_EQ(channel.FileLength(), 600);
    channel.Close();
}

TEST_F(ChannelTest, SideFileRecordsReachThePaneBeforeItDraws) {
    // The loader sees the channel and fills a list only where a path is set. Here the third path
    // is empty, so the total is 2 + 1 = 3 records, the number in the pane's first entry.
    CMplayer::SetSideFileLoader([](const CMplayer& c) {
        SideFileRecords r;
        if (!c.PosFilePath().isEmpty())
            r.pos = {Marker(1), Marker(2)};
        if (!c.GpsFilePath().isEmpty())
            r.gps = {Marker(3)};
        return r;
    });
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    channel.SetSideFilePaths("/rec/a.sub", "/rec/a.gps", "");
    const std::string handle = Playing(channel);

    ASSERT_GE(pane.What().size(), 2u);
    EXPECT_EQ(pane.What()[0], "records:3");
    EXPECT_EQ(pane.What()[1], "start:" + handle);
    ASSERT_EQ(pane.held.pos.size(), 2u);
    EXPECT_EQ(TagOf(pane.held.pos[0]), 1);
    EXPECT_EQ(TagOf(pane.held.pos[1]), 2);
    EXPECT_EQ(TagOf(pane.held.gps.at(0)), 3);
    // The records were handed over, not copied: the pane now holds them and the channel keeps
    // none.
    EXPECT_TRUE(channel.HeldSideFileRecords().empty());
}

TEST_F(ChannelTest, WithoutAPaneTheRecordsStayUntilReset) {
    CMplayer::SetSideFileLoader([](const CMplayer&) {
        SideFileRecords r;
        r.metadata = {Marker(7)};
        return r;
    });
    CMplayer channel;
    Playing(channel);
    ASSERT_EQ(channel.HeldSideFileRecords().metadata.size(), 1u);
    // A weak pointer watches without owning. The loader makes a fresh marker per call and keeps
    // none, so the record expires once the channel lets go of it.
    std::weak_ptr<CMediaSubtitle> record = channel.HeldSideFileRecords().metadata[0];
    channel.Reset();
    EXPECT_TRUE(record.expired());
}

struct PauseCase {
    int status;
    int sent;  // command, 0 = none
};

class ChannelPause : public ChannelTest, public ::testing::WithParamInterface<PauseCase> {};

// Playing has already emptied the command log, so whatever is found in it comes from TogglePause.
TEST_P(ChannelPause, TogglePauseFollowsTheStatus) {
    CMplayer channel;
    const std::string handle = Playing(channel);
    engine.SetStatus(handle, GetParam().status);
    channel.TogglePause();
    const std::vector<RecordedCommand> cmds = engine.CommandsFor(handle);
    if (GetParam().sent == 0) {
        EXPECT_TRUE(cmds.empty());
    } else {
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].command, GetParam().sent);
    }
}

// Status 2 is paused and gets a resume; 1 and 3 are playing forward and backward and get a pause.
// Ready, 0 and failed get no command.
INSTANTIATE_TEST_SUITE_P(Statuses, ChannelPause,
                         ::testing::Values(PauseCase{2, TarvPlayerCmdResume},
                                           PauseCase{1, TarvPlayerCmdPause},
                                           PauseCase{3, TarvPlayerCmdPause}, PauseCase{5, 0},
                                           PauseCase{0, 0}, PauseCase{4, 0}));

// An empty code means the channel must send nothing in that status, which differs from sending the
// normal speed code 1.
struct SpeedCase {
    float factor;
    int status;
    std::optional<int64_t> code;  // none: nothing sent
};

class ChannelSpeed : public ChannelTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(ChannelSpeed, SpeedCodes) {
    CMplayer channel;
    const std::string handle = Playing(channel);
    engine.SetStatus(handle, GetParam().status);
    channel.SetSpeed(GetParam().factor);
    const std::vector<RecordedCommand> cmds = engine.CommandsFor(handle);
    if (!GetParam().code) {
        EXPECT_TRUE(cmds.empty());
        return;
    }
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].command, TarvPlayerCmdSpeed);
    EXPECT_EQ(cmds[0].argument, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, ChannelSpeed,
    ::testing::Values(SpeedCase{0.5f, 1, -1}, SpeedCase{0.25f, 1, -2}, SpeedCase{0.125f, 1, -3},
                      SpeedCase{0.0625f, 1, -4}, SpeedCase{1.0f, 1, 1}, SpeedCase{2.0f, 1, 2},
                      SpeedCase{4.0f, 1, 3}, SpeedCase{8.0f, 1, 4}, SpeedCase{16.0f, 1, 5},
                      SpeedCase{32.0f, 1, 6}, SpeedCase{64.0f, 1, 7}, SpeedCase{128.0f, 1, 8},
                      SpeedCase{3.0f, 1, 1},                         // unlisted: normal speed
                      SpeedCase{0.3f, 1, 1}, SpeedCase{2.0f, 3, 2},  // backward
                      SpeedCase{2.0f, 5, 2},                         // ready: stored by the engine
                      SpeedCase{2.0f, 2, std::nullopt},              // paused
                      SpeedCase{2.0f, 0, std::nullopt}, SpeedCase{2.0f, 4, std::nullopt}));

TEST_F(ChannelTest, WithoutHandleEveryOperationIsANoOp) {
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    channel.TogglePause();
    channel.SetSpeed(2.0f);
    EXPECT_EQ(channel.GetFilePlayTime(), 0);
    EXPECT_EQ(channel.GetState(), ChannelIdle);
    EXPECT_FALSE(channel.TakeSnapshot("/tmp"));
    channel.ApplyOsd(true, true, 5);
    EXPECT_TRUE(engine.Commands().empty());
    // The pane's switches follow even without an engine player.
    EXPECT_EQ(pane.What(), std::vector<std::string>{"osd:1,1,5"});
}

// The first switch turns on both the server and the camera name. The third value is passed on as a
// number, 9 here, and not reduced to on or off.
TEST_F(ChannelTest, ApplyOsdSetsEngineAndPane) {
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    const std::string handle = Playing(channel);
    channel.ApplyOsd(true, false, 9);
    const auto osd = engine.Osd(handle);
    ASSERT_TRUE(osd.has_value());
    EXPECT_EQ(osd->serverName, 1);
    EXPECT_EQ(osd->cameraName, 1);
    EXPECT_EQ(osd->timeZone, 0);
    EXPECT_EQ(osd->dateTime, 0);
    EXPECT_EQ(osd->subtitles, 9);
    EXPECT_EQ(pane.What().back(), "osd:1,0,9");
}

TEST_F(ChannelTest, CloseStopsDrawingDestroysAndResets) {
    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    // Offset, path and pointer flag get values other than their defaults so that the checks after
    // Close can see them cleared.
    channel.SetStartOffset(30);
    channel.SetSideFilePaths("a.sub", "", "");
    const std::string handle = Playing(channel);
    channel.SetPointerHeld(true);
    channel.Close();
    EXPECT_EQ(pane.What().back(), "stop");
    ASSERT_EQ(engine.CommandsFor(handle).size(), 1u);
    EXPECT_EQ(engine.CommandsFor(handle)[0].command, TarvPlayerCmdStop);
    EXPECT_FALSE(engine.Alive(handle));
    EXPECT_FALSE(channel.HasHandle());
    // Close also drops the pane, so a channel that is to be opened again needs SetPane first.
    EXPECT_EQ(channel.Pane(), nullptr);
    EXPECT_EQ(channel.StartOffset(), 0);
    EXPECT_TRUE(channel.PosFilePath().isEmpty());
    EXPECT_FALSE(channel.PointerHeld());
    // A second close has nothing left to stop.
    channel.Close();
    // The count stays at one, so the second Close did not destroy the same handle again.
    EXPECT_EQ(engine.Destroyed().size(), 1u);
}

}  // namespace

namespace {

// The real engine behind the same calls: a recording that does not exist fails to open, and
// the channel ends without an engine player.
TEST(ChannelOnRealEngine, MissingRecordingFails) {
    // Plain TEST, without the fixture: no fake engine or manual clock is installed, so the open
    // waits in real time.
    tarv::test::TempDir dir;
    CMplayer channel;
    channel.SetFiles(QString::fromStdString(dir.File("missing.avi")), "", "");
    const CMplayer::OpenResult r = channel.Open();
    channel.FinishOpen(r);
    EXPECT_EQ(r, CMplayer::OpenResult::Failed);
    EXPECT_FALSE(channel.HasHandle());
    EXPECT_EQ(channel.GetState(), ChannelIdle);
}

// A recording on disk opens to ready, plays, reports its length, and closes without a trace.
TEST(ChannelOnRealEngine, RecordingOpensAndPlays) {
    tarv::test::TempDir dir;
    tarv::test::RecordingSpec spec;
    spec.video.width = 160;
    spec.video.height = 96;
    // 75 frames at 25 a second, which is why the file name below ends three seconds after it
    // starts.
    spec.video.frames = 75;  // three seconds
    // The file name carries local time, here eight hours ahead of the recording's UTC start.
    const int64_t local = spec.start_utc + 8 * 3600;
    const std::string path = dir.File(tarv::test::RecordingFileName(local, local + 3, "", ".avi"));
    tarv::test::WriteRecording(path, spec);

    FakeChannelPane pane;
    CMplayer channel;
    channel.SetPane(&pane);
    channel.SetFiles(QString::fromStdString(path), "", "Camera 1");
    const CMplayer::OpenResult r = channel.Open();
    channel.FinishOpen(r);
    ASSERT_EQ(r, CMplayer::OpenResult::Ready);
    const std::string handle = channel.Handle();
    // Index 1, because the pane gets its records entry first, even when no loader is set. With
    // fewer entries, at() throws and the test fails instead of reading past the end.
    EXPECT_EQ(pane.What().at(1), "start:" + handle);
    EXPECT_GT(channel.FileLength(), 0);
    // Play was sent; the engine moves from ready to playing on its own thread.
    ChannelPlayState state = channel.GetState();
    // Waits at most 500 times 10 ms, five seconds, and leaves early on any state other than ready,
    // so a failure shows up in the check below. The short step also catches playing well within
    // the three-second recording.
    for (int i = 0; i < 500 && state == ChannelReady; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = channel.GetState();
    }
    EXPECT_EQ(state, ChannelPlaying);
    channel.Close();
    EXPECT_FALSE(channel.HasHandle());
    // Uses the handle copied before Close, since the channel no longer has one; for a handle it
    // does not know, the engine answers 0.
    EXPECT_EQ(Engine().GetTarvPlayerStatus(handle), 0);  // the engine forgot the player
}

}  // namespace
