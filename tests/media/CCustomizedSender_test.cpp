// The dormant frame sender: frames pushed into its ring come out framed as the NVR channel
// stream that StreamFrameHeader reads, in order and each once, and a full ring drops new
// frames without disturbing the queued ones.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CCustomizedSender.h"
#include "media/CodecType.h"
#include "media/IStreamFrameSink.h"
#include "media/StreamFrameHeader.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::WaitFor;

// Pushes numbered frames into a sender and checks what its thread delivers to a recording sink.
// The sink copies the headers and payload of a call into a Sent, which the test thread reads later
// under the sink's lock; the number at the start of the payload ties it back to the frame pushed.
// Holding the sink's first call stops the thread, which lets the tests fill the ring and look at
// its records at rest. Sinks are declared before the senders that use them, so they outlive the
// thread that calls them.
struct Sent {
    bool video = false;
    std::string header;     // 32 bytes
    std::string subHeader;  // 32 bytes for video
    std::string payload;
};

class RecordingSink : public IStreamFrameSink {
  public:
    void OnAudioFrame(const uint8_t* first, const uint8_t* second, const uint8_t* payload,
                      uint32_t length) override {
        Sent s;
        // The header arrives as two halves of 16 bytes; joined, they are the 32 bytes that
        // StreamFrameHeader::Read takes.
        s.header = Str(first, 16) + Str(second, 16);
        s.payload = Str(payload, length);
        Keep(std::move(s));
    }
    void OnVideoFrame(const uint8_t* subHeader, uint32_t subHeaderLength, const uint8_t* first,
                      const uint8_t* second, uint32_t, uint32_t, const uint8_t* payload,
                      uint32_t length) override {
        // A call with no sub-header, header or payload is the end of the stream. It is counted
        // apart, so it never appears among the frames.
        if (subHeader == nullptr && first == nullptr && payload == nullptr) {
            std::lock_guard<std::mutex> lock(sentLock_);
            ++ends_;
            return;
        }
        Sent s;
        s.video = true;
        s.subHeader = Str(subHeader, subHeaderLength);
        s.header = Str(first, 16) + Str(second, 16);
        s.payload = Str(payload, length);
        Keep(std::move(s));
    }
    std::vector<Sent> Get() {
        std::lock_guard<std::mutex> lock(sentLock_);
        return sent_;
    }
    int Ends() {
        std::lock_guard<std::mutex> lock(sentLock_);
        return ends_;
    }
    // The first frame's call waits until Open.
    void HoldFirst() {
        std::lock_guard<std::mutex> lock(sentLock_);
        hold_ = true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(sentLock_);
        hold_ = false;
        opened_.notify_all();
    }
    // True only while a call is parked in Keep, so a test can wait until the thread has really
    // taken a frame.
    bool Holding() {
        std::lock_guard<std::mutex> lock(sentLock_);
        return holding_;
    }

  private:
    static std::string Str(const uint8_t* p, uint32_t n) {
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
    }
    void Keep(Sent s) {
        std::unique_lock<std::mutex> lock(sentLock_);
        // Set under the lock that the wait then gives up, so a thread that sees holding_ true
        // knows this call is already waiting. The frame joins sent_ only after Open, so a held
        // frame is not yet in Get.
        holding_ = hold_;
        opened_.wait(lock, [&] { return !hold_; });
        holding_ = false;
        sent_.push_back(std::move(s));
    }

    std::mutex sentLock_;  // guards every member below
    std::condition_variable opened_;
    std::vector<Sent> sent_;
    int ends_ = 0;
    bool hold_ = false;
    bool holding_ = false;
};

// A frame whose payload starts with its number.
struct Frame {
    AssembledFrame record;
    Frame(int32_t codec, uint32_t number, uint32_t length = 8, int32_t gop = 0,
          int64_t time = 1700000000) {
        // At least 4 bytes, so that the number fits even when the record is shorter. Assign still
        // gets the real length: a frame of length 1 carries just the number's first byte, and one
        // of length 0 carries nothing.
        std::vector<uint8_t> bytes(std::max<uint32_t>(length, 4), 0x5A);
        std::memcpy(bytes.data(), &number, 4);
        record.Assign(bytes.data(), length);
        record.codec = codec;
        record.gopIndex = gop;
        record.time = time;
        record.sequence = number;
    }
};

