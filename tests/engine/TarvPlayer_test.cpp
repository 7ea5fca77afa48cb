// The player object driven directly: registration, the connect and play threads, the status a
// host polls, every command on a local recording or list, names and times, the races that
// stopping and registering again must survive, and a live camera's stop and destroy while its
// receiver waits to reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/CCameraPlayer.h"
#include "engine/PlaybackPlayer.h"
#include "engine/TarvPlayer.h"
#include "media/COverHttpReceiver.h"
#include "media/CPlaybackVideo.h"
#include "platform/Clock.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::NodataName;
using tarv::test::RecordingFileName;
using tarv::test::RecordingSpec;
using tarv::test::TempDir;
using tarv::test::WriteDaList;
using tarv::test::WriteRecording;

using tarv::test::WaitFor;

constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00 UTC
// Player times are compared with kStartUtc + kZone, 1704218400, which is 18:00:00 on the
// recordings' own clock. That is why the list file further down is named 180000 to 180009.
constexpr int64_t kZone = 28800;           // the recordings' zone, +8 h

// Writes a clip without sound at 10 frames a second and returns its path: 20 seconds give 200
// frames. The name is built from start, length and extension, so a second call with the same three
// values writes to the same path again.
std::string WriteClip(const TempDir& dir, int seconds, int64_t startUtc = kStartUtc,
                      const std::string& ext = ".avi") {
    RecordingSpec spec;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 10;
    // Ten frames a group at 10 fps puts a key frame at every second, which seeking and backward
    // play work from.
    spec.video.gop = 10;
    spec.video.frames = seconds * 10;
    spec.start_utc = startUtc;
    spec.extension = ext;
    spec.nvr_password_field = ext == ".nvr";
    spec.camera_name = "Dock camera";
    // The recording's header gets UTC while the file name gets local time, so the two must stay
    // kZone apart.
    int64_t local = startUtc + kZone;
    std::string path = dir.File(RecordingFileName(local, local + seconds, "", ext));
    WriteRecording(path, spec);
    return path;
}

// With a media path and no server host the registration opens a local file. The record type keeps
// its default, which the timeline test relies on.
TarvPlayerPlaybackRecord LocalRecord(const std::string& path) {
    TarvPlayerPlaybackRecord record;
    record.mediaPath = path;
    record.serverName = "Local NVR";
    return record;
}

class PlayerTest : public ::testing::Test {
  protected:
    // A true result only means that the registration was accepted. Opening happens on a thread, so
    // even a missing file passes here and shows up later as status 4. Tests therefore wait for a
    // status next.
    void Register(const std::string& path, bool autoPlay = false) {
        ASSERT_TRUE(player_.RegisterInfo(kPlayerTypePlayback, LocalRecord(path), autoPlay));
    }
    // The argument is untyped, so its width must fit the command: uint8_t for sound and mute,
    // int32_t for speed and steps, int64_t for a seek.
    bool Command(int command, void* argument = nullptr) {
        return player_.SendCommand(command, argument);
    }
    // Polls for exactly this status, so one that passes quickly could be missed. As the tests meet
    // them: 0 is stopped or ended, 1 playing, 2 paused, 3 playing backward, 4 failed to open or
    // lost, 5 open and ready.
    bool WaitStatus(int status) {
        return WaitFor([&] { return player_.GetStatus() == status; });
    }

    // Declared before the player so that it is destroyed after it: the clips stay on disk until
    // the player and its threads are gone.
    TempDir dir_;
    TarvPlayer player_{0, "en-us"};
};

