// The user settings of the desktop program and their file "BrevantoInfo.ini": the folders for
// snapshots and AVI exports, the on-screen lines the panes show, how long point-of-sale (POS)
// text stays on screen, and the auto-link switches. The file is UTF-16LE with a byte-order mark
// and CR LF line ends, always written whole from one format; it is read one key at a time from
// the section "BrevantoInfo".
#pragma once

#include <QString>
#include <functional>

struct BrevantoSettings {
    static constexpr int kMinPosTime = 1;
    static constexpr int kMaxPosTime = 60;

    QString snapShotPath;
    QString aviPath;
    bool showName = true;
    bool showTime = true;
    bool showPOS = true;
    int posTime = 3;  // seconds, kept within kMinPosTime..kMaxPosTime
    bool autoLinkFile = false;
    bool showAutoLinkFileMsg = true;

    // What the channel players and panes receive: 0 means no POS text.
    int PosDisplayTime() const { return showPOS ? posTime : 0; }

    bool operator==(const BrevantoSettings&) const = default;
};

// Brings a POS time into 1..60 seconds, the range the settings dialog offers.
int ClampPosTime(int seconds);

// Every setting to its default; both folders become the documents folder.
void SetDefaultSettings(BrevantoSettings& settings);

// Reads the file into settings, key by key. A missing key gives its default text (an empty
// folder, "1" for ShowName/ShowTime/ShowPOS/ShowAutoLinkFileMsg, "3" for POSTime, "0" for
// AutoLinkFile); a switch is on only when its text is exactly "1". Values come back whole.
// A missing or unreadable file leaves settings as they are and gives false.
bool ReadSettings(const QString& path, BrevantoSettings& settings);

// False for text with a line break, which a line of the file cannot hold.
bool FitsOneLine(const QString& text);

// The whole file text with "\n" line ends (the writer makes them CR LF). A folder that does not
// fit one line is written empty.
QString SettingsText(const BrevantoSettings& settings);

// How the writer retries a file it cannot write: attempts in all, with a pause between them.
// The pause goes through sleepMs so tests need not wait.
struct SettingsWriteRetry {
    int attempts = 8;
    int pauseMs = 250;
    std::function<void(int ms)> sleepMs;  // empty: the calling thread sleeps
};

// Writes the file whole (creating its folder when missing); with defaults true the settings are
// first set to their defaults. Gives false when the file could not be written after the last
// attempt; the settings in memory stay as they are then.
bool WriteSettings(const QString& path, BrevantoSettings& settings, bool defaults,
                   const SettingsWriteRetry& retry = {});

// The start-up order: defaults, then the file when it exists, else the file written with the
// defaults. Gives false only when a missing file could not be written.
bool LoadOrCreateSettings(const QString& path, BrevantoSettings& settings,
                          const SettingsWriteRetry& retry = {});
