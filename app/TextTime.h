// Text and time conversions the desktop program needs between its QString texts and the
// engine's UTF-8 texts and seconds.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "platform/TimeConv.h"

// UTF-8 to text; empty in, empty out. Text stops at the first zero byte.
QString Utf8ToCString(const std::string& utf8);
// A null pointer gives an empty text.
QString Utf8CharsToCString(const char* utf8);
// Text to UTF-8; empty in, empty out. The result stops at the first zero character.
std::string CStringToUtf8(const QString& text);

// Seconds since 1970 to the calendar record, in UTC (no time-zone conversion), using all 64
// bits of the seconds. False, with out set to all zero, when the year falls outside what the
// record holds.
// (In its own namespace: the engine's base library has a function of the same name and
// arguments, and test programs link both.)
namespace brevanto {
bool UnixTimeToSystemTime(tarv::SystemTime& out, int64_t seconds);
}  // namespace brevanto