TEST_F(PlayerTest, HandleAndIdleState) {
    const std::string& handle = player_.GetHandle();
    EXPECT_GE(handle.size(), 6u);
    EXPECT_LE(handle.size(), 8u);
    EXPECT_EQ(handle.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(player_.GetStatus(), 0);
    EXPECT_EQ(player_.GetSpeed(), 0);
    EXPECT_FALSE(player_.IsPlayback());
    // Starts at 0 so that the -1 below proves the failed call still writes its output.
    int32_t id = 0;
    EXPECT_FALSE(player_.GetImageID(&id));
    EXPECT_EQ(id, -1);
    EXPECT_NE(player_.Renderer(), nullptr);
    EXPECT_EQ(player_.GetLiveTime(), -1);
    EXPECT_FLOAT_EQ(player_.LiveTimeZone(), -99.0f);
}

TEST_F(PlayerTest, PlaysARecordingToItsEnd) {
    std::string path = WriteClip(dir_, 2);
    Register(path);
    ASSERT_TRUE(WaitStatus(5));
    EXPECT_TRUE(player_.IsPlayback());
    EXPECT_EQ(player_.GetFileTimeLength(), 2);
    EXPECT_EQ(player_.GetServerName(), "Local NVR");
    EXPECT_EQ(player_.GetCameraName(), "Dock camera");
    // A recording without breaks makes a single timeline item, as long as the clip: two seconds.
    EXPECT_EQ(player_.GetPlayTimeInfoSize(0), 1);
    int64_t start = 0, end = 0;
    EXPECT_TRUE(player_.GetPlayTimeInfoData(0, &start, &end, 0));
    EXPECT_EQ(end - start, 2);
    EXPECT_EQ(player_.GetStartTime(), start);

    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    ASSERT_TRUE(WaitStatus(1));
    EXPECT_EQ(player_.GetSpeed(), 1);
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() >= kStartUtc + kZone; }));
    // The play time counts whole seconds, so the clip needs a second one for this value to move
    // on.
    int64_t first = player_.GetPlayTime();
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() > first; }));
    EXPECT_TRUE(player_.IsTarvgFormatFrameTime());
    // Image number 0 goes with a real picture; the list test below meets 257 where there is no
    // data.
    int32_t id = -1;
    EXPECT_TRUE(player_.GetImageID(&id));
    EXPECT_EQ(id, 0);

    // End of file: status 0; a later play command opens and plays again.
    ASSERT_TRUE(WaitStatus(0));
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    EXPECT_TRUE(WaitStatus(1));
    ASSERT_TRUE(WaitStatus(0));
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    EXPECT_TRUE(WaitStatus(1));
}

// -1 asks for the registered record type; a registration without one plays normal recordings.
TEST_F(PlayerTest, TimelineOfTheRegisteredRecordType) {
    const std::string path = WriteClip(dir_, 2);
    // The clip is a normal recording. Asking with -1 finds it when -1 or normal was registered and
    // finds nothing for event or recovery, while asking for normal by name finds it in all four
    // cases.
    const struct {
        int32_t registered;
        int64_t items;
    } cases[] = {{-1, 1}, {RecordTypeNormal, 1}, {RecordTypeEvent, 0}, {RecordTypeRecovery, 0}};
    for (const auto& c : cases) {
        TarvPlayerPlaybackRecord record = LocalRecord(path);
        record.recordType = c.registered;
        // From the second case on this replaces a session that is still open, with no stop in
        // between.
        ASSERT_TRUE(player_.RegisterInfo(kPlayerTypePlayback, record, false));
        ASSERT_TRUE(WaitStatus(5)) << c.registered;
        EXPECT_EQ(player_.GetPlayTimeInfoSize(-1), c.items) << c.registered;
        EXPECT_EQ(player_.GetPlayTimeInfoSize(RecordTypeNormal), 1) << c.registered;
        int64_t start = 0;
        int64_t end = 0;
        // The call succeeds even for an empty timeline and then gives an equal start and end, so
        // the result alone does not tell whether an item exists; the size does.
        EXPECT_TRUE(player_.GetPlayTimeInfoData(0, &start, &end, -1));
        EXPECT_EQ(end - start, c.items == 1 ? 2 : 0) << c.registered;
    }
}

TEST_F(PlayerTest, NvrRecordingFormat) {
    // Long enough that playing cannot end before the status and the play time have been polled.
    std::string path = WriteClip(dir_, 20, kStartUtc, ".nvr");
    Register(path, true);
    ASSERT_TRUE(WaitStatus(1));
    EXPECT_EQ(player_.GetFileTimeLength(), 20);
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() >= kStartUtc + kZone; }));
}

