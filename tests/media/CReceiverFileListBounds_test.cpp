// The list helpers read no chunk whose stated size exceeds what a frame may hold, even when the
// index says so and the file is long enough: nothing of that size is allocated or read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/AssembledFrame.h"
#include "media/CMediaFile.h"
#include "media/CPlaybackVideo.h"
#include "media/RecordingFile.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

using namespace tarv::test;

namespace {

TEST(FileListBounds, KeyFrameAboveTheFrameBoundIsNotRead) {
    av_log_set_level(AV_LOG_QUIET);
    TempDir dir;
    RecordingSpec spec;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 8;
    spec.video.gop = 4;
    spec.video.frames = 8;
    const std::string path = dir.File("20240102-100000-100001.avi");
    WriteRecording(path, spec);
    CMediaFile file;
    ASSERT_TRUE(file.Open(path, "rb"));
    RecordingFileInfo info;
    info.path = path;
    ASSERT_TRUE(ParseRecordingFile(info, file));
    file.Close();

    struct Case {
        const char* what;
        uint32_t size;  // of the first key frame's entry
        int32_t codec;  // ReadKeyFrameAt's answer
    } cases[] = {
        {"at the bound", kMaxFramePayload, CODEC_H264},
        {"one byte above it", kMaxFramePayload + 1, 0},
        {"far above it", 0xFFFFFFF0u, 0},
    };
    ChunkIndexEntry& key = *info.videoFrames[0].second;
    ASSERT_TRUE(key.IsKeyFrame());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is made long enough (sparse) for the entry to lie inside it.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(key.position + 8 + c.size)), 0);
        key.size = c.size;
        CPlaybackVideo stream;
        stream.SetFileList({&info});
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(stream.ReadKeyFrameAt(0, 0, &buffer, &size), c.codec);
        EXPECT_EQ(size, c.codec != 0 ? c.size : 0u);
        EXPECT_EQ(buffer != nullptr, c.codec != 0);
        delete[] buffer;
    }
}

// Stream headers with rates far outside what cameras record give lookups that stay in range:
// the seconds and frame indexes the list helpers derive from the frame rate are converted to
// integers without overflow (the sanitizer build stops on one), and the key frame of a second
// is found.
TEST(FileListBounds, ExtremeHeaderRatesGiveLookupsInRange) {
    av_log_set_level(AV_LOG_QUIET);
    TempDir dir;
    RecordingSpec spec;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 8;
    spec.video.gop = 4;
    spec.video.frames = 16;
    const WrittenRecording rec = BuildRecording(spec);
    const std::pair<uint32_t, uint32_t> rates[] = {
        {1, 0xFFFFFFFFu}, {1, 65281}, {0xFFFFFFFFu, 1}, {0x7FFFFFFFu, 3}};
    for (const auto& [rate, scale] : rates) {
        SCOPED_TRACE(scale);
        std::vector<uint8_t> bytes = rec.bytes;
        PatchLe32(bytes, rec.video_strh_position + 28, scale);
        PatchLe32(bytes, rec.video_strh_position + 32, rate);
        const std::string path = dir.File("camera.avi");
        WriteBytes(path, bytes);
        CMediaFile file;
        ASSERT_TRUE(file.Open(path, "rb"));
        RecordingFileInfo info;
        info.path = path;
        ASSERT_TRUE(ParseRecordingFile(info, file));
        file.Close();
        ASSERT_TRUE(info.recorderTimes);

        CPlaybackVideo stream;
        stream.SetFileList({&info});
        int32_t recording = -1;
        int32_t second = -1;
        EXPECT_EQ(stream.FindFileAtTime(0, &recording, &second, true), 0);
        EXPECT_EQ(recording, 0);
        EXPECT_GE(second, 0);
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(stream.ReadKeyFrameAt(0, 0, &buffer, &size), CODEC_H264);
        delete[] buffer;
    }
}

}  // namespace
