/*
 * Recordings are made in memory by BuildRecording, whose result also tells where each chunk and
 * header field lies and which times were written. The tests change single bytes at those positions
 * where a case needs damage, write the file into a temporary directory, parse it, and compare the
 * RecordingFileInfo with the writer's own account. Because the expected values come from the
 * writer or from hand-computed numbers, the parser is not checked against itself. The later tests
 * call the name, no-data, frame header and codec mapping functions directly, without a file. Time
 * checks work in whole seconds of the recorder's local time, independent of the zone of the
 * machine.
 */
#include "media/RecordingFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/log.h>
}

#include "media/AssembledFrame.h"
#include "media/CMediaFile.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

using namespace tarv::test;

namespace {

// GoogleTest constructs a new fixture object for each TEST_F, so dir_ is not shared between tests.
// The zone and log level are set once for the suite and stay changed for the rest of the process.
class RecordingFileTest : public ::testing::Test {
  protected:
    // Times are read without any zone rule of the machine: run in a zone far from UTC to show it.
    static void SetUpTestSuite() {
        // The last argument replaces a TZ that is already set, and tzset makes the C library read
        // the new value. A conversion that used the machine's zone by mistake would be 5 hours,
        // 18000 seconds, off for the January dates used here.
        setenv("TZ", "America/New_York", 1);
        tzset();
        // The level is global to libavutil. Damaged files would otherwise fill the test output
        // with expected decoder and demuxer messages.
        av_log_set_level(AV_LOG_QUIET);
    }

    // Writes the bytes under `name` and parses them. False when the parse fails.
    bool Parse(const std::vector<uint8_t>& bytes, RecordingFileInfo& info,
               const std::string& name = "camera.avi") {
        // The name matters beyond the extension: dates and times in it can override those in the
        // frame headers. Cases that run in a loop share one name, which works because each file is
        // parsed before the next one is written.
        const std::string path = dir_.File(name);
        WriteFile(path, std::string(bytes.begin(), bytes.end()));
        CMediaFile file;
        if (!file.Open(path, "rb")) {
            return false;
        }
        // The path has to be set before the call: ParseRecordingFile refuses an info without one,
        // even when the file is already open.
        info.path = path;
        return ParseRecordingFile(info, file);
    }

    // At 8 frames per second, frames 0 to 7 share the first whole second and frame 8 starts the
    // next; many expected durations below rest on this. A gop of 4 in 8 frames asks for a second
    // key frame after the first, so key flags are tested beyond frame 0.
    static VideoSpec SmallVideo(TestVideoCodec codec = TestVideoCodec::H264, int frames = 8) {
        VideoSpec v;
        v.codec = codec;
        v.width = 64;
        v.height = 48;
        v.fps = 8;
        v.gop = 4;
        v.frames = frames;
        return v;
    }

    // The index must list exactly the chunks given, in order, with their positions and sizes.
    static void ExpectIndex(const RecordingFileInfo& info,
                            const std::vector<const WrittenChunk*>& want) {
        // A failed ASSERT leaves this helper, not the calling test. It is needed here because the
        // loop indexes info.chunks by the length of want.
        ASSERT_EQ(info.chunks.size(), want.size());
        uint32_t video = 0, audio = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const ChunkIndexEntry& e = info.chunks[i];
            EXPECT_EQ(e.position, want[i]->position);
            EXPECT_EQ(e.size, want[i]->size);
            EXPECT_EQ(e.chunkId, FourCC(want[i]->video ? "00dc" : "01wb"));
            // Ordinals start at 1 and run separately for video and audio: chunks V V A V must
            // carry 1, 2, 1, 3. The same counters end up as the totals compared after the loop.
            EXPECT_EQ(e.ordinal, want[i]->video ? ++video : ++audio);
            if (want[i]->video) {
                EXPECT_EQ(e.IsKeyFrame(), want[i]->key);
            }
        }
        EXPECT_EQ(info.videoFrameCount, video);
        EXPECT_EQ(info.audioChunkCount, audio);
        ASSERT_EQ(info.videoFrames.size(), video);
        // Each pair holds a position in info.chunks and a pointer to that very element. Comparing
        // addresses rather than contents catches pointers left behind when the vector reallocates,
        // as well as pointers into a copy.
        for (const auto& [at, entry] : info.videoFrames) {
            EXPECT_EQ(&info.chunks[at], entry);
        }
    }

    // The pointers refer into rec.chunks, so the recording must outlive the returned vector and
    // its chunk list must not change meanwhile.
    static std::vector<const WrittenChunk*> AllChunks(const WrittenRecording& rec) {
        std::vector<const WrittenChunk*> out;
        for (const WrittenChunk& c : rec.chunks) {
            out.push_back(&c);
        }
        return out;
    }

    TempDir dir_;
};

// A video chunk whose marker bytes are all 0 carries no recorder header.
void ZeroMarker(int, RecorderHeaderFields& h) {
    std::memset(h.marker, 0, sizeof h.marker);
}

// Overwrites four bytes in place, lowest byte first, as RIFF stores its numbers: 65281, which is
// 0xFF01, becomes 01 FF 00 00. The caller must make sure that at + 4 does not pass the end of the
// vector.
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Runs five codecs under both extensions, so the container name must not change the codec type,
// the positions or the times. The non-ASCII camera name must come back byte for byte.
TEST_F(RecordingFileTest, EachVideoCodecParsesWithItsTypeIndexAndTimes) {
    struct Case {
        TestVideoCodec codec;
        std::string ext;
        int32_t type;
    } cases[] = {
        {TestVideoCodec::H264, ".avi", CODEC_H264},
        {TestVideoCodec::H265, ".avi", CODEC_H265},
        {TestVideoCodec::Mpeg4, ".avi", CODEC_MPEG4},
        {TestVideoCodec::Mjpeg420, ".avi", CODEC_MJPEG},
        {TestVideoCodec::MxPeg, ".avi", CODEC_MXPEG},
        {TestVideoCodec::H264, ".nvr", CODEC_H264},
        {TestVideoCodec::H265, ".nvr", CODEC_H265},
        {TestVideoCodec::Mpeg4, ".nvr", CODEC_MPEG4},
        {TestVideoCodec::Mjpeg420, ".nvr", CODEC_MJPEG},
        {TestVideoCodec::MxPeg, ".nvr", CODEC_MXPEG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        SCOPED_TRACE(c.ext);
        RecordingSpec spec;
        spec.video = SmallVideo(c.codec);
        spec.extension = c.ext;
        spec.camera_name = "Entrée Nord";
        spec.zone_code = 68;  // +8 h
        const WrittenRecording rec = BuildRecording(spec);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info, "camera" + c.ext));
        EXPECT_EQ(info.videoCodec, c.type);
        EXPECT_EQ(info.audioCodec, CODEC_NONE);
        EXPECT_DOUBLE_EQ(info.frameRate, 8.0);
        EXPECT_EQ(info.riffSize, static_cast<int64_t>(rec.riff_size));
        EXPECT_EQ(info.moviPos, static_cast<int64_t>(rec.movi_position));
        EXPECT_EQ(info.indexPos, static_cast<int64_t>(rec.idx1_position));
        EXPECT_EQ(info.videoHeaderPos, static_cast<int64_t>(rec.video_strh_position));
        ExpectIndex(info, AllChunks(rec));
        EXPECT_TRUE(info.recorderTimes);
        EXPECT_EQ(info.startTime, rec.FirstLocalTime());
        // The previous check relies on the writer's local time; this one derives the same value
        // from the spec, 8 * 3600 = 28800 seconds after the UTC start, so an error shared by
        // writer and parser would still show.
        EXPECT_EQ(info.startTime, spec.start_utc + 8 * 3600);
        EXPECT_FLOAT_EQ(info.zoneHours, 8.0f);
        // With recorder times the length is the last frame's time minus the first's, not the frame
        // count divided by the rate. Eight frames within one second therefore give 0, where the
        // count would give 1.
        EXPECT_EQ(info.duration, rec.LastLocalTime() - rec.FirstLocalTime());
        EXPECT_EQ(info.cameraName, "Entrée Nord");
    }
}

