// The stream decode player of the NVR channel stream's second decode mode: pictures equal to
// FFmpeg's own decode for every codec, the packet checks, the queue's bounds, wake-ups that are
// never lost, stops that never wait out a sleep, and the channel stream that feeds it.
#include "media/QOVA_StreamDecodePlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/CPlaybackVideo.h"
#include "media/CTarvPlayerImageData.h"
#include "media/StreamPacketBuffer.h"
#include "platform/Trace.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::EncodedVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

// These tests encode short marked videos, push their packets into a stream decode player and
// compare what its thread decodes with a reference decode, by plane MD5 or by the marker drawn
// into each picture. Markers count up from the first one, so 12 frames starting at 20 end at 31.
// The frame number given with a packet comes back from the player once it is decoded, and the
// tests poll it to follow the thread. Packets are taken out only after a start, which the queue
// test uses to fill the queue. The last test runs the player behind a channel stream fed by a
// local peer.
EncodedVideo Encode(TestVideoCodec codec, int frames = 12, int gop = 6, int firstMarker = 20) {
    VideoSpec spec;
    spec.codec = codec;
    spec.width = 176;
    spec.height = 144;
    spec.frames = frames;
    spec.gop = gop;
    spec.first_marker = firstMarker;
    return tarv::test::EncodeVideo(spec);
}

int AvIdOf(const EncodedVideo& video) {
    return video.av_codec_id;
}

// The chroma sizes round up, so an odd width or height would keep its last column or row; 176x144
// gives 88x72.
std::string Md5Of(const CTarvPlayerImageData& p) {
    return tarv::test::PlanesMd5(p.plane[0], p.pitch[0], p.plane[1], p.pitch[1], p.plane[2],
                                 p.pitch[2], p.width, p.height, (p.width + 1) / 2,
                                 (p.height + 1) / 2);
}

// Returns -1 while there is no picture to copy. No test expects that marker, so a poll simply goes
// on until a picture arrives.
int MarkerOf(QOVA_StreamDecodePlayer& player) {
    CTarvPlayerImageData picture;
    if (!player.CopyPicture(picture)) {
        return -1;
    }
    return tarv::test::ReadFrameMarker(picture.plane[0], picture.pitch[0], picture.width,
                                       picture.height);
}

// Kind 1 marks a key frame and 2 a dependent picture. The result is false when the player refuses
// the packet, as it does with a full queue or an empty packet.
bool Push(QOVA_StreamDecodePlayer& player, const tarv::test::EncodedPacket& packet, int number) {
    return player.PushPacket(packet.data.data(), static_cast<uint32_t>(packet.data.size()),
                             packet.key ? 1 : 2, number);
}

TEST(QOVA_StreamDecodePlayerTest, PicturesEqualFFmpegsDecodeForEveryCodec) {
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    for (TestVideoCodec codec : codecs) {
        SCOPED_TRACE(static_cast<int>(codec));
        const EncodedVideo video = Encode(codec);
        const auto oracle = tarv::test::OracleDecode(video);
        // One picture per packet is what lets index i name both a packet and its reference picture
        // below.
        ASSERT_EQ(oracle.size(), video.packets.size());
        QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
        ASSERT_TRUE(player.CodecOpen());
        ASSERT_EQ(player.Start(), 2);
        for (size_t i = 0; i < video.packets.size(); ++i) {
            ASSERT_TRUE(Push(player, video.packets[i], static_cast<int>(100 + i)));
            // One at a time, so every picture is checked against its own.
            ASSERT_TRUE(WaitFor([&] { return player.LastFrameNumber() == int(100 + i); }));
            CTarvPlayerImageData picture;
            // This counts on the player storing the picture no later than it reports its number;
            // the other way round, the copy could still hold the previous picture.
            ASSERT_TRUE(player.CopyPicture(picture));
            EXPECT_EQ(Md5Of(picture), oracle[i].md5) << "picture " << i;
        }
        EXPECT_EQ(player.PacketsSkipped(), 0u);
    }
    // 4:2:2 pictures are converted to 4:2:0 as the software decoder converts them.
    const EncodedVideo mjpeg422 = Encode(TestVideoCodec::Mjpeg422, 3);
    QOVA_StreamDecodePlayer player(AvIdOf(mjpeg422), "site", "site buffer");
    ASSERT_EQ(player.Start(), 2);
    for (size_t i = 0; i < mjpeg422.packets.size(); ++i) {
        ASSERT_TRUE(Push(player, mjpeg422.packets[i], static_cast<int>(i)));
    }
    // All three packets were queued at once, so this waits for the last marker, 20 + 2. Only the
    // marker is compared here, not the bytes.
    EXPECT_TRUE(WaitFor([&] { return MarkerOf(player) == 22; }));
}

