// Whose datagrams a track's RTP socket takes: the addresses the SETUP reply and the connection
// name, one sender at a time, the first at once and another only once its packets complete a
// frame while the current one brings none or ranks lower (the SSRC the reply named, then the
// announced port); and every change of sender told once, as a new stream or the same one.
#include "media/UdpSourceFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Clock.h"

// Verdicts by name in failure messages.
void PrintTo(UdpSourceFilter::Verdict verdict, std::ostream* out) {
    static const char* const kNames[] = {"refused", "taken",      "candidate",  "candidate again",
                                         "held",    "new sender", "same stream"};
    const auto at = static_cast<size_t>(verdict);
    if (at < std::size(kNames)) {
        *out << kNames[at];
    } else {
        *out << "verdict " << at;
    }
}

namespace {

using Verdict = UdpSourceFilter::Verdict;
constexpr Verdict kRefused = Verdict::kRefused;
constexpr Verdict kTaken = Verdict::kTaken;
constexpr Verdict kHeld = Verdict::kHeld;
constexpr Verdict kNewStream = Verdict::kNewSender;  // from the first packet held on
constexpr Verdict kSame = Verdict::kSameStream;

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
    uint32_t timestamp = 0;  // the RTP time, as its sender counts it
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
        // Bytes 4-7 carry it in network order; the packet holds them as they lie, read
        // little-endian.
        const uint32_t t = step.timestamp;
        packet.timestampAsItLies =
            (t >> 24) | ((t >> 8) & 0xFF00u) | ((t & 0xFF00u) << 8) | (t << 24);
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
          {0, kPeer, 7000, true, kRefused},
          {0, kPeer, 7002, false, kRefused},
          // The stream's SSRC, its numbers going on: kept in case the stream moved there...
          {1999, kPeer, 7000, true, kHeld},
          // ...until the announced port sends again: never taken, refused from then on.
          {0, kPeer, kAnnounced, true, kTaken, 0, kSsrc, true},
          {0, kPeer, 7000, true, kRefused},
          {1999, kPeer, 7000, true, kRefused}}},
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
          {0, kPeer, kAnnounced, true, kHeld},  // its numbers go on: on trial, not taken
          {0, kOther, kAnnounced, true, kRefused},
          {0, kSource, kAnnounced, true, kTaken, 0, kSsrc, true},
          {0, kPeer, kAnnounced, true, kRefused},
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
          {2000, kPeer, 7002, true, kHeld, 10, kSsrc, true},
          {0, kPeer, 7002, true, kHeld, 12, kSsrc, true},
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
          {2000, kPeer, 7002, true, kHeld},
          {0, kPeer, 7002, true, kNewStream, 0, kSsrc, true},
          {0, kPeer, 7002, true, kTaken},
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
          {2000, kPeer, 7002, true, kHeld, 43},
          {0, kPeer, 7002, true, kSame, 44, kSsrc, true},
          {0, kPeer, 7002, true, kTaken, 45}}},
        {"the same SSRC from another port, past lost packets: the same stream goes on",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 41, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 50},
          {0, kPeer, 7002, true, kSame, 51, kSsrc, true}}},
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
// numbers and its RTP times: the stream moved, and its old port falls silent. The new port's
// packets are kept from the first; once the old port missed its next packets (silent longer
// than its longest recent gap, and a half) the stream goes on from there, from the first kept
// packet, with the frames it brought its own. A second sender with the camera's SSRC whose
// packets interleave with the camera's (a twin stream, an old session, strays) never takes
// the stream while the camera sends, and once the camera sent again it is refused.
TEST(UdpSourceFilter, AStreamThatGoesOnFromAnotherPortMovesThereOnceTheOldPortFellSilent) {
    const Row rows[] = {
        {"a rebinding between pictures: kept until the old port missed a picture, then the same "
         "stream, its frames its own",
         true,
         0,
         0,
         {{0, kPeer, kAnnounced, true, kTaken, 41, kSsrc, false, 9000},
          {0, kPeer, kAnnounced, true, kTaken, 42, kSsrc, true, 9000},
          {40, kPeer, kAnnounced, true, kTaken, 43, kSsrc, true, 12600},
          {40, kPeer, kAnnounced, true, kTaken, 44, kSsrc, true, 16200},
          {40, kPeer, 7000, true, kHeld, 45, kSsrc, false, 19800},
          {0, kPeer, 7000, true, kHeld, 46, kSsrc, true, 19800},
          {40, kPeer, 7000, true, kSame, 47, kSsrc, false, 23400},
          {0, kPeer, 7002, true, kRefused, 900, kOtherSsrc, true},
          {0, kPeer, 7000, true, kTaken, 48, kSsrc, true, 23400},
          {0, kPeer, 7002, true, kRefused, 901, kOtherSsrc, true},
          {0, kPeer, kAnnounced, true, kRefused, 45, kSsrc, true, 19800}}},
        {"a rebinding mid-picture, past a lost packet",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 100, kSsrc, true, 1000},
          {40, kPeer, 7000, true, kTaken, 101, kSsrc, false, 4600},
          {40, kPeer, 7002, true, kHeld, 103, kSsrc, true, 4600},
          {0, kPeer, 7002, true, kHeld, 104, kSsrc, false, 8200},
          {40, kPeer, 7002, true, kSame, 105, kSsrc, true, 8200},
          {0, kPeer, 7002, true, kTaken, 106, kSsrc, false, 11800}}},
        {"across the wrap of the sequence numbers, the first past it lost",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 65534, kSsrc, true, 500},
          {40, kPeer, 7000, true, kTaken, 65535, kSsrc, true, 4100},
          {40, kPeer, 7002, true, kHeld, 1, kSsrc, true, 7700},
          {40, kPeer, 7002, true, kSame, 2, kSsrc, true, 11300},
          {0, kPeer, 7000, true, kRefused, 65535, kSsrc, true, 4100}}},
        {"the time goes on past its wrap; a time behind moves nothing",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true, 0xFFFFF000},
          {40, kPeer, 7000, true, kTaken, 11, kSsrc, true, 0xFFFFFE00},
          {100, kPeer, 7002, true, kRefused, 12, kSsrc, true, 0xFFFFF000},
          {0, kPeer, 7002, true, kRefused, 13, kSsrc, true, 0xFFFF0000},
          {0, kPeer, 7004, true, kHeld, 12, kSsrc, false, 0x00000100},
          {0, kPeer, 7004, true, kSame, 13, kSsrc, true, 0x00000100}}},
        {"times whose bytes read the other way round would lie behind",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true, 0x0000F000},
          {40, kPeer, 7000, true, kTaken, 11, kSsrc, true, 0x0000FF00},
          {100, kPeer, 7002, true, kHeld, 12, kSsrc, false, 0x00010000},
          {0, kPeer, 7002, true, kSame, 13, kSsrc, true, 0x00010000}}},
        {"and back again, and on from a third port, each once the last fell silent",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {40, kPeer, 7000, true, kTaken, 11, kSsrc, true},
          {100, kPeer, 7002, true, kHeld, 12},
          {0, kPeer, 7002, true, kSame, 13, kSsrc, true},
          {40, kPeer, 7002, true, kTaken, 14, kSsrc, true},
          {100, kPeer, 7000, true, kHeld, 15},
          {0, kPeer, 7000, true, kSame, 16, kSsrc, true},
          {40, kPeer, 7000, true, kTaken, 17, kSsrc, true},
          {100, kPeer, 7004, true, kHeld, 18},
          {0, kPeer, 7004, true, kSame, 19, kSsrc, true},
          {0, kPeer, 7002, true, kRefused, 19}}},
        {"from the other named address",
         true,
         kSource,
         kAnnounced,
         {{0, kSource, kAnnounced, true, kTaken, 6, kSsrc, true},
          {40, kSource, kAnnounced, true, kTaken, 7, kSsrc, true},
          {100, kPeer, 7000, true, kHeld, 8},
          {0, kPeer, 7000, true, kSame, 9},
          {0, kOther, 7000, true, kRefused, 10}}},
        {"moved while a stray's run was on trial: the run ends",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 9, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7004, true, kHeld, 900, kOtherSsrc},
          {0, kPeer, 7002, true, kHeld, 11},
          {0, kPeer, 7002, true, kSame, 12},
          {2000, kPeer, 7004, true, kHeld, 901, kOtherSsrc, true},
          {0, kPeer, 7004, true, kNewStream, 902, kOtherSsrc, true}}},
        {"a repeat, a late packet, a jump past the dropout or another SSRC moves nothing; as far "
         "ahead as the dropout moves; past it, once the stream brings no frames, a new stream",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 100, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 101},
          {100, kPeer, 7002, true, kRefused, 101},
          {0, kPeer, 7002, true, kRefused, 99},
          {0, kPeer, 7002, true, kRefused, 101 + 3001},
          {0, kPeer, 7002, true, kRefused, 102, kOtherSsrc},
          {0, kPeer, 7006, true, kHeld, 101 + 2999},
          {0, kPeer, 7006, true, kSame, 101 + 3000},
          {2000, kPeer, 7004, true, kHeld, 3101 + 3001},
          {0, kPeer, 7004, true, kNewStream, 3101 + 3002, kSsrc, true}}},
        {"a twin: the camera's SSRC and times from another port, numbers 200 ahead, beside the "
         "camera on the announced port: never taken, refused once the camera sent again",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, kTaken, 100, kSsrc, false, 1000},
          {0, kPeer, kAnnounced, true, kTaken, 101, kSsrc, true, 1000},
          {40, kPeer, kAnnounced, true, kTaken, 102, kSsrc, false, 4600},
          {0, kPeer, kAnnounced, true, kTaken, 103, kSsrc, true, 4600},
          {5, kPeer, 7000, true, kHeld, 302, kSsrc, false, 4600},
          {0, kPeer, 7000, true, kHeld, 303, kSsrc, true, 4600},
          {35, kPeer, kAnnounced, true, kTaken, 104, kSsrc, false, 8200},
          {0, kPeer, kAnnounced, true, kTaken, 105, kSsrc, true, 8200},
          {5, kPeer, 7000, true, kRefused, 304, kSsrc, false, 8200},
          {0, kPeer, 7000, true, kRefused, 305, kSsrc, true, 8200},
          // Ahead of the camera by a picture, the camera late by a few milliseconds.
          {39, kPeer, 7000, true, kRefused, 306, kSsrc, false, 11800},
          {0, kPeer, 7000, true, kRefused, 307, kSsrc, true, 11800},
          {39, kPeer, 7000, true, kRefused, 308, kSsrc, false, 15400},
          {0, kPeer, 7000, true, kRefused, 309, kSsrc, true, 15400},
          {2, kPeer, kAnnounced, true, kTaken, 106, kSsrc, false, 11800},
          {0, kPeer, kAnnounced, true, kTaken, 107, kSsrc, true, 11800}}},
        {"the twin beside a camera behind NAT",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 40000, true, kTaken, 100, kSsrc, false, 1000},
          {0, kPeer, 40000, true, kTaken, 101, kSsrc, true, 1000},
          {40, kPeer, 40000, true, kTaken, 102, kSsrc, false, 4600},
          {0, kPeer, 40000, true, kTaken, 103, kSsrc, true, 4600},
          {0, kPeer, 7000, true, kHeld, 302, kSsrc, false, 4600},
          {0, kPeer, 7000, true, kHeld, 303, kSsrc, true, 4600},
          {40, kPeer, 40000, true, kTaken, 104, kSsrc, false, 8200},
          {0, kPeer, 7000, true, kRefused, 304, kSsrc, false, 8200},
          {0, kPeer, 40000, true, kTaken, 105, kSsrc, true, 8200},
          {0, kPeer, 7000, true, kRefused, 305, kSsrc, true, 8200},
          {1999, kPeer, 7000, true, kRefused, 306, kSsrc, true, 80000},
          {1, kPeer, 40000, true, kTaken, 106, kSsrc, true, 80000}}},
        {"strays with the camera's SSRC and numbers at random after every packet of the camera",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 100, kSsrc, true, 1000},
          {0, kPeer, 7002, true, kHeld, 150, kSsrc, false, 1000},
          {0, kPeer, 7004, true, kRefused, 40000, kSsrc, false, 1000},
          {0, kPeer, 7006, true, kHeld, 102, kSsrc, false, 5000},
          {0, kPeer, 7008, false, kRefused},
          {40, kPeer, 7000, true, kTaken, 101, kSsrc, true, 4600},
          {0, kPeer, 7002, true, kRefused, 151, kSsrc, false, 4600},
          {0, kPeer, 7006, true, kRefused, 2000, kSsrc, false, 4600},
          {0, kPeer, 7004, true, kHeld, 103, kSsrc, false, 4600},
          {0, kPeer, 7004, true, kHeld, 104, kSsrc, false, 4600},
          {40, kPeer, 7000, true, kTaken, 102, kSsrc, true, 8200},
          {0, kPeer, 7004, true, kRefused, 105, kSsrc, false, 8200}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// The "time not behind" of a move reads the RTP time as its sender counts it: a camera behind
