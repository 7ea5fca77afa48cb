// labels: udp
// RTP over UDP below the RTSP receiver: hostile datagrams at a track's RTP socket, the lost
// packets its sequence numbers show, the pair search of a track, and the receiver reports of
// its RTCP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "media/CRTSP_UDP.h"
#include "media/CReceiver.h"
#include "media/PortPairAllocator.h"
#include "media/Receiver_UDP.h"
#include "media/RtpPacket.h"
#include "media/RtpUdpTrack.h"
#include "platform/Clock.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackUdpPeer;
using tarv::test::WaitFor;

struct Delivered {
    bool video = false;
    int32_t mode = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    std::string payload;
    uint32_t datagramBytes = 0;
};

// A receiver that only records what its UDP tracks hand it.
class RecordingReceiver : public CReceiver {
  public:
    bool Close() override { return true; }
    bool Reopen() override { return true; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }
    bool OnUdpPacket(bool video, int32_t mode, const RtpPacket& packet,
                     uint32_t datagramBytes) override {
        std::lock_guard<std::mutex> lock(packetsLock_);
        packets_.push_back(
            {video, mode, packet.sequence, packet.timestampAsItLies, packet.marker,
             std::string(reinterpret_cast<const char*>(packet.payload), packet.payloadLength),
             datagramBytes});
        return framesFromTaken;
    }
    // A candidate's trial: a packet with the marker ends a frame.
    bool OnUdpTrial(bool, int32_t, const RtpPacket& packet, size_t, bool) override {
        return packet.marker;
    }
    void OnUdpNewSender(bool) override { ++newSenders; }
    void OnUdpIdle() override { ++idles; }
    std::vector<Delivered> Packets() {
        std::lock_guard<std::mutex> lock(packetsLock_);
        return packets_;
    }
    bool Has(uint16_t sequence) {
        for (const auto& p : Packets()) {
            if (p.sequence == sequence) {
                return true;
            }
        }
        return false;
    }
    std::atomic<int> idles{0};
    std::atomic<int> newSenders{0};
    // Whether a packet taken completes a frame: by default each does, so its sender keeps the
    // track.
    std::atomic<bool> framesFromTaken{true};

  private:
    std::mutex packetsLock_;  // guards packets_
    std::vector<Delivered> packets_;
};

constexpr uint32_t kStreamSsrc = 0x53000000;

std::string Header(uint8_t first, uint16_t sequence, uint32_t timestamp = 0x11223344,
                   bool marker = false, uint32_t ssrc = kStreamSsrc) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(first);
    h[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
    h[2] = static_cast<char>(sequence >> 8);
    h[3] = static_cast<char>(sequence & 0xFF);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        h[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return h;
}

std::string Packet(uint16_t sequence, const std::string& payload, bool marker = false,
                   uint32_t ssrc = kStreamSsrc) {
    return Header(0x80, sequence, 0x11223344, marker, ssrc) + payload;
}

TEST(Receiver_UDP, HostileDatagramsAreDroppedAloneAndGoodOnesArriveWhole) {
    RecordingReceiver owner;
    Receiver_UDP socket(&owner, true, 1);
    socket.SetBindAddress(INADDR_LOOPBACK);
    ASSERT_TRUE(socket.Open("", 0));
    LoopbackUdpPeer peer;

    const std::string csrc15 = Header(0x8F, 0) + std::string(60, 'c');  // 72-byte header
    std::string extension = Header(0x90, 0) + std::string("\xBE\xDE\x00\x01", 4) + "EXTN";
    std::string hugeExtension = Header(0x90, 0) + std::string("\xBE\xDE\xFF\xFF", 4) + "data";
    struct Row {
        const char* name;
        std::string datagram;
        bool delivered;
        std::string payload;  // when delivered
    };
    const Row rows[] = {
        {"empty", "", false, ""},
        {"one byte", "\x80", false, ""},
        {"eleven bytes", Header(0x80, 0).substr(0, 11), false, ""},
        // Nothing for the picture, but a place in the sequence: the owner passes over it.
        {"a header without payload", Header(0x80, 0), true, ""},
        {"version 1", Header(0x40, 0) + "payload", false, ""},
        {"CC 15 in 20 bytes", Header(0x8F, 0) + "12345678", false, ""},
        {"CC 15, nothing after the list", csrc15, true, ""},  // a whole header, no payload
        {"CC 15 and one byte", csrc15 + "P", true, "P"},
        {"an extension head past the end", Header(0x90, 0) + "\xBE\xDE", false, ""},
        {"an extension that runs past the end", hugeExtension, false, ""},
        {"an extension that fits", extension + "pay", true, "pay"},
        {"padding larger than the payload", Header(0xA0, 0) + std::string("ab\xC8", 3), false, ""},
        {"padding that is the whole payload", Header(0xA0, 0) + std::string("\0\0\x03", 3), true,
         ""},
        {"padding inside the payload", Header(0xA0, 0) + std::string("abc\0\x02", 5), true, "abc"},
        {"the largest datagram", Header(0x80, 0) + std::string(65507 - 12, 'L'), true,
         std::string(65507 - 12, 'L')},
    };
    uint16_t sequence = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string datagram = row.datagram;
        const uint16_t own = sequence++;
        if (datagram.size() >= 4) {
            datagram[2] = static_cast<char>(own >> 8);
            datagram[3] = static_cast<char>(own & 0xFF);
        }
        const size_t before = owner.Packets().size();
        ASSERT_TRUE(peer.SendTo(socket.LocalPort(), datagram));
        // A good packet right behind it must arrive alone and whole, never joined to it.
        const uint16_t check = sequence++;
        ASSERT_TRUE(peer.SendTo(socket.LocalPort(), Packet(check, "next", true)));
        ASSERT_TRUE(WaitFor([&] { return owner.Has(check); }, 5000));
        const auto got = owner.Packets();
        ASSERT_EQ(got.size(), before + (row.delivered ? 2 : 1));
        if (row.delivered) {
            EXPECT_EQ(got[before].sequence, own);
            EXPECT_EQ(got[before].payload, row.payload);
            EXPECT_EQ(got[before].datagramBytes, datagram.size());
        }
        const Delivered& next = got.back();
        EXPECT_EQ(next.payload, "next");
        EXPECT_TRUE(next.marker);
        EXPECT_TRUE(next.video);
        EXPECT_EQ(next.mode, 1);
        EXPECT_EQ(next.datagramBytes, 16u);
        // Bytes 4-7 as they lie, read little-endian.
        EXPECT_EQ(next.timestamp, 0x44332211u);
    }
    EXPECT_GT(owner.idles.load(), 0);
    socket.StopRequest();
    socket.Stop();
}

