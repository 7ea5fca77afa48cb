// The file-list mode of CReceiver: plays an ordered list of recordings as one stream, paced by
// each recording's frame rate and the current speed, with frame steps and seeks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>

#include "base/CancelToken.h"
#include "media/AssembledFrame.h"
#include "media/CDecoder.h"
#include "media/CMediaFile.h"
#include "media/CReceiver.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"

namespace {

constexpr int32_t kMakeRecorder = 28;
// A recording whose header states no usable frame rate is paced as if it had this one.
constexpr double kFallbackFrameRate = 25.0;
// Whatever a header says, pacing and lookups take a frame rate within these bounds: from one
// picture in ten seconds to a thousand a second.
constexpr double kMinFrameRate = 0.1;
constexpr double kMaxFrameRate = 1000.0;
// Play that falls further than this behind its deadlines stops catching up and is timed from
// the frame it has reached.
constexpr double kMaxLagMs = 500.0;
// Pacing of fast play (16 times and above): one key frame per interval.
constexpr double kFastIntervalMs = 62.0;
constexpr double kFasterIntervalMs = 31.0;

double FrameRateOf(const RecordingFileInfo& info) {
    const double rate = info.frameRate;
    if (!std::isfinite(rate) || rate <= 0.0) {
        return kFallbackFrameRate;
    }
    return std::clamp(rate, kMinFrameRate, kMaxFrameRate);
}

// The whole part of a value, saturated to the 64-bit range (NaN gives 0), so that no value
// from a hostile header reaches an undefined conversion.
int64_t WholeOf(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2e18) {
        return INT64_MAX;
    }
    if (value <= -9.2e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

int32_t Whole32Of(double value) {
    return static_cast<int32_t>(std::clamp<int64_t>(WholeOf(value), INT32_MIN, INT32_MAX));
}

// The entry's frame time is filled by the receive thread and by the owner's lookups at once
// (both write the same value), so it is read and written atomically.
int64_t LoadTime(ChunkIndexEntry& entry) {
    return std::atomic_ref<int64_t>(entry.frameTime).load(std::memory_order_relaxed);
}
void StoreTime(ChunkIndexEntry& entry, int64_t t) {
    std::atomic_ref<int64_t>(entry.frameTime).store(t, std::memory_order_relaxed);
}

uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

// Index into the video-frame list for a second, truncated.
int64_t FrameIndexAt(double seconds, double frameRate) {
    return WholeOf(seconds * frameRate);
}

// Whole seconds of a chunk ordinal at a frame rate.
int64_t SecondsOfOrdinal(uint32_t ordinal, double frameRate) {
    return WholeOf(ordinal / frameRate);
}

// Chunk index of the first key frame at or after video frame `from`; -1 when none.
int64_t FirstKeyAtOrAfter(const RecordingFileInfo& info, int64_t from) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < info.videoFrames.size();
         ++i) {
        if (info.videoFrames[i].second->IsKeyFrame()) {
            return info.videoFrames[i].first;
        }
    }
    return -1;
}

// Chunk index of the last key frame at or before video frame `from`; -1 when none.
int64_t LastKeyAtOrBefore(const RecordingFileInfo& info, int64_t from) {
    if (info.videoFrames.empty() || from < 0) {
        return -1;
    }
    int64_t i = std::min<int64_t>(from, static_cast<int64_t>(info.videoFrames.size()) - 1);
    for (; i >= 0; --i) {
        if (info.videoFrames[static_cast<size_t>(i)].second->IsKeyFrame()) {
            return info.videoFrames[static_cast<size_t>(i)].first;
        }
    }
    return -1;
}

// Video-frame index of a chunk, or of the last video frame before it; -1 when none.
int64_t VideoIndexOfChunk(const RecordingFileInfo& info, int64_t chunk) {
    const auto& frames = info.videoFrames;
    auto it = std::upper_bound(frames.begin(), frames.end(), chunk,
                               [](int64_t c, const auto& frame) { return c < frame.first; });
    return static_cast<int64_t>(it - frames.begin()) - 1;
}

// Opens a recording for reading, or null; the transfers of a remote one end at once when the
// token is cancelled.
std::unique_ptr<CMediaFile> OpenRecording(const std::string& path, CancelToken* cancel) {
    if (path.empty()) {
        return nullptr;
    }
    auto file = std::make_unique<CMediaFile>();
    RemoteLimits limits;
    limits.cancel = cancel;
    file->SetLimits(limits);
    if (!file->Open(path, "rb")) {
        return nullptr;
    }
    return file;
}

bool IsKeyVideoChunk(const ChunkIndexEntry& entry) {
    return entry.IsVideo() && entry.flags != 0;
}

// Reads a chunk's data when the index entry lies inside the file and its size fits a frame;
// false otherwise (nothing is allocated or read).
bool ReadChunk(CMediaFile& file, const ChunkIndexEntry& entry, std::vector<uint8_t>& buffer) {
    const uint64_t end = entry.position + 8 + uint64_t{entry.size};
    if (entry.size > kMaxFramePayload || file.Length() <= 0 ||
        end > static_cast<uint64_t>(file.Length())) {
        return false;
    }
    // The buffer only grows, and only the bytes a short read left out are zeroed: the read
    // overwrites the rest.
    if (buffer.size() < entry.size) {
        buffer.resize(entry.size);
    }
    const size_t got =
        file.Read(static_cast<int64_t>(entry.position + 8), buffer.data(), entry.size);
    if (got < entry.size) {
        std::memset(buffer.data() + got, 0, entry.size - got);
    }
    return true;
}

