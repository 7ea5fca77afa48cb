// The receiver base: sinks, the delivery rules, the bounded make-29 records, the ADTS helpers
// and the socket loop's connect failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/CDecoder.h"
#include "media/CReceiver.h"
#include "media/CodecType.h"
#include "tests/support/LoopbackPeer.h"

namespace {

class CountingSink : public IReceiveFrame {
  public:
    void OnAttach(bool attached) override {
        std::lock_guard<std::mutex> lock(lock_);
        (attached ? attaches_ : detaches_)++;
    }
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> lock(lock_);
        payloads_.emplace_back(reinterpret_cast<const char*>(frame->payload), frame->length);
        sequences_.push_back(frame->sequence);
        gops_.push_back(frame->gopIndex);
        lossMarks_.push_back(frame->lossMark);
        channels_.push_back(channel);
    }
    int Attaches() {
        std::lock_guard<std::mutex> lock(lock_);
        return attaches_;
    }
    int Detaches() {
        std::lock_guard<std::mutex> lock(lock_);
        return detaches_;
    }
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(lock_);
        return payloads_;
    }
    std::vector<int64_t> Sequences() {
        std::lock_guard<std::mutex> lock(lock_);
        return sequences_;
    }
    std::vector<int32_t> Gops() {
        std::lock_guard<std::mutex> lock(lock_);
        return gops_;
    }
    std::vector<int32_t> Channels() {
        std::lock_guard<std::mutex> lock(lock_);
        return channels_;
    }
    std::vector<uint8_t> LossMarks() {
        std::lock_guard<std::mutex> lock(lock_);
        return lossMarks_;
    }

  private:
    std::mutex lock_;  // guards every member below
    int attaches_ = 0;
    int detaches_ = 0;
    std::vector<std::string> payloads_;
    std::vector<int64_t> sequences_;
    std::vector<int32_t> gops_;
    std::vector<int32_t> channels_;
    std::vector<uint8_t> lossMarks_;
};

// A concrete receiver that exposes the delivery road and records the audio road.
class TestReceiver : public CReceiver {
  public:
    ~TestReceiver() override {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }

    using CReceiver::DeliverFrame;
    using CReceiver::OnFrame;
    using CReceiver::PassOverVideoPacket;
    // Video sequence numbers are RTP's, as the RTSP receiver gives them.
    void CheckVideoSequence() { checkVideoSequence_ = true; }
    // One H.264 RTP payload, as the RTSP receiver hands it on.
    void H264Payload(int64_t time, int64_t sequence, const std::string& bytes, int marker) {
        OnFrame(time, CODEC_H264, sequence, reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()), nullptr, 0, nullptr, marker, 0, false, -1);
    }
    void SetTarget(const std::string& host, uint16_t port) {
        host_ = host;
        port_ = port;
    }

    struct Audio {
        std::string bytes;
        int64_t sequence;
        AudioStreamConfig config;
    };
    std::vector<Audio> audio;
    int closes = 0;

  protected:
    void PushAudio(AssembledFrame* frame, const AudioStreamConfig& config) override {
        audio.push_back({std::string(reinterpret_cast<const char*>(frame->payload), frame->length),
                         frame->sequence, config});
    }
    void OnClose() override { ++closes; }
};

std::unique_ptr<AssembledFrame> MakeFrame(int32_t codec, int64_t sequence,
                                          const std::string& bytes) {
    auto f = std::make_unique<AssembledFrame>();
    f->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    f->codec = codec;
    f->sequence = sequence;
    return f;
}

// A 7-byte ADTS header (MPEG-4, no CRC) for a frame of `frameLength` bytes.
std::string Adts(uint8_t rateIndex, uint8_t channels, size_t frameLength) {
    std::string h(7, '\0');
    h[0] = static_cast<char>(0xFF);
    h[1] = static_cast<char>(0xF1);
    h[2] = static_cast<char>(0x40 | (rateIndex << 2) | (channels >> 2));
    h[3] = static_cast<char>(((channels & 3) << 6) | ((frameLength >> 11) & 0x03));
    h[4] = static_cast<char>((frameLength >> 3) & 0xFF);
    h[5] = static_cast<char>(((frameLength & 7) << 5) | 0x1F);
    h[6] = static_cast<char>(0xFC);
    return h;
}

