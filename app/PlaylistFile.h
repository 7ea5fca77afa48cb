// Playlist files (".list"): an INI text that groups the recordings of several cameras, and the
// camera records the list panel keeps of a loaded one.
//
// Section "RecordingInfo" holds "CameraNum", "Http", "StartTime", "EndTime" and "CameraName<i>";
// each camera has a section named by its entry name with "FileNum", "FileName<j>", "InfoNum" and
// "Info<j>" ("start;end;kind"). Loading copies the playlist into the temporary folder as
// UTF-16LE (a file in a byte-order-marked encoding is copied as it is) and reads every key from
// that copy.
//
// The playlist is hostile input: it is read whole into memory once (at most kMaxPlaylistBytes)
// before the temporary folder is emptied, so a playlist that lies in that folder survives its
// own load; more than kMaxCameras cameras are refused; negative counts read as 0 and every other
// count is bounded by the entries its section really holds; each section is read once.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// One event of a camera: a span of local times (seconds since 1970) and its kind (> 0 marks an
// event the pane grid shows).
struct EventRange {
    int64_t start = 0;
    int64_t end = 0;
    int32_t kind = 0;
};

// One camera of a loaded playlist.
struct ChannelRecord {
    QString cameraEntryName;  // "CameraName<i>": "<group part>\<camera part>"
    // Set when the camera's list file is written.
    QString listFilePath;
    QString posPath, gpsPath, metadataPath;
    QStringList fileNames;  // "FileName<j>" in order
    std::vector<EventRange> events;
    bool checked = false;
    int32_t startOffset = 0;  // seconds into the camera's first listed recording
};

// What a load yields.
struct PlaylistContent {
    int64_t startTime = 0;  // "StartTime", 0 when unreadable
    int64_t endTime = 0;    // "EndTime"
    bool http = false;      // "Http" not 0: the playlist's recordings are remote
    std::vector<ChannelRecord> records;
};

enum class PlaylistLoadResult {
    kLoaded,
    kFolderDenied,  // the temporary folder cannot be created
    kCannotOpen,    // the playlist cannot be read (or is larger than kMaxPlaylistBytes)
    kNoCopy,        // the copy in the temporary folder was not made
    kNoCameras,     // "CameraNum" missing, 0 or less, or above kMaxCameras
};

constexpr int kMaxCameras = 10000;
constexpr qint64 kMaxPlaylistBytes = 256LL * 1024 * 1024;

// The message box text of a failed load (empty for kLoaded).
QString PlaylistLoadMessage(PlaylistLoadResult result);

// Loads the playlist at path: reads it, empties (or creates) tempDir, writes the copy there
// under the playlist's own file name, and reads the content from the copy. *out is cleared
// first and holds the records only on kLoaded.
PlaylistLoadResult LoadPlaylistFile(const QString& path, const QString& tempDir,
                                    PlaylistContent* out);

// Reads the content from the bytes of a playlist copy (any encoding ProfileReader takes).
// kNoCameras or kLoaded.
PlaylistLoadResult ReadPlaylistContent(const QByteArray& copyBytes, PlaylistContent* out);

// "start;end;kind": exactly three parts, each a decimal integer read like the profile
// functions read one (leading blanks, a sign, figures up to the first other character,
// saturated to 32 bits); any other number of parts gives (0, 0, -1).
EventRange ParseEventRange(const QString& value);

// Removes every file of folder (not its subfolders); with removeFolder, then the folder itself
// when it is empty.
void EmptyFolder(const QString& folder, bool removeFolder);

// The texts derived from a camera entry name.
struct CameraEntryTexts {
    QString groupPart;   // before the first "\" (empty when there is none)
    QString groupText;   // the group part cut before its last "_" (empty without "_")
    QString cameraPart;  // after the first "\" (all of the name when there is none)
    QString label;       // the camera part without every "<group text>_" (when not empty)
    QString shownText;   // the label cut before its last "@" when that "@" is at index 1 or more
    QString fileBase;    // the base name of the camera's side files
};
CameraEntryTexts DeriveCameraEntryTexts(const QString& entryName);
