// FFmpeg's log reaches the trace sink, never the host's stderr unless tracing is on.
#include "media/FFmpegLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/AssembledFrame.h"
#include "media/CFFmpegSWDecoder.h"
#include "platform/Trace.h"
#include "tests/support/TestEncoder.h"

namespace {

struct NamedContext {
    const AVClass* cls;
};
// A logging context that FFmpeg names "h264", as its decoder's context is named.
AVClass MakeClass() {
    AVClass c{};
    c.class_name = "h264";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kClass = MakeClass();

// Lines FFmpeg logs, one call or several pieces per line, at levels FFmpeg shows by default and
// at one it does not.
TEST(FFmpegLog, LinesGoToTheTraceNotToStderr) {
    tarv::RouteFFmpegLogToTrace();
    struct Case {
        const char* name;
        int level;
        const char* pieces[3];
        const char* traced;  // expected in one trace line; null: nothing traced
    };
    const Case cases[] = {
        {"warning", AV_LOG_WARNING, {"Could not find codec parameters\n"}, "Could not find codec"},
        {"error", AV_LOG_ERROR, {"Packet corrupt (size=%d)\n"}, "Packet corrupt (size=7)"},
        {"in pieces", AV_LOG_WARNING, {"first half, ", "second half\n"}, "first half, second half"},
        {"debug", AV_LOG_DEBUG, {"decoder internals\n"}, nullptr},
    };
    NamedContext context{&kClass};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarv::TraceCapture capture;
        testing::internal::CaptureStderr();
        for (const char* piece : c.pieces) {
            if (piece != nullptr) {
                av_log(&context, c.level, piece, 7);
            }
        }
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderrText, "");
        const auto lines = capture.Lines();
        if (c.traced == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.traced), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].rfind("[ffmpeg] [h264 @ ", 0), 0u) << lines[0];
    }
}

// A real decoder's complaints (a stream that starts without its parameter sets) stay off stderr.
TEST(FFmpegLog, DecoderComplaintsStayOffStderr) {
    tarv::test::VideoSpec spec;
    spec.frames = 3;
    spec.gop = 3;
    const auto video = tarv::test::EncodeVideo(spec);
    ASSERT_EQ(video.packets.size(), 3u);
    CFFmpegSWDecoder decoder;
    tarv::TraceCapture capture;
    testing::internal::CaptureStderr();
    for (size_t i = 1; i < video.packets.size(); ++i) {
        AssembledFrame frame;
        std::vector<uint8_t> padded = video.packets[i].data;
        const uint32_t length = static_cast<uint32_t>(padded.size());
        padded.resize(padded.size() + 64, 0);
        ASSERT_TRUE(frame.Assign(padded.data(), static_cast<uint32_t>(padded.size())));
        frame.length = length;
        frame.codec = video.codec_type;
        frame.gopIndex = 1;
        decoder.DecodeFrame(&frame);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(capture.Contains("[ffmpeg] ")) << capture.Lines().size();
}

// With TARV_TRACE=1 the lines are shown on stderr (in a fresh process, which reads the
// variable when it first traces).
TEST(FFmpegLog, ShownOnStderrWithTraceOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tarv::TraceEnabled();  // this process has read the variable already
    setenv("TARV_TRACE", "1", 1);
    EXPECT_EXIT(
        {
            tarv::RouteFFmpegLogToTrace();
            NamedContext context{&kClass};
            av_log(&context, AV_LOG_WARNING, "Packet corrupt\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "\\[ffmpeg\\] \\[h264 @ .*\\] Packet corrupt");
    unsetenv("TARV_TRACE");
}

}  // namespace
