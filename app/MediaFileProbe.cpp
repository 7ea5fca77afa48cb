#include "app/MediaFileProbe.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/RecordingNameTimes.h"

namespace {

// Reads from an open file at absolute positions; bytes past the end (or before the start) read
// as zeros, so a short or hostile file can never make a read run past its data.
class BoundedFileReader {
  public:
    explicit BoundedFileReader(QFile& file) : file_(file), size_(file.size()) {}

    int64_t Size() const { return size_; }

    // Fills out[0..n) from position pos; what the file does not hold stays zero.
    void Read(int64_t pos, uint8_t* out, int64_t n) {
        if (n <= 0)
            return;
        std::memset(out, 0, static_cast<size_t>(n));
        if (pos < 0 || pos >= size_)
            return;
        const int64_t avail = std::min<int64_t>(n, size_ - pos);
        if (!file_.seek(pos))
            return;
        file_.read(reinterpret_cast<char*>(out), avail);
    }

    template <size_t N>
    std::array<uint8_t, N> Read(int64_t pos) {
        std::array<uint8_t, N> a;
        Read(pos, a.data(), N);
        return a;
    }

  private:
    QFile& file_;
    const int64_t size_;
};

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Is4(const uint8_t* p, const char* code) {
    return std::memcmp(p, code, 4) == 0;
}

// Frame time from the recorder header at the start of a video chunk's data (chunk bytes from
// the 8-byte chunk head on): seconds at 8..11, zone in quarter hours at 13 (100: no offset).
int64_t RecorderFrameTime(const uint8_t* chunk) {
    const int32_t seconds = static_cast<int32_t>(Le32(chunk + 8));
    return int64_t(seconds) - 900 * (int64_t(chunk[13]) - 100);
}

// UTF-8 text of at most maxBytes bytes up to the first zero, cut back to a whole character.
QString Utf8Field(const uint8_t* data, size_t maxBytes) {
    size_t n = 0;
    while (n < maxBytes && data[n] != 0)
        ++n;
    if (n == maxBytes && n > 0) {
        // Drop an incomplete trailing sequence left by the length limit.
        size_t lead = n;
        while (lead > 0 && (data[lead - 1] & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            const uint8_t c = data[lead - 1];
            const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (n - (lead - 1) < want)
                n = lead - 1;
        }
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n));
}

bool EndsWithNoCase(const QString& path, const char* suffix) {
    return path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

// First and last frame times of a recording from its index, and from the end of the file when
// the recording was never finished. Both found and last >= first: times as local calendar
// seconds of the recorder.
bool TimesFromFrames(BoundedFileReader& in, bool& unfinished, int64_t& first, int64_t& last) {
    const int64_t fileSize = in.Size();
    const auto riff = in.Read<12>(0);
    unfinished = int64_t(Le32(riff.data() + 4)) + 8 != fileSize;

    // Walk the top-level chunks after the header list up to the media list. Recorders put
    // their fixed fields (password, camera name) into one or two "JUNK" chunks there, and an
    // "INFO" list or further "JUNK" may follow; unknown chunks are stepped over too. Every step
    // moves forward and the walk ends at the end of the file.
    const auto hdrl = in.Read<12>(12);
    int64_t pos = 20 + int64_t(Le32(hdrl.data() + 4));
    bool found = false;
    while (pos >= 12 && pos + 12 <= fileSize) {
        const auto head = in.Read<12>(pos);
        if (Is4(head.data(), "LIST") && Is4(head.data() + 8, "movi")) {
            found = true;
            break;
        }
        const int64_t size = Le32(head.data() + 4);
        pos += 8 + size + (size & 1);
    }
    if (!found)
        return false;
    const auto movi = in.Read<12>(pos);
    const int64_t moviPos = pos;
    const int64_t indexPos = pos + 8 + int64_t(Le32(movi.data() + 4));

    first = 0;
    last = 0;
    const auto idx1 = in.Read<8>(indexPos);
    if (Is4(idx1.data(), "idx1")) {
        // The size is untrusted: count only the entries the file really holds.
        const int64_t held = std::max<int64_t>(0, (fileSize - (indexPos + 8)) / 16);
        const int64_t entries = std::min<int64_t>(Le32(idx1.data() + 4) / 16, held);
        if (entries > 0) {
            const int64_t entriesPos = indexPos + 8;
            const auto firstEntry = in.Read<16>(entriesPos);
            const bool relative = int64_t(Le32(firstEntry.data() + 8)) < moviPos;
            const int64_t base = relative ? moviPos + 8 : 0;
            auto timeOf = [&](int64_t i) -> int64_t {
                const auto e = in.Read<16>(entriesPos + i * 16);
                const auto c = in.Read<30>(base + int64_t(Le32(e.data() + 8)));
                if (!Is4(c.data(), "00dc") || Is4(c.data() + 24, "jooe"))
                    return 0;
                const int64_t t = RecorderFrameTime(c.data());
                return t > 0 ? t : 0;
            };
            for (int64_t i = 0; i < entries && first == 0; ++i)
                first = timeOf(i);
            for (int64_t i = entries - 1; i >= 0 && last == 0; --i)
                last = timeOf(i);
        }
    }

    if (unfinished) {
        // Search backwards from the end for the last video chunk with a later time, stopping at
        // the media list or an extension part. The scan reads in blocks and looks at every
        // position, so it always moves and ends at the start of the file.
        constexpr int64_t kBlock = 64 * 1024;
        constexpr int64_t kTail = 20;  // bytes needed from a matching position on
        std::vector<uint8_t> buf(kBlock + kTail);
        int64_t p = fileSize - 4;
        while (p >= 0) {
            const int64_t blockStart = std::max<int64_t>(0, p - kBlock + 1);
            in.Read(blockStart, buf.data(), p - blockStart + kTail);
            bool done = false;
            for (; p >= blockStart; --p) {
                const uint8_t* at = buf.data() + (p - blockStart);
                if (Is4(at, "AVIX") || Is4(at, "movi")) {
                    done = true;
                    break;
                }
                if (Is4(at, "00dc")) {
                    const int64_t t = RecorderFrameTime(at);
                    if (t > 0 && t > first) {
                        last = t;
                        done = true;
                        break;
                    }
                }
            }
            if (done)
                break;
        }
    }
    return first > 0 && last > 0 && last >= first;
}

// Recorder local seconds (calendar fields as if UTC) to seconds of the local time zone.
int64_t FromRecorderLocal(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    if (gmtime_r(&tt, &tm) == nullptr)
        return t;
    tm.tm_isdst = 0;
    const time_t local = std::mktime(&tm);
    return local == static_cast<time_t>(-1) ? t : static_cast<int64_t>(local);
}

}  // namespace

MediaProbeResult ProbeMediaFile(const QString& path) {
    MediaProbeResult r;
    if (EndsWithNoCase(path, ".list"))
        r.kind = MediaKind::List;
    else if (EndsWithNoCase(path, ".nvr"))
        r.kind = MediaKind::Nvr;
    else if (EndsWithNoCase(path, ".avi"))
        r.kind = MediaKind::Avi;
    else {
        r.code = kProbeBadExtension;
        return r;
    }

    r.remote = path.contains(QLatin1String("http:")) || path.contains(QLatin1String("https:"));
    if (r.remote) {
        int64_t s = 0, e = 0;
        if (ReadRecordingNameTimes(path, s, e)) {
            r.hasTimes = r.timesFromName = true;
            r.startTime = s;
            r.endTime = e;
        }
        r.code = kProbeAccepted;
        return r;
    }

    const QFileInfo info(path);
    if (!info.exists()) {
        r.code = kProbeMissing;
        return r;
    }
    if (r.kind == MediaKind::List) {
        r.code = kProbeAccepted;
        return r;
    }
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        r.code = kProbeUnreadable;
        return r;
    }
    BoundedFileReader in(file);

