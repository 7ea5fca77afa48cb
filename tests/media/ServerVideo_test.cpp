#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/CPlaybackVideo.h"
#include "media/CRateCalculate.h"
#include "media/StreamFrameHeader.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/TestEncoder.h"

namespace {

// A header written byte by byte from the wire table, independent of the reader.
std::vector<uint8_t> Header(uint8_t byte2, uint32_t length, uint32_t time, uint8_t kind,
                            uint8_t extension, uint32_t frameId) {
    std::vector<uint8_t> h(32, 0);
    h[0] = 0x38;
    h[1] = 0x40;
    h[2] = byte2;
    h[3] = 0x10;
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        h[8 + i] = static_cast<uint8_t>(time >> (8 * i));
        h[20 + i] = static_cast<uint8_t>(frameId >> (8 * i));
    }
    h[12] = 0x05;
    h[13] = 0x01;
    h[14] = kind;
    h[18] = extension;
    uint8_t x = 0;
    for (int i = 0; i < 15; ++i) {
        x ^= h[i];
    }
    h[15] = x;
    return h;
}

TEST(StreamFrameHeaderTest, ReadsEveryFieldOfAValidHeader) {
    auto h = Header(0x1B, 0x01020304, 1700000000, 0xF9, 0xF4, 258);
    auto parsed = StreamFrameHeader::Read(h.data(), h.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->audio);
    EXPECT_EQ(parsed->audioCode, 11);
    EXPECT_EQ(parsed->payloadLength, 0x01020304u);
    EXPECT_EQ(parsed->time, 1700000000u);
    EXPECT_EQ(parsed->frameKind, 1);  // only bits 0-2 count
    EXPECT_EQ(parsed->extensionLength, 4);
    EXPECT_EQ(parsed->frameId, 258u);
    EXPECT_EQ(parsed->FrameSize(), 32u + 4u + 0x01020304u);
}

TEST(StreamFrameHeaderTest, HostileHeadersAreRefused) {
    auto good = Header(0x00, 100, 1, 1, 0, 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto badCheck = good;
    badCheck[15] ^= 1;
    cases.push_back({"check byte off by one", badCheck});
    auto badSync = good;
    badSync[1] = 0x41;
    cases.push_back({"wrong sync", badSync});
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 31)});
    cases.push_back({"empty", {}});
    for (const auto& c : cases) {
        EXPECT_FALSE(StreamFrameHeader::Read(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
    }
    // The largest length a header can state does not overflow the frame size.
    auto huge = Header(0x00, 0xFFFFFFFFu, 1, 1, 0x0F, 7);
    auto parsed = StreamFrameHeader::Read(huge.data(), huge.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->FrameSize(), 32ull + 15ull + 0xFFFFFFFFull);
}

TEST(StreamFrameHeaderTest, SearchSkipsGarbageAndBadChecksAndNeedsMoreThanAHeader) {
    auto bad = Header(0x00, 10, 1, 1, 0, 1);
    bad[15] ^= 1;
    auto good = Header(0x00, 10, 1, 2, 0, 2);
    std::vector<uint8_t> data = {'x', '8', '@', 'y'};
    data.insert(data.end(), bad.begin(), bad.end());
    const size_t goodAt = data.size();
    data.insert(data.end(), good.begin(), good.end());
    // Exactly a header and nothing after: the search needs p + 32 < length.
    EXPECT_FALSE(FindStreamFrameHeader(data.data(), data.size()).has_value());
    data.push_back(0);
    auto found = FindStreamFrameHeader(data.data(), data.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, goodAt);
}

TEST(StreamFrameHeaderTest, CodecTables) {
    struct Video {
        uint8_t nibble;
        int32_t codec;
        int32_t avId;
    } video[] = {{0xB, 3, AV_CODEC_ID_HEVC},
                 {0xC, 6, AV_CODEC_ID_MXPEG},
                 {0xD, 5, AV_CODEC_ID_MJPEG},
                 {0xE, 4, AV_CODEC_ID_MPEG4},
                 {0xF, 2, AV_CODEC_ID_H264},
                 {0xA, 0, -1},
                 {0x0, 0, -1}};
    for (const auto& v : video) {
        const uint8_t byte3 = static_cast<uint8_t>(v.nibble << 4 | 0x7);
        EXPECT_EQ(StreamVideoCodec(byte3), v.codec) << int(v.nibble);
        EXPECT_EQ(StreamVideoAVCodecId(byte3), v.avId) << int(v.nibble);
    }
    const int32_t audio[16] = {0, 0, 0, 10, 9, 12, 11, 14, 15, 16, 13, 20, 0, 0, 0, 0};
    for (uint8_t code = 0; code < 16; ++code) {
        EXPECT_EQ(StreamAudioCodec(code), audio[code]) << int(code);
    }
}

TEST(CRateCalculateTest, FirstUpdateOpensTheWindowAndRateFollowsWholeWindows) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CRateCalculate rate;
    rate.Update(1000000);  // only opens the window
    clock.Advance(500);
    rate.Update(8000);
    EXPECT_EQ(rate.Rate(), 0u);
    clock.Advance(500);
    rate.Update(8000);
    EXPECT_EQ(rate.Rate(), 16000u);
    // A busy second (40 Mbit) must not wrap the 32-bit product of total and 1000.
    clock.Advance(1000);
    rate.Update(40000000);
    EXPECT_EQ(rate.Rate(), 40000000u);
}

using tarv::test::MakeStreamFrame;
using tarv::test::MakeVideoPayload;
using tarv::test::StreamFrameSpec;

struct Seen {
    std::string picture;
    int64_t sequence;
    int32_t gop;
    int32_t codec;
    int64_t time;
    int32_t make;
    uint8_t flushBefore = 0;
    uint8_t drainAfter = 0;
    uint8_t onScreen = 0;
    uint8_t decodeOnly = 0;
    uint8_t startHere = 0;
};

class StreamSink : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* f) override {
        std::lock_guard<std::mutex> lock(lock_);
        seen_.push_back({std::string(reinterpret_cast<const char*>(f->payload), f->length),
                         f->sequence, f->gopIndex, f->codec, f->time, f->cameraMake, f->flushBefore,
                         f->drainAfter, f->onScreen, f->decodeOnly, f->startHere});
        changed_.notify_all();
    }
    bool WaitForCount(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return seen_.size() >= n; });
    }
    std::vector<Seen> Frames() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;  // guards seen_
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

class Opened : public CServerVideoCallback {
  public:
    void OnStreamOpened() override {
        std::lock_guard<std::mutex> lock(lock_);
        ++opened_;
        changed_.notify_all();
    }
    void OnStreamClosed() override {
        std::lock_guard<std::mutex> lock(lock_);
        ++closed_;
        changed_.notify_all();
    }
    void OnStreamRestarted() override {}
    bool WaitOpened(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return opened_ > 0; });
    }
    bool WaitClosed(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return closed_ > 0; });
    }
    int OpenedCount() {
        std::lock_guard<std::mutex> lock(lock_);
        return opened_;
    }
    int ClosedCount() {
        std::lock_guard<std::mutex> lock(lock_);
        return closed_;
    }

  private:
    std::mutex lock_;  // guards the counters
    std::condition_variable changed_;
    int opened_ = 0;
    int closed_ = 0;
};

// The playback stream with its audio road and audio resets captured.
class CapturingStream : public CPlaybackVideo {
  public:
    ~CapturingStream() override {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
    struct Audio {
        std::string bytes;
        int64_t sequence;
        int32_t codec;
        int32_t rate;
        uint32_t frameIdThen;
    };
    std::vector<Audio> AudioFrames() {
        std::lock_guard<std::mutex> lock(lock_);
        return audio_;
    }
    int Resets() {
        std::lock_guard<std::mutex> lock(lock_);
        return resets_;
    }
    bool WaitForAudio(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return audio_.size() >= n; });
    }

  protected:
    void PushAudio(AssembledFrame* f, const AudioStreamConfig& config) override {
        std::lock_guard<std::mutex> lock(lock_);
        audio_.push_back({std::string(reinterpret_cast<const char*>(f->payload), f->length),
                          f->sequence, f->codec, config.sampleRate, FrameId()});
        changed_.notify_all();
    }
    void ResetAudioDecoderBuffer() override {
        std::lock_guard<std::mutex> lock(lock_);
        ++resets_;
    }

  private:
    std::mutex lock_;  // guards audio_ and resets_
    std::condition_variable changed_;
    std::vector<Audio> audio_;
    int resets_ = 0;
};

std::string Adts(uint8_t rateIndex, const std::string& samples) {
    const size_t n = 7 + samples.size();
    std::string h(7, '\0');
    h[0] = static_cast<char>(0xFF);
    h[1] = static_cast<char>(0xF1);
    h[2] = static_cast<char>(0x40 | (rateIndex << 2));
    h[3] = static_cast<char>((1 << 6) | ((n >> 11) & 3));
    h[4] = static_cast<char>((n >> 3) & 0xFF);
    h[5] = static_cast<char>(((n & 7) << 5) | 0x1F);
    h[6] = static_cast<char>(0xFC);
    return h + samples;
}

std::string Video(uint32_t id, uint8_t kind, const std::string& picture, uint32_t time = 1000,
                  uint8_t nibble = 0xF) {
    StreamFrameSpec f;
    f.frameId = id;
    f.kind = kind;
    f.time = time;
    f.payload = MakeVideoPayload(nibble, picture);
    return MakeStreamFrame(f);
}

std::string AudioFrame(uint8_t code, const std::string& payload) {
    StreamFrameSpec f;
    f.audio = true;
    f.audioCode = code;
    f.payload = payload;
    return MakeStreamFrame(f);
}

// Opens a stream to the peer and answers its request with the stream head.
void Connect(CPlaybackVideo& stream, tarv::test::NvrStreamPeer& peer) {
    ASSERT_TRUE(stream.Open(peer.Host(), peer.Port(), "3"));
    ASSERT_TRUE(peer.AcceptRequest());
}

TEST(ServerVideoStream, ParsesFramesResynchronisesAndSplitsAudio) {
    tarv::TraceCapture trace;
    tarv::test::NvrStreamPeer peer;
    Opened owner;
    StreamSink sink;
    CapturingStream stream;
    stream.SetServerCallback(&owner);
    stream.AddSink(&sink);
    Connect(stream, peer);
    ASSERT_TRUE(peer.SendHead());
    ASSERT_TRUE(owner.WaitOpened());

    std::string wire = "garbage8@";
    StreamFrameSpec bad;
    bad.frameId = 5;
    bad.badCheck = true;
    bad.payload = MakeVideoPayload(0xF, "BAD");
    wire += MakeStreamFrame(bad);
    StreamFrameSpec withExtension;
    withExtension.frameId = 10;
    withExtension.kind = 1;
    withExtension.time = 2000;
    withExtension.extension = "EEEE";
    withExtension.payload = MakeVideoPayload(0xF, "PIC10");
    wire += MakeStreamFrame(withExtension);
    wire += Video(256, 2, "NOPIC");
    wire += Video(257, 2, "NOPIC");
    wire += AudioFrame(3, "ALAW");  // notes the frame id in force: 257
    wire += Video(259, 2, "PIC259");
    wire += Video(258, 2, "NOPIC");
    wire += Video(30, 1, "UNKNOWN", 1000, 0xA);
    StreamFrameSpec tiny;  // shorter than the sub-header: consumed, nothing delivered
    tiny.frameId = 31;
    tiny.payload = "short";
    wire += MakeStreamFrame(tiny);
    wire += AudioFrame(11, Adts(4, "one") + Adts(4, "two\xFF\xF1x") + Adts(4, "three"));
    StreamFrameSpec huge;  // a length no stream carries: dropped, the parser resynchronises
    huge.frameId = 40;
    huge.statedLength = 0x7FFFFFF0u;
    wire += MakeStreamFrame(huge);
    wire += Video(41, 2, "PIC41");
    ASSERT_TRUE(peer.Send(wire));
    ASSERT_TRUE(peer.SendFiller());

    ASSERT_TRUE(sink.WaitForCount(3));
    ASSERT_TRUE(stream.WaitForAudio(4));
    const auto frames = sink.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].picture, "PIC10");
    EXPECT_EQ(frames[0].sequence, 10);
    EXPECT_EQ(frames[0].gop, 0);
    EXPECT_EQ(frames[0].codec, CODEC_H264);
    EXPECT_EQ(frames[0].time, 2000);
    EXPECT_EQ(frames[0].make, 28);
    EXPECT_EQ(frames[1].picture, "PIC259");
    EXPECT_EQ(frames[1].gop, 1);
    EXPECT_EQ(frames[2].picture, "PIC41");
    EXPECT_EQ(stream.FrameId(), 41u);
    EXPECT_TRUE(trace.Contains("QOVAServer::JPEG ERROR VIDOE TYPE"));

    const auto audio = stream.AudioFrames();
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0].bytes, "ALAW");
    EXPECT_EQ(audio[0].codec, CODEC_G711A);
    EXPECT_EQ(audio[0].frameIdThen, 257u);
    // Three ADTS frames of one header: three audio frames with one sequence number.
    EXPECT_EQ(audio[1].bytes, Adts(4, "one"));
    EXPECT_EQ(audio[2].bytes, Adts(4, "two\xFF\xF1x"));
    EXPECT_EQ(audio[3].bytes, Adts(4, "three"));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(audio[i].codec, CODEC_AAC);
        EXPECT_EQ(audio[i].rate, 44100);
        EXPECT_EQ(audio[i].sequence, audio[0].sequence + 1);
    }
    EXPECT_EQ(owner.OpenedCount(), 1);
}

