// The text a video pane writes over its picture: a line with the server and camera names, a line
// with the play time, the GPS and metadata texts of the side files, the point-of-sale (POS) block
// and a centred status text such as "No Video...". The engine's own display is off for every
// player of the desktop program, so the pane draws these itself, after the picture.
//
// The pure functions below build the texts and the rectangles; PaneOsd holds one pane's display
// state (switches, names, records, fonts, the texts of the last play time) and paints it. All of
// it runs on the user-interface thread.
#pragma once

#include <QFont>
#include <QLocale>
#include <QRect>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "app/CMediaSubtitle.h"
#include "app/Colors.h"

class IEngineApi;
class QPainter;
struct SideFileRecords;

// Colour of the name, time, side-file and POS lines: red 231, green 177, blue 78.
constexpr COLORREF kOsdLineColor = 0x4EB1E7;
// Colour of the centre text: pure blue.
constexpr COLORREF kOsdCenterColor = 0xFF0000;
inline const char16_t* const kOsdDefaultFace = u"Arial";

// The play time as shown: with absolute (a calendar time, seconds since 1970, no time-zone
// shift) the date in the locale's short format and " HH:MM:SS"; otherwise a position shown as
// hours:minutes:seconds with at least two figures each, hours above 99 in full. A calendar time
// outside the years the calendar record holds gives an empty text.
QString FormatOsdTime(int64_t t, bool absolute, const QLocale& locale = QLocale::system());

// The server name when shown; then, when the camera name is shown, "/" (only after a non-empty
// start) and the camera name.
QString BuildNameLine(const QString& serverName, const QString& cameraName, bool showServerName,
                      bool showCameraName);
// Empty unless the time is shown and the pane draws a player; otherwise FormatOsdTime.
QString BuildTimeLine(int64_t t, int absolute, bool showTime, bool hasHandle,
                      const QLocale& locale = QLocale::system());

// The side-file texts at play time t: the texts of the lines shown then, in list order, joined
// with "\r\n". All empty unless absolute is 1; POS also needs posSeconds above 0, GPS and
// metadata the show-time switch.
QString BuildPosText(const SubtitleList& records, int64_t t, int absolute, int32_t posSeconds);
QString BuildGpsText(const SubtitleList& records, int64_t t, int absolute, bool showTime);
QString BuildMetadataText(const SubtitleList& records, int64_t t, int absolute, bool showTime);

// The entries drawn from the top left, in order, each only when not empty: name line, time line
// and the side entry (GPS text, "\r\n" when it is not empty, metadata text).
QStringList OsdEntries(const QString& nameLine, const QString& timeLine, const QString& gpsText,
                       const QString& metadataText);

// Rectangle of entry index of entryCount over the picture rectangle dest, lineHeight (L1) apart:
// left X + 3, top Y + 3 + i * L1, right X + W - e, bottom Y + H - 3 - i * L1, with e = 3 for a
// single entry and 6 otherwise. Right and bottom are exclusive, as the rectangle's edges.
QRect OsdEntryRect(const QRect& dest, int index, int entryCount, int lineHeight);
// Rectangle of the POS block below entryCount entries: left X + 3, top P = Y + 3 + entries * L1,
// right X + W - 6, height n * L2 with n = 1 + the number of line feeds in posText.
QRect OsdPosRect(const QRect& dest, int entryCount, int lineHeight1, int lineHeight2,
                 const QString& posText);
// Height of a display font: the requested height when above 0, else client height / 15.
int OsdFontHeight(int requested, int clientHeight);
// Height of the centre line: client height / 15.
int CenterLineHeight(int clientHeight);
// The centre band: one centre line high, centred vertically in the client rectangle, full width.
QRect CenterTextRect(const QRect& client, int centerLineHeight);

// A display font: the face at a Windows cell height, weight 400, antialiased.
QFont OsdFont(const QString& face, int height);

// What DrawOsd needs: texts, colours, fonts and their line heights.
struct OsdPaint {
    QStringList entries;
    QString posText;
    COLORREF lineColor = kOsdLineColor;
    COLORREF posColor = kOsdLineColor;
    QFont font1;
    QFont font2;
    int lineHeight1 = 0;
    int lineHeight2 = 0;
};