// The recorder time (local seconds) of video frame v, read from its header when not known
// yet: the frame's own time or, when that is 0, the first non-zero time of up to 5 earlier
// frames; the zone is the recording's, or the header's while the recording has none. -1 when
// no time is found (the entry then stays unknown).
int64_t RecorderTimeOf(RecordingFileInfo& info, CMediaFile* file, size_t v) {
    ChunkIndexEntry& entry = *info.videoFrames[v].second;
    const int64_t known = LoadTime(entry);
    if (known >= 0 || file == nullptr || entry.size <= RecorderFrameHeader::kTimeBytes) {
        return known;
    }
    int64_t t = 0;
    float zone = info.zoneHours;
    for (size_t back = 0; back <= 5 && back <= v && t == 0; ++back) {
        const ChunkIndexEntry& probe = *info.videoFrames[v - back].second;
        if (probe.size <= RecorderFrameHeader::kTimeBytes ||
            probe.position + 8 + RecorderFrameHeader::kTimeBytes >
                static_cast<uint64_t>(std::max<int64_t>(file->Length(), 0))) {
            continue;
        }
        uint8_t bytes[RecorderFrameHeader::kTimeBytes] = {};
        file->Read(static_cast<int64_t>(probe.position + 8), bytes, sizeof(bytes));
        RecorderFrameHeader header;
        if (RecorderFrameHeader::Parse(bytes, sizeof(bytes), header)) {
            t = header.time;
            if (zone == 0.0f && header.zoneCode != 0) {
                zone = RecorderFrameHeader::ZoneHours(header.zoneCode);
            }
        }
    }
    if (t == 0) {
        return -1;
    }
    const int64_t time = t + RecorderFrameHeader::ZoneOffsetSeconds(zone);
    StoreTime(entry, time);
    return time;
}

// Whole seconds of video frame v from the start of its recording, on the clock the play
// position uses: the recorder times when the recording has them, else the frame's ordinal
// over the frame rate. False when the frame's time cannot be told.
bool ClockSecondsOf(RecordingFileInfo& info, CMediaFile* file, size_t v, double frameRate,
                    int64_t* seconds) {
    if (info.recorderTimes) {
        const int64_t t = RecorderTimeOf(info, file, v);
        *seconds = t - info.startTime;
        return t >= 0;
    }
    *seconds = SecondsOfOrdinal(info.videoFrames[v].second->ordinal, frameRate);
    return true;
}

// Frames handed to the sinks that a turn looks back through: more than a decoder queues.
constexpr size_t kHandedKept = 64;

// A replay hands a frame on only while every sink has fewer than this many queued, well below
// what a decoder's ring holds; it looks again every slice, and stops waiting for a sink whose
// queue has not moved for the stall bound.
constexpr int kReplayQueueLimit = CDecoder::kRingSlots - 12;
constexpr int64_t kReplaySliceMs = 2;
constexpr uint64_t kReplayStallMs = 2000;

void KeepHanded(std::deque<CReceiver::HandedFrame>& handed, const CReceiver::HandedFrame& frame) {
    if (handed.size() >= kHandedKept) {
        handed.pop_front();
    }
    handed.push_back(frame);
}

}  // namespace

const CReceiver::HandedFrame* CReceiver::TurnPoint(const std::deque<HandedFrame>& handed,
                                                   int64_t shown, bool* repeat, bool forward) {
    *repeat = false;
    if (handed.empty()) {
        return nullptr;
    }
    if (forward) {
        // Forward play goes on from the picture shown; a key frame backward play had on its
        // way never showed and is passed over. A frame a seek or a step chose after the
        // picture shown is shown first, refused or dropped on its way: play goes on from a
        // place only once its picture has shown.
        const HandedFrame* last = nullptr;
        for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
            if (it->chosen && (shown < 0 || it->sequence != shown)) {
                *repeat = true;
                return &*it;
            }
            if (it->refused) {
                continue;
            }
            if (shown < 0 || it->sequence == shown) {
                return &*it;
            }
            last = &*it;
        }
        return last != nullptr ? last : &handed.front();
    }
    if (shown < 0) {
        // The sinks show nothing they can name: play goes back from the last frame handed on,
        // or shows a chosen frame the turn refused.
        *repeat = handed.back().refused;
        return &handed.back();
    }
    for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
        if (!it->refused && it->sequence == shown) {
            return &*it;
        }
        if (it->chosen) {
            // A seek or a step chose it after the picture shown: it is shown first.
            *repeat = true;
            return &*it;
        }
    }
    // The picture shown came before every frame kept (another recording, or a long way back):
    // play goes back from the earliest one.
    return &handed.front();
}

void CReceiver::SetFileList(const std::vector<RecordingFileInfo*>& list) {
    files_ = list;
    fileListMode_ = !files_.empty();
    if (fileListMode_) {
        QOVA::ZoneGuard guard(positionZone_);
        currentFile_ = 0;
    }
}

void CReceiver::SetStep(int32_t step) {
    {
        // A step goes from the picture shown, as a turn does: the codecs may hold frames past
        // it (with B-frames a later key frame among them), and the frames on their way to the
        // sinks never show.
        QOVA::ZoneGuard sinks(sinkZone_);
        int64_t shown = -1;
        for (IReceiveFrame* sink : sinks_) {
            const int64_t frame = sink->DropFramesNotShown();
            if (shown < 0) {
                shown = frame;
            }
        }
        QOVA::ZoneGuard guard(positionZone_);
        turnShown_ = shown;
        turns_.fetch_add(1);
        // A step waits for the steps asked before it: it goes on from the place they chose.
        if (steps_.size() < kMaxPendingSteps) {
            steps_.push_back(step > 0 ? 1 : -1);
        }
    }
    wake_.Set();
}