TEST_F(PlayerTest, AutoPlayAndStartWhileConnecting) {
    std::string path = WriteClip(dir_, 20);
    Register(path, true);
    EXPECT_TRUE(WaitStatus(1));
    // A stop takes effect before it returns: status and session are checked straight away, without
    // waiting.
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
    EXPECT_EQ(player_.GetStatus(), 0);
    EXPECT_FALSE(player_.IsPlayback());

    // Command 1 right after a registration without auto-play plays once the session is open.
    Register(path, false);
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    // The connect thread runs alongside, so three outcomes are right: the start was remembered as
    // auto-play because the session is still opening, the session has just opened, or it plays
    // already.
    EXPECT_TRUE(player_.AutoPlay() || player_.GetStatus() == 5 || player_.GetStatus() == 1);
    EXPECT_TRUE(WaitStatus(1));

    // Stop, then start: a new session from the stored description.
    auto before = player_.Playback();
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    EXPECT_TRUE(WaitStatus(1));
    EXPECT_NE(player_.Playback(), before);
}

TEST_F(PlayerTest, FailedOpensEndInStatusFour) {
    // A live camera and an NVR playback are accepted, but their connect fails for now.
    TarvPlayerCameraRecord camera;
    camera.serverHost = "127.0.0.1";
    // Registration succeeds although nothing can be reached; the failure is reported only through
    // the status.
    ASSERT_TRUE(player_.RegisterInfo(kPlayerTypeCamera, camera, true));
    EXPECT_TRUE(WaitStatus(4));
    EXPECT_TRUE(Command(TarvPlayerCmdStart));  // nothing happens at status 4
    EXPECT_EQ(player_.GetStatus(), 4);
    // Stop is what clears a failure: status 4 goes back to 0.
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
    EXPECT_EQ(player_.GetStatus(), 0);

    // With a host and port in place of a media path, the same playback type goes to an NVR instead
    // of a file.
    TarvPlayerPlaybackRecord nvr;
    nvr.serverHost = "127.0.0.1";
    nvr.serverPort = "8080";
    ASSERT_TRUE(player_.RegisterInfo(kPlayerTypePlayback, nvr, true));
    EXPECT_TRUE(WaitStatus(4));

    // Registered straight over the failed NVR playback, without a stop: a failure must not block
    // the next registration.
    Register(dir_.File("missing.avi"), true);
    EXPECT_TRUE(WaitStatus(4));
    EXPECT_EQ(player_.GetFileTimeLength(), 0);
}

TEST_F(PlayerTest, PauseResumeAndReverse) {
    Register(WriteClip(dir_, 30), true);
    ASSERT_TRUE(WaitStatus(1));
    // Well into the clip: backward play from its first second reaches the first key frame at
    // once, and the file list ends there (every command after it is refused).
    int64_t middle = 12;
    ASSERT_TRUE(Command(TarvPlayerCmdSeek, &middle));
    // The seek command returns before the new position is shown, so the rows must wait for it.
    // File play time is an offset in seconds from the clip's start, on the same scale as the seek.
    ASSERT_TRUE(WaitFor([&] { return player_.GetFilePlayTime() >= 12; }));
    struct Row {
        const char* name;
        int command;
        int status;
    };
    // The rows depend on their order, since each starts in the state the one before left. Reverse
    // is a toggle: 2 to 3, 3 to 1, 1 to 3. Resume goes forward even when the pause interrupted
    // backward play, so the last row expects 1 and not 3.
    const Row rows[] = {
        {"Pause", TarvPlayerCmdPause, 2},
        {"Resume", TarvPlayerCmdResume, 1},
        {"PauseWaitIsPlainWithSoftwareRendering", TarvPlayerCmdPauseWait, 2},
        {"ReverseFromPause", TarvPlayerCmdReverse, 3},
        {"ReverseAgainPlaysForward", TarvPlayerCmdReverse, 1},
        {"Reverse", TarvPlayerCmdReverse, 3},
        {"PauseBackward", TarvPlayerCmdPause, 2},
        {"ResumeForward", TarvPlayerCmdResume, 1},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(Command(row.command)) << row.name;
        // Read without waiting: status and stream speed have changed by the time the command
        // returns. A paused stream has speed 0, a backward one -1.
        EXPECT_EQ(player_.GetStatus(), row.status) << row.name;
        EXPECT_EQ(player_.Playback()->Stream()->Speed(), row.status == 2   ? 0.0
                                                         : row.status == 3 ? -1.0
                                                                           : 1.0)
            << row.name;
    }
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
    EXPECT_FALSE(Command(TarvPlayerCmdPause));  // nothing to pause
    // This is the same path as the first clip, so the stop above must come first, or the file
    // would be rewritten under a running session.
    Register(WriteClip(dir_, 30), false);
    ASSERT_TRUE(WaitStatus(5));
    // True means accepted, not that something changed: the status stays 5.
    EXPECT_TRUE(Command(TarvPlayerCmdReverse));  // ready: nothing to reverse yet
    EXPECT_EQ(player_.GetStatus(), 5);
}

