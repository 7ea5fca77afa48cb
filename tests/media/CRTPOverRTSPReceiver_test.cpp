// labels: slow
// The RTSP receiver against GStreamer's RTSP server: what it assembles from each payloader
// (small MTUs, aggregation, parameter sets only in the description, a fragmented SEI in front
// of every key frame) decodes exactly as FFmpeg decodes the served stream.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/IReceiveFrame.h"
#include "tests/support/RtspStreams.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::EncodedVideo;
using tarv::test::ReceivedFrame;
using tarv::test::RtspMount;
using tarv::test::RtspServerOptions;
using tarv::test::RtspTestServer;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;
using tarv::test::WaitFor;

// Copies each frame's bytes inside ReceiveFrame(), so the collected frames own their data and stay
// readable after the receiver has closed. Every access to frames_ takes the lock, which lets a
// test poll Count() while frames are still being delivered.
class CollectingSink : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> lock(framesLock_);
        frames_.push_back({std::vector<uint8_t>(frame->payload, frame->payload + frame->length),
                           frame->IsKeyFrame()});
    }
    std::vector<ReceivedFrame> Frames() {
        std::lock_guard<std::mutex> lock(framesLock_);
        return frames_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(framesLock_);
        return frames_.size();
    }

  private:
    std::mutex framesLock_;  // guards frames_
    std::vector<ReceivedFrame> frames_;
};

// Encodes 25 frames with a GOP of 25, so one pass of the clip has its key frame at the start and
// the second key frame comes when the loop begins again. RTP/JPEG transmits no Huffman tables and
// leaves the receiver to supply the standard ones, so the MJPEG clip has to be encoded with those.
EncodedVideo Encode(TestVideoCodec codec, int width = 320, int height = 240) {
    VideoSpec spec;
    spec.codec = codec;
    spec.width = width;
    spec.height = height;
    spec.frames = 25;
    spec.gop = 25;
    spec.mjpeg_standard_huffman = codec == TestVideoCodec::Mjpeg420;
    return tarv::test::EncodeVideo(spec);
}

TEST(CRTPOverRTSPReceiver, EveryPayloaderDecodesAsTheServedStream) {
    const EncodedVideo h264 = Encode(TestVideoCodec::H264);
    const EncodedVideo h265 = Encode(TestVideoCodec::H265);
    const EncodedVideo h265Sei = tarv::test::WithPrefixSei(h265, 3000);
    const EncodedVideo mpeg4 = Encode(TestVideoCodec::Mpeg4);
    const EncodedVideo jpeg = Encode(TestVideoCodec::Mjpeg420);
    struct Row {
        const char* name;
        // The reference that the received pictures are compared with, which need not be what the
        // mount serves: the SEI row serves h265Sei but compares with h265, because an SEI message
        // leaves the decoded pictures unchanged. It points at the locals above, which outlive the
        // rows.
        const EncodedVideo* source;
        RtspMount mount;
        int codec;
    };
    auto mount = [](const EncodedVideo& v, const std::string& codec, const std::string& options) {
        RtspMount m = tarv::test::VideoMount(v, codec);
        m.payloaderOptions = options;
        return m;
    };
    const Row rows[] = {
        {"H.264", &h264, mount(h264, "h264", ""), 2},
        {"H.264, MTU 400: FU-A", &h264, mount(h264, "h264", ",mtu=400"), 2},
        {"H.264, STAP-A (aggregate max) and sets every second", &h264,
         mount(h264, "h264", ",aggregate=max-stap,config=-1"), 2},
        {"H.264, STAP-A (zero latency)", &h264, mount(h264, "h264", ",aggregate=zero-latency"), 2},
        {"H.264, parameter sets only in the description", &h264, tarv::test::AvcMount(h264), 2},
        {"H.265", &h265, mount(h265, "h265", ""), 3},
        {"H.265, MTU 400", &h265, mount(h265, "h265", ",mtu=400"), 3},
        {"H.265, aggregation packets", &h265, mount(h265, "h265", ",aggregate=max"), 3},
        {"H.265 with a large prefix SEI before each key frame", &h265, mount(h265Sei, "h265", ""),
         3},
        {"MPEG-4: small planes travel together", &mpeg4, mount(mpeg4, "mpeg4", ""), 4},
        {"RTP/JPEG", &jpeg, mount(jpeg, "jpeg", ""), 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RtspServerOptions options;
        options.mounts = {row.mount};
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        // The receiver is given a pointer to the sink, so the sink is declared first: locals are
        // destroyed in reverse order, and when an ASSERT leaves the test early the receiver goes
        // before the sink and the server.
        CollectingSink sink;
        CRTPOverRTSPReceiver receiver;
        receiver.AddSink(&sink);
        ASSERT_TRUE(receiver.OpenStream("127.0.0.1", server.Port(), "cam", "", "", false, 0));
        // Two key frames and more: the first second and a bit of the loop.
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 40; }, 20000))
            << sink.Count() << " frames; codec " << receiver.VideoCodec() << ", state "
            << receiver.State() << ", server:\n"
            << tarv::test::Joined(server.Log());
        receiver.Close();
        EXPECT_EQ(receiver.VideoCodec(), 0);
        std::string why;
        // At least 40 frames have been collected by now, and 30 pictures must match; `why` carries
        // the reason into the failure message.
        EXPECT_GE(tarv::test::MatchingPictures(*row.source, sink.Frames(), &why), 30) << why;
        EXPECT_EQ(receiver.State(), CRTPOverRTSPReceiver::kTeardown);
        // The request may reach the server's log after Close() has returned, so the count is
        // polled instead of read once.
        EXPECT_TRUE(WaitFor([&] { return server.Count("REQ TEARDOWN") == 1; }, 3000));
    }
}

TEST(CRTPOverRTSPReceiver, TheDescriptionsOfGStreamerGiveTheCodecsAndTheStreamsOwnSets) {
    const EncodedVideo h264 = Encode(TestVideoCodec::H264);
    RtspServerOptions options;
    options.mounts = {tarv::test::AvcMount(h264)};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);
    CollectingSink sink;
    CRTPOverRTSPReceiver receiver;
    receiver.AddSink(&sink);
    ASSERT_TRUE(receiver.OpenStream("127.0.0.1", server.Port(), "cam", "", "", false, 0));
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 1; }, 20000));
    // The stream's own SPS and PPS, as the encoder wrote them.
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    // The NAL unit type is in the low five bits of the first byte: 0x67 & 0x1F is 7, an SPS, and
    // 0x68 & 0x1F is 8, a PPS. The whole unit is kept, header byte included, and a later set of
    // the same type would replace an earlier one.
    for (const auto& unit : tarv::test::NalUnits(h264.packets[0].data)) {
        if ((unit[0] & 0x1F) == 7) {
            sps = unit;
        } else if ((unit[0] & 0x1F) == 8) {
            pps = unit;
        }
    }
    // Checked before Close(), which resets receiver state: the test above sees VideoCodec() at 0
    // after it.
    EXPECT_EQ(receiver.H264Sps(), sps);
    EXPECT_EQ(receiver.H264Pps(), pps);
    EXPECT_EQ(receiver.SdpVideoCodec(), 2);
    receiver.Close();
}

}  // namespace