int64_t CReceiver::DurationBefore(size_t index) const {
    int64_t sum = 0;
    for (size_t i = 0; i < index && i < files_.size(); ++i) {
        sum += std::max<int64_t>(files_[i]->duration, 0);
    }
    return sum;
}

bool CReceiver::SeekToTime(int64_t offset, bool /*flag*/) {
    const int64_t total = DurationBefore(files_.size());
    if (files_.empty() || offset < 0 || offset > total) {
        return false;
    }
    int32_t recording = -1;
    int64_t frame = kSeekToLastKeyFrame;
    if (LocateOffset(offset, true, &recording, &frame, nullptr) < 0) {
        // On the time line, but no key frame lies at or after it: the last key frame of the
        // recording that holds the offset (the last recording for the very end).
        recording = static_cast<int32_t>(files_.size()) - 1;
        for (size_t i = 0; i < files_.size(); ++i) {
            if (offset < DurationBefore(i + 1)) {
                recording = static_cast<int32_t>(i);
                break;
            }
        }
        frame = kSeekToLastKeyFrame;
    }
    {
        // The sinks drop what they have queued and not shown (a replay's frames that only
        // restart the codecs, up to a ring's worth, forward play's next frames): the seek's
        // first picture waits for none of them. As at a turn, a frame on its way is refused.
        QOVA::ZoneGuard sinks(sinkZone_);
        int64_t shown = -1;
        for (IReceiveFrame* sink : sinks_) {
            const int64_t shownFrame = sink->DropFramesNotShown();
            if (shown < 0) {
                shown = shownFrame;
            }
        }
        QOVA::ZoneGuard guard(positionZone_);
        turnShown_ = shown;
        turns_.fetch_add(1);
        // A seek into the current recording also cancels an earlier seek's change of recording.
        seekFile_ = recording != currentFile_ ? recording : -1;
        seekFrame_ = frame;
        // Steps asked before the seek and not served yet would move play away from the
        // seek's frame once it showed: the seek replaces them.
        steps_.clear();
    }
    wake_.Set();
    return true;
}

int64_t CReceiver::GetPlayOffset() {
    return playOffset_.load();
}

void CReceiver::PublishPosition(int64_t position) {
    position_.store(position);
    int64_t offset = offsetBase_ + std::clamp<int64_t>(position, 0, offsetSpan_);
    // Forward play never goes back on the time line (recorder times may step back a little,
    // and the first frames of a recording may precede its nominal start).
    if (offsetContinues_ && Speed() > 0) {
        offset = std::max(offset, playOffset_.load());
    }
    playOffset_.store(offset);
    offsetContinues_ = true;
}

bool CReceiver::RequestPending() {
    QOVA::ZoneGuard guard(positionZone_);
    return seekFrame_ >= 0 || !steps_.empty() || seekFile_ >= 0;
}

int64_t CReceiver::FindFileAtTime(int64_t offset, int32_t* outRecording, int32_t* outSecond,
                                  bool atOrAfter) {
    return LocateOffset(offset, atOrAfter, outRecording, nullptr, outSecond);
}

int64_t CReceiver::LocateOffset(int64_t offset, bool atOrAfter, int32_t* outRecording,
                                int64_t* outFrame, int32_t* outSecond) {
    if (files_.empty()) {
        return -1;
    }
    int64_t result = -1;
    int64_t acc = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
        RecordingFileInfo& info = *files_[i];
        const int64_t duration = std::max<int64_t>(info.duration, 0);
        const bool contains = offset < acc + duration;
        // With at-or-after, a later recording matches at its first key frame.
        const bool later = atOrAfter && result < 0 && i > 0 && offset < acc;
        if (!contains && !later) {
            acc += duration;
            continue;
        }
        if (outRecording != nullptr) {
            *outRecording = static_cast<int32_t>(i);
        }
        const double frameRate = FrameRateOf(info);
        if (!info.recorderTimes) {
            result = static_cast<int64_t>(i);
            const int64_t second = std::max<int64_t>(offset - acc, 0);
            if (outSecond != nullptr) {
                *outSecond = static_cast<int32_t>(std::min<int64_t>(second, INT32_MAX));
            }
            if (outFrame != nullptr) {
                *outFrame = FrameIndexAt(static_cast<double>(second), frameRate);
            }
            break;
        }
        const int64_t target = info.startTime + (offset - acc);
        auto file = OpenRecording(info.path, readCancel_.get());
        if (file) {
            // Without the file (a stop ended its open) the index is not read either: a load
            // of its own would ask the server again, without the token.
            info.LoadIndex(file.get());
        }
        for (size_t v = 0; v < info.videoFrames.size(); ++v) {
            const ChunkIndexEntry& entry = *info.videoFrames[v].second;
            if (!entry.IsKeyFrame()) {
                continue;
            }
            const int64_t time = RecorderTimeOf(info, file.get(), v);
            if (time < 0) {
                continue;
            }
            if (atOrAfter ? time >= target : time == target) {
                result = static_cast<int64_t>(i);
                if (outSecond != nullptr) {
                    *outSecond = Whole32Of(entry.ordinal / frameRate);
                }
                if (outFrame != nullptr) {
                    // The first frame of the time, key frame or not (as without recorder
                    // times): backward play goes to the last key frame at or before it.
                    size_t first = v;
                    while (atOrAfter && first > 0) {
                        const int64_t before = RecorderTimeOf(info, file.get(), first - 1);
                        if (before < target) {
                            break;
                        }
                        --first;
                    }
                    *outFrame = static_cast<int64_t>(first);
                }
                break;
            }
        }
        if (!atOrAfter || result >= 0) {
            break;
        }
        acc += duration;
    }
    return result;
}

