// FFmpeg's log, routed into the trace sink (platform/Trace) instead of the host's stderr: silent
// by default, shown with TARV_TRACE=1 and seen by a TraceCapture.
//
// The route is installed once per process when the library loads (and by the first call of
// RouteFFmpegLogToTrace, for programs that link the engine statically); unloading the library
// gives FFmpeg its own logger back. The callback runs on whatever thread FFmpeg logs from; it
// keeps the pieces of a line per thread and takes no lock of its own.
#pragma once

namespace tarv {

// Installs the route; later calls do nothing. Safe from any thread.
void RouteFFmpegLogToTrace();

}  // namespace tarv
