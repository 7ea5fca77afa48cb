// Whose datagrams a track's RTP socket takes: the addresses the SETUP reply and the connection
// name, one sender at a time, the first at once and another only once its packets complete a
// frame while the current one brings none or ranks lower (the SSRC the reply named, then the
// announced port); and every change of sender told once, as a new stream or the same one.
#include "media/UdpSourceFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/Clock.h"

// Verdicts by name in failure messages.
void PrintTo(UdpSourceFilter::Verdict verdict, std::ostream* out) {
    static const char* const kNames[] = {"refused", "taken",      "candidate",   "candidate again",
                                         "held",    "new sender", "same stream", "moved"};
    *out << kNames[static_cast<int>(verdict)];
}

namespace {

using Verdict = UdpSourceFilter::Verdict;
constexpr Verdict kRefused = Verdict::kRefused;
constexpr Verdict kTaken = Verdict::kTaken;
constexpr Verdict kHeld = Verdict::kHeld;
constexpr Verdict kNewStream = Verdict::kNewSender;  // from the first packet held on
constexpr Verdict kSame = Verdict::kSameStream;
constexpr Verdict kMoved = Verdict::kMoved;  // the stream taken goes on from this sender

constexpr uint32_t kPeer = 0x7F000001;    // 127.0.0.1, the RTSP connection's peer
constexpr uint32_t kSource = 0x0A010203;  // 10.1.2.3, a private "source="
constexpr uint32_t kOther = 0xC0000201;   // 192.0.2.1
constexpr uint16_t kAnnounced = 6970;
constexpr uint32_t kSsrc = 0x11223344;   // what every sender's packets carry unless a step says
constexpr uint32_t kNamed = 0xCAFE0001;  // the SSRC a reply names
constexpr uint32_t kOtherSsrc = 0x55;    // another stream's

sockaddr_storage From(uint32_t address, uint16_t port) {
    sockaddr_storage s{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(port);
    std::memcpy(&s, &in, sizeof in);
    return s;
}

struct Step {
    uint64_t afterMs;  // the clock moves on first
    uint32_t address;
    uint16_t port;
    bool rtp;  // a whole RTP packet (else garbage)
    Verdict verdict;
    uint16_t sequence = 0;  // 0: the port's last sequence number + 1
    uint32_t ssrc = kSsrc;
    // The packet completed a frame: taken, that is told to the filter (FrameFrom); a
    // candidate's, it is the answer of its trial (Tried).
    bool frame = false;
    uint32_t timestamp = 0;
};

struct Row {
    const char* name;
    bool expect;  // Expect(kPeer, source, announced, ssrc), else WaitForServer alone
    uint32_t source;
    uint16_t announced;
    std::vector<Step> steps;
    std::optional<uint32_t> ssrc = std::nullopt;
};

void Play(const Row& row) {
    SCOPED_TRACE(row.name);
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    clock.Advance(100000);
    UdpSourceFilter filter;
    filter.WaitForServer();
    if (row.expect) {
        filter.Expect(htonl(kPeer), row.source == 0 ? 0 : htonl(row.source), row.announced,
                      row.ssrc);
    }
    std::vector<std::pair<uint16_t, uint16_t>> sequences;  // port, last sequence number
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        clock.Advance(step.afterMs);
        uint16_t sequence = step.sequence;
        auto last = std::find_if(sequences.begin(), sequences.end(),
                                 [&](const auto& s) { return s.first == step.port; });
        if (sequence == 0) {
            sequence = last == sequences.end() ? 1 : static_cast<uint16_t>(last->second + 1);
        }
        if (last == sequences.end()) {
            sequences.push_back({step.port, sequence});
        } else {
            last->second = sequence;
        }
        RtpPacket packet;
        packet.sequence = sequence;
        packet.ssrc = step.ssrc;
        packet.timestampAsItLies = step.timestamp;
        const sockaddr_storage from = From(step.address, step.port);
        Verdict verdict = filter.Accepts(from, step.rtp ? &packet : nullptr);
        if (verdict == Verdict::kCandidate || verdict == Verdict::kCandidateRestart) {
            verdict = filter.Tried(from, packet, step.frame);  // the candidate's trial
        } else if (step.frame) {
            filter.FrameFrom(from);
        }
        EXPECT_EQ(verdict, step.verdict) << "step " << i;
    }
}

TEST(UdpSourceFilter,
     TakesTheAnnouncedPortWhileItBringsFramesElseLatchesOntoThePortTheStreamComesFrom) {
    const Row rows[] = {
        {"before the SETUP reply", false, 0, kAnnounced, {{0, kPeer, kAnnounced, true, kRefused}}},
        {"the stream from the announced port: no other port while it brings frames",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {0, kPeer, 7000, true, kRefused, 0, kOtherSsrc},
          {0, kPeer, 7002, false, kRefused},
          {1999, kPeer, 7000, true, kRefused, 0, kOtherSsrc},
          {0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {1999, kPeer, 7000, true, kRefused, 0, kOtherSsrc}}},
        {"the stream from another port: latched from its first packet, no other port",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {0, kPeer, 7000, true, kTaken},
          {0, kPeer, 7002, true, kRefused},
          {0, kPeer, 7004, false, kRefused},
          {1999, kPeer, 7002, true, kRefused},
          {0, kPeer, 7000, false, kTaken}}},
        {"garbage never latches",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7002, false, kRefused},
          {0, kPeer, 7002, false, kRefused},
          {0, kPeer, 7000, true, kTaken},
          {0, kPeer, 7002, false, kRefused}}},
        {"the announced port wins over a latch once it brings a frame: a new stream",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {0, kPeer, kAnnounced, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, kAnnounced, true, kNewStream, 0, kOtherSsrc, true},
          {0, kPeer, kAnnounced, true, kTaken, 0, kOtherSsrc},
          {0, kPeer, 7000, true, kRefused},
          {1999, kPeer, 7000, true, kRefused}}},
        {"a latched port silent for the limit gives way to a port that sends a stream",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1999, kPeer, 7002, true, kRefused, 0, kOtherSsrc},
          {1, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, 7002, true, kNewStream, 0, kOtherSsrc, true},
          {0, kPeer, 7000, true, kRefused}}},
        {"an announced port silent for the limit gives way to a stream from another port",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {1999, kPeer, 7000, true, kRefused, 0, kOtherSsrc},
          {1, kPeer, 7000, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, 7000, true, kNewStream, 0, kOtherSsrc, true},
          {0, kPeer, 7002, true, kRefused},
          {0, kPeer, kAnnounced, true, kHeld},
          {0, kPeer, kAnnounced, true, kNewStream, 0, kSsrc, true},
          {0, kPeer, 7000, true, kRefused, 0, kOtherSsrc}}},
        {"server_port=0-0: the port the stream comes from",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true}, {0, kPeer, 7002, true, kRefused}}},
        {"the source= address and the peer's are both taken, no other",
         true,
         kSource,
         kAnnounced,
         {{0, kSource, kAnnounced, true, kTaken, 0, kSsrc, true},
          {0, kPeer, kAnnounced, true, kRefused, 0, kOtherSsrc},
          {0, kOther, kAnnounced, true, kRefused},
          {2000, kOther, 7000, true, kRefused, 0, kSsrc, true},
          {0, kSource, 7000, true, kHeld, 0, kOtherSsrc},
          {0, kSource, 7000, true, kNewStream, 0, kOtherSsrc, true}}},
        {"another address never latches",
         true,
         0,
         0,
         {{0, kOther, 7000, true, kRefused},
          {0, kSource, 7000, true, kRefused},
          {0, kPeer, 7002, true, kTaken}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// Frames keep a latched port's stream alive, not datagrams: a port whose packets make no
// picture gives way, after the silence, to a port that sends a stream (two packets in sequence
// with one SSRC); one that brings frames keeps it. A reply's "ssrc=" is preferred above all.
TEST(UdpSourceFilter, ALatchedPortWithoutFramesGivesWayAndTheNamedSsrcIsPreferred) {
    const Row rows[] = {
        {"a port sending packets without frames gives way to a port that completes one",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken},
          {0, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {1000, kPeer, 7000, true, kTaken},
          {500, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {499, kPeer, 7000, true, kTaken},
          {1, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, 7000, true, kTaken},
          {0, kPeer, 7002, true, kNewStream, 0, kOtherSsrc, true},
          {0, kPeer, 7000, true, kRefused},
          {1999, kPeer, 7000, true, kRefused}}},
        {"a port that brings frames keeps the stream however long another sends",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1500, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1500, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1000, kPeer, 7002, true, kRefused},
          {900, kPeer, 7002, true, kRefused},
          {0, kPeer, 7002, true, kRefused}}},
        {"a frame from another port than the latched one keeps nothing alive",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1500, kPeer, 7002, true, kRefused, 0, kOtherSsrc, true},
          {500, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, 7002, true, kNewStream, 0, kOtherSsrc, true}}},
        {"the newcomer's packets must follow in sequence with one SSRC",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken},
          {2000, kPeer, 7002, true, kHeld, 20010, kSsrc, true},
          {0, kPeer, 7002, true, kHeld, 20012, kSsrc, true},
          {0, kPeer, 7002, true, kHeld, 13, 0x55, true},
          {0, kPeer, 7004, true, kHeld, 14, 0x55, true},
          {0, kPeer, 7002, true, kNewStream, 14, 0x55, true},
          {0, kPeer, 7002, true, kTaken, 15, 0x55, true}}},
        {"the sequence numbers wrap",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken},
          {2000, kPeer, 7002, true, kHeld, 65535},
          {0, kPeer, 7002, true, kNewStream, 0, kSsrc, true}}},
        {"every change is told once, and a change back is one again",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken},
          {2000, kPeer, 7002, true, kHeld, 0, kOtherSsrc},
          {0, kPeer, 7002, true, kNewStream, 0, kOtherSsrc, true},
          {0, kPeer, 7002, true, kTaken, 0, kOtherSsrc},
          {2000, kPeer, 7000, true, kHeld},
          {0, kPeer, 7000, true, kNewStream, 0, kSsrc, true},
          {0, kPeer, 7000, true, kTaken}}},
        {"ssrc= named: its sender takes over from the announced port once it brings a frame, "
         "and keeps it while it brings them",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {0, kPeer, 7000, true, kHeld, 0, kNamed},
          {0, kPeer, 7000, true, kNewStream, 0, kNamed, true},
          {0, kPeer, kAnnounced, true, kRefused},
          {1999, kPeer, kAnnounced, true, kRefused},
          {0, kPeer, 7000, true, kTaken, 0, kNamed, true},
          {1999, kPeer, kAnnounced, true, kRefused},
          {1, kPeer, kAnnounced, true, kHeld},
          {0, kPeer, kAnnounced, true, kNewStream, 0, kSsrc, true}},
         kNamed},
        {"ssrc= named: it takes a frameless latch with its first frame, and the same SSRC "
         "elsewhere waits",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken},
          {0, kPeer, 7002, true, kHeld, 0, kNamed},
          {0, kPeer, 7002, true, kNewStream, 0, kNamed, true},
          {0, kPeer, 7004, true, kRefused, 0, kNamed},
          {0, kPeer, 7000, true, kRefused}},
         kNamed},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// Only a sender that brings frames takes the latch: a port whose packets make no picture never