std::string AdtsFrame(uint8_t rateIndex, uint8_t channels, const std::string& samples) {
    return Adts(rateIndex, channels, 7 + samples.size()) + samples;
}

TEST(CReceiverSinks, AttachOnceDetachKeepsListingAndEverySinkSeesChannelMinusOne) {
    CountingSink a;
    CountingSink b;
    TestReceiver receiver;
    receiver.AddSink(&a);
    receiver.AddSink(&a);
    receiver.AddSink(&b);
    EXPECT_EQ(a.Attaches(), 1);
    receiver.RemoveSink(nullptr);

    auto frame = MakeFrame(CODEC_H264, 7, "pic");
    receiver.DeliverFrame(frame.get());
    EXPECT_EQ(a.Channels(), std::vector<int32_t>{-1});
    EXPECT_EQ(b.Channels(), std::vector<int32_t>{-1});

    // Stop tells the sinks but keeps them listed: adding again does not re-attach.
    receiver.CReceiver::Stop();
    EXPECT_EQ(a.Detaches(), 1);
    receiver.AddSink(&a);
    EXPECT_EQ(a.Attaches(), 1);
    receiver.RemoveSink(&b);
    EXPECT_EQ(b.Detaches(), 2);
    auto next = MakeFrame(CODEC_H264, 8, "pic2");
    receiver.DeliverFrame(next.get());
    EXPECT_EQ(a.Payloads().size(), 2u);
    EXPECT_EQ(b.Payloads().size(), 1u);
}

TEST(CReceiverDelivery, SequenceRulesAndPause) {
    CountingSink sink;
    TestReceiver receiver;
    receiver.AddSink(&sink);
    struct Step {
        int32_t codec;
        int64_t sequence;
        bool paused;
    };
    const Step steps[] = {
        {CODEC_H264, 0, false},   // the very first frame carries 0 and is delivered
        {CODEC_H264, 0, false},   // a repeat
        {CODEC_G711A, 1, false},  // audio numbers its frames apart from video
        {CODEC_H264, 1, false},   // so this video frame is no repeat
        {CODEC_H264, 2, true},    // dropped while paused, but its number is recorded
        {CODEC_H264, 2, false},   // and so this one is a repeat
        {CODEC_H264, 3, false},
    };
    for (const auto& s : steps) {
        receiver.SetPaused(s.paused);
        auto frame = MakeFrame(s.codec, s.sequence, "x");
        receiver.DeliverFrame(frame.get());
    }
    EXPECT_EQ(sink.Sequences(), (std::vector<int64_t>{0, 1, 3}));
    ASSERT_EQ(receiver.audio.size(), 1u);
    EXPECT_EQ(receiver.audio[0].sequence, 1);
}

