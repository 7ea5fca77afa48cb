// Snapshot files: the picture a channel shows, saved as a JPEG file with the channel's name and
// time written into its top left corner (as the engine's own display would write them), and a
// CRC-32 of the file appended to its end.
//
// File name: <folder>/Snapshot_<server>_<camera>_<stamp>.jpg, or without the server part when the
// server name is empty; the time-divided search writes TDS_Snapshot_ in place of Snapshot_. An
// empty camera name becomes "Shot". Names from recordings are made safe for one path component:
// separators and control characters become "_" and each name is cut to 100 UTF-8 bytes, so a
// name holding "/" or ".." cannot put the file outside the folder.
//
// Trailer: the last four bytes are the CRC-32 (zlib's) of every byte before them, most
// significant byte first, written as binary.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>

class CMplayer;
class CTarvPlayerImageRGBData;
class IEngineApi;

// "%u%s%s-%s%s-%s%s": year, month, day, "-", hour, minute, "-", second, hundredths of a second,
// every part after the year with two figures.
QString MakeSnapshotStamp(const QDateTime& localTime);
// The stamp of the current local time.
QString MakeSnapshotStamp();

// A name from a recording made safe for a file name (see above).
QString SnapshotNamePart(const QString& name);

// The path without ".jpg": folder joined with prefix + [server + "_"] + camera + "_" + stamp.
// prefix is "Snapshot_" or "TDS_Snapshot_".
QString SnapshotBasePath(const QString& folder, const QString& serverName,
                         const QString& cameraName, const QString& stamp,
                         const QString& prefix = QStringLiteral("Snapshot_"));

// The engine's picture as an image of its size: bottom-up (positive height) or top-down rows of
// width x 3 or width x 4 bytes (blue, green, red[, alpha]), not padded. A null image when the
// header does not describe a picture that the buffer holds (size, depth, byte count).
QImage PictureFromEngine(const CTarvPlayerImageRGBData& picture);

// The two text lines of a snapshot (line 2 alone moves up into the first band).
struct SnapshotTexts {
    QString line1;  // names
    QString line2;  // play time
    QColor color = Qt::white;
};

// Draws the lines onto image: a font of cell height h / 20 in "Arial", the first band
// (0, 0, w, h / 20), the second below it; left-aligned, transparent, clipped to its band.
void DrawSnapshotText(QImage& image, const SnapshotTexts& texts);

// Appends the four-byte CRC-32 trailer of the file's current bytes. False when the file cannot
// be read or the trailer cannot be written whole.
bool AppendFileCrc32(const QString& path);

// Writes bytes as the file path so that no reader ever sees part of them: into a temporary file
// beside it (path + ".part-" and a random tail), which takes the name by a rename once it is
// whole, replacing a file of that name. False when it could not be written whole; then the
// temporary file is removed, and a file that had the name stays as it was.
bool WriteWholeFile(const QString& path, const QByteArray& bytes);

// Writes picture with the texts drawn in, and the trailer, as basePath + ".jpg" (through
// WriteWholeFile: the name appears only on the whole file). On success the path of the file;
// empty when it could not be written whole (no file is left).
QString WriteSnapshot(const QImage& picture, const SnapshotTexts& texts, const QString& basePath);

// The texts a player's display settings give for a snapshot: names when shown, the play time
// when shown; without settings (failed read) no lines. Colour white unless the engine reports one.
SnapshotTexts SnapshotTextsFromEngine(IEngineApi& engine, const std::string& handle,
                                      const QString& serverName, const QString& cameraName,
                                      const QLocale& locale = QLocale::system());

// A snapshot of the engine player's current picture into folder. serverName and cameraName are
// the channel's own names (UTF-8). The path written, or empty (no handle, no picture, a picture
// whose header does not fit its buffer, or a write failure).
QString TakeSnapshot(IEngineApi& engine, const std::string& handle, const QString& folder,
                     const std::string& serverName, const std::string& cameraName,
                     const QString& prefix = QStringLiteral("Snapshot_"));

// The channel's snapshot through the process's engine; fits CMplayer::SetSnapshotWriter.
bool TakeChannelSnapshot(CMplayer& channel, const QString& folder);