// takes it, whatever its rank and however often it sends, and a current sender keeps it while
// it brings frames, whatever its rank. A ranked sender that brings frames takes over from one
// of a lower rank. A sender that takes over with the SSRC of the stream taken so far, its
// sequence numbers going on from the last one taken, goes on with that stream. A step's
// `frame` is whether the packet completed a frame on the stream it went to: the current
// sender's, or a candidate's trial.
TEST(UdpSourceFilter, OnlyASenderThatBringsFramesTakesTheLatch) {
    constexpr uint32_t kChatter = 0x5A5A0001;
    const Row rows[] = {
        {"a port chattering without frames never takes over from a camera at one picture "
         "every 2.5 s",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {1000, kPeer, 7000, true, kRefused, 0, kChatter},
          {900, kPeer, 7000, true, kRefused, 0, kChatter},
          {100, kPeer, 7000, true, kHeld, 0, kChatter},
          {100, kPeer, 7000, true, kHeld, 0, kChatter},
          {100, kPeer, 7000, true, kHeld, 0, kChatter},
          {200, kPeer, kAnnounced, true, kTaken},
          {0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {100, kPeer, 7000, true, kRefused, 0, kChatter},
          {2400, kPeer, 7000, true, kHeld, 0, kChatter},
          {100, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true}}},
        {"an unranked port without frames never takes over from a silent one",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {5000, kPeer, 7002, true, kHeld, 0, kChatter},
          {0, kPeer, 7002, true, kHeld, 0, kChatter},
          {1000, kPeer, 7002, true, kHeld, 0, kChatter},
          {0, kPeer, 7000, true, kTaken, 0, kSsrc, true}}},
        {"the announced port without frames never takes over from a port that brings them",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {1000, kPeer, kAnnounced, true, kHeld, 0, kChatter},
          {40, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {960, kPeer, kAnnounced, true, kHeld, 0, kChatter},
          {0, kPeer, 7000, true, kTaken, 0, kSsrc, true}}},
        {"the reply's ssrc= without frames never takes over from a port that brings them",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {1000, kPeer, 7000, true, kHeld, 0, kNamed},
          {40, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {960, kPeer, 7000, true, kHeld, 0, kNamed},
          {0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true}},
         kNamed},
        {"a ranked sender that brings no frames keeps the latch no longer",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {1000, kPeer, kAnnounced, true, kTaken},
          {1000, kPeer, kAnnounced, true, kTaken},
          {0, kPeer, 7000, true, kHeld, 0, kChatter},
          {0, kPeer, 7000, true, kNewStream, 0, kChatter, true},
          {0, kPeer, kAnnounced, true, kHeld}}},
        {"a first sender without frames gives way at once to a sender that completes one",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7002, true, kTaken, 0, kChatter},
          {50, kPeer, 7000, true, kHeld},
          {0, kPeer, 7000, true, kHeld},
          {0, kPeer, 7000, true, kNewStream, 0, kSsrc, true},
          {0, kPeer, 7002, true, kRefused, 0, kChatter}}},
        {"the announced port that brings frames takes over from another port that does",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 0, kSsrc, true},
          {40, kPeer, kAnnounced, true, kHeld, 0, kChatter},
          {0, kPeer, kAnnounced, true, kNewStream, 0, kChatter, true},
          {40, kPeer, 7000, true, kRefused, 0, kSsrc, true}}},
        {"the same SSRC from another port, in sequence: the same stream goes on",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 41, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 42},
          {2000, kPeer, 7002, true, kMoved, 43},
          {0, kPeer, 7002, true, kTaken, 44, kSsrc, true},
          {0, kPeer, 7002, true, kTaken, 45}}},
        {"the same SSRC from another port, past lost packets: the same stream goes on",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 41, kSsrc, true},
          {2000, kPeer, 7002, true, kMoved, 50},
          {0, kPeer, 7002, true, kTaken, 51, kSsrc, true}}},
        {"the same SSRC starting its numbers again: a new stream",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 41, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 1},
          {0, kPeer, 7002, true, kNewStream, 2, kSsrc, true}}},
        {"another SSRC going on from the last number: a new stream",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 41, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 42, kChatter},
          {0, kPeer, 7002, true, kNewStream, 43, kChatter, true}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// A camera behind a NAT that rebinds goes on from another port with its SSRC, its sequence