// Packets the loops must step over, and what follows them.
TEST(QOVA_StreamDecodePlayerTest, PacketsThatAreSkipped) {
    struct Case {
        const char* name;
        TestVideoCodec codec;
        // Changes packet i before it is pushed; false leaves it out.
        std::function<bool(size_t, tarv::test::EncodedPacket&)> change;
        uint64_t skipped;  // packets skipped
        int lastMarker;    // marker of the last picture
    };
    // With key frames at 0 and 6, the expected values follow from the packets. Leaving out 0 and 1
    // strands dependent pictures 2 to 5, so 4 are skipped; leaving out only 0 strands 1 to 5, so 5
    // are. Decoding then starts at 6 and ends with marker 31. Where packet 11, the last, is
    // spoiled, one is skipped and packet 10's marker, 30, stays.
    const Case cases[] = {
        {"H.264 without its four-byte start code", TestVideoCodec::H264,
         [](size_t i, tarv::test::EncodedPacket& p) {
             if (i == 11) {
                 p.data.erase(p.data.begin());  // 00 00 01 ...: a three-byte start code
             }
             return true;
         },
         1, 30},
        {"dependent pictures before the first key frame", TestVideoCodec::H264,
         [](size_t i, tarv::test::EncodedPacket&) { return i >= 2; }, 4, 31},
        {"MPEG-4 without a VOL or VOP start", TestVideoCodec::Mpeg4,
         [](size_t i, tarv::test::EncodedPacket& p) {
             if (i == 11) {
                 // Index 3 is the byte after the 00 00 01 prefix, which tells what kind of unit
                 // starts here.
                 p.data[3] = 0xB3;  // a group of VOPs start code instead
             }
             return true;
         },
         1, 30},
        {"HEVC dependent pictures before the first key frame", TestVideoCodec::H265,
         [](size_t i, tarv::test::EncodedPacket&) { return i >= 1; }, 5, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded anew for each case, because the change below edits the packets in place.
        EncodedVideo video = Encode(c.codec);
        QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
        ASSERT_EQ(player.Start(), 2);
        for (size_t i = 0; i < video.packets.size(); ++i) {
            if (c.change(i, video.packets[i])) {
                ASSERT_TRUE(Push(player, video.packets[i], static_cast<int>(i)));
            }
        }
        // Both values are polled together, since the thread may have counted the skips before the
        // last picture is out, or the reverse.
        EXPECT_TRUE(WaitFor([&] {
            return player.PacketsSkipped() == c.skipped && MarkerOf(player) == c.lastMarker;
        })) << player.PacketsSkipped()
            << " skipped, marker " << MarkerOf(player);
        // The poll ends as soon as the count matches, so a count that went on rising would pass
        // unseen without this pause and second look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(player.PacketsSkipped(), c.skipped);
    }
}

TEST(QOVA_StreamDecodePlayerTest, CorruptPictureReopensTheCodecAtTheNextKeyFrame) {
    const EncodedVideo video = Encode(TestVideoCodec::H264, 18, 6);
    tarv::TraceCapture trace;
    QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
    ASSERT_EQ(player.Start(), 2);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(Push(player, video.packets[i], static_cast<int>(i)));
    }
    ASSERT_TRUE(WaitFor([&] { return player.LastFrameNumber() == 2; }));
    // A start code and garbage: no picture comes out of it.
    std::vector<uint8_t> garbage = {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00};
    ASSERT_TRUE(player.PushPacket(garbage.data(), static_cast<uint32_t>(garbage.size()), 2, 50));
    // The dependent pictures up to the next key frame are skipped; the key frame reopens.
    for (size_t i = 3; i < video.packets.size(); ++i) {
        ASSERT_TRUE(Push(player, video.packets[i], static_cast<int>(i)));
    }
    ASSERT_TRUE(WaitFor([&] { return player.LastFrameNumber() == 17; }));
    // Key frames lie at 0, 6 and 12. Packet 6 reopens the codec, and 12 must not do so again,
    // because the decoder is healthy by then.
    EXPECT_EQ(player.CodecReopens(), 1u);
    EXPECT_EQ(player.PacketsSkipped(), 3u);  // pictures 3, 4, 5
    EXPECT_EQ(MarkerOf(player), 37);
    EXPECT_TRUE(trace.Contains("[wenro] Decode H264 Failed 1!"));
    EXPECT_TRUE(trace.Contains("[wenro] Decode H264 Failed 3!"));
}