uint32_t NumberOf(const Sent& s) {
    uint32_t n = 0;
    // Copies no more than the payload holds; bytes that are missing stay zero.
    std::memcpy(&n, s.payload.data(), std::min<size_t>(4, s.payload.size()));
    return n;
}

// Without the cast a byte such as 0xF0 would be negative where char is signed, and would not equal
// the expected value.
uint8_t U8(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// Sets TZ for the life of the object.
class ScopedZone {
  public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // tells an unset TZ from an empty one, so the destructor can restore either. tzset makes the C
    // library take up the change.
    explicit ScopedZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

// With nobody to receive the frame, no buffer is allocated, no record is claimed and no thread is
// started.
TEST(CCustomizedSender, WithoutASinkAPushTouchesNothing) {
    CCustomizedSender sender;
    Frame f(CODEC_H264, 1, 1500);
    sender.Push(f.record);
    EXPECT_EQ(sender.WritePosition(), 0);
    EXPECT_EQ(sender.BusyCount(0), 0);
    EXPECT_EQ(sender.Capacity(0), 0u);
    EXPECT_FALSE(sender.HasThread());
}

TEST(CCustomizedSender, RecordBuffersGrowInWholeKilobytes) {
    struct Row {
        uint32_t length;
        uint32_t capacity;
    };
    // Sizes round up to a multiple of 1024: 1500 needs 2048 and 2049 needs 3072, while 1024 is
    // already whole. An empty frame allocates nothing but still takes a record and moves the write
    // position on.
    const Row rows[] = {{1500, 2048}, {1024, 1024}, {1, 1024}, {2049, 3072}, {0, 0}};
    RecordingSink sink;
    sink.HoldFirst();  // the records stay queued
    CCustomizedSender sender;
    sender.AddSink(&sink);
    int32_t index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        Frame f(CODEC_PCM, static_cast<uint32_t>(index), row.length);
        sender.Push(f.record);
        EXPECT_EQ(sender.Capacity(index), row.capacity);
        EXPECT_EQ(sender.BusyCount(index), 1);
        ++index;
    }
    EXPECT_EQ(sender.WritePosition(), index);
    // Without this, a thread parked in Keep would have nothing to wake it.
    sink.Open();
}

TEST(CCustomizedSender, HeadersAreTheOnesTheStreamReaderReads) {
    // Declared before the sender, so the sender is gone before TZ is restored. With UTC the header
    // time equals the frame time, and the rows can compare it directly.
    ScopedZone zone("UTC0");
    struct Row {
        const char* name;
        int32_t codec;
        int32_t gop;
        uint32_t length;
        bool sent;
        uint8_t subHeader2;
        uint8_t subHeader3;
    };
    const Row rows[] = {
        {"key H.264 of 1000 bytes", CODEC_H264, 0, 1000, true, 0x01, 0xF0},
        {"H.264", CODEC_H264, 3, 700, true, 0x01, 0xF0},
        {"H.265", CODEC_H265, 0, 900, true, 0, 0},
        {"MPEG-4", CODEC_MPEG4, 1, 300, true, 0, 0xE0},
        {"MJPEG", CODEC_MJPEG, 0, 5000, true, 0, 0xD0},
        {"MxPEG", CODEC_MXPEG, 0, 64, true, 0, 0},
        {"16-bit PCM", CODEC_PCM, 0, 640, true, 0, 0},
        {"G.711 is not sent", CODEC_G711U, 0, 160, false, 0, 0},
        {"AAC is not sent", CODEC_AAC, 0, 200, false, 0, 0},
        {"after them, video again", CODEC_H264, 0, 10, true, 0x01, 0xF0},
    };
    RecordingSink sink;
    CCustomizedSender sender;
    sender.SetSiteNumber(9);
    sender.AddSink(&sink);
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        // A different time for each row, so a header that carried another frame's time would show.
        Frame f(rows[i].codec, i, rows[i].length, rows[i].gop, 1700000000 + i + 1);
        sender.Push(f.record);
    }
    size_t wantSent = 0;
    for (const Row& row : rows) {
        wantSent += row.sent ? 1 : 0;
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Get().size() == wantSent; }, 5000));
    // Leaves time for a frame too many, such as the G.711 or AAC one, to arrive before the exact
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = sink.Get();
    ASSERT_EQ(sent.size(), wantSent);
    // Frames of codecs that are not sent are still taken off the ring, so the read position passes
    // all ten rows though only eight reach the sink.
    EXPECT_EQ(sender.ReadPosition(), static_cast<int32_t>(std::size(rows)));
    size_t at = 0;
    uint32_t serial = 0;
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        if (!row.sent) {
            continue;
        }
        const Sent& s = sent[at++];
        ASSERT_EQ(NumberOf(s), i);
        ASSERT_EQ(s.header.size(), 32u);
        const auto* h = reinterpret_cast<const uint8_t*>(s.header.data());
        const auto read = StreamFrameHeader::Read(h, 32);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->time, 1700000000u + i + 1);
        EXPECT_EQ(U8(s.header, 12), 0x05);
        EXPECT_EQ(U8(s.header, 13), 0x01);
        // The site number sits in the upper five bits of byte 14.
        EXPECT_EQ(U8(s.header, 14) >> 3, 9);
        EXPECT_EQ(s.payload.size(), row.length);
        // For video, byte 31 is the XOR of bytes 16 to 30, the rest of the second half. Audio
        // leaves that half zero, check byte included.
        uint8_t check = 0;
        for (size_t b = 16; b < 31; ++b) {
            check ^= U8(s.header, b);
        }
        EXPECT_EQ(U8(s.header, 31), s.video ? check : 0);
        if (row.codec == CODEC_PCM) {
            EXPECT_FALSE(s.video);
            EXPECT_TRUE(read->audio);
            EXPECT_EQ(read->audioCode, 5);
            EXPECT_EQ(read->payloadLength, row.length);
            EXPECT_EQ(read->frameKind, 0);
            EXPECT_EQ(s.header.substr(16), std::string(16, '\0'));
            continue;
        }
        ASSERT_TRUE(s.video);
        EXPECT_FALSE(read->audio);
        // A 1000-byte frame therefore announces 1032, while the PCM branch above expects the bare
        // payload length.
        EXPECT_EQ(read->payloadLength, row.length + 32);  // the sub-header counts
        EXPECT_EQ(read->frameKind, row.gop == 0 ? 1 : 2);
        EXPECT_TRUE(read->IsValidKind());
        // Only video frames use up a serial. The PCM, G.711 and AAC rows leave no gap, so the last
        // row gets 6 as the seventh video frame.
        EXPECT_EQ(read->frameId, serial++);
        ASSERT_EQ(s.subHeader.size(), 32u);
        EXPECT_EQ(U8(s.subHeader, 2), row.subHeader2);
        EXPECT_EQ(U8(s.subHeader, 3), row.subHeader3);
        // The H.265 and MxPEG rows have zero in this byte, so there is no codec to read back from
        // it.
        if (row.subHeader3 != 0) {
            EXPECT_EQ(StreamVideoCodec(U8(s.subHeader, 3)), row.codec);
        }
    }
}

