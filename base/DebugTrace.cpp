/*
 * Formats in two passes, first measuring and then filling a string of that size.
 */
#include "base/DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/Trace.h"

void DebugTrace(const char* format, ...) {
    if (format == nullptr || !tarv::TraceEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up its argument list, so the second pass needs its own.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n >= 0) {
        // One byte more for the terminating zero.
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
        tarv::TraceWrite(text);
    }
    va_end(args);
}