// Packets of 0 to 7 bytes and every first byte pattern: the checks read only what is there
// (ASan watches), and the stream goes on afterwards.
TEST(QOVA_StreamDecodePlayerTest, ShortPacketsAreReadWithinTheirLength) {
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    for (TestVideoCodec codec : codecs) {
        SCOPED_TRACE(static_cast<int>(codec));
        const EncodedVideo video = Encode(codec, 6, 6);
        QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
        ASSERT_EQ(player.Start(), 2);
        const std::vector<std::vector<uint8_t>> prefixes = {
            {0, 0, 0, 1, 0x65, 0x88, 0x84},
            {0, 0, 1, 0, 0, 0, 1},
            {0, 0, 1, 0xB6, 0x10, 0x20, 0x30},
            {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'},
            {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01}};
        int number = 0;
        for (const auto& prefix : prefixes) {
            // Five prefixes of seven bytes give 35 packets, and six good ones follow. Those 41
            // stay under the queue's bound of 61 even if the thread has taken none yet, so the
            // pushes asserted below cannot fail for lack of room.
            for (uint32_t length = 1; length <= prefix.size(); ++length) {
                // An allocation of exactly the packet's bytes: a read past them is caught.
                std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
                std::memcpy(bytes.get(), prefix.data(), length);
                // Sent as key frames, so that they are not passed over as dependent pictures
                // waiting for one. The result is left unchecked.
                player.PushPacket(bytes.get(), length, 1, number++);
            }
        }
        // Length zero is refused both with a null pointer and with a valid one.
        EXPECT_FALSE(player.PushPacket(nullptr, 0, 1, 0));
        const uint8_t one = 0;
        EXPECT_FALSE(player.PushPacket(&one, 0, 1, 0));
        for (size_t i = 0; i < video.packets.size(); ++i) {
            // Numbers from 1000 keep the good packets apart from the short ones, numbered 0 to 34,
            // so seeing 1005 means the last good packet got through.
            ASSERT_TRUE(Push(player, video.packets[i], 1000 + static_cast<int>(i)));
        }
        EXPECT_TRUE(WaitFor([&] { return player.LastFrameNumber() == 1005; }));
        EXPECT_TRUE(WaitFor([&] { return MarkerOf(player) == 25; }));
    }
}

TEST(QOVA_StreamDecodePlayerTest, QueueBoundsByCountAndBytes) {
    const EncodedVideo video = Encode(TestVideoCodec::H264, 1, 1);
    tarv::TraceCapture trace;
    // No thread: nothing is taken out.
    QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
    // 61 packets fit; with 61 queued the next one is refused.
    for (int i = 0; i < 61; ++i) {
        ASSERT_TRUE(Push(player, video.packets[0], i)) << i;
    }
    EXPECT_FALSE(trace.Contains("[wenro] Frame is more than 10!"));
    // This is the 62nd push. The trace must appear with the refusal and not before, and the
    // refused packet must leave the count at 61.
    EXPECT_FALSE(Push(player, video.packets[0], 61));
    EXPECT_TRUE(trace.Contains("[wenro] Frame is more than 10!"));
    EXPECT_EQ(player.QueuedPackets(), 61u);

    StreamPacketBuffer buffer("bytes");
    // Four packets of 15 MiB make 60 MiB and fit; a fifth would make 75 MiB. With only four queued
    // the count bound is far off, so the refusal comes from the bytes, and it must leave both
    // totals as they were.
    std::vector<uint8_t> big(15u * 1024u * 1024u, 0x11);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(buffer.Push(big.data(), static_cast<uint32_t>(big.size()), 1, i),
                  StreamPacketBuffer::PushResult::Queued);
    }
    EXPECT_EQ(buffer.Push(big.data(), static_cast<uint32_t>(big.size()), 1, 4),
              StreamPacketBuffer::PushResult::Full);
    EXPECT_EQ(buffer.Count(), 4u);
    EXPECT_EQ(buffer.Bytes(), 4u * big.size());
}

