// labels: slow
// A host plays recordings from web servers and NVRs that misbehave: a reply that trickles, one
// that never ends, a redirect loop, a reply far larger than any recorder sends, a server that
// starts trickling or falls silent in the middle of play. Whatever the server does, the open
// ends by itself in bounded time and memory or is still going, and the stop (command 2) and the
// destruction return at once, during the open and during play. Well-behaved servers, with and
// without byte ranges, still play.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "media/RecordingSet.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarv::test::HttpReply;
using tarv::test::HttpTestServer;
using tarv::test::LoopbackNvr;
using tarv::test::WaitFor;

// A stop or destruction that ends the transfer takes milliseconds; the faults these bounds catch
// took from ten seconds (curl's stall limit) to minutes. Far above any scheduling delay of a
// loaded machine, half the shortest of those waits.
constexpr auto kPrompt = std::chrono::seconds(5);

int StatusOf(const char* handle) {
    return static_cast<int>(GetTarvPlayerStatus(handle));
}

// Waits until the open has ended (status 5 or 4); the status then, or the last one seen.
int WaitOpened(const char* handle, int limitMs) {
    WaitFor(
        [&] {
            const int s = StatusOf(handle);
            return s == TarvPlayerStatusReady || s == TarvPlayerStatusFailed;
        },
        limitMs);
    return StatusOf(handle);
}

// Stops and destroys the player, each step timed.
void StopAndDestroyPromptly(char*& handle) {
    const Clock::time_point stopAt = Clock::now();
    SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
    const Clock::duration stop = Clock::now() - stopAt;
    const Clock::time_point destroyAt = Clock::now();
    DestoryTarvPlayer(handle);
    const Clock::duration destroy = Clock::now() - destroyAt;
    std::free(handle);
    handle = nullptr;
    EXPECT_LT(stop, kPrompt) << "command 2 waited for the server";
    EXPECT_LT(destroy, kPrompt) << "the destruction waited for the server";
}

std::string Recording(int frames) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.frames = frames;
    spec.video.fps = 5;
    const std::vector<uint8_t> bytes = tarv::test::BuildRecording(spec).bytes;
    return std::string(bytes.begin(), bytes.end());
}

class HostileServers : public ::testing::Test {
  protected:
    void TearDown() override { RecordingSet::SetOpenDeadlineForTest(0); }

    tarv::test::TempDir dir_;
};