// NAT that rebinds between two pictures, at 25, 30 and 60 pictures a second, moves once its
// old port missed a picture, at whichever picture it rebinds.
TEST(UdpSourceFilter, ARebindingMovesTheStreamAtEveryFrameRate) {
    struct Rate {
        int fps;
        uint64_t periodMs;
        uint32_t step;  // of the RTP time, at 90 kHz
    };
    const Rate rates[] = {{25, 40, 3600}, {30, 33, 3000}, {60, 17, 1500}};
    for (const Rate& rate : rates) {
        for (uint32_t at = 2; at <= 40; ++at) {
            Row row{"", true, 0, 0, {}};
            const std::string name =
                std::to_string(rate.fps) + " pictures a second, at picture " + std::to_string(at);
            row.name = name.c_str();
            uint16_t sequence = 1000;
            // Two packets a picture, the second completing it.
            const auto picture = [&](uint32_t i, uint16_t port, Verdict first, Verdict second) {
                const uint32_t time = 9000 + rate.step * i;
                row.steps.push_back({i == 0 ? 0 : rate.periodMs, kPeer, port, true, first,
                                     sequence++, kSsrc, false, time});
                row.steps.push_back({0, kPeer, port, true, second, sequence++, kSsrc, true, time});
            };
            for (uint32_t i = 0; i < at; ++i) {
                picture(i, 7000, kTaken, kTaken);
            }
            picture(at, 7002, kHeld, kHeld);
            picture(at + 1, 7002, kSame, kTaken);
            Play(row);
        }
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
        {"a full table: a fifth sender waits until a slot's sender had its trial without a "
         "frame, which then waits in turn; the run is kept",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 500, kOtherSsrc},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7006, true, kHeld, 9000, kStray},
          {0, kPeer, 7008, true, kHeld, 9000, kStray},
          {0, kPeer, 7002, true, kHeld, 501, kOtherSsrc},
          {0, kPeer, 7010, true, kRefused, 9000, kStray},
          {999, kPeer, 7010, true, kRefused, 9001, kStray},
          {1, kPeer, 7010, true, kHeld, 9002, kStray},
          {0, kPeer, 7004, true, kRefused, 9001, kStray},
          {0, kPeer, 7006, true, kHeld, 9001, kStray},
          {0, kPeer, 7002, true, kNewStream, 502, kOtherSsrc, true},
          {0, kPeer, 7004, true, kRefused, 9002, kStray}}},
        {"a full table gives a slot at once to the announced port, and to a stream that goes on",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, kTaken, 9, kSsrc, true},
          {0, kPeer, 7000, true, kTaken, 10, kSsrc, true},
          {2000, kPeer, 7002, true, kHeld, 500, kStray},
          {0, kPeer, 7004, true, kHeld, 9000, kStray},
          {0, kPeer, 7006, true, kHeld, 9000, kStray},
          {0, kPeer, 7008, true, kHeld, 9000, kStray},
          {0, kPeer, kAnnounced, true, kHeld, 700, kOtherSsrc},
          {0, kPeer, 7010, true, kHeld, 11, kSsrc},
          {0, kPeer, 7002, true, kRefused, 501, kStray},
          {0, kPeer, 7010, true, kSame, 12, kSsrc}}},
    };
    for (const Row& row : rows) {
        Play(row);
    }
}