int32_t CReceiver::ReadKeyFrameAt(int32_t index, int32_t second, uint8_t** outBuffer,
                                  uint32_t* outSize) {
    if (outBuffer == nullptr || outSize == nullptr) {
        return 0;
    }
    delete[] * outBuffer;
    *outBuffer = nullptr;
    *outSize = 0;
    if (!fileListMode_ || index < 0 || static_cast<size_t>(index) >= files_.size()) {
        return 0;
    }
    RecordingFileInfo& info = *files_[static_cast<size_t>(index)];
    auto file = OpenRecording(info.path, readCancel_.get());
    if (!file) {
        return 0;
    }
    info.LoadIndex(file.get());
    const double frameRate = FrameRateOf(info);
    const int64_t from = FrameIndexAt(second, frameRate);
    for (size_t v = static_cast<size_t>(std::max<int64_t>(from, 0)); v < info.videoFrames.size();
         ++v) {
        const ChunkIndexEntry& entry = *info.videoFrames[v].second;
        if (entry.IsKeyFrame()) {
            const uint64_t end = entry.position + 8 + uint64_t{entry.size};
            if (entry.size == 0 || entry.size > kMaxFramePayload ||
                end > static_cast<uint64_t>(file->Length())) {
                return 0;
            }
            auto* buffer = new uint8_t[entry.size];
            std::memset(buffer, 0, entry.size);
            file->Read(static_cast<int64_t>(entry.position + 8), buffer, entry.size);
            *outBuffer = buffer;
            *outSize = entry.size;
            return info.videoCodec;
        }
        if (entry.ordinal / frameRate >= second + 1.0) {
            return 0;
        }
    }
    return 0;
}

bool CReceiver::GetFileNameAtTime(int64_t offset, std::string* outPath) {
    if (outPath == nullptr) {
        return false;
    }
    int32_t recording = -1;
    int32_t second = 0;
    if (FindFileAtTime(offset, &recording, &second, false) >= 0 && recording >= 0) {
        *outPath = files_[static_cast<size_t>(recording)]->path;
    }
    return !outPath->empty();
}

uint32_t CReceiver::RunFileListMode() {
    if (!IsRunning()) {
        return 0;
    }
    // The remote transfers of this run end on a stop and on the owner's token. A stop that
    // came before the token was published cleared the running flag first: it is seen below.
    CancelToken runReads;
    CancelToken::Hook ownerCancel(readCancel_.get(), [&runReads] { runReads.Cancel(); });
    struct Published {
        CReceiver& self;
        explicit Published(CReceiver& receiver, CancelToken* token) : self(receiver) {
            std::lock_guard<std::mutex> guard(self.runReadsLock_);
            self.runReads_ = token;
        }
        ~Published() {
            std::lock_guard<std::mutex> guard(self.runReadsLock_);
            self.runReads_ = nullptr;
        }
    } published(*this, &runReads);
    if (!IsRunning()) {
        runReads.Cancel();
    }
    position_.store(0);
    paceAnchored_ = false;
    offsetContinues_ = false;
    runStartsCodec_ = true;
    const int32_t count = static_cast<int32_t>(files_.size());
    int32_t index = 0;
    while (IsRunning()) {
        {
            QOVA::ZoneGuard guard(positionZone_);
            index = currentFile_;
        }
        if (index < 0 || index >= count) {
            break;
        }
        PlayRecording(files_[static_cast<size_t>(index)], index);

        if (Speed() == 0.0) {
            // Paused at a boundary: wait here instead of reopening the recording in a loop.
            WaitWhilePaused();
        }
        QOVA::ZoneGuard guard(positionZone_);
        const double speed = Speed();
        if (seekFile_ >= 0) {
            currentFile_ = seekFile_;
            seekFile_ = -1;
            offsetContinues_ = false;
        } else if (speed > 0) {
            currentFile_ = index + 1;
            seekFrame_ = -1;
        } else if (speed < 0) {
            currentFile_ = index - 1;
            if (currentFile_ >= 0) {
                seekFrame_ = kSeekToLastKeyFrame;
            }
        }
    }
    if (IsRunning()) {
        // Played to the end in the direction of play: the position is that end.
        playOffset_.store(index >= count ? DurationBefore(files_.size()) : 0);
        OnClose();
    }
    return 0;
}