TEST(ServerVideoStream, KeyFrameIsKeptForASinkThatAttachesLate) {
    tarv::test::NvrStreamPeer peer;
    StreamSink sink;
    CapturingStream stream;
    Connect(stream, peer);
    // Without an owner the head is parsed past; it marks a new stream.
    ASSERT_TRUE(peer.Send("HTTP/1.1 200 OK\r\n\r\n" + Video(20, 1, "KEY20")));
    ASSERT_TRUE(peer.SendFiller());
    for (int i = 0; i < 500 && !stream.HasCachedKeyFrame(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(stream.HasCachedKeyFrame());
    EXPECT_TRUE(stream.NewStream());
    stream.AddSink(&sink);
    ASSERT_TRUE(peer.Send(Video(21, 2, "P21")));
    ASSERT_TRUE(peer.SendFiller());
    ASSERT_TRUE(sink.WaitForCount(2));
    const auto frames = sink.Frames();
    EXPECT_EQ(frames[0].picture, "KEY20");
    EXPECT_EQ(frames[0].gop, 0);
    EXPECT_EQ(frames[1].picture, "P21");
    EXPECT_FALSE(stream.HasCachedKeyFrame());
}

// A frame is handed on once its last byte came, however short, with nothing sent after it: a
// step's answer or a still scene's P-frame never waits for the next frame's bytes.
TEST(ServerVideoStream, AWholeFrameIsHandedOnAtOnceHoweverShort) {
    tarv::test::NvrStreamPeer peer;
    StreamSink sink;
    CapturingStream stream;
    stream.AddSink(&sink);
    Connect(stream, peer);
    ASSERT_TRUE(peer.Send("HTTP/1.1 200 OK\r\n\r\n" + Video(1, 1, "K1")));
    ASSERT_TRUE(sink.WaitForCount(1));
    const std::string second = Video(2, 2, "P2");
    ASSERT_TRUE(peer.Send(second.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.Frames().size(), 1u);
    ASSERT_TRUE(peer.Send(second.substr(20)));
    ASSERT_TRUE(sink.WaitForCount(2));
    const auto frames = sink.Frames();
    EXPECT_EQ(frames[0].picture, "K1");
    EXPECT_EQ(frames[1].picture, "P2");
}

TEST(ServerVideoStream, TimeJumpsOfMoreThanTwoSecondsResetTheAudioBuffer) {
    tarv::test::NvrStreamPeer peer;
    StreamSink sink;
    CapturingStream stream;
    stream.AddSink(&sink);
    Connect(stream, peer);
    ASSERT_TRUE(peer.Send(Video(1, 1, "A", 1000) + Video(2, 2, "B", 1002) + Video(3, 2, "C", 1007) +
                          Video(4, 2, "D", 1002)));
    ASSERT_TRUE(peer.SendFiller());
    ASSERT_TRUE(sink.WaitForCount(4));
    EXPECT_EQ(stream.Resets(), 2);  // 1002 -> 1007 and back
}

TEST(ServerVideoStream, PeerCloseReportsTheEnd) {
    tarv::test::NvrStreamPeer peer;
    Opened owner;
    CapturingStream stream;
    stream.SetServerCallback(&owner);
    Connect(stream, peer);
    peer.Close();
    ASSERT_TRUE(owner.WaitClosed());
    ASSERT_TRUE(stream.ThreadEnded().Wait(5000));
    EXPECT_EQ(owner.ClosedCount(), 1);
}

// A sink that names, at a turn, the frame the test says it shows.
class ShowingSink : public StreamSink {
  public:
    int64_t DropFramesNotShown() override {
        ++drops;
        queued = 0;
        return shown.load();
    }
    int64_t ShownFrame() override { return shown.load(); }
    int QueuedFrames() override { return queued.load(); }
    std::atomic<int64_t> shown{-1};
    // Frames the decoder has still to take, as the test says (a decoder behind).
    std::atomic<int> queued{0};
    // How often the stream dropped what the sink had not shown (a turn, a step back, a resume
    // after backward play).
    std::atomic<int> drops{0};
};

// An NVR's recording as the turn tests send it: 24 frames a second, whole-second times, a key
// frame every `gop` frames, each frame's picture its own. Frame ids are running numbers (they go
// on counting up after a turn) or the frames' own numbers (they fall going back).
struct TurnClip {
    static constexpr int kFps = 24;
    static constexpr uint32_t kFirstSecond = 1000;
    int gop = kFps;
    int keyPhase = 0;  // key frames at keyPhase, keyPhase + gop, ...
    bool runningIds = true;
    uint32_t nextId = 1;
    uint32_t lastSentId = 0;
    // Bytes each picture is padded to (a key frame five times as many), for frames of 1080p
    // sizes; 0 keeps them short.
    size_t pictureBytes = 0;
    uint8_t codecNibble = 0xF;  // the stream's codec (0xF H.264, 0xD MJPEG)
    // Frames whose bytes are another frame's (a coded picture that repeats an earlier one of its
    // group byte for byte): frame -> the frame whose picture it carries.
    std::map<int, int> sameBytesAs;

    // Index kSameBytes + i sends frame i's bytes again at i's place in the clip: a frame whose
    // coded picture repeats an earlier one (a still scene's skipped frames do).
    static constexpr int kSameBytes = 100000;
    bool Key(int i) const {
        i %= kSameBytes;
        return i % gop == keyPhase % gop;
    }
    uint32_t Time(int i) const {
        return kFirstSecond + static_cast<uint32_t>(i % kSameBytes / kFps);
    }
    std::string Picture(int i) const {
        i %= kSameBytes;
        std::string text = "picture " + std::to_string(i) + " ";
        const size_t bytes = Key(i) ? 5 * pictureBytes : pictureBytes;
        if (text.size() < bytes) {
            text.append(bytes - text.size(), static_cast<char>('a' + i % 26));
        }
        return text;
    }
    // The frame as the NVR sends it now; running ids count every frame sent.
    // Ids skip 256-258 (frames without a picture), as an NVR's do.
    std::string Send(int i) {
        if (nextId >= 256 && nextId <= 258) {
            nextId = 259;
        }
        uint32_t id = runningIds ? nextId : static_cast<uint32_t>(i) + 1;
        id += !runningIds && id >= 256 ? 3 : 0;
        ++nextId;
        lastSentId = id;
        const auto same = sameBytesAs.find(i);
        return Video(id, Key(i) ? 1 : 2, Picture(same == sameBytesAs.end() ? i : same->second),
                     Time(i), codecNibble);
    }
    // The key frame before frame i, -1 when none.
    int KeyBefore(int i) const { return i <= 0 ? -1 : (i - 1) / gop * gop; }
};

int ClipIndexOf(const Seen& seen) {
    const std::string prefix = "picture ";
    if (seen.picture.rfind(prefix, 0) != 0) {
        return -1;
    }
    return std::stoi(seen.picture.substr(prefix.size()));
}

// The NVR is asked to turn while its forward frames up to two after the one shown have been
// handed on (the sink had not shown them yet). It sends three more forward frames, then plays
// backward from where it was: the key frame before the last frame it sent, and one key frame
// before the other. Reversed at every frame of a second, with key frames every second and every
// half second, and frame ids running on or falling: the first frame handed on after the turn is
// the NVR's first backward key frame that is not later than the picture shown, no later frame is
// ever handed on, and the play time never passes the picture shown.
TEST(ServerVideoTurn, BackwardPlayStartsAtTheFirstKeyFrameNotLaterThanThePictureShown) {
    std::string faults;
    for (const int gop : {TurnClip::kFps, TurnClip::kFps / 2}) {
        for (const bool runningIds : {true, false}) {
            for (int shown = 2 * TurnClip::kFps; shown < 3 * TurnClip::kFps; ++shown) {
                TurnClip clip;
                clip.gop = gop;
                clip.runningIds = runningIds;
                const std::string row = "gop " + std::to_string(gop) +
                                        (runningIds ? " running ids" : " own ids") + " shown " +
                                        std::to_string(shown);
                tarv::test::NvrStreamPeer peer;
                ShowingSink sink;
                CapturingStream stream;
                stream.AddSink(&sink);
                Connect(stream, peer);
                const int lastHanded = shown + 2;
                std::string wire;
                uint32_t shownId = 0;
                for (int i = 0; i <= lastHanded; ++i) {
                    if (i == shown) {
                        shownId = clip.runningIds ? clip.nextId : static_cast<uint32_t>(i) + 1;
                    }
                    wire += clip.Send(i);
                }
                ASSERT_TRUE(peer.Send(wire));
                ASSERT_TRUE(peer.SendFiller());
                ASSERT_TRUE(sink.WaitForCount(static_cast<size_t>(lastHanded) + 1)) << row;
                const size_t before = sink.Frames().size();

                sink.shown = shownId;
                stream.BeginTurn();
                wire.clear();
                int lastSent = lastHanded;
                for (int i = lastHanded + 1; i <= lastHanded + 3; ++i) {
                    wire += clip.Send(i);
                    lastSent = i;
                }
                const uint32_t lastForwardId = clip.lastSentId;
                ASSERT_TRUE(peer.Send(wire));
                ASSERT_TRUE(peer.SendFiller());
                for (int i = 0; i < 5000 && stream.FrameId() != lastForwardId; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(stream.FrameId(), lastForwardId) << row;
                if (stream.LastVideoTime() > clip.Time(shown)) {
                    faults += "\n  " + row + ": play time " +
                              std::to_string(stream.LastVideoTime()) + " after the turn";
                }

                // Backward: key frames from the one before the last sent, until three that are
                // not later than the picture shown have gone.
                wire.clear();
                std::vector<int> want;
                for (int key = clip.KeyBefore(lastHanded); key >= 0 && want.size() < 3;
                     key = clip.KeyBefore(key)) {
                    wire += clip.Send(key);
                    if (key <= shown) {
                        want.push_back(key);
                    }
                }
                ASSERT_TRUE(peer.Send(wire));
                ASSERT_TRUE(peer.SendFiller());
                sink.WaitForCount(before + want.size());
                // The stream is parsed in order: once the last backward frame is in, so is all.
                for (int i = 0; i < 5000 && stream.FrameId() != clip.lastSentId; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::vector<int> got;
                const auto frames = sink.Frames();
                for (size_t i = before; i < frames.size(); ++i) {
                    got.push_back(ClipIndexOf(frames[i]));
                }
                if (got != want) {
                    std::string text =
                        "\n  " + row + " (last sent " + std::to_string(lastSent) + "): handed";
                    for (int g : got) {
                        text += " " + std::to_string(g);
                    }
                    text += ", want";
                    for (int w : want) {
                        text += " " + std::to_string(w);
                    }
                    faults += text;
                }
            }
        }
    }
    EXPECT_TRUE(faults.empty()) << faults;
}

// A turn right after a turn that handed nothing on, both before the NVR turned: the second turn
// goes back from the same picture. The NVR's forward frames, a key frame of the same second and
// of the next among them, never show; its first backward key frame not later than the picture
// shown does. Rows: the sink names the picture shown at both turns, or only at the first.
TEST(ServerVideoTurn, ATurnRightAfterATurnThatHandedNothingOnTurnsFromTheSamePicture) {
    struct Row {
        const char* name;
        bool namedAtSecondTurn;
    };
    for (const Row& row : {Row{"named at both turns", true}, Row{"named at the first", false}}) {
        SCOPED_TRACE(row.name);
        TurnClip clip;
        clip.gop = TurnClip::kFps / 2;
        tarv::test::NvrStreamPeer peer;
        ShowingSink sink;
        CapturingStream stream;
        stream.AddSink(&sink);
        Connect(stream, peer);
        // Frame 50 shows (second 1002, after its key frame 48); 51 was handed on.
        const int shown = 50;
        std::string wire;
        for (int i = 0; i <= shown + 1; ++i) {
            wire += clip.Send(i);
        }
        ASSERT_TRUE(peer.Send(wire));
        ASSERT_TRUE(peer.SendFiller());
        ASSERT_TRUE(sink.WaitForCount(static_cast<size_t>(shown) + 2));
        const size_t before = sink.Frames().size();

        sink.shown = shown + 1;  // running ids count from 1
        stream.BeginTurn();
        wire = clip.Send(52);
        wire += clip.Send(53);
        ASSERT_TRUE(peer.Send(wire));
        ASSERT_TRUE(peer.SendFiller());
        for (int i = 0; i < 5000 && stream.FrameId() != clip.lastSentId; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Undone before the NVR turned, and turned again at once.
        stream.EndTurn();
        if (!row.namedAtSecondTurn) {
            sink.shown = -1;
        }
        stream.BeginTurn();
        wire.clear();
        for (int i = 54; i <= 73; ++i) {  // key frames 60 (second 1002) and 72 (second 1003)
            wire += clip.Send(i);
        }
        wire += clip.Send(48);  // backward from 50
        wire += clip.Send(36);
        ASSERT_TRUE(peer.Send(wire));
        ASSERT_TRUE(peer.SendFiller());
        sink.WaitForCount(before + 2);
        for (int i = 0; i < 5000 && stream.FrameId() != clip.lastSentId; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<int> got;
        const auto frames = sink.Frames();
        for (size_t i = before; i < frames.size(); ++i) {
            got.push_back(ClipIndexOf(frames[i]));
        }
        EXPECT_EQ(got, (std::vector<int>{48, 36}));
        EXPECT_LE(stream.LastVideoTime(), clip.Time(shown));
    }
}

// One act of a turn script: the NVR sends frames (clip indexes, in the order sent), the sink
// names the picture it shows, or the session's commands reach the stream.
struct TurnAct {
    enum Kind {
        Send,
        Show,
        Watch,
        Turn,
        Resume,
        Seek,
        SeekBackward,
        SeekPaused,
        // A step the NVR takes at once (it answers the request as it is asked).
        StepBack,
        StepForward,
        // A step asked and not taken yet (its request has had no answer); StepTaken when the NVR
        // answers it.
        StepBackAsked,
        StepForwardAsked,
        StepTaken,
        // frames: milliseconds to let pass.
        Wait,
        // The command's change to the stream, undone as the session undoes it when the NVR
        // refuses the request.
        ResumeRefused,
        StepBackRefused,
        StepForwardRefused,
        PlayTimeAtMost,
        // Wait until the stream has handed on the step's frame it held back (its answer ended).
        AnswerEnded,
        // The stream still holds a step's frame back (its answer has not ended).
        StillHolds,
        // Send without waiting for a step's answer to end: the next act comes right after the
        // frames (a command before the step's picture shows).
        SendNow,
        // The times the stream dropped what the sink had not shown since the Watch.
        DropsSinceWatch,
        // The frames the sink has still to decode, until it drops them.
        Queued
    };
    Kind kind;
    std::vector<int> frames;  // Send: clip indexes; Show: the one shown; PlayTimeAtMost: seconds
};

std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) {
        v.push_back(i);
    }
    return v;
}

// The frames a sink got, as "index:flags" (f flushBefore, d drainAfter, o onScreen, x
// decodeOnly; no colon without flags).
std::string HandedText(const std::vector<Seen>& frames, size_t from) {
    std::string text;
    for (size_t i = from; i < frames.size(); ++i) {
        const Seen& f = frames[i];
        std::string flags;
        flags += f.flushBefore ? "f" : "";
        flags += f.drainAfter ? "d" : "";
        flags += f.onScreen ? "o" : "";
        flags += f.decodeOnly ? "x" : "";
        text += (text.empty() ? "" : " ") + std::to_string(ClipIndexOf(f)) +
                (flags.empty() ? "" : ":" + flags);
    }
    return text;
}

// Frames `from`..`to` as HandedText writes them: the first with `first`, the last with `last`,
// the others with `middle` (flags as in HandedText, "" for none).
std::string Marked(int from, int to, const std::string& first, const std::string& middle,
                   const std::string& last) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        const std::string& flags = i == from ? first : (i == to ? last : middle);
        text += (text.empty() ? "" : " ") + std::to_string(i) + (flags.empty() ? "" : ":" + flags);
    }
    return text;
}

// Plays a turn script against a stream and a sink that names the picture the script says it
// shows: the frames handed on from the script's Watch on, as HandedText writes them.
std::string RunTurnActs(int gop, int keyPhase, bool runningIds, size_t pictureBytes,
                        const std::vector<TurnAct>& acts, uint8_t codecNibble = 0xF,
                        std::vector<Seen>* handed = nullptr,
                        const std::map<int, int>& sameBytesAs = {}) {
    using A = TurnAct;
    TurnClip clip;
    clip.codecNibble = codecNibble;
    clip.sameBytesAs = sameBytesAs;
    clip.gop = gop;
    clip.keyPhase = keyPhase;
    clip.runningIds = runningIds;
    clip.pictureBytes = pictureBytes;
    tarv::test::NvrStreamPeer peer;
    ShowingSink sink;
    CapturingStream stream;
    stream.AddSink(&sink);
    EXPECT_TRUE(stream.Open(peer.Host(), peer.Port(), "3"));
    if (!peer.AcceptRequest()) {
        ADD_FAILURE() << "no stream request";
        return {};
    }
    std::map<int, uint32_t> idOf;  // clip index -> id it was last sent with
    uint32_t sentinel = 256;
    size_t watchFrom = 0;
    int dropsAtWatch = 0;
    for (const TurnAct& act : acts) {
        switch (act.kind) {
            case A::Send:
            case A::SendNow: {
                std::string wire;
                for (const int i : act.frames) {
                    wire += clip.Send(i);
                    idOf[i] = clip.lastSentId;
                }
                // A frame without a picture behind them: once its header is parsed, every
                // frame before it has been handed on or dropped.
                sentinel = sentinel == 258 ? 256 : sentinel + 1;
                wire += Video(sentinel, 2, "none", clip.Time(act.frames.back()));
                EXPECT_TRUE(peer.Send(wire));
                EXPECT_TRUE(peer.SendFiller());
                for (int i = 0; i < 10000 && stream.FrameId() != sentinel; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_EQ(stream.FrameId(), sentinel);
                if (act.kind == A::SendNow) {
                    break;
                }
                // A step's last frame goes on once the NVR has sent nothing more for a while.
                for (int i = 0; i < 5000 && stream.HoldsStepFrame(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_FALSE(stream.HoldsStepFrame());
                break;
            }
            case A::AnswerEnded:
                for (int i = 0; i < 5000 && stream.HoldsStepFrame(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_FALSE(stream.HoldsStepFrame());
                break;
            case A::StillHolds:
                EXPECT_TRUE(stream.HoldsStepFrame());
                break;
            case A::Show:
                sink.shown = idOf.at(act.frames.front());
                break;
            case A::Queued:
                sink.queued = act.frames.front();
                break;
            case A::Watch:
                watchFrom = sink.Frames().size();
                dropsAtWatch = sink.drops.load();
                break;
            case A::DropsSinceWatch:
                EXPECT_EQ(sink.drops.load() - dropsAtWatch, act.frames.front())
                    << "handed so far: " << HandedText(sink.Frames(), watchFrom);
                break;
            case A::Turn:
                stream.BeginTurn();
                break;
            case A::Resume:
                stream.ResumeForward();
                break;
            case A::Seek:
                stream.BeginSeek(1);
                break;
            case A::SeekBackward:
                stream.BeginSeek(-1);
                break;
            case A::SeekPaused:
                stream.BeginSeek(0);
                break;
            // As the playback session asks a step: the answer before it ended first.
            case A::StepBack:
            case A::StepForward:
            case A::StepBackAsked:
            case A::StepForwardAsked:
                stream.EndStepAnswer();
                stream.BeginStep(act.kind == A::StepBack || act.kind == A::StepBackAsked ? -1 : 1);
                if (act.kind == A::StepBack || act.kind == A::StepForward) {
                    stream.StepTaken();
                }
                break;
            case A::StepTaken:
                stream.StepTaken();
                break;
            case A::Wait:
                std::this_thread::sleep_for(std::chrono::milliseconds(act.frames.front()));
                break;
            case A::ResumeRefused: {
                const auto before = stream.SaveTurnState();
                stream.ResumeForward();
                stream.RestoreTurnState(before);
                break;
            }
            case A::StepBackRefused: {
                stream.EndStepAnswer();
                const auto before = stream.SaveTurnState();
                stream.BeginStep(-1);
                stream.RestoreTurnState(before);
                break;
            }
            case A::StepForwardRefused: {
                stream.EndStepAnswer();
                const auto before = stream.SaveTurnState();
                stream.BeginStep(1);
                stream.RestoreTurnState(before);
                break;
            }
            case A::PlayTimeAtMost:
                EXPECT_LE(stream.LastVideoTime(), act.frames.front())
                    << "handed so far: " << HandedText(sink.Frames(), watchFrom);
                break;
        }
    }
    if (handed != nullptr) {
        const auto frames = sink.Frames();
        handed->assign(frames.begin() + static_cast<std::ptrdiff_t>(watchFrom), frames.end());
    }
    return HandedText(sink.Frames(), watchFrom);
}

// Frames the NVR sends alone (backward play, frame steps) and forward play after them, seeks
// between forward runs, and the play time while a turn ends in a wait for a key frame: the
// frames handed on from the row's Watch on, with their marks, and the play time where a row
// checks it. Backward play and steps hand key frames flushBefore + drainAfter (each shows at
// once); forward play after a drain restarts at a key frame (flushBefore), and the one on
// screen, sent again, is onScreen; frames that are no key frame after a drain are dropped.
// Places of two forward runs are never compared: after a seek back, a key frame that the run
// before handed on does not start backward play when the new run handed it after the picture
// shown. A seek in backward play goes on backward from the new place (key frames handed alone,
// later than the picture shown or not), and forward play after a seek is never held against the
// picture shown before it, while frames of the old place still on their way stay in its run.
// Within a second backward play never goes forward: a key frame later than the last one it
// handed on (the NVR's forward frames, a step's answer that came late) is dropped. A step
// forward's key frame is placed after the frame it stepped from; after a seek the codec starts
// afresh at the new place's first key frame.
// A step's answer may be one key frame, the key frame at or before the target and every frame up
// to it, or (a step forward) the next frame alone: every frame is handed in order, the last one
// drainAfter once the answer ends, and a frame that goes on from a drained step's picture has
// the frames since its key frame handed again first (decodeOnly, the one on screen onScreen).
// Resumed after steps, the NVR may send the frames up to the picture on screen again (handed
// decodeOnly, that picture's frame onScreen) or go on with the frame after it.
TEST(ServerVideoTurn, FramesHandedAloneAndForwardRunsAcrossSeeks) {
    using A = TurnAct;
    struct Row {
        std::string name;
        int gop;
        int keyPhase;
        bool runningIds;
        std::vector<TurnAct> acts;
        std::string want;
    };
    // Paused at 49 (key frames every 50), steps +1 +1 +1 -1 -1 -1, then resumed, for each way
    // the NVR answers a step and goes on after it.
    const auto issueSteps = [](std::vector<std::vector<int>> answers, std::vector<int> resume) {
        std::vector<TurnAct> acts{{A::Send, Range(0, 49)}, {A::Show, {49}}, {A::Watch, {}}};
        const int directions[] = {1, 1, 1, -1, -1, -1};
        for (size_t i = 0; i < answers.size(); ++i) {
            acts.push_back({directions[i] > 0 ? A::StepForward : A::StepBack, {}});
            acts.push_back({A::Send, answers[i]});
            acts.push_back({A::Show, {answers[i].back()}});
        }
        acts.push_back({A::Resume, {}});
        acts.push_back({A::Send, resume});
        return acts;
    };
    const std::vector<std::vector<int>> oneKey{{50}, {100}, {150}, {100}, {50}, {0}};
    const std::vector<std::vector<int>> upToTarget{{50},     {50, 51}, {50, 51, 52},
                                                   {50, 51}, {50},     Range(0, 49)};
    const std::vector<std::vector<int>> nextAlone{{50}, {51}, {52}, {50, 51}, {50}, Range(0, 49)};
    const std::string oneKeyText = "50:fd 100:fd 150:fd 100:fd 50:fd 0:fd";
    const std::string upToText =
        "50:fd 50:fx 51:d 50:fx 51:x 52:d 50:fx 51:d 50:fd " + Marked(0, 49, "fx", "x", "d");
    const std::string nextAloneText =
        "50:fd 50:fox 51:d 50:fx 51:ox 52:d 50:fx 51:d 50:fd " + Marked(0, 49, "fx", "x", "d");
    std::vector<Row> rows = {
        {"steps answered by one key frame each, resumed from the key frame on screen", 50, 0, false,
         issueSteps(oneKey, {0, 1, 2}), oneKeyText + " 0:fox 1 2"},
        {"steps answered by one key frame each, resumed with the frame after it", 50, 0, false,
         issueSteps(oneKey, {1, 2, 3}), oneKeyText + " 0:fox 1 2 3"},
        {"steps answered up to the target, resumed from the key frame on screen", 50, 0, false,
         issueSteps(upToTarget, Range(0, 52)),
         upToText + " " + Marked(0, 49, "fx", "x", "ox") + " 50 51 52"},
        {"steps answered up to the target, resumed with the frame after it", 50, 0, false,
         issueSteps(upToTarget, {50, 51, 52}), upToText + " 50:f 51 52"},
        {"steps forward answered by the next frame alone, resumed from the key frame on screen", 50,
         0, true, issueSteps(nextAlone, Range(0, 52)),
         nextAloneText + " " + Marked(0, 49, "fx", "x", "ox") + " 50 51 52"},
        {"steps forward answered by the next frame alone, resumed with the frame after it", 50, 0,
         true, issueSteps(nextAlone, {50, 51, 52}), nextAloneText + " 50:f 51 52"},
    };
    // A step, then a turn undone before the NVR answered it (command 15 twice): the NVR goes on
    // from the step's key frame, sending the frames up to the picture on screen again, or from
    // further back where its turn took it; either way the frames sent again are matched, never
    // handed after a replay of the same frames.
    const auto stepThenUndoneTurn = [](std::vector<int> resume) {
        return std::vector<TurnAct>{
            {A::Send, Range(0, 49)}, {A::Show, {49}},     {A::Watch, {}},
            {A::StepForward, {}},    {A::Send, {50, 51}}, {A::Show, {51}},
            {A::Turn, {}},           {A::Resume, {}},     {A::Send, resume}};
    };
    rows.push_back({"a step, a turn undone at once, the NVR sends the step's frames again", 50, 0,
                    false, stepThenUndoneTurn(Range(50, 53)), "50:fx 51:d 50:fx 51:ox 52 53"});
    rows.push_back({"a step, a turn undone at once, the NVR goes on from the key frame before", 50,
                    0, true, stepThenUndoneTurn(Range(0, 53)), "50:fx 51:d 50:fx 51:ox 52 53"});
    rows.push_back({"a step, a turn undone at once, the NVR goes on with the frame after it", 50, 0,
                    false, stepThenUndoneTurn({52, 53}), "50:fx 51:d 50:fx 51:ox 52 53"});
    // The NVR's backward key frame came before the undo but had not shown: the picture on
    // screen is still the step's, and the NVR goes on from that key frame. So too when play was
    // paused and resumed again before the NVR sent anything: the frames up to the picture on
    // screen are matched as after one resume.
    const auto keyDroppedByUndo = [](int resumes) {
        std::vector<TurnAct> acts{{A::Send, Range(0, 19)}, {A::Show, {19}}, {A::Watch, {}},
                                  {A::StepForward, {}},    {A::Send, {20}}, {A::Show, {20}},
                                  {A::Turn, {}},           {A::Send, {0}}};
        for (int i = 0; i < resumes; ++i) {
            acts.push_back({A::Resume, {}});
        }
        acts.push_back({A::Send, Range(0, 22)});
        return acts;
    };
    const std::string fromDroppedKey = "20:d 0:fd " + Marked(0, 19, "fx", "x", "x") + " 20:o 21 22";
    rows.push_back(
        {"a step, a backward key frame dropped unseen by the undo, the NVR goes on from it", 50, 0,
         false, keyDroppedByUndo(1), fromDroppedKey});
    rows.push_back(
        {"a step, a backward key frame dropped unseen by the undo, a pause and a resume again", 50,
         0, false, keyDroppedByUndo(2), fromDroppedKey});
    // Steps forward from backward play's key frame on screen, then a resume before any answer
    // came: the NVR took the resume first and never answers the steps. It plays forward from
    // that key frame, which is on screen already: the pictures after it show, one by one.
    rows.push_back({"steps forward from backward play's key frame, resumed before any answer",
                    50,
                    0,
                    false,
                    {{A::Send, Range(0, 60)},
                     {A::Show, {60}},
                     {A::Turn, {}},
                     {A::Send, {50}},
                     {A::Show, {50}},
                     {A::Watch, {}},
                     {A::StepForward, {}},
                     {A::StepForward, {}},
                     {A::Resume, {}},
                     {A::Send, {50, 51, 52}}},
                    "50:fox 51 52"});
    // The same steps and resume with an NVR that answers in turn, each step with the key frame
    // on screen and every frame up to its target: the key frame first is the first step's
    // answer, not the NVR playing forward. Each step's picture shows, then play goes on.
    rows.push_back({"steps forward from backward play's key frame answered in turn, then resumed",
                    50,
                    0,
                    false,
                    {{A::Send, Range(0, 60)},
                     {A::Show, {60}},
                     {A::Turn, {}},
                     {A::Send, {50}},
                     {A::Show, {50}},
                     {A::Watch, {}},
                     {A::StepForward, {}},
                     {A::StepForward, {}},
                     {A::Resume, {}},
                     {A::Send, {50, 51}},
                     {A::Send, {50, 51, 52}},
                     {A::Send, {53, 54}}},
                    "50:fox 51 50:fx 51:ox 52 53 54"});
    // At the start of the recording the NVR turns late: it sends the key frame on screen and the
    // frames after it, then the next key frame of the same second. That one is later than the
    // key frame backward play took (forward frames followed it), and never shows.
    rows.push_back(
        {"forward frames after backward play's key frame: a key frame of its second after them is "
         "later",
         TurnClip::kFps / 2,
         0,
         true,
         {{A::Send, Range(0, 2)},
          {A::Show, {0}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {0, 1, 2, 3, 12}}},
         "0:fd"});
    // The same, and the NVR, which sent backward play no key frame before the one on screen,
    // goes on forward from where it stands: a step forward answered by the next frame alone, or
    // a resume that sends the frames after it. The later key frame is handed first, unseen:
    // without it the frame after it refers to a picture the codec never had, and play waits for
    // the next key frame. After it the resume shows the pictures after its own; the step's drain
    // shows the last picture in display order, which with B-frames may be the run's own, so
    // nothing of the run is marked as on screen.
    for (const bool running : {true, false}) {
        const std::string ids = running ? ", running ids" : ", own ids";
        const std::vector<TurnAct> late{
            {A::Send, Range(0, 2)},      {A::Show, {0}}, {A::Watch, {}}, {A::Turn, {}},
            {A::Send, {0, 1, 2, 3, 12}}, {A::Show, {0}}, {A::Resume, {}}};
        std::vector<TurnAct> step = late;
        step.push_back({A::StepForward, {}});
        step.push_back({A::Send, {13}});
        rows.push_back(
            {"a later key frame backward play dropped, then a step forward of the next "
             "frame alone" +
                 ids,
             TurnClip::kFps / 2, 0, running, step, "0:fd 12:fx 13:d"});
        std::vector<TurnAct> resume = late;
        resume.push_back({A::Send, {13, 14, 15}});
        rows.push_back(
            {"a later key frame backward play dropped, then a resume that goes on "
             "after it" +
                 ids,
             TurnClip::kFps / 2, 0, running, resume, "0:fd 12:fox 13 14 15"});
    }
    // Backward play handed the key frame before the one on screen, and a resume dropped it before
    // it showed. The NVR goes on forward from that key frame, where it stands: its frames come
    // before the picture on screen and none shows. Paused there, a step forward answered by the
    // next frame alone shows that frame's picture (the NVR's own target): the frames since that
    // key frame are handed first, unseen. Without them the frame refers to pictures the codec
    // never had, and the step shows nothing.
    for (const bool running : {true, false}) {
        const std::string ids = running ? ", running ids" : ", own ids";
        const std::vector<TurnAct> behind{
            {A::Send, Range(0, 60)}, {A::Show, {60}}, {A::Turn, {}},
            {A::Send, {50}},         {A::Show, {50}}, {A::Send, {0}},
            {A::Watch, {}},          {A::Resume, {}}, {A::Send, Range(0, 3)}};
        std::vector<TurnAct> step = behind;
        step.push_back({A::StepForward, {}});
        step.push_back({A::Send, {4}});
        rows.push_back(
            {"forward from a key frame before the picture on screen, then a step "
             "forward of the next frame alone" +
                 ids,
             50, 0, running, step, Marked(0, 3, "fx", "x", "x") + " 4:d"});
        // Played on instead: the frames up to the picture on screen never show, and play goes
        // on after it.
        std::vector<TurnAct> resume = behind;
        resume.push_back({A::Send, Range(4, 52)});
        rows.push_back({"forward from a key frame before the picture on screen, played on" + ids,
                        50, 0, running, resume, "50:fo 51 52"});
    }
    // The same while the frames up to the picture on screen are awaited again: backward play
    // handed key frames 50 and 0 and neither showed, so the resume waits for the NVR to send 50
    // to 55 again. The NVR goes on from 0 instead, where it stands: those frames are skipped
    // unseen, and a step forward answered by the next frame alone shows that frame's picture.
    for (const bool running : {true, false}) {
        const std::string ids = running ? ", running ids" : ", own ids";
        const std::vector<TurnAct> skipped{
            {A::Send, Range(0, 60)}, {A::Show, {55}}, {A::Turn, {}},   {A::Send, {50}},
            {A::Send, {0}},          {A::Watch, {}},  {A::Resume, {}}, {A::Send, Range(0, 3)}};
        std::vector<TurnAct> step = skipped;
        step.push_back({A::StepForward, {}});
        step.push_back({A::Send, {4}});
        rows.push_back(
            {"frames sent again awaited, the NVR forward from an earlier key frame, "
             "then a step forward of the next frame alone" +
                 ids,
             50, 0, running, step, Marked(0, 3, "fx", "x", "x") + " 4:d"});
        std::vector<TurnAct> resume = skipped;
        resume.push_back({A::Send, Range(4, 57)});
        rows.push_back(
            {"frames sent again awaited, the NVR forward from an earlier key frame, "
             "played on" +
                 ids,
             50, 0, running, resume, Marked(50, 55, "fx", "x", "o") + " 56 57"});
    }
    // The NVR turns late from a key frame of the picture's second: after it and the frames it
    // sent forward from it, the key frame before it, of the same second, is earlier.
    for (const bool running : {true, false}) {
        rows.push_back(
            {std::string("forward frames after backward play's key frame, then an earlier "
                         "key frame of its second, ") +
                 (running ? "running ids" : "own ids"),
             TurnClip::kFps / 2,
             0,
             running,
             {{A::Send, Range(0, 14)},
              {A::Show, {14}},
              {A::Watch, {}},
              {A::Turn, {}},
              {A::Send, {12, 13, 14, 15, 0}}},
             "12:fd 0:fd"});
    }
    // A turn that dropped the NVR's forward frames, then a step back, both unanswered, and a
    // resume: the frames the turn dropped were kept, so play goes on with the NVR's next frame
    // (none of them shows), not at the next key frame.
    std::string goesOn = Marked(0, 16, "fx", "x", "x") + " 17:ox " + Marked(18, 21, "x", "x", "x");
    for (int i = 22; i <= 52; ++i) {
        goesOn += " " + std::to_string(i);
    }
    rows.push_back(
        {"a turn that dropped frames, a step back and a resume: on from the frames dropped",
         50,
         0,
         true,
         {{A::Send, Range(0, 17)},
          {A::Show, {17}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(18, 21)},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::Send, Range(22, 52)}},
         goesOn});
    const Row earlierRows[] = {
        {"a resume the NVR refused leaves backward play as it was",
         12,
         0,
         false,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {36, 24}},
          {A::Show, {24}},
          {A::ResumeRefused, {}},
          {A::Send, {12, 0}}},
         "36:fd 24:fd 12:fd 0:fd"},
        {"a step back the NVR refused leaves forward play as it was",
         12,
         0,
         false,
         {{A::Send, Range(0, 10)},
          {A::Show, {10}},
          {A::Watch, {}},
          {A::StepBackRefused, {}},
          {A::Send, {11, 12}}},
         "11 12"},
        {"backward play, then resumed from the key frame shown",
         24,
         0,
         true,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {41, 42}},
          {A::Send, {24, 0}},
          {A::PlayTimeAtMost, {1000}},
          {A::Show, {0}},
          {A::Resume, {}},
          {A::Send, {0, 1, 2}}},
         "24:fd 0:fd 0:fo 1 2"},
        {"backward play, frames in flight before the NVR resumes are dropped",
         12,
         0,
         false,
         {{A::Send, Range(0, 30)},
          {A::Show, {29}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {24, 12}},
          {A::Show, {12}},
          {A::Resume, {}},
          {A::Send, {0, 12, 13, 14}}},
         "24:fd 12:fd 12:fo 13 14"},
        // The chain holds the key frame on screen: it is handed again (decode-only, as shown),
        // and the frames after it decode on it.
        {"backward play, then resumed by an NVR that goes on with the frame after the key frame",
         12,
         0,
         false,
         {{A::Send, Range(0, 30)},
          {A::Show, {29}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {24, 12}},
          {A::Show, {12}},
          {A::Resume, {}},
          {A::Send, {13, 14, 15}}},
         "24:fd 12:fd 12:fox 13 14 15"},
        {"seek back between two forward runs, own ids",
         24,
         12,
         false,
         {{A::Send, Range(60, 64)},
          {A::Seek, {}},
          {A::Send, Range(36, 62)},
          {A::Show, {55}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {60, 36, 12}}},
         "36:fd 12:fd"},
        {"seek back between two forward runs, running ids",
         24,
         12,
         true,
         {{A::Send, Range(60, 64)},
          {A::Seek, {}},
          {A::Send, Range(36, 62)},
          {A::Show, {55}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {60, 36, 12}}},
         "36:fd 12:fd"},
        {"a turn undone before the NVR turned waits for a key frame",
         24,
         0,
         true,
         {{A::Send, Range(0, 10)},
          {A::Show, {10}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(11, 30)},
          {A::PlayTimeAtMost, {1000}},
          {A::Resume, {}},
          {A::Send, Range(31, 40)},
          {A::PlayTimeAtMost, {1000}},
          {A::Send, Range(41, 50)}},
         "48:f 49 50"},
        {"steps back and forward by key frames, then resumed",
         12,
         0,
         true,
         {{A::Send, Range(0, 30)},
          {A::Show, {27}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::Send, {24}},
          {A::Show, {24}},
          {A::StepBack, {}},
          {A::Send, {12}},
          {A::PlayTimeAtMost, {1000}},
          {A::Show, {12}},
          {A::StepForward, {}},
          {A::Send, {24}},
          {A::Show, {24}},
          {A::Resume, {}},
          {A::Send, {24, 25, 26}}},
         "24:fd 12:fd 24:fd 24:fox 25 26"},
        // The NVR stands past the picture on screen (frames it sent are still on their way
        // to the screen): its step back goes from where it stands, and the picture it sends,
        // the key frame it sent last, shows although it is later than the one on screen.
        {"a step back whose frame is later than the picture shown",
         12,
         0,
         true,
         {{A::Send, Range(0, 26)},
          {A::Show, {22}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::Send, {24}},
          {A::Show, {24}},
          {A::StepBack, {}},
          {A::Send, {12}}},
         "24:fd 12:fd"},
        {"forward steps of an NVR that steps frame by frame through forward play",
         24,
         0,
         true,
         {{A::Send, Range(0, 30)},
          {A::Show, {28}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {31}},
          {A::Show, {31}},
          {A::StepForward, {}},
          {A::Send, {32}},
          {A::Show, {32}},
          {A::Resume, {}},
          {A::Send, {33}}},
         // Each step's frame drains the codec once the answer ended; the next frame goes on
         // from it after the frames since the key frame were handed again, the last of them
         // waiting for the picture on screen.
         "31:d " + Marked(24, 31, "fx", "x", "ox") + " 32:d " + Marked(24, 32, "fx", "x", "ox") +
             " 33"},
        {"a seek during backward play goes on backward from the new place, own ids",
         12,
         0,
         false,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {36, 24}},
          {A::Show, {24}},
          {A::SeekBackward, {}},
          {A::Send, {60, 48}},
          {A::Show, {48}},
          {A::Resume, {}},
          {A::Send, {48, 49, 50}}},
         "36:fd 24:fd 60:fd 48:fd 48:fo 49 50"},
        {"a seek during a turn the NVR has not begun goes on backward, running ids",
         12,
         0,
         true,
         {{A::Send, Range(0, 30)},
          {A::Show, {28}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {29, 30, 31}},
          {A::SeekBackward, {}},
          {A::Send, {72, 60}},
          {A::PlayTimeAtMost, {1002}}},
         "72:fd 60:fd"},
        {"backward play paused, a seek back while paused, then resumed",
         12,
         0,
         false,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {36, 24}},
          {A::Show, {24}},
          {A::SeekPaused, {}},
          {A::Resume, {}},
          {A::Send, Range(0, 3)}},
         "36:fd 24:fd 0:f 1 2 3"},
        {"within a second backward play never goes forward: a seek back, then a turn at once",
         12,
         0,
         false,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Seek, {}},
          {A::Turn, {}},
          {A::Send, Range(0, 13)},
          {A::Send, {12, 0}},
          {A::PlayTimeAtMost, {1000}}},
         "0:fd 0:fd"},
        // The NVR answers in turn: the steps' answers come before its backward frames, each
        // shows, and backward play goes on from the last.
        {"steps whose answers come after a turn was asked, then backward play",
         12,
         0,
         true,
         {{A::Send, Range(0, 40)},
          {A::Show, {38}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {36, 24}},
          {A::Show, {24}},
          {A::StepForward, {}},
          {A::StepForward, {}},
          {A::Turn, {}},
          {A::Send, {24}},
          {A::Send, {36}},
          {A::Send, {12}}},
         "36:fd 24:fd 24:fd 36:fd 12:fd"},
        {"within a second backward play never goes forward: the NVR plays on after the turn",
         12,
         0,
         false,
         {{A::Send, Range(0, 2)},
          {A::StepForward, {}},
          {A::Send, {12}},
          {A::StepBack, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Watch, {}},
          {A::Resume, {}},
          {A::Turn, {}},
          {A::Send, Range(0, 12)},
          {A::Send, {0}}},
         "0:fd 0:fd"},
        {"a step forward's key frame is placed after the frame it stepped from, running ids",
         12,
         0,
         true,
         {{A::Send, Range(0, 2)},
          {A::Show, {2}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {12}},
          {A::Show, {12}},
          {A::StepBack, {}},
          {A::Send, {0}}},
         "12:fd 0:fd"},
        {"a pause and resume in forward play keeps the forward run, running ids",
         12,
         0,
         true,
         {{A::Send, Range(0, 4)},
          {A::Resume, {}},
          {A::Send, Range(5, 6)},
          {A::Show, {5}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {0}}},
         "0:fd"},
        {"play resumed after a step back the NVR never answered keeps the forward run",
         12,
         0,
         true,
         {{A::Send, Range(0, 4)},
          {A::Show, {4}},
          {A::StepBack, {}},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::Send, Range(5, 6)},
          {A::Show, {6}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {0}}},
         "0:fd"},
        // The undo drops backward play's key frame before it shows: the NVR, forward again from
        // it, sends the frames up to the picture on screen again (none shows), and play goes on
        // with the frame after that picture.
        {"a turn and its undo after a resume with the frame after a step's, running ids",
         12,
         0,
         true,
         {{A::Send, Range(0, 2)},
          {A::Show, {2}},
          {A::StepForward, {}},
          {A::Send, {12}},
          {A::Show, {12}},
          {A::StepBack, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Resume, {}},
          {A::Send, {1, 2}},
          {A::Show, {2}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {0}},
          {A::Resume, {}},
          {A::Send, Range(0, 14)}},
         "0:fd 0:fx 1:x 2:o " + Marked(3, 14, "", "", "")},
        {"after a seek the codec starts afresh at the new place's first key frame",
         12,
         0,
         true,
         {{A::Send, Range(0, 13)},
          {A::Watch, {}},
          {A::Seek, {}},
          {A::Send, {14, 15}},
          {A::Send, Range(0, 2)}},
         "14 15 0:f 1 2"},
        {"frames of the old place that come after a seek stay in its run",
         12,
         0,
         true,
         {{A::Send, Range(0, 8)},
          {A::Seek, {}},
          {A::Send, {9, 10}},
          {A::Send, Range(0, 3)},
          {A::Show, {10}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {4, 5}},
          {A::Send, {0}}},
         "0:fd"},
        // Backward play showed key frame 12, then a seek and forward play: the new place's first
        // frames come without their key frame (0). They follow no frame the codec has: none is
        // handed after a replay of 12 (it would be damaged); play goes on at the next key frame.
        {"after backward play, a seek, the new place's frames before its key frame",
         12,
         0,
         false,
         {{A::Send, Range(0, 20)},
          {A::Show, {20}},
          {A::Turn, {}},
          {A::Send, {12}},
          {A::Show, {12}},
          {A::Resume, {}},
          {A::Seek, {}},
          {A::Watch, {}},
          {A::Send, {1, 2, 12, 13}}},
         "12:f 13"},
        // Paused after a seek before the NVR sent anything of the new place: a step forward
        // answered by the next frame alone refers to the new place's key frame, which the codec
        // never had. It is not handed (decoded on the old place's frames it would be damaged);
        // play goes on at the new place's key frame.
        {"a step after a seek answered by a frame that is no key frame",
         50,
         0,
         false,
         {{A::Send, Range(20, 29)},
          {A::Show, {29}},
          {A::Watch, {}},
          {A::Seek, {}},
          {A::Send, {30, 31}},
          {A::Show, {31}},
          {A::StepForward, {}},
          {A::Send, {1}},
          {A::StepForward, {}},
          {A::Send, {2}},
          {A::Resume, {}},
          {A::Send, Range(0, 3)}},
         "30 31 0:f 1 2 3"},
        // Resumed after backward play showed key frame 5, the NVR goes on from the key frame
        // before it (dropped: earlier than the picture on screen): the frames that follow that
        // key frame refer to it and are dropped too, never handed after a replay of 5.
        {"resumed from backward play's key frame, the NVR goes on from the key frame before it",
         5,
         0,
         false,
         {{A::Send, Range(0, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {5}},
          {A::Show, {5}},
          {A::Resume, {}},
          {A::Send, Range(0, 7)}},
         "5:fd 5:fo 6 7"},
        // Resumed from backward play's key frame, the NVR sends that key frame again (the
        // picture on screen), and the player pauses and steps back: the NVR answers from the key
        // frame before it, within the same second and with running ids (which say nothing of
        // places; the key frame before it was never handed on in this run). The NVR stood at
        // the picture on screen, so the answer is earlier and shows.
        {"resumed from backward play's key frame sent again, a step back within its second, "
         "running ids",
         5,
         0,
         true,
         {{A::Send, Range(5, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {5}},
          {A::Show, {5}},
          {A::Resume, {}},
          {A::Send, {5}},
          {A::StepBack, {}},
          {A::Send, Range(0, 4)}},
         "5:fd 5:fo 0:fx 1:x 2:x 3:x 4:d"},
        // Resumed after a step, the NVR sends the frames up to the picture on screen again; a
        // seek to the start comes while they are on their way. The rest of them still give the
        // codec what it had and never show; the seek's place starts at its own key frame.
        {"resumed after a step, a seek to the start while the frames sent again are on their "
         "way",
         50,
         0,
         false,
         {{A::Send, Range(0, 20)},
          {A::Show, {20}},
          {A::StepForward, {}},
          {A::Send, {21}},
          {A::AnswerEnded, {}},
          {A::Show, {21}},
          {A::Resume, {}},
          {A::Watch, {}},
          {A::Send, Range(0, 2)},
          {A::Seek, {}},
          {A::Send, Range(3, 5)},
          {A::Send, Range(0, 2)}},
         Marked(0, 5, "fx", "x", "x") + " 0:f 1 2"},
    };
    rows.insert(rows.begin(), std::begin(earlierRows), std::end(earlierRows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(row.gop, row.keyPhase, row.runningIds, 0, row.acts), row.want);
    }
}

