/*
 * Works in two passes around one batch of probes. The first pass fills in each ticked record's
 * paths and start offset, opens its list file and plans its lines, gathering the paths to probe
 * from all cameras into one list. The probes then run once for the whole batch. The second pass
 * turns their results into final lines, hands the good items to the caller, and writes and closes
 * the files. A line finds its result only by its index into that batch, so a runner must return
 * its jobs in the order of the paths.
 */
#include "app/CameraFileLists.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "app/AppPaths.h"
#include "app/RecordingNameTimes.h"

namespace {

// F: the playlist's folder, with either separator.
QString FolderOf(const QString& path) {
    // A missing separator gives -1, so the larger index is the last separator of either kind:
    // "a\b/c.x" gives "a\b". A bare file name gives an empty folder, which JoinPath accepts.
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return slash < 0 ? QString() : path.left(slash);
}

// Without a folder the name stays relative and only its backslashes are turned. The replace works
// on a copy because it changes the string in place.
QString JoinPath(const QString& folder, const QString& name) {
    return folder.isEmpty() ? QString(name).replace(u'\\', u'/') : AppPaths::Join(folder, name);
}

bool IsFolder(const QString& path) {
    return QFileInfo(path).isDir();
}

// Looks in the folder of the entry name even when the recordings come from the group folder or the
// playlist's own. The result is empty when neither the camera's own file nor the shared "http" one
// exists.
QString SideFile(const QString& folder, const QString& entry, const QString& base,
                 const QString& ext) {
    const QString own = JoinPath(folder, entry + u'\\' + base + ext);
    if (QFileInfo(own).isFile())
        return own;
    const QString shared = JoinPath(folder, QStringLiteral("http") + ext);
    return QFileInfo(shared).isFile() ? shared : QString();
}

// The name a recording that failed its probe keeps in the list: a gap of its time span.
QString PlaceholderName(const QString& n) {
    QString out = n;
    if (n.right(4).compare(QLatin1String(".avi"), Qt::CaseInsensitive) == 0)
        out.replace(QLatin1String(".avi"), QLatin1String(".nodata"));
    else if (n.right(4).compare(QLatin1String(".nvr"), Qt::CaseInsensitive) == 0)
        out.replace(QLatin1String(".nvr"), QLatin1String(".nodata"));
    return out;
}

// Carries one line from the planning pass to the writing pass. The name is kept beside the text
// because a failed probe reports the bare name and builds the placeholder from it.
struct PlannedLine {
    QString name;    // the playlist's file name
    QString text;    // the line, final unless probed
    int probe = -1;  // index into the probes, -1 for none
};

// The record pointer points into the caller's vector, so that vector must not grow or shrink until
// the second pass is over. The list file stays open from one pass to the next.
struct PlannedCamera {
    ChannelRecord* record = nullptr;
    std::unique_ptr<QFile> list;
    QString folder;  // D
    std::vector<PlannedLine> lines;
};

}  // namespace

QString CameraListFileName(int index) {
    // Two digits are a minimum: 7 gives "07", 123 gives "123".
    return QString::asprintf("CameraFileList%02d.da", index);
}

std::vector<std::unique_ptr<ParserMediaFileThread>> RunProbesHere(const QStringList& paths) {
    std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
    jobs.reserve(static_cast<size_t>(paths.size()));
    int number = 1;
    for (const QString& p : paths) {
        jobs.push_back(
            std::make_unique<ParserMediaFileThread>(std::make_unique<MediaItem>(p), number++));
        jobs.back()->Run();
    }
    return jobs;
}