TEST(CCustomizedSender, TheHeaderTimeIsLocalStandardTimeWithTheDaylightFlag) {
    struct Row {
        const char* zone;
        int64_t offset;  // header time minus frame time
        uint8_t byte12;
    };
    // In TZ strings the sign is reversed: EST5 lies five hours behind UTC and JST-9 nine hours
    // ahead. The EST5 header thus holds 1699982000 for a frame of 1700000000. In the last row the
    // offset stays at five hours, not four, and daylight time shows only as bit 0x08: 0x05 becomes
    // 0x0D.
    const Row rows[] = {
        {"UTC0", 0, 0x05},
        {"EST5", -5 * 3600, 0x05},
        {"JST-9", 9 * 3600, 0x05},
        // Daylight time all year: the flag, and the time stays standard.
        {"EST5EDT,0/0,J365/25", -5 * 3600, 0x0D},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        ScopedZone zone(row.zone);
        RecordingSink sink;
        CCustomizedSender sender;
        sender.AddSink(&sink);
        // One video and one audio frame, since both kinds of header carry the time and the flag.
        for (const int32_t codec : {CODEC_H264, CODEC_PCM}) {
            Frame f(codec, 0, 16, 0, 1700000000);
            sender.Push(f.record);
        }
        ASSERT_TRUE(WaitFor([&] { return sink.Get().size() == 2; }, 5000));
        for (const Sent& s : sink.Get()) {
            const auto read =
                StreamFrameHeader::Read(reinterpret_cast<const uint8_t*>(s.header.data()), 32);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(static_cast<int64_t>(read->time), 1700000000 + row.offset);
            EXPECT_EQ(U8(s.header, 12), row.byte12);
        }
    }
}