// Steps deep in a group of pictures longer than a decoder's queue, with frames of 1080p sizes
// (40 kB, a key frame 200 kB: 8 Mbit/s at 25 frames a second): the chain from the key frame is
// kept whole, so a frame after a step's drained picture has the chain handed again first, and
// frames the NVR sends again from the key frame are matched. Past the chain's bound (600
// frames, 24 MiB) the step's frame is handed without a drain, so the codec keeps its references
// and forward play goes on from it rather than freezing until the next key frame.
TEST(ServerVideoTurn, StepsAndResumeAnywhereInALongGroup) {
    using A = TurnAct;
    struct Row {
        std::string name;
        int gop;
        size_t pictureBytes;
        std::vector<TurnAct> acts;
        std::string want;
    };
    const auto pausedStepResumed = [](int at, std::vector<int> answer, std::vector<int> resume) {
        return std::vector<TurnAct>{{A::Send, Range(0, at)}, {A::Show, {at}},
                                    {A::Watch, {}},          {A::StepForward, {}},
                                    {A::Send, answer},       {A::Show, {answer.back()}},
                                    {A::Resume, {}},         {A::Send, resume}};
    };
    const size_t k1080p = 40000;
    const Row rows[] = {
        {"a group of 300 at 1080p sizes, paused at 249, the next frame alone, the frame after", 300,
         k1080p, pausedStepResumed(249, {250}, {251, 252}),
         "250:d " + Marked(0, 250, "fx", "x", "ox") + " 251 252"},
        {"a group of 300 at 1080p sizes, paused at 249, up to the target, the frame after", 300,
         k1080p, pausedStepResumed(249, Range(0, 250), {251, 252}),
         Marked(0, 250, "fx", "x", "d") + " " + Marked(0, 250, "fx", "x", "ox") + " 251 252"},
        {"a group of 300 at 1080p sizes, paused at 249, the next frame alone, the key frame again",
         300, k1080p, pausedStepResumed(249, {250}, Range(0, 252)),
         "250:d " + Marked(0, 250, "fx", "x", "ox") + " 251 252"},
        {"past the chain's frame bound: no drain, play goes on with the frame after", 700, 0,
         pausedStepResumed(649, {650}, {651, 652}), "650 651 652"},
        {"past the chain's frame bound: no drain, the key frame again is matched", 700, 0,
         pausedStepResumed(649, {650}, Range(0, 652)),
         "650 " + Marked(0, 650, "fx", "x", "ox") + " 651 652"},
        {"past the chain's byte bound: no drain, play goes on with the frame after", 300,
         3 * k1080p, pausedStepResumed(249, {250}, {251, 252}), "250 251 252"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(row.gop, 0, false, row.pictureBytes, row.acts), row.want);
    }
}