CameraListsOutcome WriteCameraFileLists(std::vector<ChannelRecord>& records,
                                        const QString& playlistPath, const QString& tempDir,
                                        int64_t r0, int64_t r1, const ProbeRunner& probe) {
    CameraListsOutcome outcome;
    const QString f = FolderOf(playlistPath);
    QStringList probePaths;
    std::vector<PlannedCamera> cameras;

    // The index counts unticked records too, so a file's number is the camera's place in the
    // playlist and the numbers may have gaps.
    for (size_t i = 0; i < records.size(); ++i) {
        ChannelRecord& c = records[i];
        if (!c.checked)
            continue;
        const CameraEntryTexts texts = DeriveCameraEntryTexts(c.cameraEntryName);
        PlannedCamera camera;
        camera.record = &c;
        if (IsFolder(JoinPath(f, c.cameraEntryName)))
            camera.folder = JoinPath(f, c.cameraEntryName);
        else if (!texts.groupPart.isEmpty() && IsFolder(JoinPath(f, texts.groupPart)))
            camera.folder = JoinPath(f, texts.groupPart);
        else
            camera.folder = f;
        c.posPath = SideFile(f, c.cameraEntryName, texts.fileBase, QStringLiteral(".sub"));
        c.gpsPath = SideFile(f, c.cameraEntryName, texts.fileBase, QStringLiteral(".gps"));
        c.metadataPath =
            SideFile(f, c.cameraEntryName, texts.fileBase, QStringLiteral(".metadata"));
        // Set before the file is opened, so the record names its list file even if creating it
        // fails.
        c.listFilePath = JoinPath(tempDir, CameraListFileName(static_cast<int>(i)));
        c.startOffset = 0;
        // A list that cannot be created leaves the camera without lines; its channel then
        // fails to open in the engine.
        camera.list = std::make_unique<QFile>(c.listFilePath);
        // A camera dropped here never reaches the second pass, and none of its recordings are
        // probed.
        if (!camera.list->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            camera.list.reset();
            continue;
        }

        // Which recordings are listed, and in which order.
        std::vector<QString> listed;
        size_t unplacedRun = 0;  // unplaced names listed since the last placed one
        bool offsetSet = false;
        for (const QString& n : c.fileNames) {
            int64_t s = 0, e = 0;
            ReadRecordingNameTimes(n, s, e);
            e = EndAfterStart(s, e);
            // The strict S < E keeps recordings without a time span from being dropped here. With
            // r0 = 100, a recording 40-100 is left out, while 90-150 stays.
            if (s < e && e <= r0)
                continue;
            // Ends the loop rather than skipping one name, so recordings after this one are not
            // looked at, whatever their times.
            if (s > r1)
                break;
            // Happens once per camera. With r0 = 1000 and a recording 940-1060 the offset is 60
            // seconds' worth of name time; the clamp keeps the difference within 32 bits.
            if (!offsetSet && s <= r0 && r0 < e) {
                offsetSet = true;
                c.startOffset = static_cast<int32_t>(std::clamp<int64_t>(r0 - s, 0, INT32_MAX));
                // Unplaced names just before it move behind it: the time line starts here.
                const auto from = listed.end() - static_cast<std::ptrdiff_t>(unplacedRun);
                // With u1 and u2 unplaced and listed so far, the run is 2 and the insert turns u1,
                // u2 into n, u1, u2.
                listed.insert(from, n);
                unplacedRun = 0;
                continue;
            }
            listed.push_back(n);
            unplacedRun = s == e ? unplacedRun + 1 : 0;
        }
        for (const QString& n : listed) {
            PlannedLine line;
            line.name = n;
            if (n.startsWith(QLatin1String("http"))) {
                line.text = n;
            } else if (n.contains(QLatin1String(".nodata"))) {
                line.text = JoinPath(camera.folder, n);
            } else {
                line.text = JoinPath(camera.folder, n);
                // Must be read before the path is appended: the size then is the index the path is
                // about to get.
                line.probe = static_cast<int>(probePaths.size());
                probePaths << line.text;
            }
            camera.lines.push_back(std::move(line));
        }
        cameras.push_back(std::move(camera));
    }

    std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
    // The runner is not called when nothing needs probing, and an empty runner falls back to
    // probing on this thread.
    if (!probePaths.isEmpty())
        jobs = probe ? probe(probePaths) : RunProbesHere(probePaths);

    for (PlannedCamera& camera : cameras) {
        QByteArray bytes;
        for (PlannedLine& line : camera.lines) {
            if (line.probe >= 0) {
                // If the runner returns fewer jobs than paths, the lines without a job count as
                // failed instead of reading past the end.
                ParserMediaFileThread* job = static_cast<size_t>(line.probe) < jobs.size()
                                                 ? jobs[static_cast<size_t>(line.probe)].get()
                                                 : nullptr;
                if (job != nullptr && job->Result() == kProbeAccepted && job->Item() != nullptr) {
                    // Ownership of the item moves out of the job into the outcome, so it outlives
                    // the jobs, which end with this function.
                    outcome.goodItems.push_back(job->TakeItem());
                } else {
                    if (!outcome.failureText.isEmpty())
                        outcome.failureText += QStringLiteral("\r\n");
                    outcome.failureText +=
                        QStringLiteral("[%1]%2").arg(camera.record->cameraEntryName, line.name);
                    line.text = JoinPath(camera.folder, PlaceholderName(line.name));
                }
            }
            if (line.text.startsWith(QLatin1String("http")))
                outcome.remoteLine = true;
            bytes += line.text.toUtf8();
            bytes += '\n';
        }
        // A camera with no recording in the range still gets its file, left empty, and nothing
        // from an earlier run survives because opening truncated it.
        camera.list->write(bytes);
        camera.list->close();
    }
    return outcome;
}
