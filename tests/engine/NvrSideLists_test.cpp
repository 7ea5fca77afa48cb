// labels: slow
// The GPS and metadata lists of an NVR open over many dense days (every day's file as large as
// a day's reply may be, made by the loopback NVR while it sends it): the lines kept stop at
// the query's bound with a trace line and the open goes on and plays; and a stop or a
// destruction at any point of such an open ends it, with no request reaching the NVR after it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/CancelToken.h"
#include "engine/CParseXML.h"
#include "engine/NvrWebService.h"
#include "engine/PlaybackPlayer.h"
#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayer.h"
#include "engine/TarvPlayerLibrary.h"
#include "platform/Trace.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackNvr;
using tarv::test::RecordInfoReply;
using tarv::test::WaitFor;
using Service = LoopbackNvr::Service;

constexpr int64_t kDay = 86400;
constexpr int64_t kFirstDay = 1704153600;  // 2024-01-02 00:00:00
constexpr int kDays = 8;
// As large as a day's reply may be; lines with a 100-byte text.
constexpr size_t kDenseDayBytes = 16000000;
const std::string kText(100, 't');

class Player {
  public:
    Player() { CreateTarvPlayer(&handle_, 0); }
    ~Player() { Destroy(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    const char* handle() const { return handle_; }
    void Destroy() {
        if (handle_ != nullptr) {
            DestoryTarvPlayer(handle_);
            std::free(handle_);
            handle_ = nullptr;
        }
    }

  private:
    char* handle_ = nullptr;
};

// Whole days from the first, channel 3, with the lists of the option bits.
struct DenseNvr {
    explicit DenseNvr(int32_t options) : registration(nvr) {
        registration.options = options;
        registration.wholeDays = 1;
        registration.start = kFirstDay + 36000;
        registration.end = kFirstDay + (kDays - 1) * kDay + 36000;
        nvr.SetRecordInfoReply(RecordInfoReply(
            {{kFirstDay + tarv::test::kNvrOffset,
              kFirstDay + kDays * kDay - 1 + tarv::test::kNvrOffset, 0, 3, "Door"}}));
        nvr.SetBookmarkReply("<REC></REC>");
    }
    LoopbackNvr::DenseDays Days() const {
        LoopbackNvr::DenseDays days;
        days.bytes = kDenseDayBytes;
        days.text = kText;
        days.channel = 3;
        return days;
    }
    int Register(Player& player) {
        TarvPlayerInfo info = registration.Info();
        return RegisterTarvPlayerInfo(player.handle(), &info, 0);
    }

    LoopbackNvr nvr;
    tarv::test::NvrRegistration registration;
};

TEST(NvrSideLists, DenseDaysStopAtTheBoundAndTheOpenGoesOn) {
    const struct {
        const char* name;
        int32_t options;
        EnumTarvPlayerSubtitlesData kind;
        Service service;
        const char* trace;
        int64_t lineSeconds;  // how long a line shows
    } rows[] = {
        {"GPS", 2, SubtitlesGps, Service::Gps, "[nvr] GPS: the lines kept reach the bound", 0},
        {"metadata", 4, SubtitlesMetadata, Service::Metadata,
         "[nvr] metadata: the lines kept reach the bound", 20},
    };
    for (const auto& row : rows) {
        DenseNvr dense(row.options);
        if (row.options == 2) {
            dense.nvr.SetDenseGpsDays(dense.Days());
        } else {
            dense.nvr.SetDenseMetadataDays(dense.Days());
        }
        const int64_t perDay = static_cast<int64_t>(
            LoopbackNvr::DenseLineCount(kDenseDayBytes, kText, row.options == 2));
        tarv::TraceCapture trace;
        Player player;
        ASSERT_EQ(dense.Register(player), 0);
        ASSERT_EQ(tarv::test::WaitPlayerOpened(GetTarvPlayerStatus, player.handle()),
                  TarvPlayerStatusReady)
            << row.name;

        // Lines of the first days kept from the first on, fewer than the range holds; the
        // days past the bound are not fetched.
        const int64_t kept = GetTarvPlayerSubtitlesSize(player.handle(), row.kind);
        EXPECT_GT(kept, 2 * perDay) << row.name;
        EXPECT_LT(kept, kDays * perDay) << row.name;
        EXPECT_LT(dense.nvr.Count(row.service), kDays) << row.name;
        EXPECT_TRUE(trace.Contains(row.trace)) << row.name;
        int64_t first = 0;
        int64_t firstEnd = 0;
        int64_t last = 0;
        int64_t lastEnd = 0;
        char* text = nullptr;
        ASSERT_EQ(
            GetTarvPlayerSubtitlesData(player.handle(), row.kind, 0, &first, &firstEnd, &text), 0);
        EXPECT_EQ(std::string(text), kText);
        std::free(text);
        text = nullptr;
        ASSERT_EQ(GetTarvPlayerSubtitlesData(player.handle(), row.kind, static_cast<int>(kept - 1),
                                             &last, &lastEnd, &text),
                  0);
        std::free(text);
        // GPS lines are UTC seconds as the file gives them; metadata turns them local.
        const int64_t shift = row.options == 2 ? 0 : -tarv::test::kNvrOffset;
        EXPECT_EQ(first, kFirstDay + shift) << row.name;
        EXPECT_EQ(firstEnd, first + row.lineSeconds) << row.name;
        EXPECT_EQ(lastEnd, last + row.lineSeconds) << row.name;
        EXPECT_EQ(last, kFirstDay + shift + ((kept - 1) / perDay) * kDay +
                            ((kept - 1) % perDay) * kDay / perDay)
            << row.name;

        // The session's list holds no more than the bound, and the renderer shows that list.
        const auto inside = FindTarvPlayer(player.handle());
        ASSERT_TRUE(inside && inside->Playback() && inside->Renderer()) << row.name;
        const auto session = inside->Playback();
        const TimedTextList& list =
            row.options == 2 ? session->GpsLines() : session->MetadataLines();
        EXPECT_EQ(static_cast<int64_t>(list.size()), kept) << row.name;
        EXPECT_LE(list.Bytes(), NvrWebService::kSideListBytes) << row.name;
        EXPECT_EQ(row.options == 2 ? inside->Renderer()->GpsTexts().get()
                                   : inside->Renderer()->MetadataTexts().get(),
                  &list)
            << row.name;

        // The open went on: it plays.
        EXPECT_EQ(SendTarvPlayerCommand(player.handle(), TarvPlayerCmdStart, nullptr), 0);
        EXPECT_TRUE(tarv::test::WaitPlayerStatus(GetTarvPlayerStatus, player.handle(),
                                                 TarvPlayerStatusPlaying))
            << row.name;
    }
}

// The renderer shows the session's own side lists: the player hands them over shared, never
// copied.
TEST(NvrSideLists, TheRendererSharesTheSessionsLists) {
    LoopbackNvr nvr;
    tarv::test::NvrRegistration registration(nvr);
    registration.options = 7;
    nvr.SetRecordInfoReply(
        RecordInfoReply({{tarv::test::kNvrUtc - 600, tarv::test::kNvrUtc + 1800, 0, 3, "Door"}}));
    nvr.SetBookmarkReply("<REC></REC>");
    nvr.SetPosReply("<POSMARK_INFO ><POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"" +
                    std::to_string(tarv::test::kNvrUtc + 10) +
                    "\" Caption=\"sale\" /></CAMERA_INFO></POS></POSMARK_INFO>");
    nvr.SetGpsFile("20240102", std::to_string(tarv::test::kNvrStart) + "|0|N 22.3 E 114.1\n");
    nvr.SetMetadataFile("20240102", 3,
                        std::to_string(tarv::test::kNvrUtc + 5) + "<tarvdata>door</tarvdata>");
    Player player;
    TarvPlayerInfo info = registration.Info();
    ASSERT_EQ(RegisterTarvPlayerInfo(player.handle(), &info, 0), 0);
    ASSERT_EQ(tarv::test::WaitPlayerOpened(GetTarvPlayerStatus, player.handle()),
              TarvPlayerStatusReady);
    const auto inside = FindTarvPlayer(player.handle());
    ASSERT_TRUE(inside && inside->Playback() && inside->Renderer());
    const auto session = inside->Playback();
    CDecoderInterface& renderer = *inside->Renderer();
    ASSERT_EQ(session->PosTexts().size(), 1u);
    ASSERT_EQ(session->GpsLines().size(), 1u);
    ASSERT_EQ(session->MetadataLines().size(), 1u);
    EXPECT_EQ(renderer.PosTexts().get(), &session->PosTexts());
    EXPECT_EQ(renderer.GpsTexts().get(), &session->GpsLines());
    EXPECT_EQ(renderer.MetadataTexts().get(), &session->MetadataLines());
}

// Holds a parse at its first cancel check until the token is cancelled, and counts the checks
// the parse makes after that: a parse that ends on the cancel makes none.
class ParseHold {
  public:
    ParseHold() {
        ParseProgress::SetHookForTest([this](const CancelToken* token) {
            if (token->IsCancelled()) {
                ++checksAfterCancel_;
                return;
            }
            entered_ = true;
            WaitFor([token] { return token->IsCancelled(); }, 120000);
        });
    }
    ~ParseHold() { ParseProgress::SetHookForTest(nullptr); }
    ParseHold(const ParseHold&) = delete;
    ParseHold& operator=(const ParseHold&) = delete;

    bool Entered() const { return entered_.load(); }
    int ChecksAfterCancel() const { return checksAfterCancel_.load(); }

  private:
    std::atomic<bool> entered_{false};
    std::atomic<int> checksAfterCancel_{0};
};

// A stop (command 2) or a destruction at a point of the open ends it; the NVR holds every
// stalled answer until it goes, so an open that went on would hold the test for ever. No
// request reaches the NVR once the stop has returned, and a parse the stop met reads no
// further.
TEST(NvrSideLists, StopAndDestroyAtAnyPointOfTheOpen) {
    struct Row {
        const char* name;
        int32_t options;
        // Sets the NVR up; returns the condition that tells the point was reached.
        std::function<std::function<bool()>(DenseNvr&)> setup;
        bool parse = false;  // the point lies inside a parse
    };
    // Many elements of each reply, so that its parse reaches a cancel check.
    std::string bookmarks = "<REC>";
    std::vector<tarv::test::NvrRange> ranges;
    std::string pos = "<POSMARK_INFO ><POS><CAMERA_INFO Index=\"3\">";
    for (int i = 0; i < 5000; ++i) {
        const int64_t t = kFirstDay + tarv::test::kNvrOffset + i * 10;
        bookmarks += tarv::test::BookmarkElement(3, t, t + 5, "b");
        ranges.push_back({t, t + 5, 0, 3, "Door"});
        pos += "<POS_INFO Time=\"" + std::to_string(t) + "\" Caption=\"c\" />";
    }
    bookmarks += "</REC>";
    pos += "</CAMERA_INFO></POS></POSMARK_INFO>";
    const auto parseOf = [](std::function<void(DenseNvr&)> more) {
        return [more](DenseNvr& d) -> std::function<bool()> {
            more(d);
            return [] { return true; };
        };
    };
    const Row rows[] = {
        {"a GPS day's transfer stalled half way", 6,
         [](DenseNvr& d) -> std::function<bool()> {
             auto days = d.Days();
             days.stallDate = "20240103";
             days.stallAfter = kDenseDayBytes / 2;
             d.nvr.SetDenseGpsDays(days);
             d.nvr.SetDenseMetadataDays(d.Days());
             return [&d] { return d.nvr.DenseStalled(); };
         }},
        {"a GPS day's request not answered (between days)", 6,
         [](DenseNvr& d) -> std::function<bool()> {
             auto days = d.Days();
             days.stallDate = "20240104";
             days.stallAfter = 0;
             d.nvr.SetDenseGpsDays(days);
             d.nvr.SetDenseMetadataDays(d.Days());
             return [&d] { return d.nvr.DenseStalled(); };
         }},
        {"the first metadata day not answered (between side lists)", 6,
         [](DenseNvr& d) -> std::function<bool()> {
             d.nvr.SetGpsFile("20240102", "1704153600|0|one\n");
             auto days = d.Days();
             days.stallDate = "20240102";
             days.stallAfter = 0;
             d.nvr.SetDenseMetadataDays(days);
             return [&d] { return d.nvr.DenseStalled(); };
         }},
        {"a metadata day's transfer stalled half way", 4,
         [](DenseNvr& d) -> std::function<bool()> {
             auto days = d.Days();
             days.stallDate = "20240102";
             days.stallAfter = kDenseDayBytes / 2;
             d.nvr.SetDenseMetadataDays(days);
             return [&d] { return d.nvr.DenseStalled(); };
         }},
        {"inside the parse of a GPS day", 2,
         parseOf([](DenseNvr& d) { d.nvr.SetDenseGpsDays(d.Days()); }), true},
        {"inside the parse of a metadata day", 4,
         parseOf([](DenseNvr& d) { d.nvr.SetDenseMetadataDays(d.Days()); }), true},
        {"inside the parse of the record information", 0,
         parseOf([&](DenseNvr& d) { d.nvr.SetRecordInfoReply(RecordInfoReply(ranges)); }), true},
        {"inside the parse of the bookmarks", 0,
         parseOf([&](DenseNvr& d) { d.nvr.SetBookmarkReply(bookmarks); }), true},
        {"inside the parse of the point-of-sale reply", 1,
         parseOf([&](DenseNvr& d) { d.nvr.SetPosReply(pos); }), true},
    };
    for (const Row& row : rows) {
        for (const bool destroy : {false, true}) {
            const std::string name = std::string(row.name) + (destroy ? ", destroy" : ", stop");
            DenseNvr dense(row.options);
            const std::function<bool()> stalled = row.setup(dense);
            std::unique_ptr<ParseHold> hold;
            if (row.parse) {
                hold = std::make_unique<ParseHold>();
            }
            const std::function<bool()> reached =
                row.parse ? std::function<bool()>([&hold] { return hold->Entered(); }) : stalled;
            Player player;
            ASSERT_EQ(dense.Register(player), 0) << name;
            ASSERT_TRUE(WaitFor(reached, 120000)) << name;
            // The open waits at the point: whatever it sent is in the log.
            const size_t sent = dense.nvr.Requests().size();
            if (destroy) {
                player.Destroy();
            } else {
                EXPECT_EQ(SendTarvPlayerCommand(player.handle(), TarvPlayerCmdStop, nullptr), 0)
                    << name;
                EXPECT_EQ(GetTarvPlayerStatus(player.handle()), TarvPlayerStatusIdle) << name;
            }
            player.Destroy();
            EXPECT_EQ(dense.nvr.Requests().size(), sent) << name;
            if (hold) {
                EXPECT_EQ(hold->ChecksAfterCancel(), 0) << name;
            }
        }
    }
}

}  // namespace
