/*
 * Converts between QString and UTF-8, cutting text at the first zero, and turns Unix seconds into
 * a calendar record.
 */
#include "app/TextTime.h"

#include <cstring>

QString Utf8ToCString(const std::string& utf8) {
    // Text ends at the first zero byte, as the zero-terminated conversion would see it.
    return QString::fromUtf8(utf8.c_str(), static_cast<qsizetype>(std::strlen(utf8.c_str())));
}

QString Utf8CharsToCString(const char* utf8) {
    if (!utf8)
        return QString();
    return QString::fromUtf8(utf8, static_cast<qsizetype>(std::strlen(utf8)));
}

std::string CStringToUtf8(const QString& text) {
    const qsizetype zero = text.indexOf(QChar(u'\0'));
    // The cut is made before encoding: "ab", a zero and "cd" give "ab".
    const QByteArray bytes = (zero < 0 ? text : text.left(zero)).toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

namespace brevanto {

bool UnixTimeToSystemTime(tarv::SystemTime& out, int64_t seconds) {
    if (tarv::UnixToSystemTime(seconds, out))
        return true;
    // Clearing out keeps a caller that ignores the result from using an earlier date.
    out = tarv::SystemTime{};
    return false;
}

}  // namespace brevanto
