/*
 * Reads the side files of a recording into records and tells which records are on screen at a
 * given second. LoadSideFile cuts the file into line pieces, and ParseSideFileLine turns each
 * piece into a start, an end and a text according to the record's kind; pieces it rejects are
 * dropped. The ShownAt functions later compare play time with those bounds. Number reading and
 * addition saturate, so a damaged or huge number cannot wrap round into a wrong time.
 */
#include "app/CMediaSubtitle.h"

#include <QFile>
#include <cstdio>
#include <limits>

#include "app/CMplayer.h"
#include "app/TextTime.h"

namespace {

constexpr size_t kMaxPieceBytes = 1023;  // the longest line piece read at once

bool IsBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || (u >= u'\t' && u <= u'\r');
}

// Reads a decimal number like _wtoi64 from text[from, to): leading blanks, an optional sign,
// digits up to the first other character; saturates at the 64-bit limits.
int64_t ReadNumber(const QString& text, qsizetype from, qsizetype to) {
    qsizetype i = from;
    while (i < to && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < to && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate as a negative value so the minimum is reachable without overflow.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    for (; i < to && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        // After saturation the remaining digits are only skipped.
        if (saturated)
            continue;
        // Tests whether value * 10 - digit would pass the minimum before computing it. Division
        // rounds toward zero: with value -922337203685477580, digit 8 still fits and gives exactly
        // the minimum, while digit 9 makes the bound -922337203685477579 and saturates.
        if (value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated)
        return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (negative)
        return value;
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

bool ParseSideFileLine(CMediaSubtitle& record, const std::string& line) {
    std::string bytes = line;
    // Must happen before decoding, since 0xFF is not valid in UTF-8. The caller has already cut
    // the lines, so the line feeds made here stay inside the text.
    for (char& c : bytes) {
        if (static_cast<unsigned char>(c) == 0x1B)
            c = '\r';
        else if (static_cast<unsigned char>(c) == 0xFF)
            c = '\n';
    }
    const QString text = Utf8ToCString(bytes);
    if (text.isEmpty())
        return false;

    // At least one character must stand before the separator. It need not be a digit: "x;text" is
    // accepted with second 0.
    const qsizetype first = text.indexOf(u';');
    if (first < 1)
        return false;
    int64_t start = 0;
    int64_t end = 0;
    QString body;
    switch (record.kind) {
        case kSideFilePos:
        case kSideFileGps:
            start = end = ReadNumber(text, 0, first);
            body = text.mid(first + 1);
            break;
        case kSideFileMetadata: {
            const qsizetype second = text.indexOf(u';', first + 1);
            if (second < 0)
                return false;
            start = ReadNumber(text, 0, first);
            // "100;5;Door" gives start 100, end 105 and text "Door". Later semicolons belong to
            // the text.
            end = SaturatingAdd(start, ReadNumber(text, first + 1, second));
            body = text.mid(second + 1);
            break;
        }
        default:
            return false;
    }
    if (body.isEmpty())
        return false;
    record.start = start;
    record.end = end;
    record.text = body;
    return true;
}

SubtitleList LoadSideFile(const QString& path, int32_t kind) {
    SubtitleList out;
    if (path.isEmpty())
        return out;
    std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (file == nullptr)
        return out;

    std::string piece;
    piece.reserve(kMaxPieceBytes);
    // Ends the current piece. LF is removed before CR because the CR stands in front of it; a CR
    // further inside the piece is kept.
    auto finishPiece = [&] {
        // Drop the line end: LF, and a CR before it (files written with CR LF).
        if (!piece.empty() && piece.back() == '\n')
            piece.pop_back();
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        auto record = std::make_shared<CMediaSubtitle>(kind);
        if (ParseSideFileLine(*record, piece))
            out.push_back(std::move(record));
        piece.clear();
    };
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        piece.push_back(static_cast<char>(c));
        // A line of 2000 bytes including its LF is parsed as 1023 and then 977 bytes, and the
        // second piece counts only if it has its own number and separator. When a text is exactly
        // 1023 bytes long, its LF forms an empty piece, which the parser rejects.
        if (c == '\n' || piece.size() >= kMaxPieceBytes)
            finishPiece();
    }
    // The last line may lack a line end.
    if (!piece.empty())
        finishPiece();
    std::fclose(file);
    return out;
}

SubtitleList LoadSubFile(const QString& path) {
    return LoadSideFile(path, kSideFilePos);
}
SubtitleList LoadGpsFile(const QString& path) {
    return LoadSideFile(path, kSideFileGps);
}
SubtitleList LoadMetadataFile(const QString& path) {
    return LoadSideFile(path, kSideFileMetadata);
}

SideFileRecords LoadSideFiles(const QString& posPath, const QString& gpsPath,
                              const QString& metadataPath) {
    SideFileRecords records;
    records.pos = LoadSubFile(posPath);
    records.gps = LoadGpsFile(gpsPath);
    records.metadata = LoadMetadataFile(metadataPath);
    return records;
}

SideFileRecords LoadChannelSideFiles(const CMplayer& channel) {
    return LoadSideFiles(channel.PosFilePath(), channel.GpsFilePath(), channel.MetadataFilePath());
}

bool PosLineShownAt(const CMediaSubtitle& record, int64_t t, int32_t posSeconds) {
    if (posSeconds <= 0)
        return false;
    // For POS, end equals start: a line at second 100 with posSeconds 5 shows from 100 to 104. The
    // saturated sum keeps a line near the 64-bit limit from wrapping to a negative end.
    return record.start <= t && t < SaturatingAdd(record.end, posSeconds);
}

bool GpsLineShownAt(const CMediaSubtitle& record, int64_t t) {
    return record.start <= t && t <= record.end;
}

bool MetadataLineShownAt(const CMediaSubtitle& record, int64_t t) {
    // The end is exclusive, so a metadata line with duration 0 is never shown.
    return record.start <= t && t < record.end;
}