// numbers and its timestamps: the stream moved. Its first packet from there takes the latch,
// whether or not the old port brought a frame a moment ago, and the frames the stream brought
// stay its own. A sender whose numbers repeat, lie behind, or jump too far, or whose SSRC is
// another, moves nothing and keeps the rules of any other sender.
TEST(UdpSourceFilter, AStreamThatGoesOnFromAnotherPortMovesThereAtItsFirstPacket) {
    const Row rows[] = {
        {"mid-stream, the old port bringing frames: moved at once, and its frames count",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 41, kSsrc, true},
          {40, kPeer, kAnnounced, true, kTaken, 42, kSsrc, true},
          {40, kPeer, 7000, true, kMoved, 43},
          {0, kPeer, 7002, true, kRefused, 900, kOtherSsrc, true},
          {0, kPeer, 7002, true, kRefused, 901, kOtherSsrc, true},
          {0, kPeer, 7000, true, kTaken, 44, kSsrc, true},
          {0, kPeer, 7002, true, kRefused, 902, kOtherSsrc, true},
          {1999, kPeer, 7002, true, kRefused, 903, kOtherSsrc, true}}},
        {"across the wrap of the sequence numbers",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 65534, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 65535},
          {40, kPeer, 7002, true, kMoved, 0},
          {0, kPeer, 7002, true, kTaken, 1, kSsrc, true},
          {0, kPeer, 7000, true, kRefused, 65535}}},
        {"the first packet past the wrap lost",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 65535, kSsrc, true},
          {40, kPeer, 7002, true, kMoved, 1},
          {0, kPeer, 7002, true, kTaken, 2, kSsrc, true}}},
        {"the time goes on, also past its wrap; a packet whose time lies behind moves nothing",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true, 0xFFFFF000},
          {0, kPeer, 7002, true, kRefused, 11, kSsrc, true, 0xFFFFE000},
          {0, kPeer, 7002, true, kRefused, 12, kSsrc, true, 0x7FFFF000},
          {0, kPeer, 7000, true, kTaken, 11, kSsrc, true, 0xFFFFF000},
          {0, kPeer, 7002, true, kMoved, 12, kSsrc, false, 2000},
          {0, kPeer, 7000, true, kRefused, 13, kSsrc, true, 1000},
          {0, kPeer, 7004, true, kMoved, 13, kSsrc, false, 2000}}},
        {"and back again, and on from a third port",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {0, kPeer, 7002, true, kMoved, 11},
          {0, kPeer, 7000, true, kMoved, 12, kSsrc, true},
          {0, kPeer, 7004, true, kMoved, 13, kSsrc, true},
          {0, kPeer, 7002, true, kRefused, 13}}},
        {"from the other named address",
         true,
         kSource,
         kAnnounced,
         {{0, kSource, kAnnounced, true, kTaken, 7, kSsrc, true},
          {0, kPeer, 7000, true, kMoved, 8},
          {0, kOther, 7000, true, kRefused, 9}}},
        {"moved while a stray's run was on trial: the run ends",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7004, true, kHeld, 900, kOtherSsrc},
          {0, kPeer, 7002, true, kMoved, 11},
          {2000, kPeer, 7004, true, kHeld, 901, kOtherSsrc, true},
          {0, kPeer, 7004, true, kNewStream, 902, kOtherSsrc, true}}},
        {"a repeat, a late packet, a jump past the dropout or another SSRC moves nothing; as far "
         "ahead as the dropout moves; past it, once the stream is silent, a new stream",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 100, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 101},
          {0, kPeer, 7002, true, kRefused, 101},
          {0, kPeer, 7002, true, kRefused, 99},
          {0, kPeer, 7002, true, kRefused, 101 + 3001},
          {0, kPeer, 7002, true, kRefused, 102, kOtherSsrc},
          {0, kPeer, 7000, true, kTaken, 102, kSsrc, true},
          {0, kPeer, 7002, true, kMoved, 102 + 3000},
          {2000, kPeer, 7004, true, kHeld, 3102 + 3001},
          {0, kPeer, 7004, true, kNewStream, 3102 + 3002, kSsrc, true}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// Senders on trial keep runs of their own: a stray that never makes a picture, its packets