TEST_F(RecordingFileTest, AudioFormatTagsGiveTheAudioCodecType) {
    // Encoded once and lent to each spec by pointer, so it must stay alive until the last
    // BuildRecording call of the loop.
    const EncodedVideo video = EncodeVideo(SmallVideo());
    struct Case {
        TestAudioCodec codec;
        int rate;
        int kbps;
        int32_t type;
    } cases[] = {
        {TestAudioCodec::PcmS16, 8000, 0, CODEC_PCM},
        {TestAudioCodec::Alaw, 8000, 0, CODEC_G711A},
        {TestAudioCodec::Mulaw, 8000, 0, CODEC_G711U},
        {TestAudioCodec::G726, 8000, 40, CODEC_G726_40},
        {TestAudioCodec::G726, 8000, 32, CODEC_G726_32},
        {TestAudioCodec::G726, 8000, 24, CODEC_G726_24},
        {TestAudioCodec::G726, 8000, 16, CODEC_G726_16},
        {TestAudioCodec::Aac, 16000, 0, CODEC_AAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        SCOPED_TRACE(c.kbps);
        RecordingSpec spec;
        spec.frames = &video;
        spec.audio.codec = c.codec;
        spec.audio.sample_rate = c.rate;
        // A rate of 0 marks the rows that are not G726 and leaves the spec's own default in place.
        // The four G726 rows differ in bit rate alone, yet each must give its own codec type.
        if (c.kbps != 0) {
            spec.audio.g726_kbps = c.kbps;
        }
        const WrittenRecording rec = BuildRecording(spec);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info));
        EXPECT_EQ(info.videoCodec, CODEC_H264);
        EXPECT_EQ(info.audioCodec, c.type);
        EXPECT_EQ(info.audioHeaderPos, static_cast<int64_t>(rec.audio_strh_position));
        ExpectIndex(info, AllChunks(rec));
        int64_t audioBytes = 0;
        for (const WrittenChunk* a : rec.AudioChunks()) {
            // Chunk sizes do not include the 8-byte chunk heads, so audioBytes is the pure
            // payload.
            audioBytes += a->size;
        }
        EXPECT_EQ(info.audioBytes, audioBytes);
    }
}

// Relative and absolute idx1 offsets, and no idx1 at all, describe the same chunks; so do the
// OpenDML extension parts, which are scanned whether or not idx1 exists.
TEST_F(RecordingFileTest, IndexFormsAndExtensionPartsGiveTheSameChunks) {
    // Sixteen frames leave ten after the first six, so avixFrom 6 with perPart 5 asks for two
    // extension parts of five frames. With perPart 0 the rest is not divided by a count.
    const EncodedVideo video = EncodeVideo(SmallVideo(TestVideoCodec::H264, 16));
    struct Case {
        IndexMode index;
        int avixFrom;
        int perPart;
        bool jooe;
    } cases[] = {
        {IndexMode::Relative, 0, 0, false}, {IndexMode::Absolute, 0, 0, false},
        {IndexMode::None, 0, 0, false},     {IndexMode::None, 0, 0, true},
        {IndexMode::Relative, 6, 5, false}, {IndexMode::None, 6, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.index));
        SCOPED_TRACE(c.avixFrom);
        RecordingSpec spec;
        spec.frames = &video;
        spec.audio.codec = TestAudioCodec::Alaw;
        spec.index = c.index;
        spec.avix_from_frame = c.avixFrom;
        spec.avix_frames_per_part = c.perPart;
        spec.jooe = c.jooe;
        const WrittenRecording rec = BuildRecording(spec);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info));
        // Also covers the rows without extension parts, where both lists must be empty.
        EXPECT_EQ(info.extensions.size(), rec.avix.size());
        // idx1 lists the first part in file order; the scan of the parts follows.
        std::vector<const WrittenChunk*> want;
        // Two passes over the same list keep the file order within the first part and within the
        // later parts. ExpectIndex compares by place, so the order of want is part of what is
        // tested.
        for (const WrittenChunk& ch : rec.chunks) {
            if (ch.part == 0) {
                want.push_back(&ch);
            }
        }
        for (const WrittenChunk& ch : rec.chunks) {
            if (ch.part != 0) {
                want.push_back(&ch);
            }
        }
        ExpectIndex(info, want);
        EXPECT_EQ(info.startTime, rec.FirstLocalTime());
        EXPECT_EQ(info.duration, rec.LastLocalTime() - rec.FirstLocalTime());
    }
}