void CReceiver::PlayRecording(RecordingFileInfo* info, int32_t index) {
    std::unique_ptr<CMediaFile> file;
    if (info->videoCodec != CODEC_NONE) {
        file = OpenRecording(info->path, runReads_);
        if (!file) {
            imageState_.store(kImageStateNoPicture);
            return;
        }
        imageState_.store(0);
    } else if (info->duration > 0) {
        imageState_.store(kImageStateNoPicture);
    } else {
        return;
    }
    offsetBase_ = DurationBefore(static_cast<size_t>(index));
    offsetSpan_ = std::max<int64_t>(info->duration, 0);
    // Play enters a recording from the side it moves from: backward play comes in at the end,
    // so the play offset does not jump to the recording's start before its last key frame shows.
    PublishPosition(Speed() < 0 ? offsetSpan_ : 0);
    videoCodec_.store(info->videoCodec);
    audioCodec_.store(info->audioCodec);

    info->LoadIndex(file.get());
    const double frameRate = FrameRateOf(*info);
    const double framePeriod = 1000.0 / frameRate;
    const int64_t chunkCount = static_cast<int64_t>(info->chunks.size());
    int64_t current = -1;
    double fastStep = 0.0;
    std::vector<uint8_t> buffer;
    if (chunkCount == 0) {
        return;
    }
    const int64_t lastVideo = static_cast<int64_t>(info->videoFrames.size()) - 1;
    // Set while the last video chunk chosen was delivered and play goes on to the next chunk:
    // the next video frame then follows it without a frame missing in between.
    bool videoContinues = false;
    // The video frames handed to the sinks in this recording since the last turn, oldest first,
    // with the times published with them, and the frame a seek or a step chose that a turn
    // refused: a turn backward goes back to the frame whose picture the sinks show.
    std::deque<HandedFrame> handed;
    uint64_t seenTurn = turns_.load();
    // Set by a turn that found a frame a seek or a step chose not shown: that frame is
    // delivered again, as the first of backward play.
    bool repeat = false;

    while (IsRunning()) {
        bool resetAudio = false;
        bool fast = false;
        bool nextChunk = false;
        bool chosen = false;   // a seek or a step chose the chunk
        bool stepped = false;  // a frame step chose it
        bool idle = false;     // nothing to hand on
        double speed = 0.0;
        uint64_t turn = 0;
        {
            QOVA::ZoneGuard guard(positionZone_);
            speed = Speed();
            turn = turns_.load();
            // Steps and the commands after them. A command either waits for the steps asked
            // before it or replaces them, and play never goes on from a place whose picture did
            // not show:
            // - a seek replaces a step not served yet (play goes to the seek's place);
            // - a further step waits for the steps before it: each is served in turn from the
            //   place the one before it chose (a picture a later step dropped on its way need
            //   not show first: steps may be answered as one);
            // - a turn either way, a resume and a new speed wait for the steps: a frame a step
            //   chose that the command kept from showing (refused on its way, or dropped by the
            //   sinks) is handed again and shows first, and play goes on from it.
            // Each command is judged when the loop next looks: several may have come by then,
            // and only the last turn's picture shown and the speed now set are known.
            if (turn != seenTurn) {
                seenTurn = turn;
                // The turn let a decode in progress finish into the codecs: they may hold
                // frames past the picture shown.
                codecUnsure_ = true;
                std::optional<HandedFrame> point;
                if (const HandedFrame* back = TurnPoint(handed, turnShown_, &repeat, speed > 0.0)) {
                    current = back->chunk;
                    frameTime_.store(back->frameTime);
                    PublishPosition(back->position);
                    point = *back;
                }
                handed.clear();
                if (point && !repeat) {
                    // Still the picture shown until another shows: a further turn before then
                    // goes back from it again.
                    point->chosen = false;
                    point->refused = false;
                    KeepHanded(handed, *point);
                }
            }
            if (seekFile_ >= 0 && seekFile_ != index) {
                break;
            }
            if (seekFile_ == index) {
                seekFile_ = -1;
            }
            if (seekFrame_ >= 0) {
                const int64_t at = seekFrame_;
                if (at <= lastVideo) {
                    if (speed >= 0) {
                        current = FirstKeyAtOrAfter(*info, at);
                    } else {
                        current = LastKeyAtOrBefore(*info, at);
                        if (current < 0) {
                            current = 0;
                        }
                    }
                } else {
                    current = LastKeyAtOrBefore(*info, lastVideo);
                    if (current < 0) {
                        current = 0;
                    }
                }
                seekFrame_ = -1;
                fastStep = 0.0;
                // Timed from the new place's first picture.
                paceAnchored_ = false;
                resetAudio = true;
                offsetContinues_ = false;
                chosen = true;
                repeat = false;
            } else if (!steps_.empty()) {
                const int32_t step = steps_.front();
                steps_.pop_front();
                int64_t found = -1;
                if (step > 0) {
                    for (int64_t c = current + 1; c < chunkCount; ++c) {
                        if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                            found = c;
                            break;
                        }
                    }
                } else {
                    for (int64_t c = std::min(current, chunkCount) - 1; c >= 0; --c) {
                        if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                            found = c;
                            break;
                        }
                    }
                }
                repeat = false;
                if (found < 0 && (current < 0 || current >= chunkCount ||
                                  !IsKeyVideoChunk(info->chunks[static_cast<size_t>(current)]))) {
                    // No key frame that way (past the last one, a step forward), and the
                    // picture shown is no key frame: its frame handed again would be decoded
                    // on its own picture, and damage it. The picture stays as it is, and so
                    // does the place play goes on from.
                    idle = true;
                } else {
                    // At the last (or first) key frame the step hands the same one again.
                    current = found >= 0 ? found : current;
                    fastStep = 0.0;
                    offsetContinues_ = false;
                    chosen = true;
                    stepped = true;
                }
            } else if (repeat) {
                // The current chunk is delivered again.
                repeat = false;
                fastStep = 0.0;
                chosen = true;
            } else if (fastStep != 0.0 && speed != 0.0 && (fastStep > 0) == (speed > 0)) {
                fast = true;
            } else if (speed > 0) {
                ++current;
                nextChunk = true;
            } else if (speed < 0) {
                int64_t found = -1;
                for (int64_t c = std::min(current, chunkCount) - 1; c >= 0; --c) {
                    if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                        found = c;
                        break;
                    }
                }
                current = found;
            } else {
                // Paused with nothing asked: the chunk handed on last is not handed again
                // (the codecs have it).
                idle = true;
            }
        }
        if (idle) {
            WaitWhilePaused();
            continue;
        }
        if (fast) {
            // Fast play jumps by seconds on the clock the position comes from, always past the
            // frame shown: forward to the first key frame at or after the target (none ends
            // the recording), backward to the last at or before it (none, or a target before
            // the start, steps back one key frame).
            const int64_t shown = VideoIndexOfChunk(*info, current);
            int64_t base = position_.load();
            if (shown >= 0) {
                ClockSecondsOf(*info, file.get(), static_cast<size_t>(shown), frameRate, &base);
            }
            const double target = static_cast<double>(base) + fastStep;
            int64_t found = -1;
            if (fastStep > 0) {
                for (int64_t v = shown + 1; v <= lastVideo && IsRunning(); ++v) {
                    int64_t seconds = 0;
                    if (info->videoFrames[static_cast<size_t>(v)].second->IsKeyFrame() &&
                        ClockSecondsOf(*info, file.get(), static_cast<size_t>(v), frameRate,
                                       &seconds) &&
                        static_cast<double>(seconds) >= target) {
                        found = info->videoFrames[static_cast<size_t>(v)].first;
                        break;
                    }
                }
            } else if (target >= 0.0) {
                for (int64_t v = shown - 1; v >= 0 && IsRunning(); --v) {
                    int64_t seconds = 0;
                    if (info->videoFrames[static_cast<size_t>(v)].second->IsKeyFrame() &&
                        ClockSecondsOf(*info, file.get(), static_cast<size_t>(v), frameRate,
                                       &seconds) &&
                        static_cast<double>(seconds) <= target) {
                        found = info->videoFrames[static_cast<size_t>(v)].first;
                        break;
                    }
                }
            }
            if (found < 0 && fastStep < 0) {
                for (int64_t c = std::min(current, chunkCount) - 1; c >= 0; --c) {
                    if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                        found = c;
                        break;
                    }
                }
            }
            current = found;
        }
        fastStep = 0.0;
        if (!nextChunk) {
            videoContinues = false;
        }
        if (resetAudio) {
            ResetAudioDecoderBuffer();
        }
        if (current < 0 || current >= chunkCount) {
            break;
        }
        ChunkIndexEntry& entry = info->chunks[static_cast<size_t>(current)];
        // The codecs start afresh at this frame (a key frame after a turn with none before it).
        bool restart = false;
        if (codecUnsure_ && nextChunk && entry.IsVideo() && entry.size > 0 && file &&
            videoCodec_.load() != CODEC_NONE) {
            // Play goes on to the frame after the picture shown while the codecs may hold
            // frames past it: they start again at the key frame before it and decode the frames
            // up to it without showing them, so this frame follows what they took last. Also
            // before a key frame: B-frames after it in the file may refer to the frames before
            // it (MPEG-4's closed GOPs end with a key frame of that kind).
            codecUnsure_ = false;
            const int64_t target = VideoIndexOfChunk(*info, current);
            const int64_t key =
                target > 0 ? VideoIndexOfChunk(*info, LastKeyAtOrBefore(*info, target - 1)) : -1;
            if (key >= 0 && key < target) {
                // The frame after the replay waits until the sinks have taken every frame of
                // it: frames handed on while they still decode it would pile up behind it and
                // then show in a burst. Timed afresh from there, as after a seek: the replay's
                // time is not made up either.
                const bool replayed =
                    Replay(info, *file, key, target, turn, buffer) && WaitForSinkRoom(turn, 1);
                paceAnchored_ = false;
                if (!replayed && (!IsRunning() || turns_.load() != turn || RequestPending())) {
                    // A stop, a request or a turn came first: the top of the loop takes it.
                    codecUnsure_ = true;
                    videoContinues = false;
                    continue;
                }
                // A frame of the replay that could not be read leaves a hole: the frame after
                // it does not follow on.
                videoContinues = replayed;
            } else {
                restart = true;
            }
        }
        // A video chunk that is not delivered breaks the run of frames the decoder has seen.
        bool videoDelivered = false;
        if (entry.size > 0 && file) {
            // A read that a stop cut short is not delivered.
            if (ReadChunk(*file, entry, buffer) && IsRunning()) {
                const uint8_t* data = buffer.data();
                if (entry.IsVideo() && videoCodec_.load() != CODEC_NONE) {
                    const bool key = entry.flags != 0;
                    const bool alone = stepped || fast || speed <= 0.0 || std::fabs(speed) >= 16;
                    UpdateFrameTime(info, static_cast<int32_t>(current), data, entry.size,
                                    frameRate);
                    AssembledFrame* frame = VideoFrameRecord();
                    if (frame->TryAcquire()) {
                        const bool stored = frame->Assign(data, entry.size);
                        if (stored) {
                            frame->channel = 0;
                            frame->cameraMake = kMakeRecorder;
                            frame->codec = videoCodec_.load();
                            frame->sequence = frameNumber_;
                            frame->gopIndex = entry.flags != 0 ? 0 : 1;
                            frame->time = frameTime_.load();
                            frame->firstTick = frame->lastTick = NowTick();
                            // A frame that follows the one delivered before it may be decoded
                            // however long the wait for it was: slow play paces frames seconds
                            // apart, which the decoder would otherwise take for a break in the
                            // stream and skip to the next key frame.
                            frame->startHere = videoContinues && entry.flags == 0 ? 1 : 0;
                            // A key frame that does not follow the frame the codecs took last
                            // starts them afresh; one handed without the frames that follow
                            // it (backward play, a step, fast play, paused) has its picture
                            // given out at once.
                            frame->flushBefore =
                                key && (!nextChunk || restart || runStartsCodec_) ? 1 : 0;
                            frame->drainAfter = key && alone ? 1 : 0;
                            frame->decodeOnly = 0;
                            frame->onScreen = 0;
                        }
                        frame->Release();
                        const HandedFrame handedFrame{
                            current,          frameNumber_, frameTime_.load(),
                            position_.load(), chosen,       false};
                        if (stored && DeliverChosenVideo(frame, turn)) {
                            videoDelivered = true;
                            KeepHanded(handed, handedFrame);
                            if (key) {
                                runStartsCodec_ = false;
                                // A key frame: the codecs go on from it, unless it was drained
                                // (they forgot it): forward play after it starts again there.
                                codecUnsure_ = alone;
                            }
                        } else if (stored && chosen) {
                            // Play turned while a frame a seek or a step chose was on its way:
                            // it is still the first picture backward play shows.
                            KeepHanded(handed, handedFrame);
                            handed.back().refused = true;
                        }
                        frame->length = 0;
                        frameNumber_ = frameNumber_ + 1 == UINT32_MAX ? 0 : frameNumber_ + 1;
                        fastStep = Pace(framePeriod);
                    }
                } else if (entry.IsAudio() && Speed() == 1.0 && audioCodec_.load() != CODEC_NONE &&
                           AudioFrameRecord()->BusyCount() == 0) {
                    DeliverAudioChunk(data, entry.size, entry.flags != 0 ? 0 : 1);
                }
            }
        } else if (entry.size == 0 || !file) {
            PublishPosition(SecondsOfOrdinal(entry.ordinal, frameRate));
            frameTime_.store(position_.load() + info->startTime);
            fastStep = Pace(framePeriod);
        }
        if (entry.IsVideo()) {
            videoContinues = videoDelivered;
        }
        WaitWhilePaused();
        QOVA::ZoneGuard guard(positionZone_);
        if (seekFile_ >= 0 && seekFile_ != index) {
            break;
        }
    }
}