TEST(Receiver_UDP, ForwardJumpsOfTheSequenceCountAsLostPackets) {
    struct Row {
        const char* name;
        std::vector<uint16_t> sequences;
        uint64_t lost;
    };
    const Row rows[] = {
        {"in order", {1, 2, 3, 4}, 0},
        {"two missing", {1, 2, 5, 6}, 2},
        {"late and repeated packets count nothing", {1, 2, 5, 4, 5, 6}, 2},
        {"the wrap of the counter", {65534, 65535, 0, 1}, 0},
        {"a gap across the wrap", {65534, 1}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingReceiver owner;
        Receiver_UDP socket(&owner, false, 0);
        socket.SetBindAddress(INADDR_LOOPBACK);
        ASSERT_TRUE(socket.Open("", 0));
        LoopbackUdpPeer peer;
        for (const uint16_t s : row.sequences) {
            ASSERT_TRUE(peer.SendTo(socket.LocalPort(), Packet(s, "x")));
        }
        ASSERT_TRUE(WaitFor([&] { return socket.Packets() == row.sequences.size(); }, 5000));
        EXPECT_EQ(socket.SequenceGaps(), row.lost);
        EXPECT_FALSE(owner.Packets().front().video);
    }
}

// A UDP socket that holds a port (any address, as the tracks bind), or fails to.
class HeldPort {
  public:
    explicit HeldPort(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        held_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd_); }
    bool held() const { return held_; }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    bool held_ = false;
    uint16_t port_ = 0;
};