// A recording parsed with its index deferred describes the same recording as one parsed with
// its index at once: before the load every figure of the open (codecs, counts, times, lengths,
// zone), after it every entry with the frame times the open read, whatever the index form and
// wherever the first and last times lie.
TEST_F(RecordingFileTest, DeferredIndexDescribesTheSameRecording) {
    const EncodedVideo many = EncodeVideo(SmallVideo(TestVideoCodec::H264, 40));
    // Nine frames are few enough for the frames kept from the start and from the end to overlap,
    // which the 40-frame video avoids.
    const EncodedVideo few = EncodeVideo(SmallVideo(TestVideoCodec::H264, 9));
    // Clears the times of frames from up to but not including to: zeroTimes(31, 40) empties the
    // last nine of 40. The inner function copies both bounds, since it runs long after this call
    // has returned and references to them would dangle.
    auto zeroTimes = [](int from, int to) {
        return [from, to](int i, RecorderHeaderFields& h) {
            if (i >= from && i < to) {
                h.time_utc = 0;
            }
        };
    };
    struct Case {
        const char* what;
        const EncodedVideo* video;
        IndexMode index;
        int avixFrom;
        std::function<void(int, RecorderHeaderFields&)> hook;
        std::string name;
    } cases[] = {
        {"idx1", &many, IndexMode::Relative, 0, nullptr, "camera.avi"},
        {"absolute idx1", &many, IndexMode::Absolute, 0, nullptr, "camera.avi"},
        {"scanned media list", &many, IndexMode::None, 0, nullptr, "camera.avi"},
        {"idx1 and extension parts", &many, IndexMode::Relative, 25, nullptr, "camera.avi"},
        {"fewer frames than both ends hold", &few, IndexMode::Relative, 0, nullptr, "camera.avi"},
        {"first times beyond the kept frames", &many, IndexMode::Relative, 0, zeroTimes(0, 9),
         "camera.avi"},
        {"last times beyond the kept frames", &many, IndexMode::None, 0, zeroTimes(31, 40),
         "camera.avi"},
        {"first times within the kept frames", &many, IndexMode::Relative, 0, zeroTimes(0, 3),
         "camera.avi"},
        {"no zone in the first frames", &many, IndexMode::Relative, 0,
         [](int i, RecorderHeaderFields& h) {
             // Frames 0 to 3 lose their zone but keep their time, so the zone has to come from a
             // later frame than the start time does.
             if (i < 4) {
                 h.zone_code = 0;
             }
         },
         "camera.avi"},
        {"plain frames", &many, IndexMode::Relative, 0, ZeroMarker, "camera.avi"},
        {"dated name", &few, IndexMode::Relative, 0, nullptr, "20240102-101500-102000.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSpec spec;
        spec.frames = c.video;
        spec.audio.codec = TestAudioCodec::Alaw;
        spec.index = c.index;
        spec.avix_from_frame = c.avixFrom;
        spec.header_hook = c.hook;
        const WrittenRecording rec = BuildRecording(spec);
        const std::string path = dir_.File(c.name);
        WriteFile(path, std::string(rec.bytes.begin(), rec.bytes.end()));
        CMediaFile file;
        ASSERT_TRUE(file.Open(path, "rb"));
        RecordingFileInfo now;
        now.path = path;
        // Both parses use the same open file, so the second must not depend on where the first
        // left the read position.
        ASSERT_TRUE(ParseRecordingFile(now, file, IndexLoad::Now));
        RecordingFileInfo later;
        later.path = path;
        ASSERT_TRUE(ParseRecordingFile(later, file, IndexLoad::WhenUsed));
        // Closed before LoadIndex runs, so the deferred load cannot lean on the caller's
        // CMediaFile. The file itself must stay on disk until then.
        file.Close();

        // These comparisons have to come before LoadIndex. After it, a figure that was filled in
        // by the load alone would pass too, and the promise of the deferred open would go
        // untested.
        EXPECT_EQ(later.videoCodec, now.videoCodec);
        EXPECT_EQ(later.audioCodec, now.audioCodec);
        EXPECT_EQ(later.frameRate, now.frameRate);
        EXPECT_EQ(later.videoFrameCount, now.videoFrameCount);
        EXPECT_EQ(later.audioChunkCount, now.audioChunkCount);
        EXPECT_EQ(later.audioBytes, now.audioBytes);
        EXPECT_EQ(later.recorderTimes, now.recorderTimes);
        EXPECT_EQ(later.startTime, now.startTime);
        EXPECT_EQ(later.duration, now.duration);
        EXPECT_EQ(later.zoneHours, now.zoneHours);
        EXPECT_EQ(later.cameraName, now.cameraName);

        // The asserts stop the case here if the load fails, because the loops below read
        // later.chunks by index.
        ASSERT_TRUE(later.LoadIndex());
        ASSERT_TRUE(later.LoadIndex());  // a second load changes nothing
        ASSERT_EQ(later.chunks.size(), now.chunks.size());
        for (size_t i = 0; i < now.chunks.size(); ++i) {
            SCOPED_TRACE(i);
            const ChunkIndexEntry& a = later.chunks[i];
            const ChunkIndexEntry& b = now.chunks[i];
            EXPECT_EQ(a.chunkId, b.chunkId);
            EXPECT_EQ(a.flags, b.flags);
            EXPECT_EQ(a.position, b.position);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.ordinal, b.ordinal);
            // Frame times read by the deferred open must reach the entries in the same way as
            // those of an immediate parse, including the frames whose time was cleared.
            EXPECT_EQ(a.frameTime, b.frameTime);
        }
        ASSERT_EQ(later.videoFrames.size(), now.videoFrames.size());
        for (size_t i = 0; i < now.videoFrames.size(); ++i) {
            EXPECT_EQ(later.videoFrames[i].first, now.videoFrames[i].first);
            // The pointer has to lead into the chunks of later itself. Comparing with the pointers
            // of now would be wrong, since each info holds its own entries.
            EXPECT_EQ(later.videoFrames[i].second, &later.chunks[later.videoFrames[i].first]);
        }
    }
}

// Threads that need one deferred index at once all find it whole, loaded once.
TEST_F(RecordingFileTest, DeferredIndexLoadsOnceForManyThreads) {
    RecordingSpec spec;
    spec.video = SmallVideo(TestVideoCodec::H264, 16);
    const WrittenRecording rec = BuildRecording(spec);
    const std::string path = dir_.File("camera.avi");
    WriteFile(path, std::string(rec.bytes.begin(), rec.bytes.end()));
    CMediaFile file;
    ASSERT_TRUE(file.Open(path, "rb"));
    RecordingFileInfo info;
    info.path = path;
    ASSERT_TRUE(ParseRecordingFile(info, file, IndexLoad::WhenUsed));
    // From here on the six threads share nothing but info, whose LoadIndex they call without any
    // lock of their own.
    file.Close();
    std::vector<std::thread> threads;
    std::atomic<int> whole{0};
    for (int t = 0; t < 6; ++t) {
        // Everything is captured by reference, which is valid because all threads are joined
        // before info, rec and whole leave their scope.
        threads.emplace_back([&] {
            // The order of the conditions matters: the index is read after this thread's own
            // LoadIndex call has returned true. Checking the last frame's time as well as the
            // count shows that the entries are filled in, not merely allocated.
            if (info.LoadIndex() && info.chunks.size() == rec.chunks.size() &&
                info.videoFrames.back().second->frameTime == rec.LastLocalTime()) {
                ++whole;
            }
        });
    }
    // Must come before whole is read, so that all increments are in; destroying a std::thread that
    // is still joinable would also end the process.
    for (std::thread& t : threads) {
        t.join();
    }
    // A thread that saw a failed load or a partial index does not count itself, so one bad thread
    // leaves the total below 6.
    EXPECT_EQ(whole.load(), 6);
}

