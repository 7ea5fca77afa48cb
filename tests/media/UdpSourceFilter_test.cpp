// Whose datagrams a track's RTP socket takes: the addresses the SETUP reply and the connection
// name, the announced port while it is live, else the one port the stream latched onto.
#include "media/UdpSourceFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Clock.h"

namespace {

constexpr uint32_t kPeer = 0x7F000001;    // 127.0.0.1, the RTSP connection's peer
constexpr uint32_t kSource = 0x0A010203;  // 10.1.2.3, a private "source="
constexpr uint32_t kOther = 0xC0000201;   // 192.0.2.1
constexpr uint16_t kAnnounced = 6970;

sockaddr_storage From(uint32_t address, uint16_t port) {
    sockaddr_storage s{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(port);
    std::memcpy(&s, &in, sizeof in);
    return s;
}

TEST(UdpSourceFilter, TakesTheAnnouncedPortWhileLiveElseLatchesOntoThePortTheStreamComesFrom) {
    struct Step {
        uint64_t afterMs;  // the clock moves on first
        uint32_t address;
        uint16_t port;
        bool rtp;  // a whole RTP packet (else garbage)
        bool taken;
    };
    struct Row {
        const char* name;
        bool expect;  // Expect(kPeer, source, announced), else WaitForServer alone
        uint32_t source;
        uint16_t announced;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"before the SETUP reply", false, 0, kAnnounced, {{0, kPeer, kAnnounced, true, false}}},
        {"the stream from the announced port: no other port while it is live",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, true},
          {0, kPeer, 7000, true, false},
          {0, kPeer, 7002, false, false},
          {1999, kPeer, 7000, true, false},
          {0, kPeer, kAnnounced, true, true},
          {1999, kPeer, 7000, true, false}}},
        {"the stream from another port: latched from its first packet, no other port",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, true},
          {0, kPeer, 7000, true, true},
          {0, kPeer, 7002, true, false},
          {0, kPeer, 7004, false, false},
          {1999, kPeer, 7002, true, false},
          {0, kPeer, 7000, false, true}}},
        {"garbage never latches",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7002, false, false},
          {0, kPeer, 7002, false, false},
          {0, kPeer, 7000, true, true},
          {0, kPeer, 7002, false, false}}},
        {"the announced port wins over a latch once it sends",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, true},
          {0, kPeer, kAnnounced, true, true},
          {0, kPeer, 7000, true, false},
          {1999, kPeer, 7000, true, false}}},
        {"a latched port silent for the limit gives way to the next port that sends RTP",
         true,
         0,
         kAnnounced,
         {{0, kPeer, 7000, true, true},
          {1999, kPeer, 7002, true, false},
          {1, kPeer, 7002, true, true},
          {0, kPeer, 7000, true, false}}},
        {"an announced port silent for the limit gives way to a latch",
         true,
         0,
         kAnnounced,
         {{0, kPeer, kAnnounced, true, true},
          {1999, kPeer, 7000, true, false},
          {1, kPeer, 7000, true, true},
          {0, kPeer, 7002, true, false},
          {0, kPeer, kAnnounced, true, true},
          {0, kPeer, 7000, true, false}}},
        {"server_port=0-0: the port the stream comes from",
         true,
         0,
         0,
         {{0, kPeer, 7000, true, true}, {0, kPeer, 7002, true, false}}},
        {"the source= address and the peer's are both taken, no other",
         true,
         kSource,
         kAnnounced,
         {{0, kSource, kAnnounced, true, true},
          {0, kPeer, kAnnounced, true, true},
          {0, kOther, kAnnounced, true, false},
          {2000, kOther, 7000, true, false},
          {0, kSource, 7000, true, true}}},
        {"another address never latches",
         true,
         0,
         0,
         {{0, kOther, 7000, true, false},
          {0, kSource, 7000, true, false},
          {0, kPeer, 7002, true, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        clock.Advance(100000);
        UdpSourceFilter filter;
        filter.WaitForServer();
        if (row.expect) {
            filter.Expect(htonl(kPeer), row.source == 0 ? 0 : htonl(row.source), row.announced);
        }
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            clock.Advance(step.afterMs);
            EXPECT_EQ(filter.Accepts(From(step.address, step.port), step.rtp), step.taken)
                << "step " << i;
        }
    }
}

TEST(UdpSourceFilter, ANewFilterTakesEverySenderAndANewExpectForgetsTheLatch) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    UdpSourceFilter filter;
    EXPECT_TRUE(filter.Accepts(From(kOther, 7000), false));
    filter.Expect(htonl(kPeer), 0, kAnnounced);
    EXPECT_TRUE(filter.Accepts(From(kPeer, 7000), true));
    EXPECT_FALSE(filter.Accepts(From(kPeer, 7002), true));
    filter.Expect(htonl(kPeer), 0, kAnnounced);
    EXPECT_TRUE(filter.Accepts(From(kPeer, 7002), true));
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    EXPECT_FALSE(filter.Accepts(v6, true));
}

}  // namespace
