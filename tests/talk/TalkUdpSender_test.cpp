// The RTP-over-UDP talk sender against a loopback receiver: header bytes, the buffer
// thresholds and the sequence wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talk/QOVAAudioIn_UDP.h"
#include "tests/support/FakeTalkCamera.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::FakeTalkUdpCamera;

class UdpSender : public ::testing::Test {
  protected:
    void SetUp() override { QOVA::QOVAAudioIn_UDP::SetBindAddressForTest(0x7F000001); }
    void TearDown() override {
        sender_.Stop();
        QOVA::QOVAAudioIn_UDP::SetBindAddressForTest(0);
    }
    void Feed(size_t bytes) {
        std::vector<uint8_t> samples(bytes, 0x10);
        sender_.OnCaptureBlock(samples.data(), samples.size());
    }
    FakeTalkUdpCamera camera_{"127.0.0.2"};
    QOVA::QOVAAudioIn_UDP sender_;
};

TEST_F(UdpSender, NothingBelowTwoThousandBytes) {
    ASSERT_TRUE(sender_.Connect("127.0.0.2", camera_.Port()));
    Feed(1999);
    EXPECT_TRUE(camera_.Receive(400).empty());
    EXPECT_EQ(sender_.BufferedBytes(), 1999);
    EXPECT_FALSE(sender_.IsStreaming());
    Feed(1);
    EXPECT_EQ(camera_.Receive(20000).size(), 652u);
    EXPECT_TRUE(tarv::test::WaitFor([&] { return sender_.BufferedBytes() == 720; }));
}

// Over 20000 held: one packet of the oldest samples, then those 20000 bytes are gone.
TEST_F(UdpSender, OverTwentyThousandBytesDropsThem) {
    ASSERT_TRUE(sender_.Connect("127.0.0.2", camera_.Port()));
    Feed(20001);
    EXPECT_EQ(camera_.Receive(20000).size(), 652u);
    EXPECT_TRUE(tarv::test::WaitFor([&] { return sender_.BufferedBytes() == 1; }));
    EXPECT_TRUE(camera_.Receive(300).empty());
}

// The sequence number runs 65533, 65534, 1, 2; the timestamp steps 640; SSRC bytes 01 54 D4 79.
TEST_F(UdpSender, SequenceWrapsToOne) {
    sender_.SetCountersForTest(65533, 0xFFFFFD80u);
    ASSERT_TRUE(sender_.Connect("127.0.0.2", camera_.Port()));
    Feed(4 * 1280 + 2000);
    const uint16_t expected[] = {65533, 65534, 1, 2};
    uint32_t ts = 0xFFFFFD80u;
    for (uint16_t seq : expected) {
        uint16_t from = 0;
        const std::vector<uint8_t> p = camera_.Receive(20000, &from);
        ASSERT_EQ(p.size(), 652u);
        EXPECT_EQ(from, camera_.Port());
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 0x00);
        EXPECT_EQ((p[2] << 8) | p[3], seq);
        EXPECT_EQ((uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7],
                  ts);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12),
                  (std::vector<uint8_t>{0x01, 0x54, 0xD4, 0x79}));
        ts += 640;
    }
    EXPECT_TRUE(sender_.IsStreaming());
}

TEST(UdpSenderWire, NextSequenceTable) {
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 1}, {1, 2}, {65533, 65534}, {65534, 1}};
    for (const auto& [now, next] : cases) {
        EXPECT_EQ(QOVA::QOVAAudioIn_UDP::NextSequence(now), next) << now;
    }
}

// The sender binds the port it sends to: here the port the fake camera holds on 127.0.0.2,
// bound on 127.0.0.1. A fixed port bound on every address was now and then held by a socket of
// a suite running beside this one, and Connect failed.
TEST_F(UdpSender, HostThatDoesNotResolveEndsTheLoop) {
    ASSERT_TRUE(sender_.Connect("no-such-host.invalid", camera_.Port()));
    EXPECT_TRUE(tarv::test::WaitFor([&] { return !sender_.IsRunning(); }));
    EXPECT_FALSE(sender_.IsStreaming());
}

}  // namespace
