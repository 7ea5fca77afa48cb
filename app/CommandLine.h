// Reading the program's command line into what the first media item needs.
//
// Forms:
// - no argument: nothing to open;
// - one argument: the whole argument is the file name (it may hold spaces); double quotes are
//   dropped and no switch is recognised;
// - several arguments: "-showseekbar" turns the seek bar on; "-offset", "-cameraname", "-sub",
//   "-gps" and "-metadata" each take the argument after them as their value; the last argument is
//   the media file. Every argument is compared with the switch names in turn, values included, so a
//   value that spells a switch acts as one too (the recorders' launchers rely on nothing else).
//   A switch given as the last argument has no value and sets nothing.
#pragma once

#include <QString>
#include <QStringList>

struct CommandLine {
    bool hasItem = false;  // the command line names something to open
    QString path;          // the media file
    QString cameraName;
    QString subPath;
    QString gpsPath;
    QString metadataPath;
    int startOffset = 0;  // seconds; 0 = none
    bool showSeekBar = false;
};

// args are the arguments after the program name.
CommandLine ParseCommandLine(const QStringList& args);

// The decimal integer at the start of text (leading blanks and a sign allowed), as the C runtime
// reads it: 0 when the text does not begin with a number; values beyond 32 bits are clamped.
int ParseLeadingInt(const QString& text);
