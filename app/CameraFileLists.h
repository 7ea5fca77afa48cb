// The per-camera list files that the engine plays a playlist's cameras from: for every ticked
// camera, "CameraFileList<nn>.da" in the temporary folder (nn its index in the playlist) names
// the camera's recordings that meet the chosen time range [r0, r1], one whole path a line, UTF-8
// with LF line ends.
//
// Rules, per camera, over its recordings in playlist order (start S and end E from the name; an
// end before the start runs past midnight into the next day):
// - a recording that ends by r0 (S < E <= r0) is left out; one that starts after r1 ends the
//   camera's list;
// - the engine plays a list as its recordings one after the other and counts the start offset
//   from the first line, so the offset is r0 - S of the first recording that holds r0
//   (S <= r0 < E), where the list begins (a later one that overlaps it would start the pictures
//   too early). A recording not placed in time (S == E, such as an unreadable name) that would
//   stand before it in the list goes right after it instead; otherwise the offset would fall
//   into that recording;
// - an "http" entry is written as it is and never probed; a ".nodata" placeholder gets the
//   camera folder; every other recording is probed, and one that fails the probe is reported
//   and written as a ".nodata" placeholder (its ".avi"/".nvr" replaced, lower case only) so that
//   its time span stays a gap.
// The camera folder is the playlist's folder joined with the entry name when that is a folder,
// else with the group part when that is one, else the playlist's folder. Side files: the
// entry's folder's "<file base>.sub/.gps/.metadata", else "http.sub/.gps/.metadata" beside the
// playlist.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/ParserMediaFileThread.h"
#include "app/PlaylistFile.h"

// Runs the probes of paths and returns their jobs in the same order.
using ProbeRunner =
    std::function<std::vector<std::unique_ptr<ParserMediaFileThread>>(const QStringList& paths)>;
// Probes one after another on the calling thread.
std::vector<std::unique_ptr<ParserMediaFileThread>> RunProbesHere(const QStringList& paths);

struct CameraListsOutcome {
    // "[<entry name>]<file name>" of every recording that failed its probe, "\r\n" between them.
    QString failureText;
    // Some list got an "http" line.
    bool remoteLine = false;
    // The items of the recordings that passed the probe, in list order (their password step is
    // the caller's).
    std::vector<std::unique_ptr<MediaItem>> goodItems;
};

// Writes the list files of the checked records and sets each one's list-file path, side-file
// paths and start offset. playlistPath: the playlist's own path (its folder is where the
// recordings lie).
CameraListsOutcome WriteCameraFileLists(std::vector<ChannelRecord>& records,
                                        const QString& playlistPath, const QString& tempDir,
                                        int64_t r0, int64_t r1, const ProbeRunner& probe);

// The name of camera index's list file.
QString CameraListFileName(int index);