TEST_F(RecordingFileTest, FrameRateIsTheWholeQuotientOfRateAndScale) {
    const EncodedVideo video = EncodeVideo(SmallVideo());
    struct Case {
        uint32_t rate, scale;
        double fps;
        // Whole seconds with the remainder dropped: 8 / 29 and 8 / 25 give 0, 8 / 0.5 gives 16.
        // The 80 in the rows clamped from below corresponds to a lowest rate of about 0.1.
        int64_t duration;  // 8 frames
    } cases[] = {
        {30000, 1001, 29.0, 0},  // whole frames per second, not 29.97
        {25, 1, 25.0, 0},
        {1, 2, 0.5, 16},  // below one frame per second: the fraction, never 0
        // Damaged headers are clamped: a rate of 1 / 65281 would show one frame for 18 hours.
        {1, 65281, RecordingFileInfo::kMinFrameRate, 80},
        {1, 0xFFFFFFFFu, RecordingFileInfo::kMinFrameRate, 80},
        {0xFFFFFFFFu, 1, RecordingFileInfo::kMaxFrameRate, 0},
        {0xFFFFFFFFu, 0xFFFFFFFEu, 1.0, 8},
        {1000, 1, 1000.0, 0},
        {1001, 1, RecordingFileInfo::kMaxFrameRate, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.scale);
        RecordingSpec spec;
        spec.frames = &video;
        // All rows are written at 25 / 1, so the frames and the index are the same throughout and
        // just the two header fields patched below differ.
        spec.rate = 25;
        spec.scale = 1;
        spec.header_hook = ZeroMarker;  // no recorder times: duration from the frame count
        WrittenRecording rec = BuildRecording(spec);
        // The position is that of the strh chunk head. After its 8 bytes, the stream header has
        // the scale at offset 20 and the rate at offset 24, hence 28 and 32.
        PutLe32(rec.bytes, rec.video_strh_position + 28, c.scale);
        PutLe32(rec.bytes, rec.video_strh_position + 32, c.rate);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info));
        EXPECT_DOUBLE_EQ(info.frameRate, c.fps);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_FALSE(info.recorderTimes);
        // A start of -1 means that no start time is known; 0 would be a real time, the beginning
        // of 1970.
        EXPECT_EQ(info.startTime, -1);
    }
}

TEST_F(RecordingFileTest, RecorderTimesFromNeighboursZonesAndNames) {
    // With 12 frames at 8 per second, frames 0 to 7 carry t0 and frames 8 to 11 carry t0 + 1. That
    // split explains the starts and durations in the table.
    const EncodedVideo video = EncodeVideo(SmallVideo(TestVideoCodec::H264, 12));
    const int64_t t0 = 1704189600;  // 2024-01-02 10:00:00 UTC
    struct Case {
        const char* what;
        // Receives the frame number, counted from 0, and may change that frame's header before it
        // is written. The rows with nullptr keep the writer's values, including its default zone
        // of +8 hours.
        std::function<void(int, RecorderHeaderFields&)> hook;
        std::string name;
        // Local time in the recorder's zone: t0 plus 8 * 3600 for +8 hours. A time from a dated
        // name is already local and gets no zone added: 10:15:00 on that day is 1704190500.
        int64_t start;
        float zone;
        int64_t duration;
    } cases[] = {
        {"first two frames without time take the third's",
         [](int i, RecorderHeaderFields& h) {
             // Frame 2 is the first with a time. It lies in the same second as frame 0, so the
             // start is still t0.
             if (i < 2) {
                 h.time_utc = 0;
             }
         },
         "camera.avi", t0 + 8 * 3600, 8.0f, 1},
        {"six frames without time: the seventh gives the start",
         [](int i, RecorderHeaderFields& h) {
             // Frame 6 supplies the start and still belongs to the first second, so the result
             // equals that of an undamaged recording.
             if (i < 6) {
                 h.time_utc = 0;
             }
         },
         "camera.avi", t0 + 8 * 3600, 8.0f, 1},
        {"eleven frames without time: the last gives start and end",
         [](int i, RecorderHeaderFields& h) {
             // Frame 11 alone has a time, t0 + 1. It serves as both start and end, which makes the
             // duration 0.
             if (i < 11) {
                 h.time_utc = 0;
             }
         },
         "camera.avi", t0 + 1 + 8 * 3600, 8.0f, 0},
        {"negative times are no times",
         [](int i, RecorderHeaderFields& h) {
             // Frames 3 to 8 keep their times: frame 3 gives t0 and frame 8 gives t0 + 1, so the
             // duration is 1. The other values are below 0 and never 0, so a test for zero alone
             // would take them for times.
             if (i < 3 || i > 8) {
                 h.time_utc = -5 - i;
             }
         },
         "camera.avi", t0 + 8 * 3600, 8.0f, 1},
        {"the last seven frames without time: the fifth gives the end",
         [](int i, RecorderHeaderFields& h) {
             // Frame 4 is the last one with a time and lies in the first second, so start and end
             // are equal.
             if (i >= 5) {
                 h.time_utc = 0;
             }
         },
         "camera.avi", t0 + 8 * 3600, 8.0f, 0},
        {"no frame with a time: the dated name gives both",
         [](int, RecorderHeaderFields& h) { h.time_utc = 0; }, "20240102-101500-102000_CH01.avi",
         1704190500, 8.0f, 300},
        {"zone code 132 is -8 hours", [](int, RecorderHeaderFields& h) { h.zone_code = 132; },
         "camera.avi", t0 - 8 * 3600, -8.0f, 1},
        {"zone 0 everywhere is UTC", [](int, RecorderHeaderFields& h) { h.zone_code = 0; },
         "camera.avi", t0, 0.0f, 1},
        {"zone taken from the next frame",
         [](int i, RecorderHeaderFields& h) {
             // A zone code of 0 means that this header states no zone, so the following frames are
             // asked. Zone 0 is taken as UTC when no frame states another, as the row before
             // shows.
             if (i == 0) {
                 h.zone_code = 0;
             }
         },
         "camera.avi", t0 + 8 * 3600, 8.0f, 1},
        {"a dated name overrides the headers", nullptr, "20240102-101500-102000_CH01.avi",
         1704190500, 8.0f, 300},
        {"a name without date and times does not", nullptr, "front-door-cam.avi", t0 + 8 * 3600,
         8.0f, 1},
        {"a name with an impossible time does not", nullptr, "20241302-101500-102000.avi",
         t0 + 8 * 3600, 8.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSpec spec;
        spec.frames = &video;
        spec.start_utc = t0;
        spec.header_hook = c.hook;
        const WrittenRecording rec = BuildRecording(spec);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info, c.name));
        // Holds for each row, even the one in which no header has a time: the headers are present
        // there, and the dated name fills the gap.
        EXPECT_TRUE(info.recorderTimes);
        EXPECT_EQ(info.startTime, c.start);
        EXPECT_FLOAT_EQ(info.zoneHours, c.zone);
        EXPECT_EQ(info.duration, c.duration);
    }
}