TEST_F(HostileServers, OpensEndInBoundedTimeAndStopAndDestroyReturnAtOnce) {
    HttpTestServer web;
    const std::string recording = Recording(10);

    HttpReply trickle;
    trickle.body = recording;
    trickle.ranges = HttpReply::RangeMode::Serve;
    trickle.trickleBytesPerSecond = 20;
    web.SetRoute("/trickle.avi", trickle);
    HttpReply silent;
    silent.stallBeforeHeadersMs = -1;
    web.SetRoute("/silent.avi", silent);
    HttpReply endless;
    endless.body = recording;
    endless.contentLength = false;
    endless.endless = true;
    web.SetRoute("/endless.avi", endless);
    HttpReply endlessLength = endless;
    endlessLength.contentLength = true;
    endlessLength.headers = {{"Content-Length", "100000000000"}};
    endlessLength.body = "RIFF";
    web.SetRoute("/endless-length.avi", endlessLength);
    web.Redirect("/loop-a.avi", 302, "/loop-b.avi");
    web.Redirect("/loop-b.avi", 302, "/loop-a.avi");
    const std::string list = dir_.File("CameraFileList01.da");
    tarv::test::WriteFile(list, web.Url("/trickle.avi") + "\n");

    // Servers that answer well until the test turns them, then answer every request badly:
    // turned once play shows pictures, the header and the index have been read and the frame
    // reads of the receiver thread meet the bad answers.
    const std::string playing = Recording(50);  // 10 s of play
    auto turned = std::make_shared<std::atomic<bool>>(false);
    auto turning = [&web, turned](const std::string& path, HttpReply good, HttpReply bad) {
        web.SetHandler(path, [turned, good, bad](const tarv::test::HttpRequest&) {
            return turned->load() ? bad : good;
        });
    };
    HttpReply ranged;
    ranged.body = playing;
    ranged.ranges = HttpReply::RangeMode::Serve;
    HttpReply rangedTrickle = ranged;
    rangedTrickle.trickleBytesPerSecond = 20;
    HttpReply rangedSilent = ranged;
    rangedSilent.stallBeforeHeadersMs = -1;
    turning("/mid-trickle.avi", ranged, rangedTrickle);
    turning("/mid-silent.avi", ranged, rangedSilent);
    // Without ranges the play reads the recording forward from its start, index included.
    HttpReply whole = ranged;
    whole.ranges = HttpReply::RangeMode::Ignore;
    HttpReply wholeTrickle = whole;
    wholeTrickle.trickleBytesPerSecond = 20;
    turning("/mid-whole.avi", whole, wholeTrickle);
    const std::string midList = dir_.File("CameraFileList03.da");
    tarv::test::WriteFile(midList, web.Url("/mid-trickle.avi") + "\n");

    LoopbackNvr nvr;
    const int64_t utc = tarv::test::kNvrUtc;
    const std::string ranges = tarv::test::RecordInfoReply({{utc - 600, utc + 1200, 0, 3, "Door"}});
    // Far beyond a year of records, yet well-formed: the request must fail on its size.
    std::string hugeRecordInfo = ranges;
    hugeRecordInfo.insert(hugeRecordInfo.find("</REC>"),
                          "<!--" + std::string(20u << 20, 'x') + "-->");
    std::string hugeBookmarks = "<REC>";
    while (hugeBookmarks.size() < (50u << 20)) {
        hugeBookmarks += tarv::test::BookmarkElement(3, utc, utc + 9, std::string(400, 'b'));
    }
    hugeBookmarks += "</REC>";

    // Playing: opened and playing when the server turns; AtPicture turns it once pictures show,
    // AtPlay between the open and command 1 (so the play's own reads meet the bad answers).
    enum class End { StillOpening, Failed, Ready, Playing };
    enum class Turn { Never, AtPicture, AtPlay };
    struct Row {
        const char* what;
        std::string path;     // empty: NVR playback against `nvr`
        std::string waitFor;  // a web path that must have been asked before the stop
        End end;
        std::string recordInfo = {};
        std::string bookmarks = {};
        int deadlineMs = 0;
        Turn turn = Turn::Never;
    };
    const Row rows[] = {
        {"trickling range reply", web.Url("/trickle.avi"), "/trickle.avi", End::StillOpening},
        {"trickling line of a list", list, "/trickle.avi", End::StillOpening},
        {"silent server", web.Url("/silent.avi"), "/silent.avi", End::StillOpening},
        {"endless 200 without length", web.Url("/endless.avi"), "", End::Failed},
        {"endless 200 behind a huge length", web.Url("/endless-length.avi"), "", End::Failed},
        {"redirect loop", web.Url("/loop-a.avi"), "", End::Failed},
        {"trickle past the open's deadline", web.Url("/trickle.avi"), "", End::Failed, "", "",
         1500},
        {"NVR: huge record information", "", "", End::Failed, hugeRecordInfo, ranges},
        {"NVR: huge bookmark reply", "", "", End::Ready, ranges, hugeBookmarks},
        {"frame reads trickle in the middle of play", web.Url("/mid-trickle.avi"),
         "/mid-trickle.avi", End::Playing, "", "", 0, Turn::AtPicture},
        {"server falls silent in the middle of play", web.Url("/mid-silent.avi"), "/mid-silent.avi",
         End::Playing, "", "", 0, Turn::AtPicture},
        {"list line whose frame reads trickle in play", midList, "/mid-trickle.avi", End::Playing,
         "", "", 0, Turn::AtPicture},
        {"server without ranges trickles the play's forward read", web.Url("/mid-whole.avi"),
         "/mid-whole.avi", End::Playing, "", "", 0, Turn::AtPlay},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingSet::SetOpenDeadlineForTest(row.deadlineMs);
        turned->store(false);
        const uint64_t sentBefore = web.BodyBytesSent();
        const int askedBefore = row.waitFor.empty() ? 0 : web.RequestCount(row.waitFor);
        nvr.SetRecordInfoReply(row.recordInfo);
        nvr.SetBookmarkReply(row.bookmarks);

        char* handle = nullptr;
        ASSERT_NE(CreateTarvPlayer(&handle, 0), nullptr);
        tarv::test::NvrRegistration nvrRecord(nvr);
        TarvPlayerInfo info = nvrRecord.Info();
        if (!row.path.empty()) {
            info = TarvPlayerInfo{};
            info.httpPort = 80;
            info.sipPort = 5060;
            info.recordType = -1;
            info.playerKind = 2;
            info.mediaPath = row.path.c_str();
        }
        const Clock::time_point registered = Clock::now();
        ASSERT_EQ(RegisterTarvPlayerInfo(handle, &info, row.turn == Turn::AtPicture ? 1 : 0), 0);
        if (row.end == End::Playing) {
            if (row.turn == Turn::AtPicture) {
                ASSERT_TRUE(
                    WaitFor([&] { return GetTarvPlayerImageData(handle) != nullptr; }, 20000));
            } else {
                ASSERT_EQ(WaitOpened(handle, 20000), TarvPlayerStatusReady);
            }
            const int askedThen = web.RequestCount(row.waitFor);
            turned->store(true);
            if (row.turn == Turn::AtPlay) {
                SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
            }
            // The receiver thread is inside a read that the server answers badly.
            ASSERT_TRUE(WaitFor([&] { return web.RequestCount(row.waitFor) > askedThen; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(StatusOf(handle), TarvPlayerStatusPlaying);
        } else if (row.end == End::StillOpening) {
            ASSERT_TRUE(WaitFor([&] { return web.RequestCount(row.waitFor) > askedBefore; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(StatusOf(handle), 0) << "the open should still be waiting for the server";
        } else {
            const int status = WaitOpened(handle, 20000);
            EXPECT_EQ(status,
                      row.end == End::Ready ? TarvPlayerStatusReady : TarvPlayerStatusFailed);
            if (row.deadlineMs > 0) {
                EXPECT_LT(Clock::now() - registered,
                          std::chrono::milliseconds(row.deadlineMs) + std::chrono::seconds(10));
            }
        }
        // However much the server would send, a player takes a bounded part of it.
        EXPECT_LT(web.BodyBytesSent() - sentBefore, uint64_t{64} << 20);
        StopAndDestroyPromptly(handle);
    }
}

// The same servers behaving: a recording with byte ranges and one from a server that ignores
// them (read as a stream) both open, and a list naming both plays them.
TEST_F(HostileServers, WellBehavedServersStillPlay) {
    HttpTestServer web;
    const std::string recording = Recording(50);
    web.ServeBytes("/ranges.avi", recording, HttpReply::RangeMode::Serve);
    web.ServeBytes("/whole.avi", recording, HttpReply::RangeMode::Ignore);
    const std::string list = dir_.File("CameraFileList02.da");
    tarv::test::WriteFile(list, web.Url("/ranges.avi") + "\n" + web.Url("/whole.avi") + "\n");

    for (const std::string& path : {web.Url("/ranges.avi"), web.Url("/whole.avi"), list}) {
        SCOPED_TRACE(path);
        char* handle = nullptr;
        ASSERT_NE(CreateTarvPlayer(&handle, 0), nullptr);
        TarvPlayerInfo info{};
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.playerKind = 2;
        info.mediaPath = path.c_str();
        ASSERT_EQ(RegisterTarvPlayerInfo(handle, &info, 1), 0);
        EXPECT_TRUE(WaitFor([&] { return StatusOf(handle) == TarvPlayerStatusPlaying; }, 20000));
        const int64_t expected = path == list ? 20 : 10;  // 50 frames at 5 a second each
        EXPECT_EQ(GetTarvPlayerFileTimeLength(handle), expected);
        // Pictures arrive from the remote recording.
        EXPECT_TRUE(WaitFor([&] { return GetTarvPlayerImageData(handle) != nullptr; }, 20000));
        StopAndDestroyPromptly(handle);
    }
}

}  // namespace
