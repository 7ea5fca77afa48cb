#include "media/FFmpegLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/Trace.h"

namespace tarv {

namespace {

// Longest line kept while it waits for its end; longer lines are written in parts.
constexpr size_t kMaxPendingLine = 1024;
constexpr char kPrefix[] = "[ffmpeg] ";

// The unfinished line of one thread. Plain bytes, so that a thread of the host that logged
// through here leaves nothing behind that would have to be destroyed when it ends (which would
// hold the library loaded).
struct PendingLine {
    char text[kMaxPendingLine];
    size_t length;
};
thread_local PendingLine t_pending;
thread_local int t_printPrefix = 1;

void TraceFFmpegLog(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level() || !TraceEnabled()) {
        return;
    }
    // FFmpeg writes some lines in several calls: the pieces of one thread's line are kept
    // until its end arrives, and the context prefix comes only at the start of a line.
    char piece[kMaxPendingLine];
    if (av_log_format_line2(object, level, format, args, piece, sizeof piece, &t_printPrefix) < 0) {
        return;
    }
    PendingLine& line = t_pending;
    const char* rest = piece;
    size_t restLength = std::strlen(piece);
    while (restLength > 0) {
        if (line.length == 0) {
            line.length = sizeof kPrefix - 1;
            std::memcpy(line.text, kPrefix, line.length);
        }
        const size_t taken = std::min(restLength, sizeof line.text - line.length);
        std::memcpy(line.text + line.length, rest, taken);
        line.length += taken;
        rest += taken;
        restLength -= taken;
        const bool ended = line.text[line.length - 1] == '\n';
        if (ended || line.length == sizeof line.text) {
            TraceWrite(std::string_view(line.text, ended ? line.length - 1 : line.length));
            line.length = 0;
        }
    }
}

std::once_flag g_routeOnce;

// Installs the route when the library loads and restores FFmpeg's own logger when it unloads,
// so FFmpeg never calls into code that is gone.
struct RouteAtLoad {
    RouteAtLoad() { RouteFFmpegLogToTrace(); }
    ~RouteAtLoad() { av_log_set_callback(av_log_default_callback); }
};
const RouteAtLoad g_routeAtLoad;

}  // namespace

void RouteFFmpegLogToTrace() {
    std::call_once(g_routeOnce, [] { av_log_set_callback(TraceFFmpegLog); });
}

}  // namespace tarv