// The frames at either end may be too short for a header (the index says 12 bytes or fewer):
// the times come from the nearest frames that hold one, and a length is never negative.
TEST_F(RecordingFileTest, ShortFramesAtTheEndsGiveNoTimes) {
    const EncodedVideo video = EncodeVideo(SmallVideo(TestVideoCodec::H264, 12));
    const int64_t t0 = 1704189600;
    struct Case {
        const char* what;
        // Frame numbers count from 0. Cutting 8 to 11 leaves frame 7, in the first second, as the
        // last header, so the duration is 0; with frame 8 alone left, both ends are t0 + 1.
        std::vector<int> frames;  // video frames whose index entry is cut
        uint32_t size;            // to this size
        int64_t start;
        int64_t duration;
    } cases[] = {
        {"last frame of 12 bytes", {11}, 12, t0, 1},
        {"last frame empty", {11}, 0, t0, 1},
        {"last four frames of 12 bytes", {8, 9, 10, 11}, 12, t0, 0},
        {"first frame of 12 bytes", {0}, 12, t0, 1},
        {"every frame but the ninth of 12 bytes",
         {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11},
         12,
         t0 + 1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSpec spec;
        spec.frames = &video;
        spec.start_utc = t0;
        // Code 100 means no offset, so the expected starts can be written as t0 without an added
        // zone.
        spec.zone_code = 100;  // UTC
        WrittenRecording rec = BuildRecording(spec);
        for (int f : c.frames) {
            // The idx1 chunk has an 8-byte head, then 16 bytes per entry: id, flags, offset and
            // size, 4 bytes each. The size of frame 11 thus lies 8 + 176 + 12 = 196 bytes in.
            // Entry f is video frame f because this recording has no audio.
            PutLe32(rec.bytes, rec.idx1_position + 8 + 16 * static_cast<size_t>(f) + 12, c.size);
        }
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(rec.bytes, info));
        EXPECT_TRUE(info.recorderTimes);
        EXPECT_EQ(info.startTime, c.start);
        EXPECT_EQ(info.duration, c.duration);
    }
    // Not a single frame long enough for a header: no recorder times, the length from the count.
    RecordingSpec spec;
    spec.frames = &video;
    WrittenRecording rec = BuildRecording(spec);
    for (size_t f = 0; f < 12; ++f) {
        PutLe32(rec.bytes, rec.idx1_position + 8 + 16 * f + 12, 12);
    }
    RecordingFileInfo info;
    ASSERT_TRUE(Parse(rec.bytes, info));
    EXPECT_FALSE(info.recorderTimes);
    EXPECT_EQ(info.startTime, -1);
    // Twelve frames at 8 per second last 1.5 seconds, which is cut to 1.
    EXPECT_EQ(info.duration, 1);
}

TEST_F(RecordingFileTest, PlainFramesKeepNoRecorderTimes) {
    RecordingSpec spec;
    spec.video = SmallVideo();
    spec.header_hook = ZeroMarker;
    const WrittenRecording rec = BuildRecording(spec);
    RecordingFileInfo info;
    // The file has a fully dated name, yet the start stays -1 and the length stays 1 instead of
    // 300: a name is used for recordings whose frames carry recorder headers, not for plain ones.
    ASSERT_TRUE(Parse(rec.bytes, info, "20240102-101500-102000.avi"));
    EXPECT_FALSE(info.recorderTimes);
    EXPECT_EQ(info.startTime, -1);
    EXPECT_EQ(info.duration, 1);  // 8 frames at 8 per second
}

TEST_F(RecordingFileTest, NotARecording) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}},
        {"a RIFF head only",
         std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingFileInfo info;
        EXPECT_FALSE(Parse(c.bytes, info));
    }
    // Without a path there is nothing to describe.
    RecordingSpec spec;
    spec.video = SmallVideo();
    const WrittenRecording rec = BuildRecording(spec);
    const std::string path = dir_.File("x.avi");
    WriteFile(path, std::string(rec.bytes.begin(), rec.bytes.end()));
    CMediaFile file;
    ASSERT_TRUE(file.Open(path, "rb"));
    RecordingFileInfo info;
    // The file is complete and open, so the empty info.path is what makes the parse fail. The
    // Parse helper cannot serve here because it sets the path itself.
    EXPECT_FALSE(ParseRecordingFile(info, file));
}