    const auto codeA = in.Read<4>(112);
    const auto codeB = in.Read<4>(188);
    if (codeA != codeB) {
        r.code = kProbeWrongFormat;
        return r;
    }
    const uint8_t* a = codeA.data();
    const bool nvrCode = Is4(a, "XXXX") || Is4(a, "YYYY") || Is4(a, "ZZZZ") || Is4(a, "VVVV");
    if ((r.kind == MediaKind::Nvr) != nvrCode) {
        r.code = kProbeWrongFormat;
        return r;
    }

    if (r.kind == MediaKind::Nvr) {
        // The length byte may claim up to 255 bytes; the field holds at most kMaxPasswordBytes.
        const int length = std::min<int>(in.Read<1>(256)[0], kMaxPasswordBytes);
        std::array<uint8_t, kMaxPasswordBytes> pw{};
        in.Read(257, pw.data(), length);
        r.password = Utf8Field(pw.data(), static_cast<size_t>(length));
    }

    const int64_t h = Le32(in.Read<4>(16).data());
    const int64_t afterHeader = 20 + h;
    const int64_t s = Le32(in.Read<4>(afterHeader + 4).data());
    const int64_t markPos = afterHeader + 8 + s + 8;
    const bool marked = Is4(in.Read<4>(markPos).data(), "Tarv");
    std::array<uint8_t, 256> nameField{};
    in.Read(marked ? markPos + 4 : 352, nameField.data(), nameField.size());
    r.cameraName = Utf8Field(nameField.data(), 102);

    int64_t ns = 0, ne = 0;
    if (ReadRecordingNameTimes(path, ns, ne)) {
        r.hasTimes = r.timesFromName = true;
        r.startTime = ns;
        r.endTime = ne;
        r.code = kProbeAccepted;
        return r;
    }
    if (Is4(a, "DIVX") || Is4(a, "DPG4")) {
        r.code = kProbeAccepted;
        return r;
    }
    int64_t first = 0, last = 0;
    if (TimesFromFrames(in, r.unfinished, first, last)) {
        r.hasTimes = true;
        r.startTime = FromRecorderLocal(first);
        r.endTime = FromRecorderLocal(last);
    }
    r.code = kProbeAccepted;
    return r;
}