// Video and audio come in two RTP streams, each with its own sequence numbers: a number that
// one road shares with the other is no repeat, and a repeat within a road stays one whatever
// the other road delivered in between.
TEST(CReceiverDelivery, VideoAndAudioNumbersAreCheckedApart) {
    struct Frame {
        bool video;
        int64_t sequence;
    };
    struct Row {
        const char* name;
        std::vector<Frame> frames;
        std::vector<int64_t> video;  // the numbers the sinks see
        std::vector<int64_t> audio;  // the numbers the audio decoder gets
    };
    const Row rows[] = {
        {"audio carries the next video frame's number",
         {{true, 1}, {false, 2}, {true, 2}, {false, 3}, {true, 3}, {false, 4}, {true, 4}},
         {1, 2, 3, 4},
         {2, 3, 4}},
        {"audio carries the number of the video frame before it",
         {{true, 7}, {false, 7}, {true, 8}, {false, 8}, {true, 9}},
         {7, 8, 9},
         {7, 8}},
        {"the numbers cross at the wrap of 16 bits",
         {{true, 65534}, {false, 65535}, {true, 65535}, {false, 0}, {true, 0}, {false, 1}},
         {65534, 65535, 0},
         {65535, 0, 1}},
        {"a video repeat stays one across an audio frame",
         {{true, 5}, {false, 9}, {true, 5}, {true, 6}},
         {5, 6},
         {9}},
        {"an audio repeat stays one across a video frame",
         {{false, 5}, {true, 9}, {false, 5}, {false, 6}},
         {9},
         {5, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.AddSink(&sink);
        for (const Frame& f : row.frames) {
            auto frame = MakeFrame(f.video ? CODEC_H264 : CODEC_G711A, f.sequence, "x");
            receiver.DeliverFrame(frame.get());
        }
        EXPECT_EQ(sink.Sequences(), row.video);
        std::vector<int64_t> audio;
        for (const auto& a : receiver.audio) {
            audio.push_back(a.sequence);
        }
        EXPECT_EQ(audio, row.audio);
        // Nothing was lost on this side, so no video frame waits for a key frame.
        for (const uint8_t mark : sink.LossMarks()) {
            EXPECT_EQ(mark, kLossNone);
        }
    }
}

TEST(CReceiverDelivery, AacTakesRateAndChannelsFromItsHeaderAndShortFramesAreDropped) {
    TestReceiver receiver;
    struct Case {
        std::string bytes;
        bool delivered;
        int32_t rate;
        int32_t channels;
    };
    const Case cases[] = {
        {AdtsFrame(4, 2, "abc"), true, 44100, 2},
        {AdtsFrame(11, 1, "abc"), true, 8000, 1},
        {AdtsFrame(13, 1, "abc"), true, 0, 1},                      // reserved rate index
        {std::string("\xFF\xF1\x50\x80\x00\x1F", 6), false, 0, 0},  // shorter than a header
    };
    int64_t sequence = 100;
    for (const auto& c : cases) {
        receiver.audio.clear();
        auto frame = MakeFrame(CODEC_AAC, sequence++, c.bytes);
        receiver.DeliverFrame(frame.get());
        ASSERT_EQ(receiver.audio.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(receiver.audio[0].config.sampleRate, c.rate);
            EXPECT_EQ(receiver.audio[0].config.channels, c.channels);
        }
    }
}

TEST(CReceiverDelivery, ConcurrentDeliveriesOfOneSequencePassAtMostOnceEach) {
    // Two sources deliver the same numbers; the check and the set of the last sequence are
    // one atomic step, so no number passes twice in a row and the race detector sees no race.
    CountingSink sink;
    TestReceiver receiver;
    receiver.AddSink(&sink);
    constexpr int kFrames = 2000;
    auto source = [&] {
        AssembledFrame frame;
        frame.Assign("v", 1);
        frame.codec = CODEC_H264;
        for (int i = 1; i <= kFrames; ++i) {
            frame.sequence = i;
            receiver.DeliverFrame(&frame);
        }
    };
    std::thread a(source);
    std::thread b(source);
    a.join();
    b.join();
    const auto seqs = sink.Sequences();
    EXPECT_GE(seqs.size(), static_cast<size_t>(kFrames));
    for (size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_NE(seqs[i], seqs[i - 1]);
    }
}

// A make-29 binary record: 56-byte header (type at 4, stated length at 52), then the payload.
std::string BinaryRecord(uint32_t type, uint32_t statedLength, const std::string& payload) {
    std::string r(56, '\0');
    for (int i = 0; i < 4; ++i) {
        r[4 + i] = static_cast<char>((type >> (8 * i)) & 0xFF);
        r[52 + i] = static_cast<char>((statedLength >> (8 * i)) & 0xFF);
    }
    return r + payload;
}

TEST(CReceiverOnFrame, BinaryRecordsAreBoundedByTheBytesGiven) {
    struct Case {
        const char* name;
        int32_t codec;
        std::string data;
        bool delivered;
        std::string payload;
        int32_t gop;
    };
    const std::string eightByteAudioHeader(8, 'h');
    const Case cases[] = {
        {"video key", CODEC_H264, BinaryRecord(1, 4, "ABCD"), true, "ABCD", 0},
        {"video other, extra bytes ignored", CODEC_H264, BinaryRecord(2, 2, "ABCD"), true, "AB", 1},
        {"video length past the data", CODEC_H264, BinaryRecord(1, 5, "ABCD"), false, "", 0},
        {"video huge length", CODEC_H264, BinaryRecord(1, 0xFFFFFFF0u, "ABCD"), false, "", 0},
        {"video truncated header", CODEC_H264, std::string(40, '\0'), false, "", 0},
        {"audio", CODEC_G711A, BinaryRecord(1, 12, eightByteAudioHeader + "SMPL"), true, "SMPL", 0},
        {"audio length below its header", CODEC_G711A,
         BinaryRecord(1, 4, eightByteAudioHeader + "SMPL"), false, "", 0},
        {"audio length past the data", CODEC_G711A,
         BinaryRecord(1, 13, eightByteAudioHeader + "SMPL"), false, "", 0},
        {"audio truncated", CODEC_G711A, std::string(60, '\0'), false, "", 0},
    };
    int64_t sequence = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.AddSink(&sink);
        receiver.SetCameraMake(29);
        receiver.SetAudioEnabled(true);
        receiver.OnFrame(0, c.codec, sequence++, reinterpret_cast<const uint8_t*>(c.data.data()),
                         static_cast<uint32_t>(c.data.size()), nullptr, 0, nullptr, -1, 0, false,
                         1);
        std::vector<std::string> got = sink.Payloads();
        for (const auto& a : receiver.audio) {
            got.push_back(a.bytes);
        }
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(got[0], c.payload);
            if (IsVideoCodec(c.codec)) {
                EXPECT_EQ(sink.Gops()[0], c.gop);
            }
        }
    }
}

