/*
 * Turns the engine's current picture into a captioned JPEG with a checksum at its end.
 * TakeSnapshot leads the way: PictureFromEngine checks and copies the pixels,
 * SnapshotTextsFromEngine gathers the caption, SnapshotBasePath builds the name, and WriteSnapshot
 * draws, encodes and passes the finished bytes to WriteWholeFile. The functions keep no state
 * between calls, and a failed step ends in a null image, an empty path or false. AppendFileCrc32
 * stands apart from this path and adds the same kind of trailer to a file already on disk.
 */
#include "app/SnapshotFile.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/AppPaths.h"
#include "app/CMplayer.h"
#include "app/Colors.h"
#include "app/EngineApi.h"
#include "app/PaneOsd.h"
#include "app/TextTime.h"
#include "media/CTarvPlayerImageData.h"

namespace {

// Worked out for the longest case: prefix 13, two names 200, two "_" 2, stamp 18 and ".jpg" 4 make
// 237 bytes. The temporary name adds ".part-" and up to 7 base-36 digits, which gives 250.
constexpr qsizetype kMaxNameBytes = 100;  // per name, keeps the file name under 255 bytes
constexpr int kMaxSide = 16384;           // largest picture side accepted from the engine

QString TwoFigures(int v) {
    return v < 10 ? QStringLiteral("0%1").arg(v) : QString::number(v);
}

int Clamp255(int v) {
    return std::clamp(v, 0, 255);
}

}  // namespace

// For example, 5 March 2024 at 09:07:03.456 gives "20240305-0907-0345". The milliseconds are cut,
// not rounded, so 999 gives 99 and stays at two figures.
QString MakeSnapshotStamp(const QDateTime& localTime) {
    const QDate d = localTime.date();
    const QTime t = localTime.time();
    return QString::number(unsigned(d.year())) + TwoFigures(d.month()) + TwoFigures(d.day()) +
           u'-' + TwoFigures(t.hour()) + TwoFigures(t.minute()) + u'-' + TwoFigures(t.second()) +
           TwoFigures(t.msec() / 10);
}

QString MakeSnapshotStamp() {
    return MakeSnapshotStamp(QDateTime::currentDateTime());
}

QString SnapshotNamePart(const QString& name) {
    QString safe;
    safe.reserve(name.size());
    for (QChar c : name) {
        const char16_t u = c.unicode();
        if (u == u'/' || u == u'\\' || u < 0x20 || u == 0x7F)
            safe += u'_';
        else
            safe += c;
    }
    // Cut to kMaxNameBytes of UTF-8 without splitting a character (surrogate pairs kept whole).
    qsizetype bytes = 0;
    // i counts UTF-16 units while bytes counts their UTF-8 size. With three-byte characters 33 fit
    // (99 bytes), as the next would make 102.
    qsizetype i = 0;
    while (i < safe.size()) {
        const qsizetype step = safe[i].isHighSurrogate() && i + 1 < safe.size() ? 2 : 1;
        const qsizetype add = safe.mid(i, step).toUtf8().size();
        if (bytes + add > kMaxNameBytes)
            break;
        bytes += add;
        i += step;
    }
    safe.truncate(i);
    return safe;
}

// Only the two names are cleaned; prefix and stamp go in as given. Server "North/1" with an empty
// camera name gives "Snapshot_North_1_Shot_" and the stamp.
QString SnapshotBasePath(const QString& folder, const QString& serverName,
                         const QString& cameraName, const QString& stamp, const QString& prefix) {
    const QString camera = cameraName.isEmpty() ? QStringLiteral("Shot") : cameraName;
    QString name = prefix;
    if (!serverName.isEmpty())
        name += SnapshotNamePart(serverName) + u'_';
    name += SnapshotNamePart(camera) + u'_' + stamp;
    return AppPaths::Join(folder, name);
}