TEST_F(PlayerTest, EverySpeedCode) {
    Register(WriteClip(dir_, 30), true);
    ASSERT_TRUE(WaitStatus(1));
    // Code 1 comes last on purpose, because the steps below start from it. There is no code 0 in
    // the list; 0 is what an idle player reports.
    for (int32_t code : {2, 3, 4, 5, 6, 7, 8, -1, -2, -3, -4, 1}) {
        EXPECT_TRUE(Command(TarvPlayerCmdSpeed, &code));
        EXPECT_EQ(player_.GetSpeed(), code);
        // The expected rate comes from the engine's own conversion, so this checks that the rate
        // reaches the stream, not that the conversion table is right.
        EXPECT_EQ(player_.Playback()->Stream()->Speed(), PlayRateForSpeedCode(code)) << code;
    }
    // One step down from 1 lands on -1 and one step up returns to 1, with no stop at 0 in between.
    int32_t down = -1;
    EXPECT_TRUE(Command(TarvPlayerCmdSpeedStep, &down));
    EXPECT_EQ(player_.GetSpeed(), -1);
    int32_t up = 1;
    EXPECT_TRUE(Command(TarvPlayerCmdSpeedStep, &up));
    EXPECT_EQ(player_.GetSpeed(), 1);
}

TEST_F(PlayerTest, SeekAndFrameSteps) {
    Register(WriteClip(dir_, 20), true);
    ASSERT_TRUE(WaitStatus(1));
    int64_t target = 12;  // seconds on the player's time line
    EXPECT_TRUE(Command(TarvPlayerCmdSeek, &target));
    EXPECT_TRUE(WaitFor([&] { return player_.GetFilePlayTime() >= 12; }));
    EXPECT_TRUE(Command(TarvPlayerCmdPause));
    // Lets a picture already under way when the pause came arrive first. Otherwise the time read
    // next could be out of date and the step would not end at exactly one more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t before = player_.GetPlayTime();
    int32_t forward = 1;
    EXPECT_TRUE(Command(TarvPlayerCmdFrameStep, &forward));
    // Frames are a tenth of a second apart, yet one step forward is expected to move the play time
    // by a whole second.
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() == before + 1; }));
    int32_t back = -1;
    EXPECT_TRUE(Command(TarvPlayerCmdFrameStep, &back));
    // Looser than the forward check: the step back may land on the starting second or before it.
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() <= before; }));
}

// A list across two recordings with a gap of no data between them.
TEST_F(PlayerTest, ListAcrossRecordingsAndAGap) {
    // The list covers nine seconds: the first clip fills 0 to 3, the gap 3 to 6 and the second
    // clip 6 to 9.
    int64_t local = kStartUtc + kZone;
    std::string first = WriteClip(dir_, 3, kStartUtc);
    // Only a name is made here, no file is written: the list entry itself tells the player when
    // the gap starts and ends.
    std::string gap = dir_.File(NodataName(local + 3, local + 6));
    std::string second = WriteClip(dir_, 3, kStartUtc + 6);
    std::string list = dir_.File("20240102-180000-180009.da");
    WriteDaList(list, {first, gap, second});
    Register(list);
    ASSERT_TRUE(WaitStatus(5));
    EXPECT_EQ(player_.GetFileTimeLength(), 9);
    struct Row {
        int64_t offset;
        std::string path;
    };
    // Offset 1 lies in the first clip and 7 is one second into the second. Offset 50 is past the
    // end at 9, so the call fails and the path stays empty.
    const Row rows[] = {{1, first}, {7, second}, {50, ""}};
    for (const Row& row : rows) {
        std::string path;
        EXPECT_EQ(player_.GetFileNameAtTime(row.offset, &path), !row.path.empty());
        EXPECT_EQ(path, row.path) << row.offset;
    }
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    ASSERT_TRUE(WaitStatus(1));
    // The gap shows the no-picture image number, then the second recording plays.
    EXPECT_TRUE(WaitFor([&] {
        int32_t id = 0;
        return player_.GetImageID(&id) && id == 257;
    }));
    EXPECT_TRUE(WaitFor([&] { return player_.GetPlayTime() >= local + 6; }));
    EXPECT_TRUE(WaitStatus(0));
}