// Senders whose packets make no picture cannot keep out one that brings frames, however many
// there are: from right after PLAY each of them sends one packet (an SSRC of its own, numbers in
// sequence) before every packet of the camera, which starts 200 ms later, two packets a picture
// every 40 ms. The camera on the announced port gets a slot at once and takes over with its first
// picture; one behind NAT gets one once the senders before it had their trials, kMaxCandidates
// at a time.
TEST(UdpSourceFilter, NoNumberOfSendersWithoutFramesKeepsOutOneThatBringsThem) {
    struct Case {
        size_t frameless;
        uint16_t cameraPort;
    };
    const Case cases[] = {{6, kAnnounced}, {20, kAnnounced}, {6, 40000}, {20, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameless) + " frameless ports, the camera on port " +
                     std::to_string(c.cameraPort));
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        clock.Advance(100000);
        UdpSourceFilter filter;
        filter.WaitForServer();
        filter.Expect(htonl(kPeer), 0, kAnnounced);
        std::vector<uint16_t> fillerSequence(c.frameless, 1);
        bool fillerTook = false;
        // Sends one packet from each port without frames; true while none took over.
        const auto fillers = [&] {
            for (size_t i = 0; i < c.frameless; ++i) {
                RtpPacket packet;
                packet.ssrc = 0x5A5A0000u + static_cast<uint32_t>(i);
                packet.sequence = fillerSequence[i]++;
                const sockaddr_storage from = From(kPeer, static_cast<uint16_t>(7000 + 2 * i));
                const Verdict verdict = filter.Accepts(from, &packet);
                if (verdict == Verdict::kCandidate || verdict == Verdict::kCandidateRestart) {
                    const Verdict tried = filter.Tried(from, packet, false);
                    fillerTook = fillerTook || tried != kHeld;
                }
            }
        };
        fillers();
        clock.Advance(200);
        const uint64_t start = tarv::Clock().NowMs();
        std::optional<uint64_t> tookAfter;
        uint16_t sequence = 100;
        const sockaddr_storage camera = From(kPeer, c.cameraPort);
        for (uint32_t picture = 0; picture < 250 && !tookAfter; ++picture) {
            for (int k = 0; k < 2 && !tookAfter; ++k) {
                fillers();
                RtpPacket packet;
                packet.ssrc = kSsrc;
                packet.sequence = sequence++;
                const bool frame = k == 1;
                const Verdict verdict = filter.Accepts(camera, &packet);
                if (verdict == Verdict::kCandidate || verdict == Verdict::kCandidateRestart) {
                    if (filter.Tried(camera, packet, frame) == kNewStream) {
                        tookAfter = tarv::Clock().NowMs() - start;
                    }
                }
            }
            clock.Advance(40);
        }
        ASSERT_TRUE(tookAfter.has_value()) << "the camera never took over in 10 s";
        EXPECT_FALSE(fillerTook);
        const uint64_t bound = c.cameraPort == kAnnounced
                                   ? 0
                                   : (c.frameless - 1 + UdpSourceFilter::kMaxCandidates - 1) /
                                             UdpSourceFilter::kMaxCandidates *
                                             UdpSourceFilter::kTrialMs +
                                         2 * 40;
        EXPECT_LE(*tookAfter, bound);
        std::printf(
            "[ figures ] %zu frameless ports, the camera on port %u: it took over %llu ms "
            "after its first packet\n",
            c.frameless, c.cameraPort, static_cast<unsigned long long>(*tookAfter));
        // From then on the ports without frames are refused, and the camera's packets taken.
        for (int k = 0; k < 10; ++k) {
            fillers();
            RtpPacket packet;
            packet.ssrc = kSsrc;
            packet.sequence = sequence++;
            EXPECT_EQ(filter.Accepts(camera, &packet), kTaken);
            filter.FrameFrom(camera);
        }
        EXPECT_FALSE(fillerTook);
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