// Damaged recordings end in a clear failure or in the sound part of the file; never a crash,
// an endless walk or an index entry outside the file.
TEST_F(RecordingFileTest, HostileRecordingsAreRefusedOrReadSoundly) {
    const EncodedVideo video = EncodeVideo(SmallVideo());
    RecordingSpec spec;
    spec.frames = &video;
    spec.audio.codec = TestAudioCodec::Mulaw;
    // Two builds of the same content: good is read through its idx1, noIdx forces the walk over
    // the media list. Damage is applied to both because the two ways read different size fields.
    const WrittenRecording good = BuildRecording(spec);
    spec.index = IndexMode::None;
    const WrittenRecording noIdx = BuildRecording(spec);

    // Refusing the file is an accepted result. If it is parsed, the entries, the duration and the
    // frame rate must still lie within their limits.
    auto check = [&](const std::vector<uint8_t>& bytes, const char* what) {
        SCOPED_TRACE(what);
        RecordingFileInfo info;
        if (!Parse(bytes, info)) {
            return;
        }
        for (const ChunkIndexEntry& e : info.chunks) {
            // The 8 is the chunk head, which the size leaves out, so the sum is the first byte
            // after the payload and may at most equal the file length.
            EXPECT_LE(e.position + 8 + e.size, bytes.size());
        }
        EXPECT_GE(info.duration, 0);
        // A rate of 0 is let through as well; any other value has to lie within the clamped range.
        if (info.frameRate != 0.0) {
            EXPECT_GE(info.frameRate, RecordingFileInfo::kMinFrameRate);
            EXPECT_LE(info.frameRate, RecordingFileInfo::kMaxFrameRate);
        }
    };

    // Truncated at every chunk boundary, and inside each chunk.
    for (const WrittenRecording* rec : {&good, &noIdx}) {
        for (const WrittenChunk& c : rec->chunks) {
            // The three cuts fall before the chunk head, between its id and its size field, and
            // halfway through the payload.
            for (uint64_t cut : {c.position, c.position + 4, c.position + 8 + c.size / 2}) {
                std::vector<uint8_t> b(rec->bytes.begin(), rec->bytes.begin() + cut);
                check(b, "truncated");
            }
        }
        for (uint64_t cut :
             {rec->movi_position, rec->movi_position + 12, rec->idx1_position + 20}) {
            // The cut is used as an iterator offset, so it must not pass the end of the bytes. A
            // cut at the full length would leave nothing truncated.
            if (cut > 0 && cut < rec->bytes.size()) {
                check(std::vector<uint8_t>(rec->bytes.begin(), rec->bytes.begin() + cut),
                      "truncated head");
            }
        }
    }

    // Negative (read as signed) and huge sizes in every kind of head.
    const uint32_t sizes[] = {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFF4u, 0x7FFFFFFFu, 0};
    // Each offset is that of a 4-byte size field, which follows a 4-byte id. The RIFF head takes
    // 12 bytes, so the LIST at 12 has its size at 16. The strl LIST head takes the 12 bytes before
    // strh, so its size lies 8 before it.
    std::vector<std::pair<const WrittenRecording*, size_t>> sizeFields = {
        {&good, 4},                                  // RIFF
        {&good, 16},                                 // LIST hdrl
        {&good, good.avih_position + 4},             // avih
        {&good, good.video_strh_position - 8},       // LIST strl
        {&good, good.video_strh_position + 4},       // strh
        {&good, good.audio_strh_position + 4},       // audio strh (finds its strf)
        {&good, good.movi_position + 4},             // LIST movi
        {&good, good.idx1_position + 4},             // idx1
        {&noIdx, noIdx.movi_position + 4},           // movi walked by the scan
        {&noIdx, noIdx.chunks[0].position + 4},      // first chunk in the scan
        {&noIdx, noIdx.chunks.back().position + 4},  // last chunk in the scan
    };
    for (const auto& [rec, at] : sizeFields) {
        // Read as signed, 0xFFFFFFF4 is -12: a walk that added it to its position would go
        // backwards and might never end. A size of 0 tests the other danger, a container or chunk
        // with nothing in it.
        for (uint32_t s : sizes) {
            // A fresh copy for each value keeps the damage to one field at a time, so a failure
            // points to the field and size that caused it.
            std::vector<uint8_t> b = rec->bytes;
            PutLe32(b, at, s);
            check(b, "size field");
        }
    }

    // Index entries that point outside the file are dropped.
    {
        std::vector<uint8_t> b = good.bytes;
        const size_t first = good.idx1_position + 8;
        // Within an entry the offset is at byte 8 and the size at byte 12. The second entry begins
        // 16 bytes after the first and the third 32 bytes after it.
        PutLe32(b, first + 16 + 8, 0x7FFFFFF0u);   // second entry's offset
        PutLe32(b, first + 32 + 12, 0xFFFFFFF0u);  // third entry's size
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(b, info));
        // Exactly the two damaged entries may be missing; one bad entry must not end the reading
        // of those after it.
        EXPECT_EQ(info.chunks.size(), good.chunks.size() - 2);
        for (const ChunkIndexEntry& e : info.chunks) {
            EXPECT_LE(e.position + 8 + e.size, b.size());
        }
    }

    // Stream header rates and scales at their extremes give a rate in the sane range.
    const std::pair<uint32_t, uint32_t> rates[] = {
        {1, 65281},       {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1},           {0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x80000000u, 1}, {1, 0x80000000u}, {0x7FFFFFFFu, 0x7FFFFFFEu},
    };
    for (const auto& [rate, scale] : rates) {
        SCOPED_TRACE(rate);
        SCOPED_TRACE(scale);
        std::vector<uint8_t> b = good.bytes;
        PutLe32(b, good.video_strh_position + 28, scale);
        PutLe32(b, good.video_strh_position + 32, rate);
        RecordingFileInfo info;
        // Unlike the damaged sizes above, an extreme rate or scale is no reason to refuse the
        // file, so the parse must succeed.
        ASSERT_TRUE(Parse(b, info));
        EXPECT_GE(info.frameRate, RecordingFileInfo::kMinFrameRate);
        EXPECT_LE(info.frameRate, RecordingFileInfo::kMaxFrameRate);
        check(b, "rate and scale");
    }

    // Picture sizes in the main header, the stream header's frame and the bitmap header, far
    // beyond the coded pictures: the open reads no picture, so nothing is sized by them.
    const uint32_t pictureSizes[][2] = {
        {8192, 4320}, {65535, 65535}, {0x7FFFFFFFu, 0x7FFFFFFFu}, {0xFFFFFFFFu, 0xFFFFEF20u},
        {0, 0},
    };
    // The values cover large but plausible sizes, 16-bit and 31-bit limits, and zero. Read as
    // signed, 0xFFFFEF20 is -4320, the form a bitmap header uses for rows stored from top to
    // bottom.
    for (const auto& [width, height] : pictureSizes) {
        SCOPED_TRACE(width);
        std::vector<uint8_t> b = good.bytes;
        // The avih chunk has an 8-byte head, with width at offset 32 and height at offset 36 of
        // its body, hence 40 and 44.
        PutLe32(b, good.avih_position + 40, width);
        PutLe32(b, good.avih_position + 44, height);
        // The frame rectangle stores 16-bit values, right at body offset 52 and bottom after it,
        // so one 32-bit write sets both. For 8192 x 4320 it writes 0x10E02000, the height in the
        // upper half.
        PutLe32(b, good.video_strh_position + 60,
                (width & 0xFFFF) | (height & 0xFFFF) << 16);  // frame right and bottom
        // The strh chunk takes 64 bytes, 8 of head and 56 of body, and strf follows it. In strf,
        // width comes after its 8-byte head and the 4-byte structure size, at 12, and height at
        // 16.
        PutLe32(b, good.video_strh_position + 64 + 12, width);
        PutLe32(b, good.video_strh_position + 64 + 16, height);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(b, info));
        EXPECT_EQ(info.videoCodec, CODEC_H264);
        EXPECT_EQ(info.chunks.size(), good.chunks.size());
        EXPECT_EQ(info.duration, good.LastLocalTime() - good.FirstLocalTime());
    }

    // Scale 0 and rate 0 keep the probe's rate instead of dividing by zero.
    for (auto [rateAt, value] : {std::pair<size_t, uint32_t>{28, 0}, {32, 0}}) {
        // Offset 28 is the scale and 32 the rate. They are set to 0 in turn, each with the other
        // field intact.
        std::vector<uint8_t> b = good.bytes;
        PutLe32(b, good.video_strh_position + rateAt, value);
        RecordingFileInfo info;
        ASSERT_TRUE(Parse(b, info));
        EXPECT_GT(info.frameRate, 0.0);
    }
}

