// Times from recording file names: the one place that reads a recording's start and end from
// its name, for the media-file probe, the playlist loader, the per-camera list files and the
// event marks of the pane grid.
//
// A recorder names a recording "YYYYMMDD-HHMMSS-HHMMSS..." (start and end time of day on one
// date), or in the group forms "Rec_Group_<ch>_YYYYMMDD-HHMMSS_MMm-SSs..." and
// "Rec_Group_<ch>_YYYY-MM-DD@HH-MM-SS_MMm+SSs..." (start and a duration). Times are local
// calendar times of that date with daylight saving off, as seconds since 1970. The end of a
// recording that runs past midnight keeps the date of its start, so it can lie before the start;
// EndAfterStart moves it onto the next calendar day.
//
// Names are untrusted text: a name whose numbers cannot all be read, or that names no real
// calendar time, reads as start = end = 0 (not placed in time).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// Rewrites a group recording name (the text after the third "_" carries start and duration)
// into "YYYYMMDD-HHMMSS-HHMMSS" of the same date; the end time of day wraps at midnight. False,
// leaving the name as it was, when the name has fewer than three "_" or the numbers cannot be
// read.
bool NormalizeGroupRecordingName(QByteArray& name);

// Start and end from a recording path: the name after the last "/" or "\" (either separator,
// since lists written on Windows keep "\"). False, with both 0, when the name does not carry
// them.
bool ReadRecordingNameTimes(const QString& path, int64_t& start, int64_t& end);

// The start alone ("YYYYMMDD" at the beginning, "HHMMSS" after the first "-"), for texts that
// carry no end, such as a playlist's "StartTime". False, with start 0, when it cannot be read.
bool ReadRecordingNameStart(const QString& text, int64_t& start);

// The end of a recording whose start and end were read from one name (one date): end itself
// when it is not before start, otherwise end's time of day on the calendar day after that date
// (28 or 29 February, months of 30 or 31 days, 31 December into the next year).
int64_t EndAfterStart(int64_t start, int64_t end);

// Local calendar time (daylight saving off) to seconds since 1970; false for a date or time
// that does not exist (a day past its month's end included) or lies outside 1970-9999.
bool LocalCalendarTime(int year, int month, int day, int hour, int minute, int second,
                       int64_t& out);
