/*
 * Builds the texts drawn over a video picture and paints them. Update asks the engine for the play
 * time and, when it has moved, fetches missing names and lets Rebuild turn names, time and
 * side-file records into cached lines. Draw paints these lines without asking the engine again.
 * Fonts and line heights must be created for the client height before drawing, and Resize derives
 * them anew.
 */
#include "app/PaneOsd.h"

#include <QDate>
#include <QPainter>

#include "app/CMplayer.h"
#include "app/EngineApi.h"
#include "app/TextTime.h"

namespace {

// Windows draws CR LF, a lone CR and a lone LF as line breaks; Qt breaks only at LF.
QString DisplayLines(const QString& text) {
    QString out = text;
    // CR LF must go first; otherwise its CR would turn into a second LF and add a blank line.
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

// Draws text left-aligned from the top of rect, clipped to it; an empty rectangle draws nothing.
void DrawClipped(QPainter& painter, const QRect& rect, const QString& text) {
    if (rect.width() <= 0 || rect.height() <= 0 || text.isEmpty())
        return;
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop, DisplayLines(text));
}

template <typename Shown>
QString JoinShown(const SubtitleList& records, Shown shown) {
    QString out;
    // A flag rather than a test of out, so that a first record with empty text still gets its
    // line.
    bool first = true;
    for (const auto& r : records) {
        if (!r || !shown(*r))
            continue;
        if (!first)
            out += QLatin1String("\r\n");
        out += r->text;
        first = false;
    }
    return out;
}

// A rectangle from Windows edges (right and bottom exclusive).
QRect FromEdges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace

QString FormatOsdTime(int64_t t, bool absolute, const QLocale& locale) {
    if (absolute) {
        tarv::SystemTime st;
        if (!brevanto::UnixTimeToSystemTime(st, t))
            return QString();
        const QDate date(st.wYear, st.wMonth, st.wDay);
        return locale.toString(date, QLocale::ShortFormat) +
               QString::asprintf(" %.2d:%.2d:%.2d", st.wHour, st.wMinute, st.wSecond);
    }
    // Elapsed time: 3725 gives hours 1, minutes 125 / 60 = 2 and seconds 3725 - 60 * 62 = 5, hence
    // "01:02:05". Hours do not wrap at a day, so 90000 shows as "25:00:00".
    const long long hours = t / 3600;
    const long long minutes = (t - 3600 * hours) / 60;
    const long long seconds = t - 60 * (t / 60);
    return QString::asprintf("%.2lld:%.2lld:%.2lld", hours, minutes, seconds);
}

QString BuildNameLine(const QString& serverName, const QString& cameraName, bool showServerName,
                      bool showCameraName) {
    QString line;
    if (showServerName)
        line = serverName;
    if (showCameraName) {
        // The slash needs text before it: "A" and "B" give "A/B", and an empty server name gives
        // just "B".
        if (!line.isEmpty())
            line += u'/';
        line += cameraName;
    }
    return line;
}

QString BuildTimeLine(int64_t t, int absolute, bool showTime, bool hasHandle,
                      const QLocale& locale) {
    if (!showTime || !hasHandle)
        return QString();
    return FormatOsdTime(t, absolute == 1, locale);
}

QString BuildPosText(const SubtitleList& records, int64_t t, int absolute, int32_t posSeconds) {
    if (posSeconds <= 0 || absolute != 1)
        return QString();
    return JoinShown(records,
                     [&](const CMediaSubtitle& r) { return PosLineShownAt(r, t, posSeconds); });
}

QString BuildGpsText(const SubtitleList& records, int64_t t, int absolute, bool showTime) {
    if (!showTime || absolute != 1)
        return QString();
    return JoinShown(records, [&](const CMediaSubtitle& r) { return GpsLineShownAt(r, t); });
}

QString BuildMetadataText(const SubtitleList& records, int64_t t, int absolute, bool showTime) {
    if (!showTime || absolute != 1)
        return QString();
    return JoinShown(records, [&](const CMediaSubtitle& r) { return MetadataLineShownAt(r, t); });
}

QStringList OsdEntries(const QString& nameLine, const QString& timeLine, const QString& gpsText,
                       const QString& metadataText) {
    QStringList entries;
    if (!nameLine.isEmpty())
        entries << nameLine;
    if (!timeLine.isEmpty())
        entries << timeLine;
    // GPS and metadata share one entry, GPS first. Empty parts add no entry, so later ones move
    // up: without a name line the time takes index 0.
    QString side = gpsText;
    if (!gpsText.isEmpty())
        side += QLatin1String("\r\n");
    side += metadataText;
    if (!side.isEmpty())
        entries << side;
    return entries;
}

// Each further entry starts one line lower and also ends one line higher. For a 640 x 480 picture
// at the origin, line height 32 and index 1 of 2 entries, left is 3, top 35, right 634 and bottom
// 445. A high index ends in an empty rectangle, which DrawClipped skips.
QRect OsdEntryRect(const QRect& dest, int index, int entryCount, int lineHeight) {
    const int e = entryCount == 1 ? 3 : 6;
    return FromEdges(dest.x() + 3, dest.y() + 3 + index * lineHeight, dest.x() + dest.width() - e,
                     dest.y() + dest.height() - 3 - index * lineHeight);
}

// Starts below one line for each entry and is as tall as its text. With the picture at y 0, 2
// entries of line height 32 and a two-line text of line height 20, top is 3 + 64 = 67 and bottom
// 67 + 40 = 107.
QRect OsdPosRect(const QRect& dest, int entryCount, int lineHeight1, int lineHeight2,
                 const QString& posText) {
    const int top = dest.y() + 3 + entryCount * lineHeight1;
    const int lines = 1 + int(posText.count(u'\n'));
    return FromEdges(dest.x() + 3, top, dest.x() + dest.width() - 6, top + lines * lineHeight2);
}

int OsdFontHeight(int requested, int clientHeight) {
    // Zero or a negative request means automatic: a client height of 480 gives 32.
    return requested > 0 ? requested : clientHeight / 15;
}

int CenterLineHeight(int clientHeight) {
    return clientHeight / 15;
}

QRect CenterTextRect(const QRect& client, int centerLineHeight) {
    // For a client at y 0, height 480 and a line of 32 put the top at 240 - 16 = 224.
    const int top = client.top() + client.height() / 2 - centerLineHeight / 2;
    return QRect(client.left(), top, client.width(), centerLineHeight);
}

QFont OsdFont(const QString& face, int height) {
    QFont font = WindowsFont(face, height, 400);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

void DrawOsd(QPainter& painter, const QRect& dest, const OsdPaint& paint) {
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    const int count = int(paint.entries.size());
    if (count > 0) {
        painter.setPen(ColorFromRef(paint.lineColor));
        painter.setFont(paint.font1);
        for (int i = 0; i < count; ++i)
            DrawClipped(painter, OsdEntryRect(dest, i, count, paint.lineHeight1), paint.entries[i]);
    }
    if (!paint.posText.isEmpty()) {
        painter.setPen(ColorFromRef(paint.posColor));
        painter.setFont(paint.font2);
        DrawClipped(painter,
                    OsdPosRect(dest, count, paint.lineHeight1, paint.lineHeight2, paint.posText),
                    paint.posText);
    }
    painter.restore();
}

void DrawCenterText(QPainter& painter, const QRect& client, const QString& text, const QFont& font,
                    int centerLineHeight, COLORREF color) {
    const QRect band = CenterTextRect(client, centerLineHeight);
    if (text.isEmpty() || band.width() <= 0 || band.height() <= 0)
        return;
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setPen(ColorFromRef(color));
    painter.setFont(font);
    // The band is one line tall, so text after a line break falls outside it and is clipped.
    painter.drawText(band, Qt::AlignHCenter | Qt::AlignTop, DisplayLines(text));
    painter.restore();
}

PaneOsd::PaneOsd() {
    Reset();
}

void PaneOsd::Reset() {
    showServerName_ = showCameraName_ = showTime_ = false;
    posSeconds_ = 0;
    lineColor = posColor = kOsdLineColor;
    centerColor = kOsdCenterColor;
    // With these heights at zero DrawCenter paints nothing and all entries start at the same top,
    // so the fonts must be created again after a reset.
    requested1_ = requested2_ = height1_ = height2_ = centerHeight_ = 0;
    face_ = QString::fromUtf16(kOsdDefaultFace);
    serverName_.clear();
    cameraName_.clear();
    // Play times from 0 up differ from this, so the first Update after a reset rebuilds the lines.
    lastPlayTime_ = -1;
    pos_.clear();
    gps_.clear();
    metadata_.clear();
    nameLine_.clear();
    timeLine_.clear();
    posText_.clear();
    gpsText_.clear();
    metadataText_.clear();
}

void PaneOsd::SetSwitches(bool showName, bool showTime, int32_t posSeconds) {
    // One switch drives both names; the cached lines change at the next Rebuild.
    showServerName_ = showName;
    showCameraName_ = showName;
    showTime_ = showTime;
    posSeconds_ = posSeconds;
}

// Adds to the records already held instead of replacing them; Reset empties the lists. Null
// records are moved along too, and JoinShown passes over them.
void PaneOsd::TakeRecords(SideFileRecords records) {
    auto append = [](SubtitleList& to, SubtitleList& from) {
        for (auto& r : from)
            to.push_back(std::move(r));
    };
    append(pos_, records.pos);
    append(gps_, records.gps);
    append(metadata_, records.metadata);
}

void PaneOsd::CreateOsdFonts(int requested1, int requested2, const QString& face,
                             int clientHeight) {
    face_ = face;
    // The requests are kept as given, not as resolved, so that Resize can derive the heights
    // again: 0 gives 32 at client height 480 and 48 at 720, while 20 stays 20.
    requested1_ = requested1;
    requested2_ = requested2;
    height1_ = OsdFontHeight(requested1, clientHeight);
    height2_ = OsdFontHeight(requested2, clientHeight);
    font1_ = OsdFont(face_, height1_);
    font2_ = OsdFont(face_, height2_);
}

void PaneOsd::CreateCenterFont(int clientHeight) {
    centerHeight_ = CenterLineHeight(clientHeight);
    // Takes the face stored by CreateOsdFonts, so a new face needs that call first.
    centerFont_ = OsdFont(face_, centerHeight_);
}

void PaneOsd::Resize(int clientHeight) {
    CreateOsdFonts(requested1_, requested2_, face_, clientHeight);
    CreateCenterFont(clientHeight);
}

void PaneOsd::FetchNames(IEngineApi& engine, const std::string& handle) {
    // Names are asked for until the engine first reports them, then kept.
    std::string name;
    if (serverName_.isEmpty() && engine.GetTarvPlayerServerName(handle, &name) == 0)
        serverName_ = Utf8ToCString(name);
    // Cleared so that the server's name cannot be taken for the camera's.
    name.clear();
    if (cameraName_.isEmpty() && engine.GetTarvPlayerCameraName(handle, &name) == 0)
        cameraName_ = Utf8ToCString(name);
}

// Returns true when the lines were rebuilt. An unchanged play time ends it early, so new names,
// switches or records wait until the time moves.
bool PaneOsd::Update(IEngineApi& engine, const std::string& handle) {
    const int64_t t = engine.GetTarvPlayerPlayTime(handle);
    if (t == lastPlayTime_)
        return false;
    int absolute = 0;
    engine.GetTarvPlayerIsTarvgFormatFrameTime(handle, &absolute);
    if (!handle.empty())
        FetchNames(engine, handle);
    Rebuild(t, absolute, !handle.empty());
    return true;
}

// GPS and metadata follow the time switch, while the POS text depends on its own number of
// seconds.
void PaneOsd::Rebuild(int64_t t, int absolute, bool hasHandle) {
    lastPlayTime_ = t;
    nameLine_ = BuildNameLine(serverName_, cameraName_, showServerName_, showCameraName_);
    timeLine_ = BuildTimeLine(t, absolute, showTime_, hasHandle, locale_);
    posText_ = BuildPosText(pos_, t, absolute, posSeconds_);
    gpsText_ = BuildGpsText(gps_, t, absolute, showTime_);
    metadataText_ = BuildMetadataText(metadata_, t, absolute, showTime_);
}

OsdPaint PaneOsd::Paint() const {
    OsdPaint paint;
    paint.entries = OsdEntries(nameLine_, timeLine_, gpsText_, metadataText_);
    paint.posText = posText_;
    // The colours are read at each paint, so changing them needs no rebuild.
    paint.lineColor = lineColor;
    paint.posColor = posColor;
    paint.font1 = font1_;
    paint.font2 = font2_;
    paint.lineHeight1 = height1_;
    paint.lineHeight2 = height2_;
    return paint;
}

void PaneOsd::Draw(QPainter& painter, const QRect& dest) const {
    DrawOsd(painter, dest, Paint());
}

void PaneOsd::DrawCenter(QPainter& painter, const QRect& client, const QString& text) const {
    DrawCenterText(painter, client, text, centerFont_, centerHeight_, centerColor);
}
