#include "app/RecordingNameTimes.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// The name part of a path: after the last "\" or "/".
QByteArray NamePart(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
    return path.mid(cut + 1).toUtf8();
}

// Date at the beginning of name and the time of day after its first "-"; the offset of that
// "-" in *dash1.
bool ReadStartFields(const QByteArray& name, int& y, int& mo, int& d, int& h, int& mi, int& s,
                     qsizetype* dash1) {
    if (std::sscanf(name.constData(), "%4d%2d%2d", &y, &mo, &d) != 3)
        return false;
    *dash1 = name.indexOf('-');
    if (*dash1 < 0)
        return false;
    return std::sscanf(name.constData() + *dash1 + 1, "%2d%2d%2d", &h, &mi, &s) == 3;
}

}  // namespace

bool LocalCalendarTime(int year, int month, int day, int hour, int minute, int second,
                       int64_t& out) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    // A day past the month's end is refused rather than carried into the next month.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    out = static_cast<int64_t>(t);
    return true;
}

bool NormalizeGroupRecordingName(QByteArray& name) {
    qsizetype at = -1;
    for (int i = 0; i < 3; ++i) {
        at = name.indexOf('_', at + 1);
        if (at < 0)
            return false;
    }
    const QByteArray t = name.mid(at + 1);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, dm = 0, ds = 0;
    const int got = t.contains('@') ? std::sscanf(t.constData(), "%4d-%2d-%2d@%2d-%2d-%2d_%2dm+%ds",
                                                  &y, &mo, &d, &h, &mi, &s, &dm, &ds)
                                    : std::sscanf(t.constData(), "%4d%2d%2d-%2d%2d%2d_%2dm-%2ds",
                                                  &y, &mo, &d, &h, &mi, &s, &dm, &ds);
    if (got != 8 || dm < 0 || ds < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return false;
    // Full carry modulo a day: the same as carrying each place once for every duration a
    // recorder writes (under a minute of seconds, under an hour of minutes), and still a time of
    // day for longer ones.
    const int64_t endOfDay = (int64_t(h) * 3600 + mi * 60 + s + int64_t(dm) * 60 + ds) % 86400;
    char out[64];
    std::snprintf(out, sizeof out, "%04d%02d%02d-%02d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s,
                  int(endOfDay / 3600), int(endOfDay / 60 % 60), int(endOfDay % 60));
    name = out;
    return true;
}

bool ReadRecordingNameTimes(const QString& path, int64_t& start, int64_t& end) {
    start = end = 0;
    QByteArray name = NamePart(path);
    if (name.contains("Rec_Group") && !NormalizeGroupRecordingName(name))
        return false;
    int y = 0, mo = 0, d = 0, h1 = 0, m1 = 0, s1 = 0;
    qsizetype dash1 = -1;
    if (!ReadStartFields(name, y, mo, d, h1, m1, s1, &dash1))
        return false;
    const qsizetype dash2 = name.indexOf('-', dash1 + 1);
    if (dash2 < 0)
        return false;
    int h2 = 0, m2 = 0, s2 = 0;
    if (std::sscanf(name.constData() + dash2 + 1, "%2d%2d%2d", &h2, &m2, &s2) != 3)
        return false;
    int64_t a = 0, b = 0;
    if (!LocalCalendarTime(y, mo, d, h1, m1, s1, a) || !LocalCalendarTime(y, mo, d, h2, m2, s2, b))
        return false;
    start = a;
    end = b;
    return true;
}

bool ReadRecordingNameStart(const QString& text, int64_t& start) {
    start = 0;
    QByteArray name = NamePart(text);
    if (name.contains("Rec_Group") && !NormalizeGroupRecordingName(name))
        return false;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    qsizetype dash1 = -1;
    if (!ReadStartFields(name, y, mo, d, h, mi, s, &dash1))
        return false;
    int64_t a = 0;
    if (!LocalCalendarTime(y, mo, d, h, mi, s, a))
        return false;
    start = a;
    return true;
}

int64_t EndAfterStart(int64_t start, int64_t end) {
    // Both times come from one name: the same date, local times with daylight saving off, so
    // every day has 86400 seconds and the next calendar day (month ends, 29 February, the new
    // year) is exactly one day later.
    return end < start ? end + 86400 : end;
}