TEST(CReceiverOnFrame, PayloadsTakeTheAssemblerOfTheirCodec) {
    const std::string jpegA =
        "\xFF\xD8"
        "A";
    const std::string jpegB =
        "\xFF\xD8"
        "B";
    const std::string jpegC =
        "\xFF\xD8"
        "C";
    const std::string vol = std::string("\0\0\x01\x20", 4) + "L";
    const std::string iVop = std::string("\0\0\x01\xB6\x10", 5) + "I";
    const std::string pVop = std::string("\0\0\x01\xB6\x50", 5) + "P";
    struct Payload {
        int32_t codec;
        std::string bytes;
    };
    struct Case {
        const char* name;
        bool keyFramesOnly;
        std::vector<Payload> payloads;
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {"pictures leave when the next starts",
         false,
         {{CODEC_MJPEG, jpegA}, {CODEC_MJPEG, "a"}, {CODEC_MJPEG, jpegB}, {CODEC_MJPEG, jpegC}},
         {jpegA + "a", jpegB}},
        // The partial picture of the old codec is lost with its assembler.
        {"a codec change replaces the assembler",
         false,
         {{CODEC_MJPEG, jpegA},
          {CODEC_MPEG4, vol + iVop},
          {CODEC_MPEG4, pVop},
          {CODEC_MJPEG, jpegB}},
         {vol + iVop}},
        // Each frame of a packet that completes several is delivered, though they share the
        // packet's sequence.
        {"several pictures from one packet",
         false,
         {{CODEC_MPEG4, vol + iVop + pVop + pVop}, {CODEC_MPEG4, pVop}},
         {vol + iVop, vol + pVop, vol + pVop}},
        {"key frames only",
         true,
         {{CODEC_MPEG4, vol + iVop}, {CODEC_MPEG4, pVop}, {CODEC_MPEG4, pVop}},
         {vol + iVop}},
        {"H.264 slices of an HTTP stream are frames each",
         false,
         {{CODEC_H264, "\x67S"}, {CODEC_H264, "\x41x"}},
         {std::string("\0\0\0\1\x41x", 6)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.AddSink(&sink);
        receiver.SetKeyFramesOnly(c.keyFramesOnly);
        int64_t sequence = 0;
        for (const auto& p : c.payloads) {
            receiver.OnFrame(
                0, p.codec, ++sequence, reinterpret_cast<const uint8_t*>(p.bytes.data()),
                static_cast<uint32_t>(p.bytes.size()), nullptr, 0, nullptr, -1, 0, false, -1);
        }
        EXPECT_EQ(sink.Payloads(), c.delivered);
    }
    // Audio leaves the G.711 assembler in 800-byte frames, only while sound is on.
    TestReceiver receiver;
    const std::string samples(400, 'u');
    for (bool on : {false, true}) {
        receiver.SetAudioEnabled(on);
        for (int i = 0; i < 4; ++i) {
            receiver.OnFrame(0, CODEC_G711U, 100 + i + (on ? 10 : 0),
                             reinterpret_cast<const uint8_t*>(samples.data()), 400, nullptr, 0,
                             nullptr, -1, 0, false, -1);
        }
    }
    ASSERT_EQ(receiver.audio.size(), 2u);
    EXPECT_EQ(receiver.audio[0].bytes.size(), 800u);
    EXPECT_EQ(receiver.AudioCodec(), CODEC_G711U);
}

// A packet lost just before one that carries nothing for the picture: the gap is seen at that
// packet, but it belongs to the frame the next packets make, which lost its start and must not
// be decoded as if whole.
TEST(CReceiverOnFrame, AGapSeenAtAPacketWithoutPictureDataStillMarksTheNextFrame) {
    const std::string idr = "\x65\x88\x84";
    const std::string fuEnd = "\x7C\x41pqr";  // FU-A end fragment of a non-IDR slice
    enum class Between { kEmpty, kReservedType, kOtherPayloadType };
    struct Row {
        const char* name;
        Between between;
    };
    const Row rows[] = {
        {"a header without payload", Between::kEmpty},
        {"a reserved NAL unit type", Between::kReservedType},
        {"another payload type", Between::kOtherPayloadType},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.CheckVideoSequence();
        receiver.AddSink(&sink);
        receiver.H264Payload(1000, 1, idr, 1);
        // 2, the start fragment of the next frame, never came.
        switch (row.between) {
            case Between::kEmpty:
                receiver.H264Payload(77, 3, "", 0);
                break;
            case Between::kReservedType:
                receiver.H264Payload(77, 3, "\x7E\xAA", 0);
                break;
            case Between::kOtherPayloadType:
                receiver.PassOverVideoPacket(3);
                break;
        }
        receiver.H264Payload(2000, 4, fuEnd, 1);
        receiver.H264Payload(3000, 5, idr, 1);
        ASSERT_EQ(sink.Sequences(), (std::vector<int64_t>{1, 4, 5}));
        EXPECT_EQ(sink.LossMarks(), (std::vector<uint8_t>{kLossNone, kLossWithin, kLossNone}));
    }
}

// A malformed payload (an aggregation packet that overruns, a fragment without its start) is a
// loss: the frame it closes with a timestamp of its own, the frame it leaves open and, when its
// picture goes on without anything of it gathered, the frame the next payload begins are
// marked; one that ends its own picture with the marker hands nothing on.
TEST(CReceiverOnFrame, AMalformedPayloadMarksTheFramesItsLossReaches) {
    const std::string idr = "\x65\x88\x84";
    const std::string idrSecondSlice = "\x65\x44\x22";
    const std::string overrun("\x78\x00\x40\x41\xAA", 5);  // STAP-A: a size past its end
    const std::string middle = "\x7C\x05xy";               // FU-A middle fragment of an IDR
    const std::string end = "\x7C\x45z";                   // and its end fragment
    struct Packet {
        int64_t time;
        std::string bytes;
        int marker;
    };
    struct Row {
        const char* name;
        std::vector<Packet> packets;  // after an IDR picture at 1000, sequence 1, 2, ...
        std::vector<int64_t> delivered;
        std::vector<uint8_t> marks;
    };
    const Row rows[] = {
        {"an overrunning aggregation packet of its own timestamp between two slices",
         {{2000, idr, 0}, {77, overrun, 0}, {2000, idrSecondSlice, 1}, {3000, idr, 1}},
         {1, 3, 4, 5},
         {kLossNone, kLossWithin, kLossWithin, kLossNone}},
        {"a fragment without its start inside a picture",
         {{2000, idr, 0}, {2000, middle, 0}, {2000, idrSecondSlice, 1}, {3000, idr, 1}},
         {1, 4, 5},
         {kLossNone, kLossWithin, kLossNone}},
        {"an overrunning aggregation packet between two pictures",
         {{2000, idr, 1}, {77, overrun, 0}, {3000, idr, 1}, {4000, idr, 1}},
         {1, 2, 4, 5},
         {kLossNone, kLossNone, kLossWithin, kLossNone}},
        {"fragments without their start that end their picture",
         {{2000, middle, 0}, {2000, end, 1}, {3000, idr, 1}},
         {1, 3, 4},
         {kLossNone, kLossWithin, kLossNone}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.CheckVideoSequence();
        receiver.AddSink(&sink);
        receiver.H264Payload(1000, 1, idr, 1);
        int64_t sequence = 1;
        for (const Packet& p : row.packets) {
            receiver.H264Payload(p.time, ++sequence, p.bytes, p.marker);
        }
        EXPECT_EQ(sink.Sequences(), row.delivered);
        EXPECT_EQ(sink.LossMarks(), row.marks);
    }
}

// A fragment with the marker and without its end bit, as long as the fragments before it, is
// held until the next packet. When the packet after it is lost, the held picture came whole
// (the marker ended it) and the loss belongs to the next picture; only a sender seen to set the
// marker on fragments that are not the last may have lost the held unit's end in the gap.
TEST(CReceiverOnFrame, AUnitHeldAtItsMarkerIsWholeWhenThePacketAfterItIsLost) {
    const std::string idr = "\x65\x88\x84";
    struct Packet {
        int64_t time;
        std::string bytes;
        int marker;
        bool lostBefore = false;
    };
    struct Row {
        const char* name;
        std::vector<Packet> packets;  // after an IDR picture at 1000, sequence 1, 2, ...
        std::vector<int64_t> delivered;
        std::vector<uint8_t> marks;
    };
    const Row rows[] = {
        {"the end bit left off",
         {{2000,
           "\x7C\x85"
           "aa",
           0},
          {2000,
           "\x7C\x05"
           "bb",
           1},
          {3000,
           "\x7C\x81"
           "cc",
           0, true},
          {3000,
           "\x7C\x41"
           "dd",
           1}},
         {1, 3, 6},
         {kLossNone, kLossNone, kLossWithin}},
        {"a sender that marked a middle fragment before",
         {{2000,
           "\x7C\x85"
           "aa",
           0},
          {2000,
           "\x7C\x05"
           "bb",
           1},
          {2000,
           "\x7C\x45"
           "c",
           1},
          {3000,
           "\x7C\x81"
           "dd",
           0},
          {3000,
           "\x7C\x01"
           "ee",
           1},
          {4000, idr, 1, true}},
         {1, 4, 6, 8},
         {kLossNone, kLossNone, kLossWithin, kLossWithin}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingSink sink;
        TestReceiver receiver;
        receiver.CheckVideoSequence();
        receiver.AddSink(&sink);
        receiver.H264Payload(1000, 1, idr, 1);
        int64_t sequence = 1;
        for (const Packet& p : row.packets) {
            sequence += p.lostBefore ? 2 : 1;
            receiver.H264Payload(p.time, sequence, p.bytes, p.marker);
        }
        EXPECT_EQ(sink.Sequences(), row.delivered);
        EXPECT_EQ(sink.LossMarks(), row.marks);
    }
}

TEST(AdtsHelpers, SplitTakesWholeFramesAndFallsBackToSyncWords) {
    const std::string a = AdtsFrame(8, 1, "one");
    // Sync-like bytes inside the samples must not cut the frame.
    const std::string b = AdtsFrame(8, 1, std::string("\x12\xFF\xF1\x34", 4));
    const std::string c = AdtsFrame(8, 1, "three!");
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"three frames", a + b + c, {a, b, c}},
        {"no header: cut before each sync word",
         "ab\xFF\xF9z\xFF\xF1",
         {"ab", "\xFF\xF9z", "\xFF\xF1"}},
        {"stated length past the end: sync scan",
         Adts(8, 1, 200) + "x\xFF\xF1q",
         {Adts(8, 1, 200) + "x", "\xFF\xF1q"}},
        {"single byte", "\xFF", {"\xFF"}},
        {"empty", "", {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> got;
        SplitAtAdtsSync(reinterpret_cast<const uint8_t*>(t.data.data()), t.data.size(),
                        [&](const uint8_t* p, size_t n) {
                            got.emplace_back(reinterpret_cast<const char*>(p), n);
                        });
        EXPECT_EQ(got, t.pieces);
    }
}

TEST(CReceiverSocket, ConnectToAClosedPortSetsStatus3AndEndsTheThread) {
    tarv::test::RefusedPort refused;
    TestReceiver receiver;
    receiver.SetTarget("127.0.0.1", refused.Port());
    EXPECT_EQ(receiver.GetStatus(), kReceiverInitial);
    ASSERT_EQ(receiver.Start(), 2);
    ASSERT_TRUE(receiver.ThreadEnded().Wait(5000));
    EXPECT_EQ(receiver.GetStatus(), kReceiverConnectFailed);
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_EQ(receiver.closes, 0);
}

// A receiver whose audio goes to its own decoder, as in production.
class DecoderReceiver : public CReceiver {
  public:
    ~DecoderReceiver() override { QOVABaseThread::Stop(); }
    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }
    using CReceiver::CountReceivedBytes;
    using CReceiver::DeliverFrame;
    int DecoderKind() {
        QOVA::ZoneGuard guard(sinkZone_);
        return audioDecoder_ != nullptr ? audioDecoder_->CodecKind() : -1;
    }
    int32_t ConfiguredRate() {
        QOVA::ZoneGuard guard(sinkZone_);
        return audioConfig_.sampleRate;
    }
};

TEST(CReceiverAudio, DecoderIsReplacedWhenTheCodecOrTheAacFormatChanges) {
    DecoderReceiver receiver;
    struct Step {
        int32_t codec;
        std::string bytes;
        int kind;
        int32_t rate;
    };
    const std::string alaw(320, '\xD5');
    const Step steps[] = {
        {CODEC_G711A, alaw, CODEC_G711A, 0},
        {CODEC_AAC, AdtsFrame(4, 2, "abc"), CODEC_AAC, 44100},
        {CODEC_AAC, AdtsFrame(3, 2, "abc"), CODEC_AAC, 48000},
        {CODEC_G711U, alaw, CODEC_G711U, 0},
    };
    int64_t sequence = 1;
    for (const auto& s : steps) {
        auto frame = MakeFrame(s.codec, sequence++, s.bytes);
        receiver.DeliverFrame(frame.get());
        EXPECT_EQ(receiver.DecoderKind(), s.kind);
        EXPECT_EQ(receiver.ConfiguredRate(), s.rate);
    }
    receiver.CReceiver::Stop();
    EXPECT_EQ(receiver.DecoderKind(), -1);
}

// The owner's sound switch reaches an existing audio decoder's output at once, and a new
// decoder starts with the switch's value; without a decoder there is no state to report.
TEST(CReceiverAudio, SoundSwitchReachesTheDecodersOutput) {
    DecoderReceiver receiver;
    CReceiver::AudioDecoderState state;
    EXPECT_FALSE(receiver.GetAudioDecoderState(&state));
    receiver.SetAudioEnabled(true);  // no decoder yet: only the switch
    const std::string alaw(320, '\xD5');
    auto frame = MakeFrame(CODEC_G711A, 1, alaw);
    receiver.DeliverFrame(frame.get());
    ASSERT_TRUE(receiver.GetAudioDecoderState(&state));
    EXPECT_EQ(state.codec, CODEC_G711A);
    EXPECT_TRUE(state.outputOn);
    for (bool on : {false, true, false}) {
        receiver.SetAudioEnabled(on);
        ASSERT_TRUE(receiver.GetAudioDecoderState(&state));
        EXPECT_EQ(state.outputOn, on);
        EXPECT_EQ(receiver.AudioEnabled(), on);
    }
    receiver.CReceiver::Stop();
    EXPECT_FALSE(receiver.GetAudioDecoderState(&state));
}

TEST(CReceiverCounter, CountsBytesPerSecondWhileRunning) {
    DecoderReceiver receiver;
    receiver.CountReceivedBytes(500);  // not counted before the start
    receiver.StartSecondCounter();
    receiver.CountReceivedBytes(1200);
    for (int i = 0; i < 300 && receiver.BytesLastSecond() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(receiver.BytesLastSecond(), 1200u);
    receiver.StopSecondCounter();
    receiver.StopSecondCounter();  // a second stop is harmless
}

}  // namespace