void CReceiver::UpdateFrameTime(RecordingFileInfo* info, int32_t chunk, const uint8_t* data,
                                size_t length, double frameRate) {
    ChunkIndexEntry& entry = info->chunks[static_cast<size_t>(chunk)];
    const int64_t ordinalTime = SecondsOfOrdinal(entry.ordinal, frameRate);
    RecorderFrameHeader header;
    // Chunks shorter than the header's time part carry no recorder time.
    const bool haveHeader = RecorderFrameHeader::Parse(data, length, header) &&
                            length >= RecorderFrameHeader::kTimeBytes;
    if (info->recorderTimes) {
        recorderTimes_.store(true);
        float zone = info->zoneHours;
        zoneHours_.store(zone);
        if (LoadTime(entry) < 0) {
            if (haveHeader) {
                if (zone == 0.0f && header.zoneCode != 0) {
                    zone = RecorderFrameHeader::ZoneHours(header.zoneCode);
                    zoneHours_.store(zone);
                }
                StoreTime(entry, header.time != 0
                                     ? header.time + RecorderFrameHeader::ZoneOffsetSeconds(zone)
                                     : frameTime_.load());
            } else {
                StoreTime(entry, frameTime_.load());
            }
        }
        frameTime_.store(LoadTime(entry));
        PublishPosition(frameTime_.load() - info->startTime);
        return;
    }
    if (haveHeader && header.HasMarker()) {
        recorderTimes_.store(true);
        float zone = zoneHours_.load();
        if (zone == 0.0f && header.zoneCode != 0) {
            zone = RecorderFrameHeader::ZoneHours(header.zoneCode);
            zoneHours_.store(zone);
        }
        if (header.time != 0) {
            const int64_t t = header.time + RecorderFrameHeader::ZoneOffsetSeconds(zone);
            StoreTime(entry, t);
            frameTime_.store(t);
        } else {
            StoreTime(entry, frameTime_.load());
        }
        PublishPosition(ordinalTime);
        return;
    }
    frameTime_.store(ordinalTime);
    PublishPosition(ordinalTime);
    recorderTimes_.store(false);
}