TEST_F(PlayerTest, CommandsWithoutTheirArgumentAreRefused) {
    Register(WriteClip(dir_, 30), true);
    ASSERT_TRUE(WaitStatus(1));
    // These commands read a value through the pointer, so null must be refused before it is used.
    // The checks after the loop show that a refused command leaves status and speed alone.
    for (int command : {10, 11, 12, 13, 14, 16, 17, 18}) {
        EXPECT_FALSE(Command(command, nullptr)) << command;
    }
    EXPECT_EQ(player_.GetStatus(), 1);
    EXPECT_EQ(player_.GetSpeed(), 1);
    int32_t stream = 0;
    EXPECT_FALSE(Command(TarvPlayerCmdSelectStream, &stream));  // not a live camera
}

TEST_F(PlayerTest, ViewCommandsNeedAWindow) {
    int32_t one = 1;
    // Without an argument these succeed even though no window was given; with one they are
    // refused.
    for (int command : {7, 8, 9}) {
        EXPECT_TRUE(Command(command, nullptr)) << command;
        EXPECT_FALSE(Command(command, &one)) << command;
    }
    // The ratio is stored in the renderer, which exists from construction on, so neither a window
    // nor a registration is needed. Choosing ratio 1 turns keeping the aspect off.
    EXPECT_TRUE(player_.SetViewRatio(1));
    EXPECT_EQ(player_.Renderer()->ViewRatio.load(), 1);
    EXPECT_FALSE(player_.Renderer()->KeepAspect.load());
}

TEST_F(PlayerTest, CommandsOfAnIdlePlayer) {
    int64_t seek = 0;
    int32_t code = 2;
    // The arguments are valid here; what refuses these three commands is that there is no session.
    EXPECT_FALSE(Command(TarvPlayerCmdSeek, &seek));
    EXPECT_FALSE(Command(TarvPlayerCmdSpeed, &code));
    EXPECT_FALSE(Command(TarvPlayerCmdPause));
    EXPECT_TRUE(Command(TarvPlayerCmdResume));  // no session: only the renderer is released
    EXPECT_TRUE(Command(0));
    EXPECT_TRUE(Command(19));
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
}

TEST_F(PlayerTest, NotificationsAndSound) {
    NotificationList list;
    EXPECT_TRUE(Command(TarvPlayerCmdNotify));  // no list yet: nothing to append to
    player_.SetNotificationList(&list);
    EXPECT_TRUE(Command(TarvPlayerCmdNotify));
    // Exactly one entry: the notification sent before the list was set was dropped, not kept for
    // later.
    ASSERT_EQ(list.size(), 1u);
    // The entry is the command number, a colon and the handle. Handles are plain hexadecimal
    // digits, so widening them one character at a time is enough.
    std::wstring expected = L"14:";
    for (char c : player_.GetHandle()) {
        expected += static_cast<wchar_t>(c);
    }
    EXPECT_EQ(list[0], expected);

    Register(WriteClip(dir_, 30), true);
    ASSERT_TRUE(WaitStatus(1));
    auto stream = player_.Playback()->Stream();
    uint8_t on = 1, off = 0;
    EXPECT_TRUE(Command(TarvPlayerCmdAudio, &on));
    EXPECT_TRUE(player_.AudioEnabled());
    EXPECT_TRUE(stream->AudioEnabled());
    // The stream sounds only when sound is on and mute is off. Muting silences the stream but
    // leaves the player's own sound setting on, which is how unmuting can bring the sound back
    // without another sound command.
    EXPECT_TRUE(Command(TarvPlayerCmdMute, &on));
    EXPECT_TRUE(player_.IsMuted());
    EXPECT_FALSE(stream->AudioEnabled());
    EXPECT_TRUE(player_.AudioEnabled());
    EXPECT_TRUE(Command(TarvPlayerCmdMute, &off));
    EXPECT_TRUE(stream->AudioEnabled());
    EXPECT_TRUE(Command(TarvPlayerCmdAudio, &off));
    EXPECT_FALSE(stream->AudioEnabled());
    std::string tag;
    // Having no sound is not a failure: the call returns true and gives the text NULL.
    EXPECT_TRUE(player_.GetAudioDecoderInfo(&tag));
    EXPECT_EQ(tag, "NULL");  // the clip has no sound
}