// interleaved with a new stream's, neither restarts nor delays that stream's run, which takes
// over from a silent sender at the frame its run completes. The runs of up to kMaxCandidates
// senders are kept; a sender new to a full table ends the run heard from least recently.
TEST(UdpSourceFilter, TheRunsOfSendersOnTrialStayApart) {
    constexpr uint32_t kStray = 0x5A5A0001;
    const Row rows[] = {
        {"a new stream beside a stray, the latched port silent",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 500, kOtherSsrc},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7002, true, kHeld, 501, kOtherSsrc},
          {0, kPeer, 7004, true, kHeld, 9001, kStray},
          {0, kPeer, 7002, true, kNewStream, 502, kOtherSsrc, true},
          {0, kPeer, 7004, true, kRefused, 9002, kStray},
          {0, kPeer, 7002, true, kTaken, 503, kOtherSsrc}}},
        {"a first sender without frames, then a new stream with its SSRC beside a stray: the "
         "first sender's next number is no move",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 7000, kSsrc},
          {0, kPeer, 7002, true, kHeld, 100, kSsrc},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7002, true, kNewStream, 101, kSsrc, true},
          {0, kPeer, 7002, true, kTaken, 102, kSsrc, true},
          {0, kPeer, 7000, true, kRefused, 7001, kSsrc},
          {0, kPeer, 7002, true, kTaken, 103, kSsrc}}},
        {"a stray whose own run restarts at every packet breaks no other's",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 500, kOtherSsrc, true},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7004, true, kHeld, 9100, kStray},
          {0, kPeer, 7002, true, kNewStream, 501, kOtherSsrc}}},
        {"the stream silent, its camera back from another port with new numbers, beside a "
         "stray",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7000, true, kHeld, 40000, kSsrc},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7000, true, kHeld, 40001, kSsrc},
          {0, kPeer, 7004, true, kHeld, 9001, kStray},
          {0, kPeer, 7000, true, kNewStream, 40002, kSsrc, true},
          {0, kPeer, 7004, true, kRefused, 9002, kStray}}},
        {"four strays beside a run: the run is kept, the run heard from least recently ends",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 500, kOtherSsrc},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7006, true, kHeld, 9000, kStray},
          {0, kPeer, 7008, true, kHeld, 9000, kStray},
          {0, kPeer, 7002, true, kHeld, 501, kOtherSsrc},
          {0, kPeer, 7004, true, kHeld, 9001, kStray},
          {0, kPeer, 7010, true, kHeld, 9000, kStray},
          // 7006's run ended: its next packet in sequence starts it again, no takeover.
          {0, kPeer, 7006, true, kHeld, 9001, kStray, true},
          {0, kPeer, 7002, true, kNewStream, 502, kOtherSsrc, true}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

TEST(UdpSourceFilter, ANewFilterTakesEverySenderAndANewExpectForgetsTheLatch) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    UdpSourceFilter filter;
    RtpPacket packet;
    EXPECT_EQ(filter.Accepts(From(kOther, 7000), nullptr), kTaken);
    filter.Expect(htonl(kPeer), 0, kAnnounced);
    EXPECT_EQ(filter.Accepts(From(kPeer, 7000), &packet), kTaken);
    filter.FrameFrom(From(kPeer, 7000));
    EXPECT_EQ(filter.Accepts(From(kPeer, 7002), &packet), kRefused);
    filter.Expect(htonl(kPeer), 0, kAnnounced);
    EXPECT_EQ(filter.Accepts(From(kPeer, 7002), &packet), kTaken);
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    EXPECT_EQ(filter.Accepts(v6, &packet), kRefused);
}

}  // namespace