void CReceiver::DeliverAudioChunk(const uint8_t* data, size_t length, int32_t gopIndex) {
    const int32_t codec = audioCodec_.load();
    if (audioEnabled_.load()) {
        audioSeen_.store(true);
    }
    AssembledFrame* frame = AudioFrameRecord();
    auto emit = [&](const uint8_t* piece, size_t pieceLength) {
        if (!frame->TryAcquire()) {
            return;
        }
        const bool stored = frame->Assign(piece, static_cast<uint32_t>(pieceLength));
        if (stored) {
            frame->codec = codec;
            frame->time = static_cast<int64_t>(std::time(nullptr));
            frame->sequence = frameNumber_;
            frame->gopIndex = gopIndex;
            frame->firstTick = frame->lastTick = NowTick();
            frame->channel = frameChannel_;
        }
        frame->Release();
        if (stored) {
            DeliverFrame(frame);
        }
        frame->length = 0;
        frameNumber_ = frameNumber_ + 1 == UINT32_MAX ? 0 : frameNumber_ + 1;
    };
    if (codec == CODEC_AAC) {
        SplitAtAdtsSync(data, length, emit);
    } else {
        emit(data, length);
    }
}

double CReceiver::Pace(double framePeriodMs) {
    tarv::IClock& clock = tarv::Clock();
    if (!paceAnchored_) {
        // The first frame after a start, a pause or a jump: the next is timed from now.
        dueMs_ = static_cast<double>(clock.NowMs());
        paceAnchored_ = true;
    }
    while (IsRunning()) {
        const double speed = Speed();
        const double magnitude = std::fabs(speed);
        if (speed == 0.0 || std::isnan(speed)) {
            paceAnchored_ = false;  // the pause wait follows
            return 0.0;
        }
        double interval = 0.0;
        double fastStep = 0.0;
        if (magnitude >= 32) {
            interval = kFasterIntervalMs;
            fastStep = std::trunc(speed / 32);
        } else if (magnitude >= 16) {
            interval = kFastIntervalMs;
            fastStep = speed / 16;
        } else if (speed > 0) {
            interval = framePeriodMs / speed;
        } else {
            interval = 1000.0 / magnitude;
        }
        const double due = dueMs_ + interval;
        const double now = static_cast<double>(clock.NowMs());
        if (now >= due) {
            // Due (or late): a frame late by more than the lag bound restarts the timing.
            dueMs_ = now - due > kMaxLagMs ? now : due;
            return fastStep;
        }
        const double left = std::ceil(due - now);
        if (WaitForWake(left < 1e12 ? static_cast<int64_t>(left) : int64_t{1000000000000}) &&
            RequestPending()) {
            // A seek, a step or a change of recording is taken at once.
            paceAnchored_ = false;
            return 0.0;
        }
        // Woken by a new speed (or nothing): the wait is timed again at the speed now set.
    }
    return 0.0;
}