TEST(QOVA_StreamDecodePlayerTest, PacketsComeOutWholeWithZeroedPadding) {
    StreamPacketBuffer buffer("padding");
    const std::vector<uint8_t> first(100, 0xAB);
    const std::vector<uint8_t> second = {1, 2, 3};
    ASSERT_EQ(buffer.Push(first.data(), 100, 1, 7), StreamPacketBuffer::PushResult::Queued);
    ASSERT_EQ(buffer.Push(second.data(), 3, 2, 8), StreamPacketBuffer::PushResult::Queued);
    std::vector<uint8_t> staging(500, 0xEE);  // left over from an earlier, larger packet
    StreamPacketBuffer::Packet packet;
    ASSERT_TRUE(buffer.Pop(staging, &packet));
    EXPECT_EQ(packet.length, 100u);
    EXPECT_EQ(packet.kind, 1);
    EXPECT_EQ(packet.frameNumber, 7);
    ASSERT_TRUE(buffer.Pop(staging, &packet));
    EXPECT_EQ(packet.length, 3u);
    // The staging buffer may stay larger than the packet needs, so only a minimum size is checked.
    ASSERT_GE(staging.size(), 3 + StreamPacketBuffer::kPadding);
    EXPECT_EQ(std::vector<uint8_t>(staging.begin(), staging.begin() + 3), second);
    // The 100-byte packet before this one left 0xAB in these places, so zeros here show that the
    // padding is cleared for each packet and not just when the buffer is new.
    for (size_t i = 3; i < 3 + StreamPacketBuffer::kPadding; ++i) {
        EXPECT_EQ(staging[i], 0) << i;
    }
    EXPECT_FALSE(buffer.Pop(staging, &packet));
    // FFmpeg's decoders may read past the end of a packet and require this much zeroed padding
    // after it.
    EXPECT_GE(StreamPacketBuffer::kPadding, size_t{AV_INPUT_BUFFER_PADDING_SIZE});
}

