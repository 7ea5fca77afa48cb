// printf-style trace into the process's trace sink (silent unless TARV_TRACE=1).
// Messages carry short tags in square brackets, such as "[udp]".
#pragma once

void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