void CReceiver::TurnForward(double speed) {
    TurnBackward(speed);
}

void CReceiver::TurnBackward(double speed) {
    // Under the sink zone no frame is on its way to a sink: the sinks drop what forward play
    // handed them and have not shown, and name the frame shown. The turn is counted before the
    // zone is left, so every frame chosen before it is refused at its delivery.
    QOVA::ZoneGuard sinks(sinkZone_);
    int64_t shown = -1;
    for (IReceiveFrame* sink : sinks_) {
        const int64_t frame = sink->DropFramesNotShown();
        if (shown < 0) {
            shown = frame;
        }
    }
    QOVA::ZoneGuard guard(positionZone_);
    turnShown_ = shown;
    turns_.fetch_add(1);
    SetSpeed(speed);
}

bool CReceiver::Replay(RecordingFileInfo* info, CMediaFile& file, int64_t from, int64_t to,
                       uint64_t turn, std::vector<uint8_t>& buffer) {
    for (int64_t v = from; v < to; ++v) {
        if (!WaitForSinkRoom(turn, kReplayQueueLimit)) {
            return false;
        }
        const ChunkIndexEntry& entry = *info->videoFrames[static_cast<size_t>(v)].second;
        if (!ReadChunk(file, entry, buffer) || !IsRunning()) {
            return false;
        }
        AssembledFrame* frame = VideoFrameRecord();
        if (!frame->TryAcquire()) {
            return false;
        }
        const bool stored = frame->Assign(buffer.data(), entry.size);
        if (stored) {
            frame->channel = 0;
            frame->cameraMake = kMakeRecorder;
            frame->codec = videoCodec_.load();
            frame->sequence = frameNumber_;
            frame->gopIndex = entry.flags != 0 ? 0 : 1;
            frame->time = frameTime_.load();
            frame->firstTick = frame->lastTick = NowTick();
            frame->startHere = v == from ? 0 : 1;
            frame->flushBefore = v == from ? 1 : 0;
            frame->decodeOnly = 1;
            frame->drainAfter = 0;
            // The last frame's picture is the one on screen: the codecs show none up to it.
            frame->onScreen = v + 1 == to ? 1 : 0;
        }
        frame->Release();
        const bool delivered = stored && DeliverChosenVideo(frame, turn);
        frame->length = 0;
        frame->flushBefore = 0;
        frame->decodeOnly = 0;
        frame->onScreen = 0;
        frameNumber_ = frameNumber_ + 1 == UINT32_MAX ? 0 : frameNumber_ + 1;
        if (!delivered) {
            return false;
        }
    }
    return true;
}

bool CReceiver::WaitForSinkRoom(uint64_t turn, int below) {
    tarv::IClock& clock = tarv::Clock();
    int lastQueued = -1;
    uint64_t changedMs = clock.NowMs();
    while (IsRunning() && turns_.load() == turn && !RequestPending()) {
        int queued = 0;
        {
            QOVA::ZoneGuard guard(sinkZone_);
            for (IReceiveFrame* sink : sinks_) {
                queued = std::max(queued, sink->QueuedFrames());
            }
        }
        if (queued < below) {
            return true;
        }
        const uint64_t now = clock.NowMs();
        if (queued != lastQueued) {
            lastQueued = queued;
            changedMs = now;
        } else if (now - changedMs > kReplayStallMs) {
            // A sink that takes nothing for this long is not waited for: its queue drops what
            // does not fit, as it does for any source.
            return true;
        }
        WaitForWake(kReplaySliceMs);
    }
    return false;
}

bool CReceiver::DeliverChosenVideo(AssembledFrame* frame, uint64_t turn) {
    QOVA::ZoneGuard guard(sinkZone_);
    if (turns_.load() != turn) {
        return false;
    }
    DeliverFrame(frame);
    return true;
}

void CReceiver::WaitWhilePaused() {
    bool waited = false;
    while (IsRunning()) {
        {
            QOVA::ZoneGuard guard(positionZone_);
            if (Speed() != 0.0 || seekFrame_ >= 0 || !steps_.empty() || seekFile_ >= 0) {
                break;
            }
        }
        waited = true;
        WaitForWake(-1);
    }
    if (waited) {
        paceAnchored_ = false;
    }
}