// Stopping right after an auto-play registration must not leave a play thread behind on a
// released session, and registering again while threads run must wait for them.
TEST_F(PlayerTest, StopAndRegisterRacingTheThreads) {
    std::string path = WriteClip(dir_, 30);
    // The stop may catch the connect thread at a different point each time, hence several rounds.
    for (int i = 0; i < 5; ++i) {
        Register(path, true);
        EXPECT_TRUE(Command(TarvPlayerCmdStop));
        EXPECT_EQ(player_.GetStatus(), 0);
        EXPECT_FALSE(player_.IsPlayback());
    }
    // Each registration replaces one whose threads may still be running; the last one must end up
    // playing.
    for (int i = 0; i < 3; ++i) {
        Register(path, true);
    }
    EXPECT_TRUE(WaitStatus(1));
    // Start from two sides at once: the connect thread's auto-play and command 1.
    EXPECT_TRUE(Command(TarvPlayerCmdStop));
    Register(path, true);
    EXPECT_TRUE(Command(TarvPlayerCmdStart));
    EXPECT_TRUE(WaitStatus(1));
    // Unlike the stop command this also lets go of the renderer, so it comes last.
    player_.StopAll();
    EXPECT_EQ(player_.GetStatus(), 0);
    EXPECT_EQ(player_.Renderer(), nullptr);
}

TEST_F(PlayerTest, QueriesWhileTheRecordingEnds) {
    // One second of video makes the session end while the reader is still calling.
    Register(WriteClip(dir_, 1), true);
    std::atomic<bool> done{false};
    // The results are ignored on purpose. What matters is that these queries can run while the
    // play thread opens and closes the session they look at.
    std::thread reader([&] {
        while (!done.load()) {
            int32_t id = 0;
            player_.GetImageID(&id);
            player_.GetPlayTime();
            player_.GetCameraName();
            player_.GetFilePlayTime();
            std::string tag;
            player_.GetAudioDecoderInfo(&tag);
        }
    });
    // These must not be ASSERTs: returning from the test before the join would destroy a running
    // std::thread, which ends the whole program.
    EXPECT_TRUE(WaitStatus(1));
    EXPECT_TRUE(WaitStatus(0));
    done.store(true);
    reader.join();
}

// The HTTP receiver a live player makes, but a reconnect waits two minutes before it connects
// instead of 3 s (or the longer wait after failed authentications).
class LongReopenReceiver : public COverHttpReceiver {
  public:
    // Has to be above the 60000 ms that LongWaitWatch counts from, and far above the 10 s a stop
    // may take.
    static constexpr uint32_t kWaitMs = 120000;
    using COverHttpReceiver::COverHttpReceiver;

  protected:
    uint32_t Run() override {
        // The flag is set for a reopen only, so the first connection is made at once. The wait is
        // replaced here, on the way into the thread's work, so that it overrides whatever length
        // was chosen before.
        if (wait3s_) {
            reopenWaitMs_ = kWaitMs;
        }
        return COverHttpReceiver::Run();
    }
};

// The real clock, counting the waits longer than a minute that begin on it.
class LongWaitWatch : public tarv::SystemClock {
  public:
    bool WaitMs(tarv::Event& wake, int64_t ms) override {
        // Counted before the wait starts, so the test can act while the receiver is still inside
        // it. The wait itself is real and still ends early when the event is set.
        if (ms > 60000) {
            longWaits.fetch_add(1);
        }
        return SystemClock::WaitMs(wake, ms);
    }
    // Atomic because the receiver's thread adds to it while the test's thread polls it.
    std::atomic<int> longWaits{0};
};

std::vector<std::vector<uint8_t>> CameraJpegs() {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.width = 160;
    spec.height = 96;
    spec.frames = 5;
    std::vector<std::vector<uint8_t>> jpegs;
    // The loop runs over a data member of the returned temporary, which keeps the whole object
    // alive until the loop ends, so the packets can be moved out of it.
    for (auto& packet : tarv::test::EncodeVideo(spec).packets) {
        jpegs.push_back(std::move(packet.data));
    }
    return jpegs;
}