// A chunk whose stated size lies inside the file but above what a frame may hold is not
// indexed: reading it would allocate and read hundreds of megabytes for one frame. The file is
// sparse: the bytes past the recording read as zeros.
TEST_F(RecordingFileTest, ChunksAboveTheFrameBoundAreNotIndexed) {
    RecordingSpec spec;
    spec.video = SmallVideo();
    // One byte above the limit, the smallest size that has to be refused.
    const uint32_t huge = kMaxFramePayload + 1;
    struct Case {
        const char* what;
        IndexMode index;
        size_t frame;  // the video frame whose size is made huge
    } cases[] = {
        {"index entry of the first frame", IndexMode::Relative, 0},
        {"index entry of a middle frame", IndexMode::Relative, 4},
        {"chunk head found by the scan", IndexMode::None, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spec.index = c.index;
        WrittenRecording rec = BuildRecording(spec);
        const WrittenChunk& chunk = *rec.VideoChunks()[c.frame];
        // Without an index the scan learns the size from the chunk head; with one it comes from
        // the index entry. The huge size has to be put where the tested path reads it.
        if (c.index == IndexMode::None) {
            PutLe32(rec.bytes, chunk.position + 4, huge);
            // The media list must grow as well. With its old size the chunk would overrun the
            // list, and that could be the reason for dropping it rather than the frame bound.
            PutLe32(rec.bytes, rec.movi_position + 4, 0xFFFFFFF0u);
        } else {
            PutLe32(rec.bytes, rec.idx1_position + 8 + 16 * c.frame + 12, huge);
        }
        const std::string path = dir_.File("sparse.avi");
        WriteFile(path, std::string(rec.bytes.begin(), rec.bytes.end()));
        // Extends the file until it holds the huge chunk with 64 bytes to spare. A check against
        // the file length therefore cannot reject the chunk, which leaves the frame bound to do
        // it.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(chunk.position + 8 + huge + 64)), 0);
        CMediaFile file;
        ASSERT_TRUE(file.Open(path, "rb"));
        RecordingFileInfo info;
        info.path = path;
        ASSERT_TRUE(ParseRecordingFile(info, file));
        for (const ChunkIndexEntry& e : info.chunks) {
            EXPECT_LE(e.size, kMaxFramePayload);
        }
        // The index keeps every other frame in front of the huge one.
        EXPECT_GE(info.videoFrameCount, static_cast<int64_t>(c.frame));
        EXPECT_LT(info.videoFrameCount, 8);
    }
}

// An extension part that starts beyond 4 GiB (a sparse file with a padding chunk before it):
// its chunk positions are read whole, not cut to 32 bits.
TEST_F(RecordingFileTest, ExtensionPartBeyondFourGigabytes) {
    RecordingSpec spec;
    spec.video = SmallVideo();
    spec.avix_from_frame = 4;
    const WrittenRecording rec = BuildRecording(spec);
    ASSERT_EQ(rec.avix.size(), 1u);
    const uint64_t avix = rec.avix[0].first;
    // A chunk size has 32 bits, so one chunk cannot pad past 4 GiB with certainty; two can. The
    // shift is 0x110000000 bytes, above 4 GiB, and a position cut to 32 bits would come out 4 GiB
    // too low.
    const uint64_t junk1 = 0xFFFFFFF0u, junk2 = 0x10000000u;
    const uint64_t shift = 8 + junk1 + 8 + junk2;

    const std::string path = dir_.File("big.avi");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Writes at a given offset without moving a file position; skipped ranges become holes and
    // read as zeros. An ASSERT in here leaves the lambda only, not the test.
    auto put = [&](const void* data, size_t n, uint64_t at) {
        ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    };
    // The first part stays at its old place, so its headers and index offsets remain valid without
    // any change.
    put(rec.bytes.data(), avix, 0);
    std::vector<uint8_t> junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
    PutLe32(junk, 4, static_cast<uint32_t>(junk1));
    put(junk.data(), 8, avix);
    PutLe32(junk, 4, static_cast<uint32_t>(junk2));
    // The second padding chunk starts right where the first one's stated size ends. A reader that
    // follows the sizes passes from one to the next and then arrives at the extension part.
    put(junk.data(), 8, avix + 8 + junk1);
    put(rec.bytes.data() + avix, rec.bytes.size() - avix, avix + shift);
    ::close(fd);

    CMediaFile file;
    ASSERT_TRUE(file.Open(path, "rb"));
    RecordingFileInfo info;
    info.path = path;
    ASSERT_TRUE(ParseRecordingFile(info, file));
    ASSERT_EQ(info.extensions.size(), 1u);
    EXPECT_EQ(info.extensions[0].first, static_cast<int64_t>(avix + shift));
    ASSERT_EQ(info.chunks.size(), rec.chunks.size());
    for (size_t i = 0; i < rec.chunks.size(); ++i) {
        // Chunks of the first part keep their positions; those of the extension part move by the
        // whole shift.
        const uint64_t want = rec.chunks[i].position + (rec.chunks[i].part > 0 ? shift : 0);
        EXPECT_EQ(info.chunks[i].position, want) << i;
    }
    EXPECT_EQ(info.videoFrameCount, 8);
    // The last frame's time was read from beyond 4 GiB.
    EXPECT_EQ(info.duration, rec.LastLocalTime() - rec.FirstLocalTime());
}

// An OpenDML standard index ("ix00") inside the media list names "00dc" in its body; the scan
// skips the index by its size instead of taking that for a chunk head.
TEST_F(RecordingFileTest, ScanSkipsAnIndexChunkInsideTheMediaList) {
    RecordingSpec spec;
    spec.video = SmallVideo();
    spec.index = IndexMode::None;
    const WrittenRecording rec = BuildRecording(spec);
    // Needed for the edit below: when the media list ends the file, bytes appended to the end can
    // be made part of it by raising its size.
    ASSERT_EQ(rec.movi_position + 8 + rec.movi_size, rec.bytes.size());  // media list last

    std::vector<uint8_t> ix = {'i', 'x', '0', '0', 0, 0, 0, 0,   // head, size below
                               2,   0,   0,   1,                 // longs per entry, types
                               1,   0,   0,   0,                 // entries in use
                               '0', '0', 'd', 'c',               // chunk id
                               4,   0,   0,   0,   0, 0, 0, 0,   // base offset: looks like size 4
                               0,   0,   0,   0,                 // reserved
                               8,   0,   0,   0,   4, 0, 0, 0};  // one entry
    // The index chunk has 40 bytes, so its size field becomes 32: 24 bytes of index header and one
    // entry of 8. A scan that searched the body for ids would find 00dc followed by a 4 and report
    // a false frame of 4 bytes.
    PutLe32(ix, 4, static_cast<uint32_t>(ix.size() - 8));
    std::vector<uint8_t> b = rec.bytes;
    b.insert(b.end(), ix.begin(), ix.end());
    // Both enclosing sizes must grow along with the data. If the media list kept its old size, the
    // index chunk would lie behind it and the scan might never meet it.
    PutLe32(b, rec.movi_position + 4, static_cast<uint32_t>(rec.movi_size + ix.size()));
    PutLe32(b, 4, static_cast<uint32_t>(b.size() - 8));

    RecordingFileInfo info;
    ASSERT_TRUE(Parse(b, info));
    ExpectIndex(info, AllChunks(rec));
}

TEST(RecordingNameTimes, DatesTimesAndGroupNames) {
    const int64_t day = 1704153600;  // 2024-01-02 00:00:00
    struct Case {
        std::string name;
        bool ok;
        // Seconds since 1970, with the name's time taken as it stands: 10:15:00 is 36900 seconds
        // into the day. An end earlier than the start belongs to the next day, so 23:50:00 to
        // 00:05:30 ends at 86400 + 330. Group names give a length instead: 85800 plus 15 min 30 s
        // is the same end.
        int64_t start, end;
    } cases[] = {
        {"20240102-101500-102000.avi", true, day + 36900, day + 37200},
        {"/rec/cam/20240102-101500-102000_CH01.nvr", true, day + 36900, day + 37200},
        {"C:\\rec\\20240102-101500-102000.avi", true, day + 36900, day + 37200},
        {"20240102-235000-000530.avi", true, day + 85800, day + 86400 + 330},
        {"Rec_Group_CH1_20240102-235000_15m-30s.avi", true, day + 85800, day + 86400 + 330},
        {"Rec_Group_CH1_2024-01-02@10-15-00_05m+00s.avi", true, day + 36900, day + 37200},
        {"20240102-100000-100005.nodata", true, day + 36000, day + 36005},
        {"front-door-cam.avi", false, 0, 0},
        {"20240102.avi", false, 0, 0},
        {"20240102-101500.avi", false, 0, 0},
        {"20240102-1015-102000.avi", false, 0, 0},
        {"20241302-101500-102000.avi", false, 0, 0},
        {"20240230-101500-102000.avi", false, 0, 0},
        {"20240102-256000-102000.avi", false, 0, 0},
        {"2024+102-101500-102000.avi", false, 0, 0},
        {"Rec_Group_CH1.avi", false, 0, 0},
        {"Rec_Group_CH1_garbage-x_y.avi", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no row expects show that the outputs are written even on failure: a name
        // without times must set both to 0.
        int64_t start = -7, end = -7;
        EXPECT_EQ(ParseRecordingNameTimes(c.name, start, end), c.ok);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST(RecordingNameTimes, GroupNameNormalises) {
    std::string name = "Rec_Group_CH1_20240102-235000_15m-30s";
    // The start time is kept and the length turned into an end time: 23:50:00 plus 15 min 30 s
    // passes midnight and gives 000530. The string is changed in place.
    ASSERT_TRUE(NormalizeGroupRecordingName(name));
    EXPECT_EQ(name, "20240102-235000-000530");
    std::string bad = "Rec_Group";
    EXPECT_FALSE(NormalizeGroupRecordingName(bad));
    // On failure the name must be left as it was, so a caller can go on using it.
    EXPECT_EQ(bad, "Rec_Group");
}

TEST(RecordingNoData, OneEmptyEntryPerSecond) {
    RecordingFileInfo info;
    // The test creates no such file, so the start and the length of 5 seconds have to come from
    // the name alone.
    ASSERT_TRUE(MakeNoDataRecording("/tmp/20240102-100000-100005.nodata", info));
    EXPECT_TRUE(info.recorderTimes);
    EXPECT_EQ(info.startTime, 1704189600);
    EXPECT_EQ(info.duration, 5);
    EXPECT_DOUBLE_EQ(info.frameRate, 1.0);
    EXPECT_EQ(info.videoCodec, CODEC_NONE);
    ASSERT_EQ(info.chunks.size(), 5u);
    ASSERT_EQ(info.videoFrames.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(info.chunks[i].size, 0u);
        // Ordinals start at 0 here, unlike those of a parsed recording, which start at 1.
        EXPECT_EQ(info.chunks[i].ordinal, i);
        // At one entry per second the entry number is also its offset from the start; the end time
        // 10:00:05 itself gets no entry.
        EXPECT_EQ(info.chunks[i].frameTime, 1704189600 + i);
        EXPECT_TRUE(info.chunks[i].IsKeyFrame());
        EXPECT_EQ(info.videoFrames[i].second, &info.chunks[i]);
    }
    RecordingFileInfo none;
    // A name without a date and times gives no length to fill, so the call fails.
    EXPECT_FALSE(MakeNoDataRecording("/tmp/gap.nodata", none));
}

TEST(RecorderFrameHeaderTest, KeyFrameAndZone) {
    struct Case {
        const char* tag;
        uint8_t type;
        bool key;
    } cases[] = {{"abcd", 1, true}, {"abcd", 176, false}, {"jooe", 176, true}, {"jooe", 1, false}};
    // The tag reverses the meaning of the type: with jooe, 176 is a key frame and 1 is not, while
    // the other tag has it the other way round. The tag sits at byte 16 and the type at byte 23,
    // the last of the 24 bytes.
    for (const Case& c : cases) {
        uint8_t b[24] = {};
        std::memcpy(b + 16, c.tag, 4);
        b[23] = c.type;
        RecorderFrameHeader h;
        ASSERT_TRUE(RecorderFrameHeader::Parse(b, sizeof b, h));
        EXPECT_EQ(h.IsKeyFrame(), c.key) << c.tag << int(c.type);
    }
    uint8_t shortHeader[11] = {};
    RecorderFrameHeader h;
    EXPECT_FALSE(RecorderFrameHeader::Parse(shortHeader, sizeof shortHeader, h));
    // The codes used in these tests fit (100 - code) / 4 hours: 132 gives -8 and 68 gives 8. Code
    // 0 is an exception and gives 0, not 25.
    EXPECT_FLOAT_EQ(RecorderFrameHeader::ZoneHours(132), -8.0f);
    EXPECT_FLOAT_EQ(RecorderFrameHeader::ZoneHours(68), 8.0f);
    EXPECT_FLOAT_EQ(RecorderFrameHeader::ZoneHours(0), 0.0f);
    // Code 79 gives (100 - 79) / 4 = 5.25 hours, which is 18900 seconds. A conversion that dropped
    // the quarter hour would return 18000.
    EXPECT_EQ(RecorderFrameHeader::ZoneOffsetSeconds(RecorderFrameHeader::ZoneHours(79)), 18900);
}

TEST(CodecNumbering, FfmpegIdsAndCodecCodes) {
    struct Case {
        AVCodecID id;
        int32_t type;
    } cases[] = {
        {AV_CODEC_ID_H264, CODEC_H264},      {AV_CODEC_ID_HEVC, CODEC_H265},
        {AV_CODEC_ID_MPEG4, CODEC_MPEG4},    {AV_CODEC_ID_MJPEG, CODEC_MJPEG},
        {AV_CODEC_ID_MXPEG, CODEC_MXPEG},    {AV_CODEC_ID_PCM_U8, CODEC_PCM},
        {AV_CODEC_ID_PCM_S16LE, CODEC_PCM},  {AV_CODEC_ID_PCM_MULAW, CODEC_G711U},
        {AV_CODEC_ID_PCM_ALAW, CODEC_G711A}, {AV_CODEC_ID_ADPCM_G726, CODEC_G726_40},
        {AV_CODEC_ID_AAC, CODEC_AAC},        {AV_CODEC_ID_VP8, CODEC_NONE},
        {AV_CODEC_ID_NONE, CODEC_NONE},
    };
    // Several ids may share a type, as both PCM forms do. The G726 id says nothing of the bit
    // rate, so it maps to the 40 kbit/s type here; the 32, 24 and 16 variants need more than the
    // id. An id with no counterpart, such as VP8, gives CODEC_NONE.
    for (const Case& c : cases) {
        EXPECT_EQ(CodecTypeFromAVCodecID(c.id), c.type) << c.id;
    }
    // These codes do not spell the codec they stand for, so the table must be matched exactly. A
    // plausible but unlisted code such as h264 gives CODEC_NONE instead of a guess.
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("XXXX")), CODEC_H264);
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("DPG4")), CODEC_MPEG4);
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("VVVV")), CODEC_H265);
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("WWWW")), CODEC_MXPEG);
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("ZZZZ")), CODEC_MJPEG);
    EXPECT_EQ(CodecTypeFromCodecCode(FourCC("h264")), CODEC_NONE);
}

}  // namespace
