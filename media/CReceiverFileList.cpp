// The file-list mode of CReceiver: plays an ordered list of recordings as one stream, paced by
// each recording's frame rate and the current speed, with frame steps and seeks.
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

#include "media/AssembledFrame.h"
#include "media/CMediaFile.h"
#include "media/CReceiver.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"

namespace {

constexpr int32_t kMakeRecorder = 28;
constexpr int64_t kNone = -1;
// A recording whose header states no usable frame rate is paced as if it had this one.
constexpr double kFallbackFrameRate = 25.0;

double FrameRateOf(const RecordingFileInfo& info) {
    const double rate = info.frameRate;
    return (std::isfinite(rate) && rate > 0.0) ? rate : kFallbackFrameRate;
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
    return static_cast<int64_t>(seconds * frameRate);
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

}  // namespace

void CReceiver::SetFileList(const std::vector<RecordingFileInfo*>& list) {
    files_ = list;
    fileListMode_ = !files_.empty();
    if (fileListMode_) {
        QOVA::ZoneGuard guard(positionZone_);
        currentFile_ = 0;
    }
}

void CReceiver::SetStep(int32_t step) {
    QOVA::ZoneGuard guard(positionZone_);
    step_ = step;
}

void CReceiver::SeekToTime(int64_t offset, bool /*flag*/) {
    int32_t recording = -1;
    int32_t second = 0;
    const int64_t found = FindFileAtTime(offset, &recording, &second, true);
    QOVA::ZoneGuard guard(positionZone_);
    if (found >= 0) {
        if (found != currentFile_) {
            seekFile_ = static_cast<int32_t>(found);
        }
        seekSecond_ = second;
    } else {
        seekSecond_ = 0;
    }
}

int64_t CReceiver::GetPlayOffset() {
    int32_t current;
    {
        QOVA::ZoneGuard guard(positionZone_);
        current = currentFile_;
    }
    if (current < 0 || static_cast<size_t>(current) >= files_.size()) {
        return position_.load();
    }
    int64_t sum = 0;
    for (int32_t i = 0; i < current; ++i) {
        sum += files_[static_cast<size_t>(i)]->duration;
    }
    return sum + position_.load();
}

int64_t CReceiver::FindFileAtTime(int64_t offset, int32_t* outRecording, int32_t* outSecond,
                                  bool atOrAfter) {
    if (files_.empty()) {
        return -1;
    }
    int64_t result = -1;
    int64_t acc = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
        RecordingFileInfo& info = *files_[i];
        const bool contains = offset < acc + info.duration;
        // With at-or-after, a later recording matches at its first key frame.
        const bool later = atOrAfter && result < 0 && i > 0 && offset < acc;
        if (!contains && !later) {
            acc += info.duration;
            continue;
        }
        if (outRecording != nullptr) {
            *outRecording = static_cast<int32_t>(i);
        }
        if (!info.recorderTimes) {
            result = static_cast<int64_t>(i);
            if (outSecond != nullptr) {
                *outSecond = static_cast<int32_t>(std::max<int64_t>(offset - acc, 0));
            }
            break;
        }
        const double frameRate = FrameRateOf(info);
        const int64_t target = info.startTime + (offset - acc);
        auto file = OpenMediaFile(info.path, "rb");
        info.LoadIndex(file.get());
        const int64_t zoneOffset = RecorderFrameHeader::ZoneOffsetSeconds(info.zoneHours);
        for (size_t v = 0; v < info.videoFrames.size(); ++v) {
            ChunkIndexEntry& entry = *info.videoFrames[v].second;
            if (!entry.IsKeyFrame()) {
                continue;
            }
            if (LoadTime(entry) < 0 && entry.size > RecorderFrameHeader::kTimeBytes && file) {
                // Look at this frame, then up to 5 earlier ones, for the first non-zero time.
                int64_t t = 0;
                for (size_t back = 0; back <= 5 && back <= v && t == 0; ++back) {
                    const ChunkIndexEntry& probe = *info.videoFrames[v - back].second;
                    if (probe.size <= RecorderFrameHeader::kTimeBytes) {
                        continue;
                    }
                    uint8_t bytes[RecorderFrameHeader::kTimeBytes] = {};
                    if (probe.position + 8 + RecorderFrameHeader::kTimeBytes >
                        static_cast<uint64_t>(file->Length())) {
                        continue;
                    }
                    file->Read(static_cast<int64_t>(probe.position + 8), bytes, sizeof(bytes));
                    RecorderFrameHeader header;
                    if (RecorderFrameHeader::Parse(bytes, sizeof(bytes), header)) {
                        t = header.time;
                    }
                }
                if (t != 0) {
                    StoreTime(entry, t + zoneOffset);
                }
            }
            const int64_t time = LoadTime(entry);
            if (time < 0) {
                continue;
            }
            if (atOrAfter ? time >= target : time == target) {
                result = static_cast<int64_t>(i);
                if (outSecond != nullptr) {
                    *outSecond = static_cast<int32_t>(entry.ordinal / frameRate);
                }
                break;
            }
        }
        if (!atOrAfter || result >= 0) {
            break;
        }
        acc += info.duration;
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
    auto file = OpenMediaFile(info.path, "rb");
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
        if (entry.ordinal / frameRate >= second + 1) {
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
    position_.store(0);
    const int32_t count = static_cast<int32_t>(files_.size());
    while (IsRunning()) {
        int32_t index;
        {
            QOVA::ZoneGuard guard(positionZone_);
            index = currentFile_;
        }
        if (index < 0 || index >= count) {
            break;
        }
        PlayRecording(files_[static_cast<size_t>(index)]);

        if (Speed() == 0.0) {
            // Paused at a boundary: wait here instead of reopening the recording in a loop.
            WaitWhilePaused(1000.0 / FrameRateOf(*files_[static_cast<size_t>(index)]));
        }
        QOVA::ZoneGuard guard(positionZone_);
        const double speed = Speed();
        if (seekFile_ >= 0) {
            currentFile_ = seekFile_;
            seekFile_ = -1;
        } else if (speed > 0) {
            currentFile_ = index + 1;
            seekSecond_ = -1;
        } else if (speed < 0) {
            currentFile_ = index - 1;
            if (currentFile_ >= 0) {
                seekSecond_ =
                    static_cast<int32_t>(files_[static_cast<size_t>(currentFile_)]->duration);
            }
        }
    }
    if (IsRunning()) {
        OnClose();
    }
    return 0;
}

void CReceiver::PlayRecording(RecordingFileInfo* info) {
    std::unique_ptr<CMediaFile> file;
    if (info->videoCodec != CODEC_NONE) {
        file = OpenMediaFile(info->path, "rb");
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
    int32_t index;
    {
        QOVA::ZoneGuard guard(positionZone_);
        index = currentFile_;
    }
    position_.store(0);
    videoCodec_.store(info->videoCodec);
    audioCodec_.store(info->audioCodec);

    info->LoadIndex(file.get());
    const double frameRate = FrameRateOf(*info);
    const double framePeriod = 1000.0 / frameRate;
    const int64_t chunkCount = static_cast<int64_t>(info->chunks.size());
    int64_t current = -1;
    int64_t pendingFast = kNone;
    uint32_t frameNumber = 0;
    std::vector<uint8_t> buffer;
    if (chunkCount == 0) {
        return;
    }
    const int64_t lastVideo = static_cast<int64_t>(info->videoFrames.size()) - 1;

    while (IsRunning()) {
        bool resetAudio = false;
        {
            QOVA::ZoneGuard guard(positionZone_);
            const double speed = Speed();
            if (seekFile_ >= 0 && seekFile_ != index) {
                break;
            }
            if (seekFile_ == index) {
                seekFile_ = -1;
            }
            if (seekSecond_ >= 0) {
                const int64_t at = FrameIndexAt(seekSecond_, frameRate);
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
                seekSecond_ = -1;
                pendingFast = kNone;
                resetAudio = true;
            } else if (pendingFast != kNone) {
                const int64_t at = FrameIndexAt(static_cast<double>(pendingFast), frameRate);
                if (speed >= 0) {
                    // Forward: once no key frame lies ahead, the recording is done; showing
                    // the last key frame again would hold playback there for ever.
                    current = at <= lastVideo ? FirstKeyAtOrAfter(*info, at) : -1;
                } else {
                    const int64_t found = LastKeyAtOrBefore(*info, std::min(at, lastVideo));
                    if (found >= 0) {
                        current = found;
                    }
                }
                pendingFast = kNone;
            } else if (step_ != 0) {
                if (step_ > 0) {
                    for (int64_t c = current + 1; c < chunkCount; ++c) {
                        if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                            current = c;
                            break;
                        }
                    }
                } else {
                    for (int64_t c = std::min(current, chunkCount) - 1; c >= 0; --c) {
                        if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                            current = c;
                            break;
                        }
                    }
                }
                step_ = 0;
            } else if (speed > 0) {
                ++current;
            } else if (speed < 0) {
                int64_t found = -1;
                for (int64_t c = std::min(current, chunkCount) - 1; c >= 0; --c) {
                    if (IsKeyVideoChunk(info->chunks[static_cast<size_t>(c)])) {
                        found = c;
                        break;
                    }
                }
                current = found;
            }
        }
        if (resetAudio) {
            ResetAudioDecoderBuffer();
        }
        if (current < 0 || current >= chunkCount) {
            break;
        }
        ChunkIndexEntry& entry = info->chunks[static_cast<size_t>(current)];
        if (entry.size > 0 && file) {
            if (ReadChunk(*file, entry, buffer)) {
                const uint8_t* data = buffer.data();
                if (entry.IsVideo() && videoCodec_.load() != CODEC_NONE) {
                    UpdateFrameTime(info, static_cast<int32_t>(current), data, entry.size,
                                    frameRate);
                    AssembledFrame* frame = VideoFrameRecord();
                    if (frame->TryAcquire()) {
                        const bool stored = frame->Assign(data, entry.size);
                        if (stored) {
                            frame->channel = 0;
                            frame->cameraMake = kMakeRecorder;
                            frame->codec = videoCodec_.load();
                            frame->sequence = frameNumber;
                            frame->gopIndex = entry.flags != 0 ? 0 : 1;
                            frame->time = frameTime_.load();
                            frame->firstTick = frame->lastTick = NowTick();
                        }
                        frame->Release();
                        if (stored) {
                            DeliverFrame(frame);
                        }
                        frame->length = 0;
                        Pace(framePeriod, &pendingFast);
                        frameNumber = frameNumber + 1 == UINT32_MAX ? 0 : frameNumber + 1;
                    }
                } else if (entry.IsAudio() && Speed() == 1.0 && audioCodec_.load() != CODEC_NONE &&
                           AudioFrameRecord()->BusyCount() == 0) {
                    DeliverAudioChunk(data, entry.size, entry.flags != 0 ? 0 : 1, &frameNumber);
                }
            }
        } else if (entry.size == 0 || !file) {
            position_.store(static_cast<int64_t>(entry.ordinal / frameRate));
            frameTime_.store(position_.load() + info->startTime);
            Pace(framePeriod, &pendingFast);
        }
        WaitWhilePaused(framePeriod);
        QOVA::ZoneGuard guard(positionZone_);
        if (seekFile_ >= 0 && seekFile_ != index) {
            break;
        }
    }
}

void CReceiver::UpdateFrameTime(RecordingFileInfo* info, int32_t chunk, const uint8_t* data,
                                size_t length, double frameRate) {
    ChunkIndexEntry& entry = info->chunks[static_cast<size_t>(chunk)];
    const int64_t ordinalTime = static_cast<int64_t>(entry.ordinal / frameRate);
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
        position_.store(frameTime_.load() - info->startTime);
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
        position_.store(ordinalTime);
        return;
    }
    frameTime_.store(ordinalTime);
    position_.store(ordinalTime);
    recorderTimes_.store(false);
}

