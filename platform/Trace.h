// The trace sink that stands in for the debugger output channel.
//
// Silent by default; with TARV_TRACE=1 in the environment every line goes to stderr.
// A TraceCapture collects the lines written while it exists (tests). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarv {

void TraceWrite(std::string_view text);
bool TraceEnabled();

class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<std::string> Lines() const;
    bool Contains(std::string_view needle) const;
};

}  // namespace tarv