TarvPlayerCameraRecord CameraOn(const tarv::test::FakeHttpCamera& camera) {
    TarvPlayerCameraRecord record;
    record.serverHost = "127.0.0.1";
    record.serverPort = "9";
    record.cameraHost = "127.0.0.1";
    record.cameraUser = "admin";
    record.cameraPassword = "secret";
    record.cameraName = "Front door";
    record.streamProtocol[0] = "HTTP";
    // The stream's port is the fake camera's, while the server port above is another one, so the
    // picture connection has to use the stream's own fields. Only stream 0 is filled in.
    record.streamPort[0] = std::to_string(camera.Port());
    record.streamPath[0] = "video1.mjpg";
    record.urlKind[0] = 1;
    record.sourceKind = 1;
    return record;
}

// A stop or a destroy ends the wait of a reconnect, after a dropped stream and after a failed
// authentication. The wait lasts two minutes here: a stop or destroy that sat it out would take
// them; one that wakes it takes milliseconds, far below the 10 s bound.
TEST(LivePlayerStop, StopAndDestroyEndTheWaitBeforeAReconnect) {
    using tarv::test::FakeCameraRow;
    using Clock = std::chrono::steady_clock;
    struct Row {
        const char* name;
        bool wrongPassword;
        bool destroy;
    };
    const Row rows[] = {
        {"stream dropped, stop", false, false},
        {"stream dropped, destroy", false, true},
        {"wrong password, stop", true, false},
        {"wrong password, destroy", true, true},
    };
    const auto jpegs = CameraJpegs();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clock and camera are declared before the player, so the player goes first even when an
        // ASSERT leaves the loop early; its threads may be waiting on this clock until then.
        LongWaitWatch clock;
        tarv::ScopedClock scopedClock(clock);
        FakeCameraRow fake;
        if (row.wrongPassword) {
            fake.auth = FakeCameraRow::Auth::Digest;
            fake.password = "the right one";
        }
        tarv::test::FakeHttpCamera camera(fake, jpegs);
        auto player = std::make_unique<TarvPlayer>(0, "en-us");
        ASSERT_TRUE(player->RegisterInfo(kPlayerTypeCamera, CameraOn(camera), false));
        ASSERT_TRUE(WaitFor([&] { return player->GetStatus() == 5; }));
        // Done after the session is ready but before the start command, which makes the receiver.
        // This is why the registration asks for no auto-play. Kinds other than HTTP video still
        // get their usual receiver.
        player->Camera()->SetReceiverFactory([](CameraReceiverKind kind, int32_t make,
                                                uint8_t option) -> std::shared_ptr<CReceiver> {
            if (kind != CameraReceiverKind::kHttpVideo) {
                return CCameraPlayer::MakeReceiver(kind, make, option);
            }
            auto receiver = std::make_shared<LongReopenReceiver>(make);
            receiver->SetHttpMjpegSource(true);
            return receiver;
        });
        ASSERT_TRUE(player->SendCommand(TarvPlayerCmdStart, nullptr));
        // With a wrong password the player never gets to play, and the refused login itself leads
        // to the reconnect. The other rows must play first and then lose the stream.
        if (!row.wrongPassword) {
            ASSERT_TRUE(WaitFor([&] { return player->GetStatus() == 1; }));
            camera.DropConnections();
        }
        // The loss reopens the receiver, whose thread then waits before it connects.
        ASSERT_TRUE(WaitFor([&] { return clock.longWaits.load() > 0; }, 30000));
        EXPECT_EQ(player->GetStatus(), 4);
        // Compared again after the stop: a wait that is woken must end the thread, not go on to
        // connect early.
        const int connections = camera.Connections();
        const auto begin = Clock::now();
        if (row.destroy) {
            // Destroyed with no stop first, so the destructor alone has to wake the waiting
            // receiver.
            player.reset();
        } else {
            EXPECT_TRUE(player->SendCommand(TarvPlayerCmdStop, nullptr));
            EXPECT_EQ(player->GetStatus(), 0);
        }
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
        EXPECT_EQ(camera.Connections(), connections);
        // Destroys the player in the stop rows while clock and camera still exist; in the destroy
        // rows the pointer is already empty and this does nothing.
        player.reset();
    }
}

}  // namespace