void CReceiver::DeliverAudioChunk(const uint8_t* data, size_t length, int32_t gopIndex,
                                  uint32_t* frameNumber) {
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
            frame->sequence = *frameNumber;
            frame->gopIndex = gopIndex;
            frame->firstTick = frame->lastTick = NowTick();
            frame->channel = frameChannel_;
        }
        frame->Release();
        if (stored) {
            DeliverFrame(frame);
        }
        frame->length = 0;
        *frameNumber = *frameNumber + 1 == UINT32_MAX ? 0 : *frameNumber + 1;
    };
    if (codec == CODEC_AAC) {
        SplitAtAdtsSync(data, length, emit);
    } else {
        emit(data, length);
    }
}

void CReceiver::Pace(double framePeriodMs, int64_t* pendingFast) {
    const double speed = Speed();
    const double magnitude = std::fabs(speed);
    const int64_t position = position_.load();
    int64_t pending = kNone;
    if (magnitude >= 16 && magnitude < 32) {
        SleepPrecise(62);
        pending = position + static_cast<int64_t>(speed / 16);
    } else if (magnitude >= 32) {
        SleepPrecise(31);
        pending = position + static_cast<int64_t>(speed / 32);
    } else if (speed > 0) {
        SleepPrecise(static_cast<uint32_t>(framePeriodMs / speed));
    } else if (speed < 0) {
        SleepPrecise(static_cast<uint32_t>(1000.0 / magnitude));
    }
    // A position before the start counts as none: backward play then steps key frame by key
    // frame.
    *pendingFast = pending >= 0 ? pending : kNone;
}

void CReceiver::WaitWhilePaused(double framePeriodMs) {
    while (IsRunning()) {
        {
            QOVA::ZoneGuard guard(positionZone_);
            if (Speed() != 0.0 || seekSecond_ >= 0 || step_ != 0 || seekFile_ >= 0) {
                return;
            }
        }
        SleepPrecise(static_cast<uint32_t>(framePeriodMs));
    }
}