QImage PictureFromEngine(const CTarvPlayerImageRGBData& picture) {
    const BITMAPINFOHEADER& h = picture.header;
    // INT32_MIN is refused because its positive counterpart does not fit 32 bits. A negative
    // height is valid and marks top-down rows.
    if (picture.pixels == nullptr || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN ||
        (h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != kBitmapRgb)
        return QImage();
    const int64_t w = h.biWidth;
    const int64_t rows = std::llabs(h.biHeight);
    if (w > kMaxSide || rows > kMaxSide)
        return QImage();
    // The engine's conversions leave the filled length at 0 and put the image size in the
    // header, so the rows are bounded by the allocation, and by the length or the header's size
    // where they are given.
    const int64_t stride = w * (h.biBitCount / 8);
    // A 24-bit picture of 638 x 480 has a stride of 1914 and needs 918720 bytes. The side limit
    // above keeps this product at 1 GiB or less.
    const int64_t bytes = stride * rows;
    if (picture.length < 0 || bytes > picture.capacity ||
        (picture.length > 0 && bytes > picture.length) ||
        (h.biSizeImage != 0 && bytes > static_cast<int64_t>(h.biSizeImage)))
        return QImage();
    // The view only wraps the engine's buffer, so it must not leave this function. The stride is
    // passed because QImage would otherwise expect rows aligned to four bytes, and 1914 is not a
    // multiple of four.
    const QImage view(picture.pixels, int(w), int(rows), qsizetype(stride),
                      h.biBitCount == 24 ? QImage::Format_BGR888 : QImage::Format_RGB32);
    // Bottom-up rows are flipped into a copy; top-down rows are copied as they are.
    QImage out = h.biHeight > 0 ? view.mirrored(false, true) : view.copy();
    return out.convertToFormat(QImage::Format_RGB32);
}

void DrawSnapshotText(QImage& image, const SnapshotTexts& texts) {
    const QString& first = texts.line1.isEmpty() ? texts.line2 : texts.line1;
    const QString& second = texts.line1.isEmpty() ? QString() : texts.line2;
    // A height of 480 gives bands of 24 rows, at 0 and at 24. Below 20 rows the band is 0 and the
    // picture stays without text.
    const int band = image.height() / 20;
    if (first.isEmpty() || band <= 0 || image.width() <= 0)
        return;
    QPainter painter(&image);
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setPen(texts.color);
    QFont font = WindowsFont(QStringLiteral("Arial"), band, 400);
    font.setStyleStrategy(QFont::PreferAntialias);
    painter.setFont(font);
    const int w = image.width();
    painter.drawText(QRect(0, 0, w, band), Qt::AlignLeft | Qt::AlignTop, first);
    if (!second.isEmpty())
        painter.drawText(QRect(0, band, w, band), Qt::AlignLeft | Qt::AlignTop, second);
}

// Reads the file once for the checksum, then reopens it to append. A second call would count the
// first trailer as data and add another four bytes.
bool AppendFileCrc32(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    char chunk[64 * 1024];
    for (;;) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk), uInt(n));
    }
    file.close();
    // Binary append: every byte goes out as it is, 0x0A included.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const uint32_t c = uint32_t(crc);
    // Shifting fixes the byte order on any machine: 0x12345678 is stored as 12 34 56 78.
    const char trailer[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
    const bool written = file.write(trailer, 4) == 4;
    // QFile buffers its writes, so a full count from write is not enough; flush shows whether the
    // bytes were passed on to the system.
    return file.flush() && written;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    if (target.isEmpty())
        return false;
    // A temporary name beside the target, so the rename stays within one file system.
    QByteArray partial;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        partial =
            target + ".part-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        // O_EXCL refuses a name already in use, so another writer's file is not touched. Only that
        // clash leads to a new random name; other errors end the call.
        fd = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // From here on failures only clear ok, so that each path still closes the descriptor and
    // unlinks the temporary file.
    bool ok = true;
    const char* at = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        at += n;
        left -= size_t(n);
    }
    // Whole on the disk before it takes the name.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(partial.constData(), target.constData()) != 0)
        ok = false;
    if (!ok)
        ::unlink(partial.constData());
    return ok;
}