// A command right after a step, before the step's answer has ended (its last frame still held
// back, or no frame of it come yet): a resume or a turn waits for the answer to end (its last
// frame drained, so its picture shows; a key frame, the NVR going on, ends it too, and so does
// any frame after the frame a step forward went to) and goes on from it, whether the NVR sends
// the frames up to it again or the frame after it; nothing the step handed on is dropped.
// Another step waits for it as well: its picture shows, then the next step's. A seek replaces
// the step.
TEST(ServerVideoTurn, ACommandRightAfterAStepGoesOnFromTheStepsPicture) {
    using A = TurnAct;
    // Longer than a step's answer is waited for once the NVR took it.
    constexpr int kLateStepMs = static_cast<int>(ServerVideo::kStepAnswerStartMs) + 200;
    struct Row {
        std::string name;
        std::vector<TurnAct> acts;
        std::string want;
    };
    const std::vector<TurnAct> paused{{A::Send, Range(0, 52)}, {A::Show, {52}}, {A::Watch, {}}};
    const auto then = [&](std::vector<TurnAct> acts) {
        std::vector<TurnAct> all = paused;
        all.insert(all.end(), acts.begin(), acts.end());
        return all;
    };
    const Row rows[] = {
        {"up to the target, resumed at once, the frame after",
         then({{A::StepForward, {}},
               {A::SendNow, Range(50, 53)},
               {A::Resume, {}},
               {A::AnswerEnded, {}},
               {A::Send, {54, 55}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"up to the target, resumed at once, the key frame again at once",
         then({{A::StepForward, {}},
               {A::SendNow, Range(50, 53)},
               {A::Resume, {}},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"up to the target, resumed at once, the key frame again",
         then({{A::StepForward, {}},
               {A::SendNow, Range(50, 53)},
               {A::Resume, {}},
               {A::AnswerEnded, {}},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"the next frame alone, resumed at once, the frame after",
         then({{A::StepForward, {}},
               {A::SendNow, {53}},
               {A::Resume, {}},
               {A::AnswerEnded, {}},
               {A::Send, {54, 55}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"the next frame alone, a turn undone at once",
         then({{A::StepForward, {}},
               {A::SendNow, {53}},
               {A::Turn, {}},
               {A::Resume, {}},
               {A::AnswerEnded, {}},
               {A::Send, {54, 55}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"the next frame alone, stepped again at once",
         then({{A::StepForward, {}},
               {A::SendNow, {53}},
               {A::StepForward, {}},
               {A::Send, {54}},
               {A::Show, {54}},
               {A::Resume, {}},
               {A::Send, {55, 56}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54:d " + Marked(50, 54, "fx", "x", "ox") +
             " 55 56"},
        // A step asked while the answer of the one before is still coming in (a long answer is
        // read as the decoders take it), or before it came: it waits for that answer, whose
        // last picture shows, and its own frames follow.
        {"a step while the answer before is still coming in",
         then({{A::StepForward, {}},
               {A::SendNow, {50, 51}},
               {A::StepForward, {}},
               {A::SendNow, {52, 53}},
               {A::Send, Range(50, 54)}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:x 53:x 54:d"},
        {"a step back before the answer of the step forward came",
         then({{A::StepForward, {}},
               {A::StepBack, {}},
               {A::Send, Range(50, 53)},
               {A::Send, Range(50, 52)}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:d"},
        // A step back after the answer of the step before ended, its picture not shown yet (a
        // 1080p answer still decoding), or asked before that answer came: the sink keeps the
        // answer, so its picture shows before the step back's. Dropped, it never shows: at the
        // first frame, where the step back shows the picture that was on screen before the
        // steps, the step forward would then have shown nothing at all.
        {"a step back before the answer of the step forward came, its picture kept",
         then({{A::StepForward, {}},
               {A::StepBack, {}},
               {A::Send, Range(50, 53)},
               {A::DropsSinceWatch, {0}},
               {A::Send, Range(50, 52)}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:d"},
        {"a step back after the answer of the step forward, its picture not shown yet",
         then({{A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::StepBack, {}},
               {A::DropsSinceWatch, {0}},
               {A::Send, Range(50, 52)}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:d"},
        // Forward play after the answer's last frame, before the stream fell quiet: that frame
        // is the step's picture, and play goes on from it.
        {"up to the target, resumed at once, the frame after within the answer's quiet",
         then({{A::StepForward, {}},
               {A::SendNow, Range(50, 53)},
               {A::Resume, {}},
               {A::Send, {54, 55}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"the next frame alone, resumed at once, the frame after within the answer's quiet",
         then({{A::StepForward, {}}, {A::SendNow, {53}}, {A::Resume, {}}, {A::Send, {54, 55}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        // A command before the step's answer came: the NVR sends the answer first (it takes
        // requests in turn), so the command waits for it as it does for a held frame.
        {"resumed before the answer, up to the target, then the key frame again",
         then({{A::StepForward, {}},
               {A::Resume, {}},
               {A::Send, Range(50, 53)},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"resumed before the answer, up to the target, the frame after at once",
         then({{A::StepForward, {}},
               {A::Resume, {}},
               {A::SendNow, Range(50, 53)},
               {A::Send, {54, 55}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"resumed before the answer, the next frame alone, then the key frame again",
         then({{A::StepForward, {}}, {A::Resume, {}}, {A::Send, {53}}, {A::Send, Range(50, 55)}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"resumed before the answer, the next frame alone, the frame after at once",
         then({{A::StepForward, {}}, {A::Resume, {}}, {A::SendNow, {53}}, {A::Send, {54, 55}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"resumed before the answer, one key frame, then that key frame again",
         then(
             {{A::StepForward, {}}, {A::Resume, {}}, {A::Send, {100}}, {A::Send, Range(100, 102)}}),
         "100:fd 100:fox 101 102"},
        // The step's request answered late (the NVR answers in turn, and an answer ahead of it
        // came late): the answer comes once the NVR has taken the step, and a command asked
        // then waits for it as for any answer not begun.
        {"taken late, resumed before the answer, up to the target, then the key frame again",
         then({{A::StepForwardAsked, {}},
               {A::Wait, {kLateStepMs}},
               {A::StepTaken, {}},
               {A::Resume, {}},
               {A::Send, Range(50, 53)},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"taken late, resumed before the answer, the next frame alone, the frame after at once",
         then({{A::StepForwardAsked, {}},
               {A::Wait, {kLateStepMs}},
               {A::StepTaken, {}},
               {A::Resume, {}},
               {A::SendNow, {53}},
               {A::Send, {54, 55}}}),
         "53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"a step back taken late, resumed before the answer, then the key frame again",
         then({{A::StepBackAsked, {}},
               {A::Wait, {kLateStepMs}},
               {A::StepTaken, {}},
               {A::Resume, {}},
               {A::Send, Range(50, 51)},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:d 50:fx 51:ox 52 53 54 55"},
        {"taken late, a step before the answer",
         then({{A::StepForwardAsked, {}},
               {A::Wait, {kLateStepMs}},
               {A::StepTaken, {}},
               {A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::Send, Range(50, 54)}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:x 53:x 54:d"},
        {"taken late, a turn undone before the answer, then the frame after",
         then({{A::StepForwardAsked, {}},
               {A::Wait, {kLateStepMs}},
               {A::StepTaken, {}},
               {A::Turn, {}},
               {A::Resume, {}},
               {A::SendNow, Range(50, 53)},
               {A::Send, {54, 55}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        // A turn undone before the answer came: the NVR may have sent backward play's key frame
        // (the one before the step's frame) before it took the undo, then goes on from it.
        {"a turn undone before the answer, backward play's key frame, then on from it",
         then({{A::StepForward, {}},
               {A::Turn, {}},
               {A::Resume, {}},
               {A::Send, Range(50, 53)},
               {A::Send, {50}},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d 50:fx " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"a turn undone before the answer, then the frame after",
         then({{A::StepForward, {}},
               {A::Turn, {}},
               {A::Resume, {}},
               {A::SendNow, Range(50, 53)},
               {A::Send, {54, 55}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        // A turn before the answer came, taken as the answer ended: backward play's key frame
        // shows, and play goes on from it once the turn is undone.
        {"a turn before the answer, backward play's key frame shown, undone",
         then({{A::StepForward, {}},
               {A::Turn, {}},
               {A::Send, Range(50, 53)},
               {A::Send, {50}},
               {A::Show, {50}},
               {A::Resume, {}},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d 50:fd 50:fo 51 52 53 54 55"},
        // A command after the answer ended, its picture not shown yet (a long answer at 1080p
        // still decoding): the sink keeps the step's frames, so its picture shows and play goes
        // on from it. Dropped, they leave the codec's stream a hole that the frame after the
        // step's does not start, and the decoder drops every frame until the group's next key
        // frame.
        {"up to the target, not shown yet, a turn undone, the frame after",
         then({{A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::Turn, {}},
               {A::Resume, {}},
               {A::Send, {54, 55}},
               {A::DropsSinceWatch, {0}}}),
         "50:fx 51:x 52:x 53:d " + Marked(50, 53, "fx", "x", "ox") + " 54 55"},
        {"up to the target, not shown yet, a turn, backward play's key frame",
         then({{A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::Turn, {}},
               {A::Send, {50}},
               {A::DropsSinceWatch, {0}}}),
         "50:fx 51:x 52:x 53:d 50:fd"},
        // A step back after it, asked at once or while the answer before was still coming in
        // (it waits for that answer): the step's picture shows before the step back's, as
        // steps asked together each show theirs in turn.
        {"up to the target, not shown yet, a step back",
         then({{A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::StepBack, {}},
               {A::Send, Range(50, 52)},
               {A::DropsSinceWatch, {0}}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:d"},
        {"a step back while the answer before is still coming in",
         then({{A::StepForward, {}},
               {A::SendNow, {50, 51}},
               {A::StepBack, {}},
               {A::SendNow, {52, 53}},
               {A::Send, Range(50, 52)},
               {A::DropsSinceWatch, {0}}}),
         "50:fx 51:x 52:x 53:d 50:fx 51:x 52:d"},
        // A seek replaces a step whose answer has not ended: none of the answer's pictures
        // shows, and play goes on at the seek's key frame.
        {"a seek before the answer",
         then({{A::StepForward, {}},
               {A::SeekPaused, {}},
               {A::Send, Range(50, 53)},
               {A::Resume, {}},
               {A::Send, Range(0, 2)}}),
         "0:f 1 2"},
        {"a seek before the answer, the next frame alone",
         then({{A::StepForward, {}},
               {A::SeekPaused, {}},
               {A::Send, {53}},
               {A::Resume, {}},
               {A::Send, Range(0, 2)}}),
         "0:f 1 2"},
        {"a seek back to the key frame of the step's picture, then a resume",
         then({{A::StepForward, {}},
               {A::Send, Range(50, 53)},
               {A::Show, {53}},
               {A::SeekPaused, {}},
               {A::Resume, {}},
               {A::Send, Range(50, 55)}}),
         "50:fx 51:x 52:x 53:d 50:f 51 52 53 54 55"},
        // The NVR stands past the chain of the picture on screen (a turn dropped the frames it
        // sent after it): a step forward to the next frame alone decodes on those frames, kept
        // for it (none of them shows); a step back's answer, from the key frame up to the frame
        // before the NVR's place, is not cut where the chain ends, and a resume goes on after
        // all of it.
        {"a step back from past the chain, resumed at once, the frame after",
         {{A::Send, Range(0, 11)},
          {A::Show, {11}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(12, 16)},
          {A::StepForward, {}},
          {A::Send, {17}},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::SendNow, Range(0, 16)},
          {A::Send, {17, 18}}},
         Marked(0, 10, "fx", "x", "x") + " 11:ox " + Marked(12, 17, "x", "x", "d") + " " +
             Marked(0, 16, "fx", "x", "d") + " " + Marked(0, 16, "fx", "x", "ox") + " 17 18"},
        {"a seek while the answer's last frame is held",
         then({{A::StepForward, {}},
               {A::SendNow, Range(50, 53)},
               {A::SeekPaused, {}},
               {A::Resume, {}},
               {A::Send, Range(0, 2)}}),
         "50:fx 51:x 52:x 0:f 1 2"},
        // A turn while the step's answer (a key frame of a later second) is still held back:
        // the play time never passes the picture shown, neither while the turn waits for the
        // answer to end nor once it has turned from the picture shown. (Should the answer end
        // before the turn, the same holds: the turn takes the time of the picture shown.)
        {"one key frame of a later second, a turn before the answer ended",
         then({{A::StepForward, {}},
               {A::SendNow, {100}},
               {A::Turn, {}},
               {A::PlayTimeAtMost, {1002}},
               {A::AnswerEnded, {}},
               {A::PlayTimeAtMost, {1002}}}),
         "100:fd"},
        {"a step's key frame shown, the next step's of a later second, a turn before it ended",
         then({{A::StepForward, {}},
               {A::Send, {100}},
               {A::Show, {100}},
               {A::StepForward, {}},
               {A::SendNow, {150}},
               {A::Turn, {}},
               {A::PlayTimeAtMost, {1004}},
               {A::AnswerEnded, {}},
               {A::PlayTimeAtMost, {1004}}}),
         "100:fd 150:fd"},
        // The step before's key frame handed on, its picture not shown yet (a 1080p key frame
        // still decoding), when a turn comes before the next step's answer ended: the play
        // time is the picture shown's meanwhile.
        {"a step's key frame not shown yet, the next step's held, a turn before it ended",
         then({{A::StepForward, {}},
               {A::Send, {100}},
               {A::StepForward, {}},
               {A::SendNow, {150}},
               {A::Turn, {}},
               {A::PlayTimeAtMost, {1002}},
               {A::AnswerEnded, {}},
               {A::PlayTimeAtMost, {1002}}}),
         "100:fd 150:fd"},
        // (A key frame that is not the one the NVR stood on is the frame a step forward went
        // to: the frames after it are the NVR going on, later than the picture the turn is
        // from.)
        {"a turn before the answer ended, then frames after its last",
         then({{A::StepForward, {}},
               {A::SendNow, {100}},
               {A::Turn, {}},
               {A::SendNow, {101, 102}},
               {A::PlayTimeAtMost, {1002}},
               {A::AnswerEnded, {}},
               {A::PlayTimeAtMost, {1002}}}),
         "100:fd"},
        // A step back the NVR sends nothing for (nothing earlier), a turn while its answer may
        // still come, then a step forward (paused in between): the step forward follows the
        // turn, and its picture stays on screen once its answer ended; only the step back
        // dropped what the sink had not shown.
        {"a turn before a step back's answer began, then a step forward",
         then({{A::StepBack, {}},
               {A::Turn, {}},
               {A::StepForward, {}},
               {A::Send, {53}},
               {A::DropsSinceWatch, {1}}}),
         "53:d"},
        // An NVR that answers a step with one key frame, with none after the frame it stands at
        // (the recording's last group): the key frame of that frame again, earlier than the
        // picture on screen. It shows, and play resumes after it.
        {"one key frame, none after: that frame's key frame again, then the frame after",
         then({{A::StepForward, {}},
               {A::Send, {50}},
               {A::Show, {50}},
               {A::StepForward, {}},
               {A::Send, {50}},
               {A::Resume, {}},
               {A::Send, {51, 52}}}),
         "50:fd 50:fd 50:fox 51 52"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(50, 0, false, 0, row.acts), row.want);
    }
}

// A turn asked right after a step forward from a pause the NVR took late (it sent forward
// frames after the pause, and the decoder is behind): the frames forward play handed before the
// step's answer and the sink has not shown are dropped, as at any turn; only the step's answer
// may still show before backward play. Whatever the NVR answers the step with, its picture is
// right: after the frames dropped it decodes on the chain handed again, unseen. An answer that
// starts at a key frame needs none of play's frames still waiting for the decoder: they are
// dropped as it comes, turn or not, and the step's picture shows next. Frames the NVR sends after
// the frame a step forward went to are forward play still (it had not taken the pause): the turn
// is from the picture on screen, and they never show.
TEST(ServerVideoTurn, ATurnAfterAStepDropsForwardPlaysFramesNotShown) {
    using A = TurnAct;
    struct Row {
        std::string name;
        std::vector<TurnAct> acts;
        std::string want;
    };
    // Forward frames up to 56 handed, the picture on screen still 52's.
    const std::vector<TurnAct> behindAtTurn{{A::Send, Range(0, 56)}, {A::Show, {52}},
                                            {A::Watch, {}},          {A::StepForward, {}},
                                            {A::Turn, {}},           {A::DropsSinceWatch, {1}}};
    const std::vector<TurnAct> behindAtStep{{A::Send, Range(0, 56)},
                                            {A::Show, {52}},
                                            {A::Queued, {4}},
                                            {A::Watch, {}},
                                            {A::StepForward, {}}};
    const std::vector<TurnAct> playingOn{{A::Send, Range(0, 52)}, {A::Show, {52}},
                                         {A::Watch, {}},          {A::StepForward, {}},
                                         {A::SendNow, {53}},      {A::SendNow, {54, 55}}};
    const auto after = [](const std::vector<TurnAct>& head, std::vector<TurnAct> acts) {
        std::vector<TurnAct> all = head;
        all.insert(all.end(), acts.begin(), acts.end());
        return all;
    };
    const auto behind = [&](std::vector<TurnAct> acts) { return after(behindAtTurn, acts); };
    const auto aheadOfAnswer = [&](std::vector<TurnAct> acts) { return after(behindAtStep, acts); };
    const auto playsOn = [&](std::vector<TurnAct> acts) { return after(playingOn, acts); };
    const Row rows[] = {
        {"the answer not begun, one key frame", behind({{A::Send, {100}}, {A::Send, {50}}}),
         "100:fd 50:fd"},
        {"the answer not begun, the next frame alone", behind({{A::Send, {57}}, {A::Send, {50}}}),
         Marked(50, 51, "fx", "x", "x") + " 52:ox " + Marked(53, 56, "x", "x", "x") +
             " 57:d 50:fd"},
        {"the answer not begun, up to the target",
         behind({{A::Send, Range(50, 57)}, {A::Send, {0}}}),
         Marked(50, 57, "fx", "x", "d") + " 0:fd"},
        {"the answer one key frame, the turn after it was handed",
         aheadOfAnswer({{A::Send, {100}},
                        {A::AnswerEnded, {}},
                        {A::Turn, {}},
                        {A::DropsSinceWatch, {1}},
                        {A::Send, {50}}}),
         "100:fd 50:fd"},
        {"the answer one key frame, the turn while it is held",
         aheadOfAnswer({{A::SendNow, {100}},
                        {A::StillHolds, {}},
                        {A::Turn, {}},
                        {A::DropsSinceWatch, {1}},
                        {A::AnswerEnded, {}},
                        {A::Send, {50}}}),
         "100:fd 50:fd"},
        {"the answer up to the target, the turn after it was handed",
         aheadOfAnswer({{A::Send, Range(50, 57)},
                        {A::AnswerEnded, {}},
                        {A::Turn, {}},
                        {A::DropsSinceWatch, {1}},
                        {A::Send, {0}}}),
         Marked(50, 57, "fx", "x", "d") + " 0:fd"},
        {"the answer one key frame, and no command after it",
         aheadOfAnswer({{A::Send, {100}}, {A::AnswerEnded, {}}, {A::DropsSinceWatch, {1}}}),
         "100:fd"},
        {"the answer the next frame alone: it decodes on play's frames, none dropped",
         aheadOfAnswer({{A::Send, {57}}, {A::AnswerEnded, {}}, {A::DropsSinceWatch, {0}}}), "57:d"},
        {"the answer one key frame, nothing of play's waiting: no drop",
         aheadOfAnswer({{A::Queued, {0}},
                        {A::Send, {100}},
                        {A::AnswerEnded, {}},
                        {A::Turn, {}},
                        {A::DropsSinceWatch, {0}},
                        {A::Send, {50}}}),
         "100:fd 50:fd"},
        {"frames after the step's frame, the turn while the last is held",
         playsOn({{A::Turn, {}}, {A::DropsSinceWatch, {1}}, {A::Send, {50}}}),
         "53:x 54:x 55 50:fd"},
        {"frames after the step's frame, the turn after the last was handed",
         playsOn({{A::AnswerEnded, {}}, {A::Turn, {}}, {A::DropsSinceWatch, {1}}, {A::Send, {50}}}),
         "53:x 54:x 55:d 50:fd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(50, 0, false, 0, row.acts), row.want);
    }
}

// A Resume or StepFrame the NVR refuses changes nothing: in each state (paused in forward
// play, a step's answer under way, a step's picture shown, backward play, frames sent again
// after a resume cut short), a refused resume, step back or step forward, then the script's
// commands, hands on exactly what the script alone does.
TEST(ServerVideoTurn, ARefusedResumeOrStepChangesNothing) {
    using A = TurnAct;
    struct State {
        std::string name;
        int gop;
        std::vector<TurnAct> before;
        std::vector<TurnAct> after;
    };
    const std::vector<TurnAct> paused{{A::Send, Range(0, 52)}, {A::Show, {52}}, {A::Watch, {}}};
    const auto with = [](std::vector<TurnAct> a, const std::vector<TurnAct>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const State states[] = {
        {"paused in forward play",
         50,
         paused,
         {{A::StepForward, {}},
          {A::Send, {53}},
          {A::Show, {53}},
          {A::Resume, {}},
          {A::Send, {54, 55}}}},
        {"a step's answer under way",
         50,
         with(paused, {{A::StepForward, {}}, {A::SendNow, Range(50, 53)}}),
         {{A::Resume, {}}, {A::AnswerEnded, {}}, {A::Send, {54, 55}}}},
        {"a step's picture shown",
         50,
         with(paused, {{A::StepForward, {}}, {A::Send, {53}}, {A::Show, {53}}}),
         {{A::Resume, {}}, {A::Send, Range(50, 55)}}},
        {"a step back's picture shown",
         50,
         with(paused, {{A::StepBack, {}}, {A::Send, {0}}, {A::Show, {0}}}),
         {{A::Resume, {}}, {A::Send, {1, 2}}}},
        {"backward play",
         12,
         {{A::Send, Range(0, 30)},
          {A::Show, {29}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {24, 12}},
          {A::Show, {12}}},
         {{A::Resume, {}}, {A::Send, {13, 14}}}},
        {"frames sent again after a step, cut short",
         50,
         with(paused, {{A::StepForward, {}},
                       {A::Send, {53}},
                       {A::Show, {53}},
                       {A::Resume, {}},
                       {A::Send, {50, 51}},
                       {A::Turn, {}}}),
         {{A::Resume, {}}, {A::Send, Range(50, 55)}}},
    };
    const A::Kind refused[] = {A::ResumeRefused, A::StepBackRefused, A::StepForwardRefused};
    const char* refusedName[] = {"resume", "step back", "step forward"};
    for (const State& state : states) {
        const std::string alone =
            RunTurnActs(state.gop, 0, false, 0, with(state.before, state.after));
        for (size_t r = 0; r < std::size(refused); ++r) {
            SCOPED_TRACE(state.name + ", a refused " + refusedName[r]);
            std::vector<TurnAct> acts = state.before;
            acts.push_back({refused[r], {}});
            if (refused[r] == A::ResumeRefused && state.before.back().kind == A::SendNow) {
                // The step's frame held back was not handed on by the refused resume.
                acts.push_back({A::StillHolds, {}});
            }
            acts.insert(acts.end(), state.after.begin(), state.after.end());
            EXPECT_EQ(RunTurnActs(state.gop, 0, false, 0, acts), alone);
        }
    }
}

// The frames a sink got, by frame id, with HandedText's marks.
std::string HandedIds(const std::vector<Seen>& frames, size_t from) {
    std::string text;
    for (size_t i = from; i < frames.size(); ++i) {
        const Seen& f = frames[i];
        std::string flags;
        flags += f.flushBefore ? "f" : "";
        flags += f.drainAfter ? "d" : "";
        flags += f.onScreen ? "o" : "";
        flags += f.decodeOnly ? "x" : "";
        text += (text.empty() ? "" : " ") + std::to_string(f.sequence) +
                (flags.empty() ? "" : ":" + flags);
    }
    return text;
}

// H.264, H.265 and MPEG-4 as encoders write them, with and without B-frames: a step forward
// answered by the next frame alone, then the frame after it on resume. A codec that holds no
// picture back (its sequence parameter set, or its video object layer header, says so) gives the
// step's picture out as it decodes it: no drain, and so no replay; the frame after decodes on
// the picture on screen. With B-frames the step's frame drains the codec and the frame after it
// has the chain handed again first. The same holds when a turn is undone before the step's
// picture showed: the sink is never told to drop the step's frames on their way.
TEST(ServerVideoTurn, ACodecThatHoldsNoPictureBackIsNotDrainedByAStep) {
    using tarv::test::TestVideoCodec;
    struct Row {
        const char* name;
        TestVideoCodec codec;
        uint8_t nibble;
        int bFrames;
        // A turn undone before the step's picture showed (a 1080p answer still decoding): the
        // sink keeps the step's frames, which the frame after decodes on.
        bool undoneBeforeShown;
        std::string want;
    };
    const Row rows[] = {
        {"H.264", TestVideoCodec::H264, 0xF, 0, false, "7 8 9"},
        {"H.264", TestVideoCodec::H264, 0xF, 2, false, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
        {"H.264", TestVideoCodec::H264, 0xF, 0, true, "7 8 9"},
        {"H.264", TestVideoCodec::H264, 0xF, 2, true, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
        {"H.265", TestVideoCodec::H265, 0xB, 0, false, "7 8 9"},
        {"H.265", TestVideoCodec::H265, 0xB, 2, false, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
        {"H.265", TestVideoCodec::H265, 0xB, 0, true, "7 8 9"},
        {"H.265", TestVideoCodec::H265, 0xB, 2, true, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
        {"MPEG-4", TestVideoCodec::Mpeg4, 0xE, 0, false, "7 8 9"},
        {"MPEG-4", TestVideoCodec::Mpeg4, 0xE, 2, false, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
        {"MPEG-4", TestVideoCodec::Mpeg4, 0xE, 0, true, "7 8 9"},
        {"MPEG-4", TestVideoCodec::Mpeg4, 0xE, 2, true, "7:d 1:fx 2:x 3:x 4:x 5:x 6:x 7:ox 8 9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", B-frames: " + std::to_string(row.bFrames) +
                     (row.undoneBeforeShown ? ", a turn undone before the step showed" : ""));
        tarv::test::VideoSpec spec;
        spec.codec = row.codec;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 10;
        spec.gop = 10;
        spec.b_frames = row.bFrames;
        const auto video = tarv::test::EncodeVideo(spec);
        ASSERT_EQ(video.packets.size(), 10u);
        const auto frame = [&](size_t i) {
            StreamFrameSpec f;
            f.frameId = static_cast<uint32_t>(i) + 1;
            f.kind = video.packets[i].key ? 1 : 2;
            f.time = 1000;
            f.payload = MakeVideoPayload(row.nibble, std::string(video.packets[i].data.begin(),
                                                                 video.packets[i].data.end()));
            return MakeStreamFrame(f);
        };
        tarv::test::NvrStreamPeer peer;
        ShowingSink sink;
        CapturingStream stream;
        stream.AddSink(&sink);
        Connect(stream, peer);
        const auto send = [&](std::vector<size_t> frames, uint32_t sentinel) {
            std::string wire;
            for (const size_t i : frames) {
                wire += frame(i);
            }
            wire += Video(sentinel, 2, "none");
            ASSERT_TRUE(peer.Send(wire));
            ASSERT_TRUE(peer.SendFiller());
            for (int i = 0; i < 5000 && (stream.FrameId() != sentinel || stream.HoldsStepFrame());
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(stream.FrameId(), sentinel);
            ASSERT_FALSE(stream.HoldsStepFrame());
        };
        send({0, 1, 2, 3, 4, 5}, 256);
        sink.shown = 6;
        const size_t from = sink.Frames().size();
        stream.BeginStep(1);
        send({6}, 257);
        const int drops = sink.drops.load();
        if (row.undoneBeforeShown) {
            stream.BeginTurn();
            stream.ResumeForward();
        } else {
            sink.shown = 7;
            stream.ResumeForward();
        }
        send({7, 8}, 258);
        EXPECT_EQ(HandedIds(sink.Frames(), from), row.want);
        EXPECT_EQ(sink.drops.load(), drops) << "the step's frames on their way were dropped";
    }
}

// A sink that notes the stream's play time as each frame reaches it: a picture may show as soon
// as its frame is handed on.
class PlayTimeSink : public ShowingSink {
  public:
    void ReceiveFrame(AssembledFrame* f) override {
        {
            std::lock_guard<std::mutex> lock(timesLock_);
            const CapturingStream* attached = stream.load();
            times_.push_back(attached != nullptr ? attached->LastVideoTime() : -1);
        }
        ShowingSink::ReceiveFrame(f);
    }
    std::vector<int64_t> Times() {
        std::lock_guard<std::mutex> lock(timesLock_);
        return times_;
    }

    // Set before frames come (the sink outlives the stream it is attached to).
    std::atomic<const CapturingStream*> stream{nullptr};

  private:
    std::mutex timesLock_;  // guards times_
    std::vector<int64_t> times_;
};

// Backward play shows key frame 24 (second 1001) and is paused; a step is asked, and a turn
// right after it, before any answer came: the turn waits for the step's answer. The NVR's next
// frame is the key frame of second 1000 (backward play's next, or the answer): it ends the
// answer and shows, and the play time is at it before it is handed on, never at the second
// after it (the turn that waited then begins from it).
TEST(ServerVideoTurn, AStepsPictureShownWhileATurnWaitsHasThePlayTimeAtIt) {
    struct Row {
        const char* name;
        bool runningIds;
    };
    for (const Row& row : {Row{"running ids", true}, Row{"the frames' own ids", false}}) {
        SCOPED_TRACE(row.name);
        TurnClip clip;
        clip.runningIds = row.runningIds;
        tarv::test::NvrStreamPeer peer;
        PlayTimeSink sink;
        CapturingStream stream;
        sink.stream = &stream;
        stream.AddSink(&sink);
        Connect(stream, peer);
        std::string wire;
        for (int i = 0; i <= 29; ++i) {
            wire += clip.Send(i);
        }
        ASSERT_TRUE(peer.Send(wire));
        ASSERT_TRUE(peer.SendFiller());
        ASSERT_TRUE(sink.WaitForCount(30));
        sink.shown = clip.lastSentId;

        stream.BeginTurn();
        ASSERT_TRUE(peer.Send(clip.Send(24)));
        ASSERT_TRUE(peer.SendFiller());
        ASSERT_TRUE(sink.WaitForCount(31));
        sink.shown = clip.lastSentId;
        ASSERT_EQ(stream.LastVideoTime(), clip.Time(24));

        stream.BeginStep(1);
        stream.BeginTurn();
        ASSERT_TRUE(peer.Send(clip.Send(0)));
        ASSERT_TRUE(peer.SendFiller());
        ASSERT_TRUE(sink.WaitForCount(32));
        for (int i = 0; i < 5000 && stream.HoldsStepFrame(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(stream.HoldsStepFrame());
        const auto frames = sink.Frames();
        const auto times = sink.Times();
        ASSERT_EQ(frames.size(), 32u);
        ASSERT_EQ(times.size(), 32u);
        EXPECT_EQ(ClipIndexOf(frames[31]), 0);
        EXPECT_FALSE(frames[31].decodeOnly) << "the answer's picture shows";
        EXPECT_LE(times[31], clip.Time(0)) << "the play time as frame 0 was handed on";
        EXPECT_LE(stream.LastVideoTime(), clip.Time(0));
    }
}

// Forward play shows frame 17 of a group of ten seconds; a turn: the NVR sends three forward
// frames, then backward play's key frame 0, which is handed on but resumed forward play drops
// before it showed (frame 17 stays on screen). The NVR stands at frame 0 and answers a step with
// frame 1 alone: the chain (key frame 0) is handed again, its own picture unseen, and frame 1
// shows, although earlier than the picture on screen.
TEST(ServerVideoTurn, AStepFromWhereTheNvrStandsShowsAfterABackwardKeyFrameDroppedUnseen) {
    struct Row {
        const char* name;
        bool runningIds;
    };
    for (const Row& row : {Row{"running ids", true}, Row{"the frames' own ids", false}}) {
        SCOPED_TRACE(row.name);
        TurnClip clip;
        clip.gop = 10 * TurnClip::kFps;
        clip.runningIds = row.runningIds;
        tarv::test::NvrStreamPeer peer;
        ShowingSink sink;
        CapturingStream stream;
        stream.AddSink(&sink);
        Connect(stream, peer);
        // A frame without a picture behind the frames: once its header is parsed, every frame
        // before it has been handed on or dropped (a frame's own header is parsed before it is).
        // Each send's differs from the one before.
        uint32_t sentinel = 256;
        const auto send = [&](std::vector<int> frames) {
            std::string wire;
            for (const int i : frames) {
                wire += clip.Send(i);
            }
            sentinel = sentinel == 258 ? 256 : sentinel + 1;
            wire += Video(sentinel, 2, "none", clip.Time(frames.back()));
            ASSERT_TRUE(peer.Send(wire));
            ASSERT_TRUE(peer.SendFiller());
            for (int i = 0; i < 5000 && (stream.FrameId() != sentinel || stream.HoldsStepFrame());
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(stream.FrameId(), sentinel);
            ASSERT_FALSE(stream.HoldsStepFrame());
        };
        std::vector<int> forward;
        for (int i = 0; i <= 17; ++i) {
            forward.push_back(i);
        }
        send(forward);
        sink.shown = clip.lastSentId;

        stream.BeginTurn();
        send({18, 19, 20, 0});
        stream.ResumeForward();
        const size_t from = sink.Frames().size();
        stream.BeginStep(1);
        send({1});
        const auto frames = sink.Frames();
        std::vector<int> got;
        for (size_t i = from; i < frames.size(); ++i) {
            got.push_back(ClipIndexOf(frames[i]));
        }
        ASSERT_EQ(got, (std::vector<int>{0, 1}));
        EXPECT_TRUE(frames[from].flushBefore);
        EXPECT_TRUE(frames[from].decodeOnly);
        EXPECT_EQ(frames[from].onScreen, 1)
            << "key frame 0's own picture is the one frame 1 follows";
        EXPECT_FALSE(frames[from + 1].decodeOnly) << "the step's picture shows";
    }
}

// Backward play's key frame was dropped unseen, and play resumed from the picture on screen:
// the NVR sends the frames up to it again, and a turn cuts them short (the NVR sent more before
// it took the turn; the turn keeps them, unhanded). The picture shown at the turn is still on
// screen, and none of the frames handed since is. A step the NVR answers from where it took the
// turn (or from the key frame, where backward play took it) replays the frames before its frame,
// unseen, and the step's frame shows: nothing waits for the picture on screen to come out again,
// and a frame with an earlier frame's bytes and id is that frame. Resumed before the NVR moved,
// play goes on after the picture on screen, whether the NVR sends the frames after the ones it
// sent or starts again at the key frame.
TEST(ServerVideoTurn, FramesSentAgainCutShortByATurnThenAStepOrAResume) {
    using A = TurnAct;
    struct Row {
        std::string name;
        bool runningIds;
        std::vector<int> sentAgain;  // up to the picture on screen, before the turn
        std::vector<int> dropped;    // sent after them, before the NVR took the turn
        std::vector<TurnAct> then;
        std::string want;
    };
    // The NVR steps on from where it took the turn: the frame after the last one it sent
    // before the frames the turn dropped, that is the first of those sent again.
    const auto step = [](int to) {
        return std::vector<TurnAct>{{A::StepForward, {}}, {A::Send, {to}}};
    };
    const std::vector<TurnAct> resumeAfter = {{A::Resume, {}}, {A::Send, Range(7, 10)}};
    const std::vector<TurnAct> resumeAgain = {{A::Resume, {}}, {A::Send, Range(0, 10)}};
    const std::vector<TurnAct> resumePast = {{A::Resume, {}}, {A::Send, {11, 12}}};
    std::vector<Row> rows;
    for (const bool running : {true, false}) {
        const std::string ids = running ? "running ids, " : "own ids, ";
        rows.push_back({ids + "the key frame sent again, a step",
                        running,
                        {0},
                        Range(1, 6),
                        step(1),
                        "0:fox 1:d"});
        rows.push_back({ids + "three frames sent again, a step", running, Range(0, 2), Range(3, 6),
                        step(3), "0:fx 1:x 2:ox 3:d"});
        rows.push_back({ids + "three frames sent again, a step from the key frame", running,
                        Range(0, 2), Range(3, 6), step(1), "0:fox 1:d"});
        rows.push_back({ids + "three frames sent again, then frames past the picture on screen, "
                              "a step",
                        running, Range(0, 2), Range(3, 10), step(3), "0:fx 1:x 2:ox 3:d"});
        // Undone before the NVR moved: it goes on after the frames it sent.
        rows.push_back({ids + "the key frame sent again, resumed after",
                        running,
                        {0},
                        Range(1, 6),
                        resumeAfter,
                        Marked(0, 6, "fx", "x", "x") + " 7:x 8:o 9 10"});
        rows.push_back({ids + "three frames sent again, resumed after", running, Range(0, 2),
                        Range(3, 6), resumeAfter, Marked(0, 6, "fx", "x", "x") + " 7:x 8:o 9 10"});
        rows.push_back({ids + "three frames sent again, then frames past the picture on screen, "
                              "resumed after",
                        running, Range(0, 2), Range(3, 10), resumePast,
                        Marked(0, 7, "fx", "x", "x") + " 8:ox 9:x 10:x 11 12"});
        rows.push_back({ids + "the key frame sent again, resumed from it again",
                        running,
                        {0},
                        Range(1, 6),
                        resumeAgain,
                        Marked(0, 7, "fx", "x", "x") + " 8:o 9 10"});
        rows.push_back({ids + "three frames sent again, resumed from the key frame again", running,
                        Range(0, 2), Range(3, 6), resumeAgain,
                        Marked(0, 7, "fx", "x", "x") + " 8:o 9 10"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TurnAct> acts = {
            {A::Send, Range(0, 8)}, {A::Show, {8}},         {A::Turn, {}},
            {A::Send, {0}},         {A::Resume, {}},        {A::Send, row.sentAgain},
            {A::Turn, {}},          {A::Send, row.dropped}, {A::Watch, {}}};
        acts.insert(acts.end(), row.then.begin(), row.then.end());
        std::vector<Seen> handed;
        const std::string got =
            RunTurnActs(10 * TurnClip::kFps, 0, row.runningIds, 0, acts, 0xF, &handed);
        EXPECT_EQ(got, row.want);
        for (const Seen& frame : handed) {
            EXPECT_NE(frame.onScreen, kOnScreenAsShown)
                << "frame " << ClipIndexOf(frame) << " waits for a picture that is not coming";
        }
    }
}

// The frames a sink got as "index/id:flags": HandedText's marks, and s for startHere.
std::string HandedWithIds(const std::vector<Seen>& frames) {
    std::string text;
    for (const Seen& f : frames) {
        std::string flags;
        flags += f.flushBefore ? "f" : "";
        flags += f.drainAfter ? "d" : "";
        flags += f.onScreen ? "o" : "";
        flags += f.decodeOnly ? "x" : "";
        flags += f.startHere ? "s" : "";
        text += (text.empty() ? "" : " ") + std::to_string(ClipIndexOf(f)) + "/" +
                std::to_string(f.sequence) + (flags.empty() ? "" : ":" + flags);
    }
    return text;
}

// Frames that go on from the codec's stream, so that the decoder takes them however long the
// stream was quiet before (a pause): every frame that is no key frame handed after the
// connection's first key frame is marked startHere, and the frames before that key frame are
// not. Frames sent again after a step, by an NVR whose ids count every frame sent, are handed
// with the ids they had, so the decoder finds the picture on screen among the pictures they
// give. Forward play resumed with the frame after a step's key frame that a codec holding no
// picture back kept (no drain) goes on in that key frame's forward run: a turn then starts
// backward play at that key frame sent again.
// Rows: "index/id:flags" from the row's Watch on (HandedText's flags, s for startHere).
TEST(ServerVideoTurn, FramesThatGoOnFromTheCodecsStream) {
    using A = TurnAct;
    struct Row {
        std::string name;
        int gop;
        int keyPhase;
        bool runningIds;
        uint8_t codecNibble;
        std::vector<TurnAct> acts;
        std::string want;
    };
    const Row rows[] = {
        {"paused, then a step answered by the next frame alone",
         50,
         0,
         false,
         0xF,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {6}}},
         "6/7:ds"},
        {"frames before the connection's first key frame start nothing",
         12,
         2,
         false,
         0xF,
         {{A::Watch, {}}, {A::Send, Range(0, 4)}},
         "0/1 1/2 2/3 3/4:s 4/5:s"},
        {"a step, resumed from its key frame sent again, running ids",
         50,
         0,
         true,
         0xF,
         {{A::Send, Range(0, 49)},
          {A::Show, {49}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {50, 51}},
          {A::Show, {51}},
          {A::Resume, {}},
          {A::Send, Range(50, 53)}},
         "50/51:fx 51/52:ds 50/51:fx 51/52:oxs 52/55:s 53/56:s"},
        {"a step back kept by the codec, resumed with the frame after it, then a turn",
         50,
         0,
         true,
         0xD,
         {{A::Send, Range(0, 2)},
          {A::Show, {2}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Resume, {}},
          {A::Send, {1, 2}},
          {A::Show, {2}},
          {A::Turn, {}},
          {A::Send, {3, 4, 0}}},
         "0/4:f 1/5:s 2/6:s 0/9:fd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Seen> handed;
        RunTurnActs(row.gop, row.keyPhase, row.runningIds, 0, row.acts, row.codecNibble, &handed);
        EXPECT_EQ(HandedWithIds(handed), row.want);
    }
}

// Forward frames the NVR sent after a turn began (it had not turned yet) are dropped, but
// kept: when play goes on forward after them (the turn undone, or a step forward answered by the
// next frame alone) the codec gets the chain again first, kept frames included, and none of
// them shows; when the NVR sends frames of the chain again, the replay stops before them. A
// turn that dropped a key frame leaves a hole: play goes on at the next key frame, or with a
// frame of the chain sent again, or with a step forward's frame right after the frames the turn
// dropped from that key frame on (they are handed first, and none of them shows).
TEST(ServerVideoTurn, FramesATurnDroppedAreKeptForWhatFollowsThem) {
    using A = TurnAct;
    struct Row {
        std::string name;
        int gop;
        std::vector<TurnAct> acts;
        std::string want;
    };
    const std::vector<TurnAct> turned = {{A::Send, Range(0, 11)},
                                         {A::Show, {11}},
                                         {A::Watch, {}},
                                         {A::Turn, {}},
                                         {A::Send, Range(12, 16)}};
    const auto then = [&](std::vector<TurnAct> acts) {
        std::vector<TurnAct> all = turned;
        all.insert(all.end(), acts.begin(), acts.end());
        return all;
    };
    const std::string replayed =
        Marked(0, 10, "fx", "x", "x") + " 11:ox " + Marked(12, 16, "x", "x", "x");
    const Row rows[] = {
        {"the turn undone, the NVR goes on after the frames it dropped", 50,
         then({{A::Resume, {}}, {A::Send, {17, 18}}}), replayed + " 17 18"},
        {"the turn undone, the NVR sends the picture on screen again", 50,
         then({{A::Resume, {}}, {A::Send, Range(11, 14)}}),
         Marked(0, 10, "fx", "x", "ox") + " 11 12 13 14"},
        {"a step forward answered by the next frame alone", 50,
         then({{A::StepForward, {}}, {A::Send, {17}}}), replayed + " 17:d"},
        // The NVR steps on from where it turned: the frames it sent after the picture on
        // screen before it took the turn are sent again, and the first is the step's answer.
        {"a step forward answered by the first frame the turn dropped, sent again", 50,
         then({{A::StepForward, {}}, {A::Send, {12}}}),
         Marked(0, 10, "fx", "x", "x") + " 11:ox 12:d"},
        // The frame before the turn was handed on but not shown yet: the sinks dropped it, so
        // the picture on screen is the one before it. The step's replay marks that picture's
        // own frame (the codec gives it out before the last frame of the replay is decoded),
        // and the step's picture shows.
        {"the last frame before the turn dropped unseen, undone, a step forward to the next "
         "frame alone",
         50,
         {{A::Send, Range(0, 11)},
          {A::Show, {10}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {12, 13}},
          {A::Resume, {}},
          {A::StepForward, {}},
          {A::Send, {14}}},
         Marked(0, 9, "fx", "x", "x") + " 10:ox 11:x 12:x 13:x 14:d"},
        // The step's frame has the bytes of a frame of the chain, but the NVR sent the whole
        // chain before it: it is the frame after them, and the whole chain is handed again.
        {"a step forward after a step back, answered by a frame with an earlier frame's bytes",
         50,
         {{A::Send, Range(0, 20)},
          {A::Show, {20}},
          {A::StepBack, {}},
          {A::Send, Range(0, 19)},
          {A::AnswerEnded, {}},
          {A::Show, {19}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {TurnClip::kSameBytes + 5}}},
         Marked(0, 19, "fx", "x", "ox") + " 5:d"},
        {"a step forward, then resumed with the frame after it", 50,
         then({{A::StepForward, {}},
               {A::Send, {17}},
               {A::Show, {17}},
               {A::Resume, {}},
               {A::Send, {18, 19}}}),
         replayed + " 17:d " + Marked(0, 16, "fx", "x", "x") + " 17:ox 18 19"},
        // A step back is a turn too: one the NVR did not answer (nothing is earlier than the
        // key frame it stands at), with a resume waiting for its answer, dropped nothing, and
        // play goes on with the NVR's next frame.
        {"a step back at the first frame, unanswered, resumed before its answer",
         50,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::StepBack, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::Send, {1, 2, 3}}},
         "0:fox 1 2 3"},
        // At the first frame there is nothing earlier: the NVR answers a step back with the key
        // frame it stands at, alone. The frames after it are the NVR going on (here resumed
        // before the answer came, the frames read in one burst): they show, none is taken for
        // more of the answer.
        {"a step back at the first frame, answered by that key frame, resumed before it",
         50,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::Turn, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::SendNow, Range(0, 3)},
          {A::Send, {4}}},
         "0:fd 0:fox 1 2 3 4"},
        {"a step back at the first frame, answered by that key frame, a step forward before it",
         50,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::Turn, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Watch, {}},
          {A::StepBack, {}},
          {A::StepForward, {}},
          {A::SendNow, Range(0, 1)},
          {A::AnswerEnded, {}}},
         "0:fd 0:fox 1:d"},
        // Answered by that key frame again, with the frames of the resume right behind it (read
        // together, before the stream falls quiet): the answer is the key frame alone, and the
        // frame after it is play's, which shows.
        {"a step back at the first frame answered by it again, the resume's frames right "
         "behind",
         50,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::StepBack, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::StepBack, {}},
          {A::Resume, {}},
          {A::Watch, {}},
          {A::Send, {0, 1, 2, 3}}},
         "0:fd 0:fox 1 2 3"},
        {"the turn dropped a key frame, a step forward to a frame it kept",
         12,
         {{A::Send, Range(0, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(10, 13)},
          {A::StepForward, {}},
          {A::Send, {10}}},
         Marked(0, 9, "fx", "x", "ox") + " 10:d"},
        // The NVR played on past a key frame before it turned: the frames from that key frame
        // on are what a step forward answered by the next frame alone decodes on. They are
        // handed first, none shown and none marked as on screen (the step's drain shows the last
        // picture in display order, with B-frames maybe the last one's own), and play resumed
        // with the frame after the step's goes on from the step's picture.
        {"the turn dropped a key frame and the frames after it, a step forward to the next "
         "frame alone, resumed with the frame after it",
         12,
         {{A::Send, Range(0, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(10, 15)},
          {A::StepForward, {}},
          {A::Send, {16}},
          {A::Show, {16}},
          {A::Resume, {}},
          {A::Send, {17, 18}}},
         Marked(12, 15, "fx", "x", "x") + " 16:d " + Marked(12, 16, "fx", "x", "ox") + " 17 18"},
        // Not when the step's frame does not go on from them: a frame the NVR sent after them
        // was dropped as the codec waited for a key frame.
        {"the turn dropped a key frame, undone, a frame dropped after it, then a step forward",
         12,
         {{A::Send, Range(0, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(10, 15)},
          {A::Resume, {}},
          {A::Send, {16}},
          {A::StepForward, {}},
          {A::Send, {17}},
          {A::Resume, {}},
          {A::Send, {18, 24, 25}}},
         "24:f 25"},
        {"after backward play, the turn undone, the NVR goes on with a key frame after those "
         "it dropped",
         12,
         {{A::Send, Range(0, 5)},
          {A::Show, {5}},
          {A::Turn, {}},
          {A::Send, {0}},
          {A::Show, {0}},
          {A::Resume, {}},
          {A::Send, Range(1, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {10, 11}},
          {A::Resume, {}},
          {A::Send, {12, 13}}},
         "12:f 13"},
        // Backward play's key frame handed on but not shown yet (a decode held), the NVR's
        // forward frames after it kept: resumed, the NVR starts over at that key frame, which is
        // earlier than the picture on screen (no frame after the kept ones). The frames it sends
        // again give the codec the references of the picture on screen, none shown; broken off
        // (a key frame of a later group), forward play goes on there, never through the
        // pictures before the one on screen.
        {"after a key frame of backward play not shown yet and frames kept after it, resumed "
         "from that key frame again",
         50,
         {{A::Send, Range(0, 26)},
          {A::Show, {26}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {0}},
          {A::Send, {1, 2, 3}},
          {A::Resume, {}},
          {A::Send, Range(0, 4)},
          {A::Send, {50, 51}}},
         "0:fd " + Marked(0, 4, "fx", "x", "x") + " 50:f 51"},
        // A step forward in backward play, a key frame of it handed on but not shown yet (a
        // decode held): that key frame is earlier than the picture on screen and never shows;
        // the step's answer does.
        {"a step forward in backward play before its last key frame showed",
         12,
         {{A::Send, Range(0, 30)},
          {A::Show, {30}},
          {A::Turn, {}},
          {A::Send, {24}},
          {A::Show, {24}},
          {A::Send, {12}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {12, 13}},
          {A::DropsSinceWatch, {1}}},
         "12:fx 13:d"},
        // A turn after a step's answer ended, its picture still on its way (the sinks show the
        // step's before, of an earlier second): the play time is the picture on screen's.
        {"a turn while a step's picture of a later second is on its way",
         12,
         {{A::Send, Range(0, 22)},
          {A::Show, {22}},
          {A::StepForward, {}},
          {A::Send, {23}},
          {A::Show, {23}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {24}},
          {A::AnswerEnded, {}},
          {A::Turn, {}},
          {A::PlayTimeAtMost, {1000}}},
         "24:fd"},
        // Backward play showed key frame 12, then a seek back to the start and a turn at once.
        // The NVR's first frames of the new place come without their key frame (0): they follow
        // no frame the codec has, so the turn keeps none of them after 12 (a replay would decode
        // them on 12: damaged pictures), and the undone turn goes on at the next key frame.
        {"after a seek, frames of the new place before its key frame, dropped by a turn: undone, "
         "play goes on at the next key frame",
         12,
         {{A::Send, Range(0, 20)},
          {A::Show, {20}},
          {A::Turn, {}},
          {A::Send, {12}},
          {A::Show, {12}},
          {A::Seek, {}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {1, 2}},
          {A::Resume, {}},
          {A::Send, {3, 4, 12, 13}}},
         "12:f 13"},
        {"the turn dropped a key frame: undone, play goes on at the next one",
         12,
         {{A::Send, Range(0, 9)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, Range(10, 13)},
          {A::Resume, {}},
          {A::Send, {14, 15, 24, 25}}},
         "24:f 25"},
        // Play resumed before a step's answer came, and the NVR took the resume first (it never
        // answers the step): the frame after the picture on screen, taken for the answer, is
        // play's. A turn before its picture showed is from the picture on screen: the frame is
        // dropped from the sinks, and kept unseen for forward play after the turn is undone.
        {"resumed before a step's answer, the frame after taken for it, a turn before it showed",
         50,
         {{A::Send, Range(0, 52)},
          {A::Show, {52}},
          {A::StepForward, {}},
          {A::Resume, {}},
          {A::Send, {53}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::DropsSinceWatch, {1}},
          {A::Send, {54, 55}},
          {A::Resume, {}},
          {A::Send, {56, 57}}},
         "50:fx 51:x 52:ox 53:x 54:x 55:x 56 57"},
        // Backward play's key frame is the key frame of the picture on screen, and an undo drops
        // it before it shows (a decode held). Resumed, the NVR plays forward again from it:
        // the frames up to the picture on screen give the codec its references unseen, and play
        // goes on with the picture after it, a key frame of the same second among them.
        {"backward play's key frame is the shown picture's own, undone before it showed, the "
         "NVR forward again from it",
         6,
         {{A::Send, Range(0, 16)},
          {A::Show, {14}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {17}},
          {A::Send, {12}},
          {A::Resume, {}},
          {A::Send, Range(12, 20)}},
         "12:fd 12:fx 13:x 14:o 15 16 17 18 19 20"},
        {"backward play's key frame is the shown picture's own, undone before it showed, turned "
         "and resumed again before the NVR went on",
         6,
         {{A::Send, Range(0, 16)},
          {A::Show, {14}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {17}},
          {A::Send, {12}},
          {A::Resume, {}},
          {A::Turn, {}},
          {A::Resume, {}},
          {A::Send, Range(12, 20)}},
         "12:fd 12:fx 13:x 14:o 15 16 17 18 19 20"},
        // Forward play handed a key frame and the frame after it, unseen, before the turn; the
        // turn drops that key frame when backward play sends it. A step forward answered by the
        // frame after it alone (one of those handed before) decodes on it, and shows.
        {"the turn dropped the key frame forward play had handed unseen, a step forward to the "
         "next frame alone",
         12,
         {{A::Send, Range(0, 13)},
          {A::Show, {9}},
          {A::Watch, {}},
          {A::Turn, {}},
          {A::Send, {12}},
          {A::StepForward, {}},
          {A::Send, {13}},
          {A::Show, {13}},
          {A::StepForward, {}},
          {A::Send, {14}}},
         "12:fx 13:d 12:fx 13:ox 14:d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(row.gop, 0, false, 0, row.acts), row.want);
    }
}

// Key frames within one second (every 5 frames here): a turn from a picture whose key frame
// forward play handed on in a run where the earlier key frame never stood (forward play began at
// the later one) has nothing but the NVR's own order to place the earlier key frame by, and with
// ids that count every frame sent its id says "later". The NVR sent it before the picture shown,
// in the stretch of forward play that led to the turn: backward play starts with it.
// - a step forward from frames after a seek, answered by the next key frame alone, which forward
//   play had handed on in another run;
// - a resume after backward play that goes on from the earlier key frame, whose frames up to the
//   picture on screen are dropped unseen.
TEST(ServerVideoTurn, AnEarlierKeyFrameOfTheSecondStartsBackwardPlayWhateverItsId) {
    using A = TurnAct;
    struct Row {
        std::string name;
        int gop;
        int keyPhase;
        std::vector<TurnAct> acts;
        std::string want;
    };
    // Backward play shows 5 and hands 0 on; resumed, the NVR goes on from 0 and sends 0 to 7;
    // `shown` names what the sink shows then; a turn, and the NVR's backward key frame 0.
    const auto forwardAgain = [](const std::vector<TurnAct>& shown) {
        std::vector<TurnAct> acts{{A::Send, Range(5, 9)}, {A::Show, {9}},        {A::Turn, {}},
                                  {A::Send, {5}},         {A::Show, {5}},        {A::Send, {0}},
                                  {A::Resume, {}},        {A::Send, Range(0, 7)}};
        acts.insert(acts.end(), shown.begin(), shown.end());
        acts.insert(acts.end(), {{A::Watch, {}}, {A::Turn, {}}, {A::Send, {0}}});
        return acts;
    };
    const Row rows[] = {
        {"a step forward to a key frame handed in another run, then a turn",
         5,
         0,
         {{A::Send, Range(5, 7)},
          {A::Show, {7}},
          {A::SeekPaused, {}},
          {A::Send, Range(0, 2)},
          {A::Show, {2}},
          {A::Watch, {}},
          {A::StepForward, {}},
          {A::Send, {5}},
          {A::Show, {5}},
          {A::Turn, {}},
          {A::Send, {0}}},
         "5:fd 0:fd"},
        {"forward again from the earlier key frame after backward play, then a turn", 5, 0,
         forwardAgain({{A::Show, {5}}}), "0:fd"},
        // The same, turned before the picture on screen came out again from the frames sent
        // again: the turn is from backward play's key frame, sent before the stretch.
        {"forward again from the earlier key frame after backward play, a turn at once", 5, 0,
         forwardAgain({}), "0:fd"},
        // Steps forward of one key frame each (the frames between them never sent), a step
        // back, and forward play resumed from that key frame: the frames after it come before
        // the later key frames the steps went to. Turned from one of them, the NVR's backward
        // play starts at the key frame past it, then the earlier one: only that one shows.
        {"steps forward of a key frame each, one back, resumed, then a turn",
         10,
         5,
         {{A::Send, Range(0, 5)}, {A::Show, {5}},
          {A::StepForward, {}},   {A::Send, {15}},
          {A::Show, {15}},        {A::StepForward, {}},
          {A::Send, {25}},        {A::Show, {25}},
          {A::StepForward, {}},   {A::Send, {35}},
          {A::Show, {35}},        {A::StepBack, {}},
          {A::Send, {25}},        {A::Show, {25}},
          {A::Resume, {}},        {A::Send, Range(25, 33)},
          {A::Show, {30}},        {A::Watch, {}},
          {A::Turn, {}},          {A::Send, {35}},
          {A::Send, {25}}},
         "25:fd"},
    };
    for (const bool running : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + (running ? ", running ids" : ", own ids"));
            EXPECT_EQ(RunTurnActs(row.gop, row.keyPhase, running, 0, row.acts), row.want);
        }
    }
}

// A frame whose bytes repeat an earlier frame's of its group (an unchanged scene, the counters of
// its header wrapped) is placed by where the NVR sends it: a step's answer right after the
// frames the NVR sent since its key frame, after a step's drain, gets every one of them handed
// again first (the one on screen onScreen), not only those before the frame it repeats, which
// would leave the codec without the frames it refers to.
// Rows: the frames handed on from the Watch on, as HandedText writes them (a frame with another
// frame's bytes reads as that frame's index).
TEST(ServerVideoTurn, AFrameWithTheBytesOfAnEarlierOneIsPlacedByWhereTheNvrSendsIt) {
    using A = TurnAct;
    struct Row {
        std::string name;
        std::map<int, int> sameBytesAs;
        std::vector<TurnAct> acts;
        std::string want;
    };
    const std::vector<TurnAct> stepped = {{A::Send, Range(0, 10)}, {A::Show, {10}},
                                          {A::StepForward, {}},    {A::Send, {11}},
                                          {A::Show, {11}},         {A::Watch, {}}};
    const auto then = [&](std::vector<TurnAct> acts) {
        std::vector<TurnAct> all = stepped;
        all.insert(all.end(), acts.begin(), acts.end());
        return all;
    };
    const Row rows[] = {
        {"a step forward to the next frame alone, which repeats frame 5",
         {{12, 5}},
         then({{A::StepForward, {}}, {A::Send, {12}}}),
         Marked(0, 10, "fx", "x", "x") + " 11:ox 5:d"},
        {"a step forward to the next frame alone, which repeats the frame on screen",
         {{12, 11}},
         then({{A::StepForward, {}}, {A::Send, {12}}}),
         Marked(0, 10, "fx", "x", "x") + " 11:ox 11:d"},
        {"two steps forward, the second's frame repeats frame 5",
         {{13, 5}},
         then({{A::StepForward, {}},
               {A::Send, {12}},
               {A::Show, {12}},
               {A::StepForward, {}},
               {A::Send, {13}}}),
         Marked(0, 10, "fx", "x", "x") + " 11:ox 12:d " + Marked(0, 11, "fx", "x", "x") +
             " 12:ox 5:d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunTurnActs(50, 0, false, 0, row.acts, 0xF, nullptr, row.sameBytesAs), row.want);
    }
}

// A turn from a step's picture still on its way: with B-frames the step's drain shows the last
// picture in display order of its frames, which may be an earlier frame's than the last one
// handed (here the last frame begins second 1001, the ones before it are of 1000). The play time
// is never later than the earliest frame whose picture the drain may show, whether the turn came
// after the answer ended or waited for it.
TEST(ServerVideoTurn, ATurnFromAStepsDrainHasThePlayTimeOfThePictureItMayShow) {
    using A = TurnAct;
    struct Row {
        std::string name;
        std::vector<TurnAct> acts;
    };
    const std::vector<TurnAct> paused = {{A::Send, Range(0, 25)}, {A::Show, {25}}};
    const auto then = [&](std::vector<TurnAct> acts) {
        std::vector<TurnAct> all = paused;
        all.insert(all.end(), acts.begin(), acts.end());
        return all;
    };
    const Row rows[] = {
        {"the turn after the step back's answer ended", then({{A::StepBack, {}},
                                                              {A::Send, Range(0, 24)},
                                                              {A::Turn, {}},
                                                              {A::PlayTimeAtMost, {1000}}})},
        {"the turn before the step back's answer came", then({{A::StepBack, {}},
                                                              {A::Turn, {}},
                                                              {A::Send, Range(0, 24)},
                                                              {A::PlayTimeAtMost, {1000}}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunTurnActs(50, 0, false, 0, row.acts);
    }
}

// A stream frame holding one encoded picture, with extension bytes.
std::string PreviewFrame(const std::vector<uint8_t>& picture, uint8_t nibble, uint8_t kind = 1) {
    StreamFrameSpec f;
    f.kind = kind;
    f.extension = "XXXX";
    f.payload = MakeVideoPayload(nibble, std::string(picture.begin(), picture.end()));
    return MakeStreamFrame(f);
}

TEST(ServerVideoPreview, DecodesOneFrameToBottomUpBgr24) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 1;
    spec.first_marker = 77;
    const auto video = tarv::test::EncodeVideo(spec);
    ASSERT_FALSE(video.packets.empty());
    const auto oracle = tarv::test::OracleDecode(video);
    ASSERT_FALSE(oracle.empty());
    const std::string frame = PreviewFrame(video.packets[0].data, 0xF);

    CPlaybackVideo stream;
    uint8_t* pixels = nullptr;
    BitmapInfoHeader header;
    ASSERT_TRUE(stream.DecodeStreamFrameToBitmap(reinterpret_cast<const uint8_t*>(frame.data()),
                                                 frame.size(), &pixels, &header));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 320);
    EXPECT_EQ(header.biHeight, 240);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biSizeImage, 320u * 240u * 3u);
    // Luma of the bitmap, row 0 at the bottom, against the reference decode of every picture
    // row, the last ones included.
    const auto& ref = oracle[0];
    std::vector<uint8_t> luma(320 * 240);
    for (int row = 0; row < 240; ++row) {
        const uint8_t* line = pixels + static_cast<size_t>(239 - row) * 320 * 3;
        for (int x = 0; x < 320; ++x) {
            const double b = line[x * 3], g = line[x * 3 + 1], r = line[x * 3 + 2];
            luma[row * 320 + x] = static_cast<uint8_t>(
                std::clamp(16 + (0.257 * r + 0.504 * g + 0.098 * b), 0.0, 255.0));
        }
    }
    // Mean luma error, and the same against the picture upside down (a top-down bitmap).
    double error = 0;
    double flippedError = 0;
    for (int row = 0; row < 240; ++row) {
        for (int x = 0; x < 320; ++x) {
            error += std::abs(int(luma[row * 320 + x]) - int(ref.y[row * 320 + x]));
            flippedError += std::abs(int(luma[row * 320 + x]) - int(ref.y[(239 - row) * 320 + x]));
        }
    }
    error /= 320 * 240;
    flippedError /= 320 * 240;
    EXPECT_LT(error, 12.0);  // saturated colours clip in RGB
    EXPECT_GT(flippedError, 2 * error + 10);
    EXPECT_EQ(tarv::test::ReadFrameMarker(luma.data(), 320, 320, 240), 77);
}

TEST(ServerVideoPreview, RefusesHostileFramesAndLeavesTheCodecLockFree) {
    const std::vector<uint8_t> body(400, 0x11);
    struct Case {
        const char* name;
        std::string bytes;
    };
    auto withLength = [&](uint32_t stated, uint8_t kind = 2) {
        StreamFrameSpec f;
        f.kind = kind;
        f.statedLength = stated;
        f.payload = MakeVideoPayload(0xF, std::string(body.begin(), body.end()));
        return MakeStreamFrame(f);
    };
    const std::string good = PreviewFrame(body, 0xF, 2);
    std::vector<Case> cases = {
        {"shorter than a header", good.substr(0, 31)},
        {"length below 64", withLength(63)},
        {"length above 4096000", withLength(4096001)},
        {"kind 0", withLength(432, 0)},
        {"kind 4", withLength(432, 4)},
        {"shorter than 288", PreviewFrame(std::vector<uint8_t>(100, 1), 0xF, 2)},
        {"shorter than the stated frame", good.substr(0, good.size() - 1)},
        {"key frame of exactly 8000", withLength(8000, 1) + std::string(8000, '\0')},
        {"unknown codec", PreviewFrame(body, 0x3, 2)},
        {"undecodable picture", good},
    };
    CPlaybackVideo stream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* pixels = nullptr;
        BitmapInfoHeader header;
        EXPECT_FALSE(stream.DecodeStreamFrameToBitmap(
            reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &pixels, &header));
        ASSERT_TRUE(FfmpegCodecCloseMutex().try_lock());
        FfmpegCodecCloseMutex().unlock();
    }
    // A codec id without a decoder.
    EXPECT_FALSE(stream.DecodeToBitmap(body.data(), body.size(), nullptr, nullptr, 999999));
}

}  // namespace
