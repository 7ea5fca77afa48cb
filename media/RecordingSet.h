// The ordered list of recordings that one player plays: a single ".avi" / ".nvr" recording, or
// a ".da" list file that names one recording per line.
//
// Contract:
// - The constructor does all the work on the caller's thread and blocks until every recording
//   is parsed; it never fails (an unusable path gives an empty set).
// - List recordings are parsed by at most kParseThreads threads at once, each taking the next
//   line in turn; every thread is joined before the constructor returns. A job touches only its
//   own record and the files it opens.
// - The set owns its descriptions; readers hold pointers into it and must not outlive it.
// - Remote recordings of the set are read within limits: the cancel token given (the player's,
//   cancelled by a stop) and a deadline of OpenDeadlineMs() from the start of the build. When
//   either ends a transfer, the build stops opening recordings and the set stays empty
//   (Interrupted() tells why), so a trickling or endless server cannot hold the open.
// - Recordings are parsed with a deferred index (IndexLoad::WhenUsed): codecs, counts, times,
//   lengths and offsets are known at once; a reader calls RecordingFileInfo::LoadIndex before it
//   walks a recording's chunks.
//
// ".da" list: a regular file (a FIFO, a device or a link to one is refused without waiting on
// it) of UTF-8 text, one path or "http" URL per line, lines ended by LF (an optional CR before
// it is dropped). At most kMaxListBytes are read: the lines after that bound, and the line it
// cuts, are left out. Empty lines are skipped; a line is read whole, however long, up to
// kMaxListLine bytes (a longer line is dropped rather than split into bogus paths). A line that
// holds a zero byte is dropped too: the file it would open is not the one it names. A line
// whose file cannot be opened but whose name ends with ".nodata" and carries times becomes a
// placeholder without data.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "media/CMediaFile.h"
#include "media/RecordingFile.h"
#include "platform/Event.h"

// One list line while it is being parsed.
struct RecordingParseJob {
    std::unique_ptr<RecordingFileInfo> result;  // null until the job succeeds
    std::string path;
    tarv::Event* done = nullptr;  // signalled when the job ends (not owned; may be null)
    RemoteLimits limits;          // of the remote reads of this job
    bool interrupted = false;     // the limits ended a remote read of this job
};

// Thread body of one job.
void RunRecordingParseJob(RecordingParseJob& job);

// Reads the paths of a ".da" list, in order. False when the file cannot be opened or is not a
// regular file.
bool ReadRecordingList(const std::string& listPath, std::vector<std::string>& paths);

class RecordingSet {
  public:
    static constexpr size_t kParseThreads = 6;
    static constexpr size_t kMaxListLine = 32 * 1024;
    // Largest list read (16 MiB): tens of thousands of paths, far more than a player plays.
    static constexpr size_t kMaxListBytes = 16 * 1024 * 1024;

    // Whole time one build may spend on remote recordings (60 s): a handful of requests per
    // recording, six at a time, take seconds even over a slow link; a server that trickles
    // or never ends its reply takes for ever.
    static constexpr int kOpenDeadlineMs = 60000;
    static int OpenDeadlineMs();
    // Test hook: the deadline of the builds from now on (<= 0 restores kOpenDeadlineMs).
    static void SetOpenDeadlineForTest(int ms);

    explicit RecordingSet(const std::string& path, CancelToken* cancel = nullptr);
    ~RecordingSet();
    RecordingSet(const RecordingSet&) = delete;
    RecordingSet& operator=(const RecordingSet&) = delete;

    const std::string& Path() const { return path_; }
    const std::vector<std::unique_ptr<RecordingFileInfo>>& Items() const { return items_; }
    size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    // True when the cancel token or the deadline ended the build (the set is then empty).
    bool Interrupted() const { return interrupted_; }
    RecordingFileInfo* At(size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }

  private:
    void BuildFromList();
    void BuildFromRecording();

    std::string path_;
    std::vector<std::unique_ptr<RecordingFileInfo>> items_;
    RemoteLimits limits_;
    bool interrupted_ = false;
};