QString WriteSnapshot(const QImage& picture, const SnapshotTexts& texts, const QString& basePath) {
    if (picture.isNull())
        return QString();
    // The text is drawn into this image; Qt's copy-on-write leaves the caller's picture as it was.
    QImage image = picture.convertToFormat(QImage::Format_RGB32);
    DrawSnapshotText(image, texts);
    // The whole file is made in memory, JPEG and trailer, and written under its name at once.
    QByteArray bytes;
    {
        // The inner scope ends the buffer's use of bytes before the trailer is appended to the
        // same array.
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly))
            return QString();
        QImageWriter writer(&buffer, "jpg");
        if (!writer.write(image))
            return QString();
    }
    // Computed before the append, so the checksum covers the JPEG bytes alone and not itself.
    const uint32_t c =
        uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.constData()),
                       uInt(bytes.size())));
    const char trailer[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
    bytes.append(trailer, 4);
    const QString path = basePath + QStringLiteral(".jpg");
    return WriteWholeFile(path, bytes) ? path : QString();
}

SnapshotTexts SnapshotTextsFromEngine(IEngineApi& engine, const std::string& handle,
                                      const QString& serverName, const QString& cameraName,
                                      const QLocale& locale) {
    SnapshotTexts texts;
    EngineOsdColor color;
    // Engine calls here return 0 on success; otherwise the default colour stays. The parts are
    // clamped because QColor turns invalid outside 0 to 255.
    if (engine.GetTarvPlayerOSDColor(handle, &color) == 0)
        texts.color = QColor(Clamp255(color.red1), Clamp255(color.green1), Clamp255(color.blue1));
    EngineOsdSetting osd;
    if (engine.GetTarvPlayerOSDSetting(handle, &osd) != 0)
        return texts;
    const QString camera = cameraName.isEmpty() ? QStringLiteral("Shot") : cameraName;
    texts.line1 = BuildNameLine(serverName, camera, osd.serverName != 0, osd.cameraName != 0);
    if (osd.dateTime != 0) {
        int absolute = 1;  // a failed call leaves calendar time
        engine.GetTarvPlayerIsTarvgFormatFrameTime(handle, &absolute);
        // The flag picks the clock as well as the format, so both lines must test it alike: 1
        // takes the play time, other values the time within the file.
        const int64_t t = absolute == 1 ? engine.GetTarvPlayerPlayTime(handle)
                                        : engine.GetTarvPlayerFilePlayTime(handle);
        texts.line2 = FormatOsdTime(t, absolute == 1, locale);
    }
    return texts;
}

QString TakeSnapshot(IEngineApi& engine, const std::string& handle, const QString& folder,
                     const std::string& serverName, const std::string& cameraName,
                     const QString& prefix) {
    // Each check comes before anything is written, so an empty handle or an unusable picture
    // creates no file.
    if (handle.empty())
        return QString();
    const CTarvPlayerImageRGBData* rgb = engine.GetTarvPlayerCImageRGBData(handle, 24);
    if (rgb == nullptr)
        return QString();
    // Copied at once: the engine refills its picture on the next call.
    const QImage picture = PictureFromEngine(*rgb);
    if (picture.isNull())
        return QString();
    const QString server = Utf8ToCString(serverName);
    const QString camera = Utf8ToCString(cameraName);
    const SnapshotTexts texts = SnapshotTextsFromEngine(engine, handle, server, camera);
    return WriteSnapshot(picture, texts,
                         SnapshotBasePath(folder, server, camera, MakeSnapshotStamp(), prefix));
}

// Reduces the path to success or failure for callers that need no file name.
bool TakeChannelSnapshot(CMplayer& channel, const QString& folder) {
    return !TakeSnapshot(Engine(), channel.Handle(), folder, channel.ServerNameUtf8(),
                         channel.CameraNameUtf8())
                .isEmpty();
}