TEST(CCustomizedSender, AFullRingDropsNewFramesAndSendsEachQueuedOneOnce) {
    RecordingSink sink;
    sink.HoldFirst();
    CCustomizedSender sender;
    sender.AddSink(&sink);
    Frame first(CODEC_H264, 0);
    sender.Push(first.record);
    // The sender thread holds frame 0 (its record stays busy) while 59 more fill the ring.
    ASSERT_TRUE(WaitFor([&] { return sink.Holding(); }, 5000));
    for (uint32_t n = 1; n < 60; ++n) {
        Frame f(CODEC_H264, n);
        sender.Push(f.record);
    }
    // Sixty records are claimed, so the position has wrapped to the record of frame 0, which is
    // still being sent.
    EXPECT_EQ(sender.WritePosition(), 0);
    // Full: frames 60 and 61 meet the busy record 0 and are dropped without a trace.
    for (uint32_t n = 60; n < 62; ++n) {
        Frame f(CODEC_H264, n);
        sender.Push(f.record);
        EXPECT_EQ(sender.WritePosition(), 0);
        // Still 1: a dropped push leaves no claim behind that would keep the record busy for good.
        EXPECT_EQ(sender.BusyCount(0), 1);
    }
    sink.Open();
    ASSERT_TRUE(WaitFor([&] { return sink.Get().size() == 60; }, 10000));
    // A frame pushed after the ring has emptied must get through, following 59 directly because 60
    // and 61 were lost.
    Frame after(CODEC_H264, 62);
    sender.Push(after.record);
    ASSERT_TRUE(WaitFor([&] { return sink.Get().size() == 61; }, 5000));
    // Time for a repeated or wrongly kept frame to turn up, and for the last record to be
    // released.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = sink.Get();
    ASSERT_EQ(sent.size(), 61u);
    for (uint32_t i = 0; i < 60; ++i) {
        EXPECT_EQ(NumberOf(sent[i]), i);
    }
    EXPECT_EQ(NumberOf(sent[60]), 62u);
    for (int32_t i = 0; i < CSender::kRingSize; ++i) {
        EXPECT_EQ(sender.BusyCount(i), 0) << i;
    }
}

TEST(CCustomizedSender, ManyFramesWrapTheRingInOrderAndTheEndIsTold) {
    RecordingSink sink;
    {
        // The inner scope destroys the sender, and that is what brings the end call; until then
        // Ends stays 0.
        CCustomizedSender sender;
        sender.AddSink(&sink);
        for (uint32_t n = 0; n < 150; ++n) {
            // Push drops a frame that meets a busy record, so wait for the next one to be free.
            // Only this thread pushes, so it cannot be claimed in between. The 150 frames go round
            // the 60 records twice and 30 further.
            ASSERT_TRUE(
                WaitFor([&] { return sender.BusyCount(sender.WritePosition()) == 0; }, 5000));
            Frame f(n % 2 == 0 ? CODEC_H264 : CODEC_PCM, n);
            sender.Push(f.record);
        }
        ASSERT_TRUE(WaitFor([&] { return sink.Get().size() == 150; }, 10000));
        EXPECT_EQ(sink.Ends(), 0);
    }
    const auto sent = sink.Get();
    uint32_t serial = 0;
    for (uint32_t n = 0; n < 150; ++n) {
        ASSERT_EQ(NumberOf(sent[n]), n);
        if (sent[n].video) {
            // Every second frame is audio, so frame n = 4 has video serial 2.
            EXPECT_EQ(
                StreamFrameHeader::Read(reinterpret_cast<const uint8_t*>(sent[n].header.data()), 32)
                    ->frameId,
                serial++);
        }
    }
    EXPECT_EQ(sink.Ends(), 1);
    // A removed sink hears nothing more.
    RecordingSink other;
    CCustomizedSender sender;
    sender.AddSink(&other);
    sender.RemoveSink(&other);
    Frame f(CODEC_H264, 1);
    sender.Push(f.record);
    // With its only sink removed, the sender acts as if it never had one: the push does not start
    // a thread.
    EXPECT_FALSE(sender.HasThread());
    EXPECT_TRUE(other.Get().empty());
}

}  // namespace