// Draws the entries and the POS block over the picture rectangle dest (transparent background,
// left-aligned from the top, clipped to each rectangle, no word wrap).
void DrawOsd(QPainter& painter, const QRect& dest, const OsdPaint& paint);
// Draws text centred in the centre band of client; nothing for an empty text.
void DrawCenterText(QPainter& painter, const QRect& client, const QString& text, const QFont& font,
                    int centerLineHeight, COLORREF color = kOsdCenterColor);

// One pane's display state.
class PaneOsd {
  public:
    PaneOsd();

    // Every field back to its initial value: switches off, colours and face default, font
    // heights 0, names and texts empty, records dropped, last play time -1.
    void Reset();
    // The switches a channel's display settings give: names shown, time shown, POS seconds
    // (0 = no POS text).
    void SetSwitches(bool showName, bool showTime, int32_t posSeconds);
    // Appends a channel's side-file records to the pane's lists of the same kinds.
    void TakeRecords(SideFileRecords records);

    // Makes the two display fonts for a client height (heights per OsdFontHeight) with face.
    void CreateOsdFonts(int requested1, int requested2, const QString& face, int clientHeight);
    // Makes the centre font for a client height.
    void CreateCenterFont(int clientHeight);
    // After a resize: both calls above with the stored requested heights and face.
    void Resize(int clientHeight);

    // Reads the play time; when it differs from the last one, asks whether it is a calendar time
    // and rebuilds the name line (fetching names the engine has not reported yet), the time line
    // and the three side-file texts. True when the texts were rebuilt.
    bool Update(IEngineApi& engine, const std::string& handle);
    // Rebuilds the texts for play time t and its kind (absolute 1 = calendar time) with the names
    // as they are, and stores t as the last play time.
    void Rebuild(int64_t t, int absolute, bool hasHandle);

    // Draws the entries and the POS block over dest.
    void Draw(QPainter& painter, const QRect& dest) const;
    // Draws a centred status text in the client rectangle.
    void DrawCenter(QPainter& painter, const QRect& client, const QString& text) const;

    void SetLocaleForTest(const QLocale& locale) { locale_ = locale; }
    void SetNames(const QString& server, const QString& camera) {
        serverName_ = server;
        cameraName_ = camera;
    }

    bool ShowServerName() const { return showServerName_; }
    bool ShowCameraName() const { return showCameraName_; }
    bool ShowTime() const { return showTime_; }
    int32_t PosSeconds() const { return posSeconds_; }
    int64_t LastPlayTime() const { return lastPlayTime_; }
    int LineHeight1() const { return height1_; }
    int LineHeight2() const { return height2_; }
    int CenterHeight() const { return centerHeight_; }
    const QString& ServerName() const { return serverName_; }
    const QString& CameraName() const { return cameraName_; }
    const QString& NameLine() const { return nameLine_; }
    const QString& TimeLine() const { return timeLine_; }
    const QString& PosText() const { return posText_; }
    const QString& GpsText() const { return gpsText_; }
    const QString& MetadataText() const { return metadataText_; }
    const SubtitleList& PosRecords() const { return pos_; }
    const SubtitleList& GpsRecords() const { return gps_; }
    const SubtitleList& MetadataRecords() const { return metadata_; }
    // What Draw paints.
    OsdPaint Paint() const;

    COLORREF lineColor = kOsdLineColor;
    COLORREF posColor = kOsdLineColor;
    COLORREF centerColor = kOsdCenterColor;

  private:
    void FetchNames(IEngineApi& engine, const std::string& handle);

    bool showServerName_ = false;
    bool showCameraName_ = false;
    bool showTime_ = false;
    int32_t posSeconds_ = 0;
    int requested1_ = 0;
    int requested2_ = 0;
    int height1_ = 0;
    int height2_ = 0;
    int centerHeight_ = 0;
    QString face_;
    QFont font1_;
    QFont font2_;
    QFont centerFont_;
    QLocale locale_;
    QString serverName_;
    QString cameraName_;
    int64_t lastPlayTime_ = -1;
    SubtitleList pos_;
    SubtitleList gps_;
    SubtitleList metadata_;
    QString nameLine_;
    QString timeLine_;
    QString posText_;
    QString gpsText_;
    QString metadataText_;
};