// A packet pushed while the thread goes to sleep is decoded at once, never after the idle
// wait; and stops end every sleep.
TEST(QOVA_StreamDecodePlayerTest, NoWakeUpIsLostAndStopsNeverWaitOutASleep) {
    // With a key frame in every packet, no packet depends on the one before it.
    const EncodedVideo video = Encode(TestVideoCodec::Mjpeg420, 40, 1);
    QOVA_StreamDecodePlayer player(AvIdOf(video), "site", "site buffer");
    ASSERT_EQ(player.Start(), 2);
    for (size_t i = 0; i < video.packets.size(); ++i) {
        // Varying gaps land pushes on every point of the thread's way into its sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(137 * (i % 7)));
        const auto pushed = Clock::now();
        ASSERT_TRUE(Push(player, video.packets[i], static_cast<int>(i)));
        ASSERT_TRUE(WaitFor([&] { return player.LastFrameNumber() == int(i); }, 4000));
        // A lost wake-up would leave the packet lying until the idle wait runs out. A limit one
        // second below that wait tells the two apart and still leaves room for a slow machine.
        EXPECT_LT(Clock::now() - pushed,
                  std::chrono::milliseconds(QOVA_StreamDecodePlayer::kIdleWaitMs - 1000))
            << "packet " << i;
    }
    // The thread sleeps: a stop wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = Clock::now();
    player.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    // A player whose thread never ran stops at once, twice.
    QOVA_StreamDecodePlayer idle(AvIdOf(video), "site", "site buffer");
    start = Clock::now();
    // Start was never called on this player, so there is no thread to wake or wait for, and a
    // second stop must be harmless too.
    idle.Stop();
    idle.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

// The channel stream in its second decode mode.
class DecodingStream : public CPlaybackVideo {
  public:
    // The mode is a base class member, so it is set in the body; it is in place before the test
    // opens the stream.
    DecodingStream() { decodeMode_ = 2; }
    ~DecodingStream() override {
        // Both stops belong here, while the object is still whole. Once the base destructors run,
        // a thread still at work would no longer reach this class's overrides.
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
};

std::string VideoFrame(uint32_t id, bool key, const std::vector<uint8_t>& picture, uint8_t nibble) {
    tarv::test::StreamFrameSpec f;
    f.frameId = id;
    f.kind = key ? 1 : 2;
    // The picture is copied with its length, because start codes contain zero bytes that would cut
    // a C string short.
    f.payload = tarv::test::MakeVideoPayload(
        nibble, std::string(reinterpret_cast<const char*>(picture.data()), picture.size()));
    return tarv::test::MakeStreamFrame(f);
}

TEST(QOVA_StreamDecodePlayerTest, ChannelStreamInSecondModeDecodesAndReplacesItsPlayer) {
    // Different first markers give the two videos different pictures, so the old player's last
    // picture cannot satisfy the wait for the new one.
    const EncodedVideo h264 = Encode(TestVideoCodec::H264, 6, 6, 40);
    const EncodedVideo hevc = Encode(TestVideoCodec::H265, 6, 6, 60);
    const auto h264Oracle = tarv::test::OracleDecode(h264);
    const auto hevcOracle = tarv::test::OracleDecode(hevc);
    tarv::TraceCapture trace;
    tarv::test::NvrStreamPeer peer;
    DecodingStream stream;
    // One thread plays both sides in turn, so opening has to return before the peer has accepted
    // the request or sent its head.
    ASSERT_TRUE(stream.Open(peer.Host(), peer.Port(), "3"));
    ASSERT_TRUE(peer.AcceptRequest());
    ASSERT_TRUE(peer.SendHead());
    std::string bytes;
    for (size_t i = 0; i < h264.packets.size(); ++i) {
        bytes += VideoFrame(static_cast<uint32_t>(10 + i), h264.packets[i].key,
                            h264.packets[i].data, 0xF);
    }
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(peer.SendFiller());
    CTarvPlayerImageData picture;
    // Copying fails until the first picture is decoded, and earlier pictures have other sums, so
    // this ends only at the last one.
    EXPECT_TRUE(WaitFor([&] {
        return stream.CopyDecodedPicture(picture) && Md5Of(picture) == h264Oracle.back().md5;
    }));
    EXPECT_EQ(stream.DecodePlayerCodecId(), AV_CODEC_ID_H264);

    // Another codec: the old player goes, a new one decodes.
    bytes.clear();
    for (size_t i = 0; i < hevc.packets.size(); ++i) {
        // The same connection carries on, with frame ids still rising, 20 to 25 after 10 to 15.
        // The frames differ in their nibble, 0xB in place of 0xF, and in the packets they carry.
        bytes += VideoFrame(static_cast<uint32_t>(20 + i), hevc.packets[i].key,
                            hevc.packets[i].data, 0xB);
    }
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(peer.SendFiller());
    EXPECT_TRUE(WaitFor([&] {
        return stream.CopyDecodedPicture(picture) && Md5Of(picture) == hevcOracle.back().md5;
    }));
    EXPECT_EQ(stream.DecodePlayerCodecId(), AV_CODEC_ID_HEVC);
    EXPECT_TRUE(trace.Contains("[wenro] Delete Old Decoder!"));
    // With its player deleted, the stream reports codec id 0.
    stream.DeleteOldVideoDecoder();
    EXPECT_EQ(stream.DecodePlayerCodecId(), 0);
}

}  // namespace