// An even port whose pair and the four pairs above it are free now.
uint16_t FreeRange() {
    for (int tries = 0; tries < 50; ++tries) {
        HeldPort probe(0);
        const uint16_t base = static_cast<uint16_t>(probe.port() & ~1u);
        if (base < 1024 || base > 65000) {
            continue;
        }
        bool free = true;
        for (uint16_t p = base; p < base + 10 && free; ++p) {
            if (p == probe.port()) {
                continue;
            }
            HeldPort check(p);
            free = check.held();
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

TEST(RtpUdpTrack, APairTakenByAnotherSocketIsSkippedAndNothingLeaks) {
    const uint16_t base = FreeRange();
    ASSERT_NE(base, 0);
    PortPairAllocator allocator(base, base + 9);
    RecordingReceiver owner;
    {
        HeldPort taken(static_cast<uint16_t>(base + 1));  // the first pair's RTCP port
        ASSERT_TRUE(taken.held());
        RtpUdpTrack track(allocator);
        int32_t rtp = 0;
        int32_t rtcp = 0;
        ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
        EXPECT_EQ(rtp, base + 2);
        EXPECT_EQ(rtcp, base + 3);
        // The pair that did not bind went back: only the bound one is booked.
        EXPECT_EQ(allocator.PairsInUse(), 1u);
        LoopbackUdpPeer peer;
        ASSERT_TRUE(track.ExpectServer(htonl(INADDR_LOOPBACK), 0, peer.Port()));
        ASSERT_TRUE(peer.SendTo(static_cast<uint16_t>(rtp), Packet(7, "data")));
        ASSERT_TRUE(WaitFor([&] { return owner.Has(7); }, 5000));
        // Opening again gives the held pair back first (where it rests), then binds the lowest
        // that binds.
        ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
        EXPECT_EQ(rtp, base + 4);
        EXPECT_EQ(allocator.PairsInUse(), 1u);
        track.Close();
        EXPECT_EQ(allocator.PairsInUse(), 0u);
        EXPECT_EQ(track.RtpPort(), 0);
        EXPECT_TRUE(allocator.Resting(base + 2));
        EXPECT_TRUE(allocator.Resting(base + 4));
        // Closed: the ports are free for anyone.
        HeldPort again(static_cast<uint16_t>(base + 4));
        EXPECT_TRUE(again.held());
    }
    // Every port of the range taken: the search ends, and nothing stays booked.
    std::vector<std::unique_ptr<HeldPort>> all;
    for (uint16_t p = base; p <= base + 9; ++p) {
        all.push_back(std::make_unique<HeldPort>(p));
    }
    RtpUdpTrack track(allocator);
    int32_t rtp = 0;
    int32_t rtcp = 0;
    EXPECT_FALSE(track.Open(&owner, true, 0, &rtp, &rtcp));
    EXPECT_EQ(allocator.PairsInUse(), 0u);
    EXPECT_EQ(track.RtpPort(), 0);
    all.clear();
    ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
    EXPECT_EQ(rtp, base);
}

TEST(RtpUdpTrack, ReportsGoFromTheRtcpPortAtOnceAndEveryFiveSeconds) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    RecordingReceiver owner;
    PortPairAllocator allocator(40000, 60000);
    RtpUdpTrack track(allocator);
    int32_t rtp = 0;
    int32_t rtcp = 0;
    ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
    LoopbackUdpPeer camera;
    // No destination yet: nothing is sent.
    EXPECT_EQ(camera.Receive(300), "");
    EXPECT_FALSE(track.StartReports("127.0.0.1", 0));
    EXPECT_FALSE(track.StartReports("not a host name.invalid", camera.Port()));
    ASSERT_TRUE(track.StartReports("127.0.0.1", camera.Port()));
    const std::string report(reinterpret_cast<const char*>(CRTSP_UDP::kReceiverReport), 8);
    EXPECT_EQ(camera.Receive(2000), report);
    EXPECT_EQ(camera.LastSenderPort(), rtcp);
    clock.Advance(4900);
    EXPECT_EQ(camera.Receive(400), "");
    clock.Advance(200);
    EXPECT_EQ(camera.Receive(2000), report);
    EXPECT_EQ(camera.LastSenderPort(), rtcp);
    EXPECT_EQ(camera.Receive(400), "");
    clock.Advance(5000);
    EXPECT_EQ(camera.Receive(2000), report);
    // The count goes up once the send returns, which may be after the camera has the report.
    EXPECT_TRUE(WaitFor([&] { return track.ReportsSent() == 3u; }, 2000)) << track.ReportsSent();
    // What the camera sends to the RTCP port is read and dropped.
    for (int i = 0; i < 200; ++i) {
        camera.SendTo(static_cast<uint16_t>(rtcp), std::string(1400, 's'));
    }
    clock.Advance(5000);
    EXPECT_EQ(camera.Receive(2000), report);
    EXPECT_TRUE(owner.Packets().empty());
}

}  // namespace

namespace {

// A track's RTP socket takes datagrams only from the server its SETUP reply named: none before
// the reply, then only from the connection's peer or the "source=" address, from the announced
// port while it sends, else from the one port the stream latched onto (UdpSourceFilter_test
// holds the rules). The socket is never connected: every datagram of another sender reaches
// the filter, is counted and never reaches the receiver.
TEST(RtpUdpTrack, ATrackTakesDatagramsOnlyFromTheServerTheSetupNamed) {
    struct Send {
        int from;  // 0: the announced port, 1 and 2: other ports of the same address
        bool taken;
    };
    struct Row {
        const char* name;
        bool expect;        // ExpectServer before sending
        uint32_t peer;      // host order
        uint32_t source;    // host order; 0 for none
        bool announcePort;  // server_port names the announced port (else none)
        std::vector<Send> sends;
    };
    constexpr uint32_t kLoopback = INADDR_LOOPBACK;
    constexpr uint32_t kPrivate = 0x0A010203;  // 10.1.2.3
    const Row rows[] = {
        {"before the SETUP reply", false, kLoopback, 0, true, {{0, false}, {1, false}}},
        {"the announced port sends",
         true,
         kLoopback,
         0,
         true,
         {{0, true}, {1, false}, {0, true}, {2, false}, {0, true}}},
        {"another port sends", true, kLoopback, 0, true, {{1, true}, {2, false}, {1, true}}},
        {"no port announced", true, kLoopback, 0, false, {{1, true}, {0, false}, {1, true}}},
        {"a private source=: the connection's peer sends",
         true,
         kLoopback,
         kPrivate,
         true,
         {{0, true}, {1, false}}},
        {"another address", true, 0xC0000201u, kPrivate, true, {{0, false}, {1, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingReceiver owner;
        RtpUdpTrack track;
        int32_t rtp = 0;
        int32_t rtcp = 0;
        ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
        LoopbackUdpPeer server;
        LoopbackUdpPeer other;
        LoopbackUdpPeer third;
        if (row.expect) {
            ASSERT_TRUE(track.ExpectServer(htonl(row.peer), row.source == 0 ? 0 : htonl(row.source),
                                           row.announcePort ? server.Port() : 0));
        }
        uint64_t dropped = 0;
        for (size_t i = 0; i < row.sends.size(); ++i) {
            const Send& send = row.sends[i];
            const auto sequence = static_cast<uint16_t>(i + 1);
            LoopbackUdpPeer& from = send.from == 0 ? server : send.from == 1 ? other : third;
            // Each port sends a stream of its own.
            ASSERT_TRUE(from.SendTo(static_cast<uint16_t>(rtp),
                                    Packet(sequence, "x", false, kStreamSsrc + send.from)));
            if (send.taken) {
                EXPECT_TRUE(WaitFor([&] { return owner.Has(sequence); }, 5000)) << sequence;
            } else {
                ++dropped;
                EXPECT_TRUE(WaitFor([&] { return track.Foreign() == dropped; }, 5000)) << sequence;
            }
        }
        for (size_t i = 0; i < row.sends.size(); ++i) {
            EXPECT_EQ(owner.Has(static_cast<uint16_t>(i + 1)), row.sends[i].taken) << i + 1;
        }
    }
}

// A sender that takes the track from one that brings no frames hands on every packet it sent
// before its trial completed a frame, in order, after telling the owner of a new stream once,
// and none of a stray's sent between them; a sender that goes on with the stream's SSRC and
// sequence numbers tells none.
TEST(RtpUdpTrack, ASenderThatTakesOverHandsOnEveryPacketItSentInOrder) {
    struct Row {
        const char* name;
        uint16_t firstOther;  // the other port's first sequence number
        int newSenders;
        bool stray = false;  // a third port sends a packet of its own before each of them
    };
    const Row rows[] = {
        {"another stream", 5000, 1},
        {"the same stream from another port", 2, 0},
        {"another stream, a stray's packets between its own", 5000, 1, true},
        {"the same stream from another port, a stray's packets between its own", 2, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingReceiver owner;
        owner.framesFromTaken.store(false);
        RtpUdpTrack track;
        int32_t rtp = 0;
        int32_t rtcp = 0;
        ASSERT_TRUE(track.Open(&owner, true, 0, &rtp, &rtcp));
        LoopbackUdpPeer server;
        LoopbackUdpPeer other;
        LoopbackUdpPeer stray;
        ASSERT_TRUE(track.ExpectServer(htonl(INADDR_LOOPBACK), 0, server.Port()));
        ASSERT_TRUE(server.SendTo(static_cast<uint16_t>(rtp), Packet(1, "first")));
        ASSERT_TRUE(WaitFor([&] { return owner.Has(1); }, 5000));
        std::vector<uint16_t> sent = {1};
        for (uint16_t i = 0; i < 3; ++i) {
            if (row.stray) {
                ASSERT_TRUE(stray.SendTo(
                    static_cast<uint16_t>(rtp),
                    Packet(static_cast<uint16_t>(30000 + 7 * i), "s", false, 0x5A5A0001)));
            }
            const auto sequence = static_cast<uint16_t>(row.firstOther + i);
            ASSERT_TRUE(other.SendTo(static_cast<uint16_t>(rtp), Packet(sequence, "o", i == 2)));
            sent.push_back(sequence);
        }
        ASSERT_TRUE(WaitFor([&] { return owner.Has(sent.back()); }, 5000));
        std::vector<uint16_t> got;
        for (const auto& p : owner.Packets()) {
            got.push_back(p.sequence);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(owner.newSenders.load(), row.newSenders);
    }
}

}  // namespace
