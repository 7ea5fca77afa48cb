#include "tests/support/TurnProperty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/OracleDigest.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tarv::test {

namespace {

#define TARV_TURN_FUNCTIONS(X)                                                                   \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")       \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),              \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                         \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")             \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*), \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                            \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                        \
      "_Z19GetTarvPlayerStatusPKc")                                                              \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                     \
      "_Z22GetTarvPlayerImageDataPKc")                                                           \
    X(PlayTime, GetTarvPlayerPlayTime, int64_t (*)(const char*), "_Z21GetTarvPlayerPlayTimePKc")

TARV_ENGINE_API(TurnEngine, TurnApi, TARV_TURN_FUNCTIONS)

// Frames a second of the small recording.
constexpr int kFps = 10;
// The small recording (markers are read modulo 256: it stays below that).
constexpr int kFrames = 250;
constexpr int kWidth = 160;
constexpr int kHeight = 96;
// Camera recordings of 1080p: sizes of an 8 Mbit/s stream at 30 frames a second (a group of
// 300 frames is about 10 MB), key frames six times the others.
constexpr int kHdWidth = 1920;
constexpr int kHdHeight = 1080;
constexpr size_t kHdFrameBytes = 8000000 / 8 / 30;
constexpr size_t kHdKeyBytes = 6 * kHdFrameBytes;
// A command call that waits longer than this waited for something besides its own answer (the
// loopback NVR answers every command at once): far above a sanitizer build's delays.
constexpr int kCommandCallMs = 400;
// The engine's wait for an answer to ACK_CMD: 20 ms, then owed for a second. The loopback NVR
// answers in order, so a command sent behind an acknowledgement it answers late is answered
// after that answer. And until the engine has seen whether the NVR answers ACK_CMD at all (the
// first acknowledgement it leaves unanswered, owed for that second), a command sent behind it
// waits for a second reply, or for that second to pass, before it takes a reply for its own.
constexpr int kAckWaitMs = 20;
constexpr int kAckOwedMs = 1000;
const char* const kAfterResume = "after resume";
constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00
constexpr int64_t kZone = 8 * 3600;        // zone code 68
// Commands of one sequence.
constexpr int kActions = 12;

// Compares a row with the bytes kept of it, and copies it over them from the first difference
// on. A 1080p picture read with a sanitizer's check of every byte (memcmp and memcpy included)
// costs ThreadSanitizer more than the decode, and every decode waits at the gate for a look, so
// the test's own reading set the pace of play. The loop is left unchecked and so never turned
// into a call the sanitizer intercepts; the caller reads each row's ends with the checks on.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((no_sanitize("address", "thread"), optimize("no-tree-loop-distribute-patterns")))
#else
__attribute__((no_sanitize("address", "thread")))
#endif
bool KeepChangedBytes(const uint8_t* row, size_t bytes, uint8_t* kept) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t a;
        uint64_t b;
        __builtin_memcpy(&a, row + i, 8);
        __builtin_memcpy(&b, kept + i, 8);
        if (a != b) {
            break;
        }
    }
    for (; i < bytes && row[i] == kept[i]; ++i) {
    }
    if (i == bytes) {
        return true;
    }
    for (; i + 8 <= bytes; i += 8) {
        uint64_t a;
        __builtin_memcpy(&a, row + i, 8);
        __builtin_memcpy(kept + i, &a, 8);
    }
    for (; i < bytes; ++i) {
        kept[i] = row[i];
    }
    return false;
}
// Slack on the bounds of backward play's first picture and of a step: a sanitizer build on a
// loaded machine runs late by this much at most, and still less than one more period.
constexpr int kSlackMs = 700;
// A step shows its picture within this (with the slack above).
constexpr int kStepMs = 1000;
// A picture unchanged this long (and no hold) counts as settled.
constexpr int kSettledMs = 500;
constexpr size_t kMaxFaults = 4;

const TurnRow kRows[] = {
    {"H264_File_B0_WholeSecondKeys_Every1s", TestVideoCodec::H264, TurnSource::FileList, 0, false,
     1},
    {"H264_File_B1_MidSecondKeys_Every1s", TestVideoCodec::H264, TurnSource::FileList, 1, true, 1},
    {"H264_File_B2_WholeSecondKeys_Every10s", TestVideoCodec::H264, TurnSource::FileList, 2, false,
     10},
    {"H264_NvrRunningIds_B0_MidSecondKeys_Every10s", TestVideoCodec::H264,
     TurnSource::NvrRunningIds, 0, true, 10},
    {"H264_NvrOwnIds_B1_WholeSecondKeys_Every1s", TestVideoCodec::H264, TurnSource::NvrOwnIds, 1,
     false, 1},
    {"H264_NvrOwnIds_B2_MidSecondKeys_Every1s", TestVideoCodec::H264, TurnSource::NvrOwnIds, 2,
     true, 1},
    {"H265_File_B0_MidSecondKeys_Every1s", TestVideoCodec::H265, TurnSource::FileList, 0, true, 1},
    {"H265_File_B1_WholeSecondKeys_Every10s", TestVideoCodec::H265, TurnSource::FileList, 1, false,
     10},
    {"H265_File_B2_MidSecondKeys_Every10s", TestVideoCodec::H265, TurnSource::FileList, 2, true,
     10},
    {"H265_NvrRunningIds_B1_WholeSecondKeys_Every1s", TestVideoCodec::H265,
     TurnSource::NvrRunningIds, 1, false, 1},
    {"H265_NvrOwnIds_B2_MidSecondKeys_Every1s", TestVideoCodec::H265, TurnSource::NvrOwnIds, 2,
     true, 1},
    {"H265_NvrRunningIds_B0_WholeSecondKeys_Every10s", TestVideoCodec::H265,
     TurnSource::NvrRunningIds, 0, false, 10},
    {"Mpeg4_File_B0_WholeSecondKeys_Every10s", TestVideoCodec::Mpeg4, TurnSource::FileList, 0,
     false, 10},
    {"Mpeg4_File_B1_MidSecondKeys_Every10s", TestVideoCodec::Mpeg4, TurnSource::FileList, 1, true,
     10},
    {"Mpeg4_File_B2_WholeSecondKeys_Every1s", TestVideoCodec::Mpeg4, TurnSource::FileList, 2, false,
     1},
    {"Mpeg4_NvrRunningIds_B2_MidSecondKeys_Every1s", TestVideoCodec::Mpeg4,
     TurnSource::NvrRunningIds, 2, true, 1},
    {"Mpeg4_NvrOwnIds_B0_WholeSecondKeys_Every10s", TestVideoCodec::Mpeg4, TurnSource::NvrOwnIds, 0,
     false, 10},
    {"Mpeg4_NvrOwnIds_B1_MidSecondKeys_Every10s", TestVideoCodec::Mpeg4, TurnSource::NvrOwnIds, 1,
     true, 10},
    // Camera recordings: 1080p at a camera's bit rate, groups of 50, 100, 250 and 300 frames (a
    // 10 s group at 30 frames a second), commands at any moment after a step, and an NVR that
    // answers ACK_CMD at once, late or never.
    {"H264_NvrOwnIds_B1_1080p_25fps_Every50", TestVideoCodec::H264, TurnSource::NvrOwnIds, 1, false,
     0, 50, 300, 25, true, true},
    {"H264_NvrOwnIds_B0_1080p_30fps_Every100", TestVideoCodec::H264, TurnSource::NvrOwnIds, 0,
     false, 0, 100, 360, 30, true, true},
    {"H264_NvrRunningIds_B0_1080p_25fps_Every250", TestVideoCodec::H264, TurnSource::NvrRunningIds,
     0, false, 0, 250, 400, 25, true, true},
    {"H264_NvrOwnIds_B2_1080p_30fps_MidSecondKeys_Every300", TestVideoCodec::H264,
     TurnSource::NvrOwnIds, 2, true, 0, 300, 400, 30, true, true},
};

bool IsNvr(const TurnRow& row) {
    return row.source != TurnSource::FileList;
}

int FramesOf(const TurnRow& row) {
    return row.frames > 0 ? row.frames : kFrames;
}
int FpsOf(const TurnRow& row) {
    return row.fps > 0 ? row.fps : kFps;
}

// Fills an H.264 access unit out to `size` bytes with one filler-data NAL unit after its
// slices (decoders skip it; an NVR's stream at a camera's bit rate carries frames this large).
void FillOut(std::vector<uint8_t>* unit, size_t size) {
    if (unit->size() + 6 >= size) {
        return;
    }
    const size_t fill = size - unit->size() - 6;
    unit->insert(unit->end(), {0x00, 0x00, 0x00, 0x01, 0x0C});
    unit->insert(unit->end(), fill, 0xFF);
    unit->push_back(0x80);  // rbsp trailing bits
}

// splitmix64: the same numbers on every platform and standard library.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
    bool Chance(int percent) { return Below(100) < percent; }
};

uint64_t NameHash(const char* text) {
    uint64_t h = 1469598103934665603ull;
    for (; *text != '\0'; ++text) {
        h = (h ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
    }
    return h;
}

// The row's recording: FFmpeg's decode of every frame by its MD5, and where each frame is.
struct Clip {
    EncodedVideo video;
    std::map<std::string, int> markerOfMd5;
    std::vector<int> decodeIndex;  // by display index: place in the packets (file order)
    std::vector<int> keys;         // display indices of key frames, ascending
    int chromaWidth = 0;
    int chromaHeight = 0;

    // The last key frame at or before display index m (-1: none); the first at or after.
    int KeyAtOrBefore(int m) const {
        int found = -1;
        for (int k : keys) {
            if (k <= m) {
                found = k;
            }
        }
        return found;
    }
    int KeyAtOrAfter(int m) const {
        for (int k : keys) {
            if (k >= m) {
                return k;
            }
        }
        return -1;
    }
};

// Encodes the row's frames; key frames in mid-second come from a first part of half a second
// in front of the rest.
bool MakeClip(const TurnRow& row, Clip* clip, std::string* error) {
    const int frames = FramesOf(row);
    VideoSpec spec;
    spec.codec = row.codec;
    spec.width = row.fullHd ? kHdWidth : kWidth;
    spec.height = row.fullHd ? kHdHeight : kHeight;
    spec.fps = FpsOf(row);
    spec.gop = row.gopFrames > 0 ? row.gopFrames : row.gopSeconds * FpsOf(row);
    spec.b_frames = row.bFrames;
    spec.frames = frames;
    // Past 256 frames markers repeat: a block in the lower right corner tells the rounds apart.
    auto drawerOf = [frames](const VideoSpec& part) -> FrameDrawer {
        if (frames <= 256) {
            return {};
        }
        return [part](int frame, std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                      std::vector<uint8_t>& v) {
            const int marker = part.first_marker + frame;
            DrawTestPattern(part.width, part.height, marker, true, y, u, v);
            const int side = part.height / 8;
            for (int r = part.height - side; r < part.height; ++r) {
                for (int c = part.width - side; c < part.width; ++c) {
                    y[static_cast<size_t>(r) * part.width + c] =
                        static_cast<uint8_t>(40 + 60 * (marker / 256));
                }
            }
        };
    };
    if (!row.midSecondKeys) {
        clip->video = EncodeVideo(spec, drawerOf(spec));
    } else {
        VideoSpec first = spec;
        first.frames = FpsOf(row) / 2;
        first.gop = FpsOf(row) / 2;
        VideoSpec rest = spec;
        rest.frames = frames - first.frames;
        rest.first_marker = first.frames;
        clip->video = EncodeVideo(first);
        const EncodedVideo tail = EncodeVideo(rest, drawerOf(rest));
        for (EncodedPacket p : tail.packets) {
            p.pts += first.frames;
            clip->video.packets.push_back(std::move(p));
        }
        clip->video.spec = spec;
    }
    if (row.fullHd) {
        for (EncodedPacket& p : clip->video.packets) {
            FillOut(&p.data, p.key ? kHdKeyBytes : kHdFrameBytes);
        }
    }
    if (clip->video.packets.size() != static_cast<size_t>(frames)) {
        *error = "encoder gave " + std::to_string(clip->video.packets.size()) + " frames";
        return false;
    }
    clip->decodeIndex.assign(static_cast<size_t>(frames), -1);
    for (size_t i = 0; i < clip->video.packets.size(); ++i) {
        const EncodedPacket& p = clip->video.packets[i];
        if (p.pts < 0 || p.pts >= frames) {
            *error = "packet with pts " + std::to_string(p.pts);
            return false;
        }
        clip->decodeIndex[static_cast<size_t>(p.pts)] = static_cast<int>(i);
        if (p.key) {
            clip->keys.push_back(static_cast<int>(p.pts));
        }
    }
    std::sort(clip->keys.begin(), clip->keys.end());
    const std::vector<PictureDigest> pictures = OracleDigests(clip->video);
    if (pictures.size() != static_cast<size_t>(frames)) {
        *error = "FFmpeg decoded " + std::to_string(pictures.size()) + " pictures";
        return false;
    }
    for (int i = 0; i < frames; ++i) {
        const PictureDigest& p = pictures[static_cast<size_t>(i)];
        if (p.marker != i % 256 || !clip->markerOfMd5.emplace(p.md5, i).second) {
            *error = "picture " + std::to_string(i) + " reads marker " + std::to_string(p.marker);
            return false;
        }
    }
    clip->chromaWidth = pictures.front().chroma_width;
    clip->chromaHeight = pictures.front().chroma_height;
    return true;
}

enum class Kind { Reverse, Pause, Resume, StepForward, StepBack, Speed, Seek };

struct Action {
    Kind kind = Kind::Reverse;
    int delayMs = 0;     // before the command; -1: until the picture settles
    bool hold = false;   // a decode held across the command
    int32_t value = 0;   // speed code, or seek second (file-list)
    bool guard = false;  // added by the run (near an end of the recording), not generated
};

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Reverse:
            return "15";
        case Kind::Pause:
            return "pause";
        case Kind::Resume:
            return "resume";
        case Kind::StepForward:
            return "step +1";
        case Kind::StepBack:
            return "step -1";
        case Kind::Speed:
            return "speed";
        case Kind::Seek:
            return "seek";
    }
    return "?";
}

// The sequence of a seed. The status each command leaves is known from the commands alone
// (they change it when they answer), so what comes next is chosen from that, never from what
// the engine showed: the same seed always gives the same commands.
std::vector<Action> Generate(const TurnRow& row, uint64_t seed) {
    Rng rng{seed * 0x2545F4914F6CDD1Dull + NameHash(row.name)};
    const bool nvr = IsNvr(row);
    int status = TarvPlayerStatusPlaying;
    std::vector<Action> actions;
    bool afterStep = false;
    while (actions.size() < static_cast<size_t>(kActions)) {
        Action a;
        const int pick = rng.Below(100);
        if (status == TarvPlayerStatusPlaying) {
            a.kind = pick < 40   ? Kind::Reverse
                     : pick < 62 ? Kind::Pause
                     : pick < 80 ? Kind::Speed
                                 : Kind::Seek;
        } else if (status == TarvPlayerStatusBackward) {
            a.kind = pick < 45          ? Kind::Reverse
                     : pick < 75        ? Kind::Pause
                     : pick < 90 || nvr ? Kind::Speed
                                        : Kind::Seek;
        } else {
            a.kind = pick < 27          ? Kind::StepForward
                     : pick < 54        ? Kind::StepBack
                     : pick < 74        ? Kind::Resume
                     : pick < 94 || nvr ? Kind::Reverse
                                        : Kind::Seek;
        }
        const int when = rng.Below(100);
        const bool step = a.kind == Kind::StepForward || a.kind == Kind::StepBack;
        if (when < (step ? 50 : 20)) {
            a.delayMs = -1;
        } else if (when < 70) {
            a.delayMs = rng.Between(0, 600);
        } else {
            a.delayMs = rng.Between(600, 2500);
        }
        if (row.anyMoment && afterStep) {
            // Right after a step, before or after its picture shows (0 ms one time in four).
            a.delayMs = rng.Chance(25) ? 0 : rng.Between(0, 300);
        }
        afterStep = step;
        a.hold = status != TarvPlayerStatusPaused && rng.Chance(35);
        if (a.kind == Kind::Speed) {
            static const int32_t forward[] = {-2, -1, 1, 2, 3, 5};
            static const int32_t backward[] = {-1, 1, 2, 3};
            a.value =
                status == TarvPlayerStatusBackward ? backward[rng.Below(4)] : forward[rng.Below(6)];
        } else if (a.kind == Kind::Seek) {
            a.value = rng.Between(2, FramesOf(row) / FpsOf(row) - 4);
        }
        switch (a.kind) {
            case Kind::Reverse:
                status = status == TarvPlayerStatusBackward ? TarvPlayerStatusPlaying
                                                            : TarvPlayerStatusBackward;
                break;
            case Kind::Pause:
                status = TarvPlayerStatusPaused;
                break;
            case Kind::Resume:
                status = TarvPlayerStatusPlaying;
                break;
            default:
                break;
        }
        actions.push_back(a);
    }
    return actions;
}

std::string Text(int marker) {
    return marker >= 0 ? std::to_string(marker) : std::string("none");
}

class TurnRun {
  public:
    TurnRun(const TurnRow& row, uint64_t seed) : row_(row), seed_(seed), nvr_(IsNvr(row)) {}
    ~TurnRun() {
        if (gateOpen_) {
            CloseGate(EngineCall::Decode);
        }
        if (handle_ != nullptr) {
            TurnApi().Destroy(handle_);
            std::free(handle_);
        }
    }

    std::string Run(std::string* trace) {
        std::string error;
        if (!TurnApi().error.empty()) {
            error = "engine: " + TurnApi().error;
        } else if (!MakeClip(row_, &clip_, &error)) {
            error = "recording: " + error;
        } else if (!Open(&error)) {
            error = "open: " + error;
        }
        if (!error.empty()) {
            *trace = trace_;
            return error;
        }
        start_ = std::chrono::steady_clock::now();
        const std::vector<Action> actions = Generate(row_, seed_);
        for (const Action& planned : actions) {
            if (faults_.size() >= kMaxFaults) {
                break;
            }
            Wait(planned.delayMs);
            Guard();
            Do(planned);
        }
        // The last command's pictures.
        Observe(2500);
        CheckDueNow();
        trace_ += "\n  looked at " + std::to_string(gateLooks_) + " decoder calls at the gate; " +
                  std::to_string(looks_) + " looks, " +
                  std::to_string(looks_ > 0 ? lookUs_ / looks_ : 0) + " us each";
        if (nvr_) {
            trace_ += "\n  longest command call " + std::to_string(longestCallMs_) + " ms (" +
                      longestCall_ + "); ACK_CMD sent " +
                      std::to_string(nvrServer_->Count(LoopbackNvr::Service::Ack)) + " times in " +
                      std::to_string(NowMs()) + " ms";
        }
        *trace = trace_;
        std::string faults;
        for (const std::string& f : faults_) {
            faults += "\n  " + f;
        }
        return faults;
    }

  private:
    int64_t NowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return TurnApi().Command(handle_, command, argument);
    }
    int Status() const { return TurnApi().Status(handle_); }

    bool Open(std::string* error) {
        TurnApi().Create(&handle_, 0);
        if (handle_ == nullptr) {
            *error = "no player";
            return false;
        }
        if (!nvr_) {
            RecordingSpec spec;
            spec.video = clip_.video.spec;
            spec.frames = &clip_.video;
            spec.start_utc = kStartUtc;
            spec.extension = ".nvr";
            const int64_t local = kStartUtc + kZone;
            const WrittenRecording written =
                WriteRecording(files_.File(RecordingFileName(
                                   local, local + FramesOf(row_) / FpsOf(row_), "", ".nvr")),
                               spec);
            path_ = written.path;
            timeBase_ = local;
            TarvPlayerInfo info{};
            info.playerKind = 2;
            info.httpPort = 80;
            info.sipPort = 5060;
            info.recordType = -1;
            info.serverName = "";
            info.cameraName = "";
            info.mediaPath = path_.c_str();
            if (TurnApi().Register(handle_, &info, 0) != 0) {
                *error = "register refused";
                return false;
            }
            if (!WaitFor([&] { return Status() == TarvPlayerStatusReady; })) {
                *error = "status " + std::to_string(Status());
                return false;
            }
        } else {
            nvrServer_ = std::make_unique<LoopbackNvr>();
            std::vector<LoopbackNvr::ClipFrame> frames;
            const uint8_t nibble = row_.codec == TestVideoCodec::H264   ? 0xF
                                   : row_.codec == TestVideoCodec::H265 ? 0xB
                                                                        : 0xE;
            for (const EncodedPacket& packet : clip_.video.packets) {
                LoopbackNvr::ClipFrame f;
                f.payload = MakeVideoPayload(
                    nibble, std::string(reinterpret_cast<const char*>(packet.data.data()),
                                        packet.data.size()));
                f.key = packet.key;
                frames.push_back(std::move(f));
            }
            Rng rng{seed_ ^ 0x5DEECE66Dull};
            framesAfterRewind_ = rng.Between(0, 6);
            // The ways the NVR may answer a step and go on after steps, drawn from the seed.
            stepAnswer_ = static_cast<LoopbackNvr::StepAnswer>(rng.Below(3));
            resumeAnswer_ = static_cast<LoopbackNvr::ResumeAnswer>(rng.Below(2));
            nvrServer_->SetStepAnswer(stepAnswer_);
            nvrServer_->SetResumeAnswer(resumeAnswer_);
            if (row_.anyMoment) {
                // How the NVR answers ACK_CMD, from a draw of its own (the draws above stay
                // those of the rows before).
                Rng ack{seed_ ^ 0xACC0DEull};
                const int way = ack.Below(3);
                if (way == 1) {
                    const int lateMs = ack.Between(100, 900);
                    ackText_ = "late (" + std::to_string(lateMs) + " ms)";
                    ackLateMs_ = lateMs;
                    nvrServer_->SetFault(LoopbackNvr::Service::Ack,
                                         LoopbackNvr::Fault::Delay(lateMs));
                } else if (way == 2) {
                    ackText_ = "never";
                    ackNever_ = true;
                    nvrServer_->SetFault(LoopbackNvr::Service::Ack, LoopbackNvr::Fault::Ignore());
                } else {
                    ackText_ = "at once";
                }
            }
            nvrServer_->SetRecordInfoReply(
                RecordInfoReply({{kNvrUtc - 600, kNvrUtc + 3600, 0, 3, "Door"}}));
            nvrServer_->SetBookmarkReply("<REC></REC>");
            nvrServer_->SetStreamClip(std::move(frames), FpsOf(row_), false);
            nvrServer_->SetFramesAfterRewind(framesAfterRewind_);
            nvrServer_->SetRunningFrameIds(row_.source == TurnSource::NvrRunningIds);
            timeBase_ = kNvrStart;
            NvrRegistration registration(*nvrServer_);
            TarvPlayerInfo info = registration.Info();
            if (TurnApi().Register(handle_, &info, 0) != 0) {
                *error = "register refused";
                return false;
            }
            if (WaitPlayerOpened(TurnApi().Status, handle_) != TarvPlayerStatusReady) {
                *error = "status " + std::to_string(Status());
                return false;
            }
        }
        if (Command(TarvPlayerCmdStart) != 0 ||
            !WaitFor([&] { return Status() == TarvPlayerStatusPlaying; })) {
            *error = "no play, status " + std::to_string(Status());
            return false;
        }
        trace_ = "opened";
        // From here every decode waits at the gate until the test has looked (Poll): the test
        // sees every picture the player shows, however briefly.
        OpenGate(EngineCall::Decode);
        gateOpen_ = true;
        if (nvr_) {
            static const char* const kStepAnswers[] = {"one key frame",
                                                       "the key frame and frames up to the target",
                                                       "the next frame alone"};
            trace_ += ", the NVR sends " + std::to_string(framesAfterRewind_) +
                      " forward frames after a rewind, answers a step with " +
                      kStepAnswers[static_cast<int>(stepAnswer_)] + " and resumes " +
                      (resumeAnswer_ == LoopbackNvr::ResumeAnswer::FrameAfter
                           ? "with the frame after the step's"
                           : "from the key frame on screen");
            if (!ackText_.empty()) {
                trace_ += ", answers ACK_CMD " + ackText_;
            }
        }
        start_ = std::chrono::steady_clock::now();
        dir_ = 1;
        free_ = true;
        seekTarget_ = -2;  // the first picture starts the chain
        if (!WaitFor(
                [&] {
                    Poll();
                    return shown_ >= 0;
                },
                60000)) {
            *error = "no picture";
            return false;
        }
        return true;
    }

    // ------------------------------------------------------------------ watching

    void Fault(const std::string& what) {
        if (faults_.size() < kMaxFaults) {
            faults_.push_back("at " + std::to_string(NowMs()) + " ms: " + what);
            trace_ += " [FAULT: " + what + "]";
        }
    }

    int64_t TimeOf(int marker) const {
        return timeBase_ + clip_.decodeIndex[static_cast<size_t>(marker)] / FpsOf(row_);
    }

    // One look at the player. A decoder call that waits at the gate is let through only after
    // the look: the picture on screen stays while it waits, and each decode publishes its
    // picture before the decoder's next call, so no picture goes unseen.
    void Poll() {
        const bool waiting = gateOpen_ && WaitAtGate(EngineCall::Decode, 0);
        Look();
        if (waiting) {
            ++gateLooks_;
            LetThrough(EngineCall::Decode);
        }
    }
    // Sleeps up to ms, less when a decoder call comes to the gate (it waits for a look).
    void Pause(int ms) {
        if (gateOpen_) {
            WaitAtGate(EngineCall::Decode, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }

    // The rows of the picture's planes, as the digest reads them.
    template <typename Row>
    void ForEachRow(const CTarvPlayerImageData& image, Row row) const {
        for (int r = 0; r < image.height; ++r) {
            row(image.plane[0] + static_cast<ptrdiff_t>(r) * image.pitch[0],
                static_cast<size_t>(image.width));
        }
        for (int p = 1; p <= 2; ++p) {
            for (int r = 0; r < clip_.chromaHeight; ++r) {
                row(image.plane[p] + static_cast<ptrdiff_t>(r) * image.pitch[p],
                    static_cast<size_t>(clip_.chromaWidth));
            }
        }
    }
    // Whether the planes hold the bytes of the last look; they are kept for the next look either
    // way. Every byte is compared, in KeepChangedBytes; its bounds stay checked here.
    bool SameAsLastLookKeep(const CTarvPlayerImageData& image) {
        if (image.plane[1] == nullptr || image.plane[2] == nullptr) {
            lastLookWidth_ = -1;
            return false;
        }
        bool same = image.width == lastLookWidth_ && image.height == lastLookHeight_;
        size_t total = 0;
        ForEachRow(image, [&](const uint8_t*, size_t bytes) { total += bytes; });
        if (lastLook_.size() != total) {
            lastLook_.assign(total, 0);
            same = false;
        }
        size_t at = 0;
        uint8_t touched = 0;
        ForEachRow(image, [&](const uint8_t* row, size_t bytes) {
            // The first and last byte of each row are read with the sanitizers' checks: they
            // see a row out of the picture's bounds, or written while the test reads it.
            touched ^= static_cast<uint8_t>(row[0] ^ row[bytes - 1]);
            same = KeepChangedBytes(row, bytes, lastLook_.data() + at) && same;
            at += bytes;
        });
        lastLookWidth_ = image.width;
        lastLookHeight_ = image.height;
        lastTouch_ = touched;
        return same;
    }

    // A changed picture is checked and noted.
    void Look() {
        const int64_t now = NowMs();
        CTarvPlayerImageData* image = TurnApi().Image(handle_);
        const int64_t playTime = TurnApi().PlayTime(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width <= 0) {
            return;
        }
        const auto lookStart = std::chrono::steady_clock::now();
        // The same bytes as at the last look are the same picture: the digest is taken only of
        // a changed one (a 1080p digest costs a sanitizer build more than the decode, and every
        // decode waits for a look).
        const bool same = SameAsLastLookKeep(*image);
        const std::string md5 =
            same ? shownMd5_
                 : PlanesMd5(image->plane[0], image->pitch[0], image->plane[1], image->pitch[1],
                             image->plane[2], image->pitch[2], image->width, image->height,
                             clip_.chromaWidth, clip_.chromaHeight);
        lookUs_ += std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - lookStart)
                       .count();
        ++looks_;
        if (md5 != shownMd5_) {
            shownMd5_ = md5;
            const auto it = clip_.markerOfMd5.find(md5);
            if (it == clip_.markerOfMd5.end() || image->width != clip_.video.spec.width ||
                image->height != clip_.video.spec.height) {
                const int read = image->width >= 64
                                     ? ReadFrameMarker(image->plane[0], image->pitch[0],
                                                       image->width, image->height)
                                     : -1;
                trace_ += " damaged(" + Text(read) + ")";
                Fault("a picture that is no frame's decode (its marker reads " + Text(read) +
                      "), after " + Text(shown_));
                shown_ = -1;
            } else {
                shown_ = it->second;
                changedMs_ = now;
                OnPicture(shown_, now);
            }
        }
        CheckDue(now);
        if (nvr_) {
            SettleShownNvrSteps();
        }
        // (At the first key frame file-list backward play ends and the player stops: its
        // times are then no longer those of play.)
        const bool atStart = !nvr_ && shown_ == clip_.keys.front();
        if (playTimeCheck_ && shown_ >= 0 && !atStart && playTime > TimeOf(shown_)) {
            Fault("play time " + std::to_string(playTime - timeBase_) + " s while picture " +
                  Text(shown_) + " of " + std::to_string(TimeOf(shown_) - timeBase_) +
                  " s is shown in backward play");
            playTimeCheck_ = false;
        }
    }

    void OnPicture(int m, int64_t now) {
        trace_ += " " + std::to_string(m);
        unservedStep_.active = false;
        if (free_) {
            // After a seek (or a start): leftovers of the earlier place may still show; the
            // chain starts at the seek's frame.
            if (seekTarget_ == -2 || m == seekTarget_) {
                free_ = false;
                last_ = m;
                // Steps sent after the seek wait for it: the first goes from its place.
                if (!lateSteps_.empty()) {
                    lateSteps_.front().bound = m;
                }
            }
            return;
        }
        if (extraStarts_ > 0 && m == seekTarget_) {
            // A seek asked while the one before it had shown nothing: both places may show,
            // the earlier one's first; the later one starts again at its first picture.
            --extraStarts_;
            last_ = m;
            bound_ = -1;
            trace_ += "(again)";
            return;
        }
        if (nvr_ && seekTarget_ >= 0 && m == seekTarget_ && nvrRunsBase_ >= 0 &&
            NvrPlayback().forwardRunsFromFirst - nvrRunsBase_ > 1) {
            // The NVR sent forward runs from the seek's frame both for the place left and for
            // the seek: the seek's own starts again at its first picture, once.
            ++nvrRunsBase_;
            last_ = m;
            bound_ = -1;
            trace_ += "(again)";
            return;
        }
        // A step sent before the last command whose picture had not come: its picture may
        // still come first. Each step goes on from where the one before it went, and a later
        // step may drop an earlier one's picture on its way: the picture may answer a later
        // one. Play goes on from the last step's picture. Each step is judged by its rule:
        // - file list: a step goes from the place the step before it chose (the first from the
        //   picture shown): +1 to the next key frame, -1 to the one before (none that way: it
        //   stays); with B-frames the picture shown for that key frame may lie up to that many
        //   frames from it. Its picture lies its own way from that place. When the step before
        //   showed nothing, its place is known as a range (PlaceOfStep): the picture lies past
        //   the range's near end.
        // - NVR: a step shows the last picture, in display order, of the frames from the key
        //   frame at or before the frame the NVR stepped to up to that frame, in the NVR's
        //   order: what a decoder shows once it decoded the answer on the chain and drained.
        //   The loopback NVR reports the frame it stepped to; the picture is exactly that one.
        int placeLow = lateSteps_.empty() ? -1 : lateSteps_.front().bound;
        int placeHigh = placeLow;
        bool nvrStepPending = false;
        for (size_t i = 0; i < lateSteps_.size(); ++i) {
            const LateStep step = lateSteps_[i];
            bool answers = false;
            if (step.keys > 0) {
                answers = KeyWithin(m, step.bound, step.keys);
            } else if (step.nvrFrom >= 0) {
                nvrStepPending = true;
                answers = NvrStepShows(step.nvrFrom, m);
            } else if (placeLow >= 0) {
                answers = step.dir > 0 ? m > placeLow : m < placeHigh;
            }
            if (step.nvrFrom < 0 && placeLow >= 0) {
                PlaceOfStep(step.dir, step.keys, &placeLow, &placeHigh);
            }
            if (answers) {
                lateSteps_.erase(lateSteps_.begin(),
                                 lateSteps_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                if (step.nvrFrom >= 0) {
                    NvrStepServed(now);
                }
                if (step.keys > 1) {
                    // Steps a command overtook are each served in turn: the pictures of the
                    // later ones may still follow, from this one.
                    LateStep rest = step;
                    rest.keys = step.keys - 1;
                    rest.bound = m;
                    lateSteps_.insert(lateSteps_.begin(), rest);
                }
                if (step.nvrFrom >= 0 && due_.active) {
                    // Play goes on from the step's picture: backward play's next picture is
                    // due from now (none before the first key frame).
                    if (!due_.backward) {
                        due_.bound = m;
                    } else if (m <= clip_.keys.front()) {
                        due_.active = false;
                    } else {
                        StartDue(due_.what, now, due_.baseMs, m, true);
                    }
                }
                const int base = due_.baseMs;
                if (step.keys > 0 && due_.active && due_.backward) {
                    // Backward play goes on from the refused step's frame; from the first key
                    // frame there is nothing earlier to show. The overtaken steps still pending
                    // are served first, each in a step's time (its picture may be the one
                    // shown again, as at the last key frame).
                    if (m <= clip_.keys.front()) {
                        due_.active = false;
                    } else {
                        StartDue(due_.what, now, due_.baseMs + kStepMs * (step.keys - 1), m, true);
                        due_.baseMs = base;
                    }
                }
                if (!lateSteps_.empty()) {
                    lateSteps_.front().bound = m;
                }
                if (undo_.active) {
                    // Play resumed after the step: it goes on from the step's picture.
                    undo_ = Undo{true, true, m + 1, 12};
                }
                if (due_.active && !due_.backward && due_.what == kAfterResume) {
                    due_.bound = m;
                }
                bound_ = m;
                trace_ += "(step)";
                last_ = m;
                return;
            }
        }
        if (nvrStepPending && stepLast_) {
            // Nothing came after the step: the picture is one of its answer's, and not the
            // right one.
            std::string want;
            for (const LateStep& step : lateSteps_) {
                if (step.nvrFrom >= 0) {
                    want += " " + StepWant(step.nvrFrom);
                }
            }
            Fault("picture " + std::to_string(m) + " answers no step (want" + want +
                  ", from the picture shown at the step, " + Text(last_) + "; the NVR stepped to " +
                  NvrStepTargets() + ")");
        }
        if (nvrStepPending && nvrStepLast_) {
            // The pause was not settled: pictures of play still on their way show before the
            // step's answer (the player serves them in order). The steps stay pending, each due
            // a step's time from this picture, and the picture is judged as play's.
            std::vector<LateStep> nvrSteps;
            for (const LateStep& step : lateSteps_) {
                if (step.nvrFrom >= 0) {
                    nvrSteps.push_back(step);
                }
            }
            lateSteps_ = nvrSteps;
            NvrStepServed(now);
        } else {
            lateSteps_.clear();
        }
        if (dir_ > 0 && (m <= last_ || m <= bound_)) {
            Fault("forward: " + std::to_string(m) + " after " + Text(last_) +
                  (bound_ >= 0 ? " (shown at the last command: " + Text(bound_) + ")" : ""));
            bound_ = -1;
        } else if (dir_ < 0 && (m >= last_ || (bound_ >= 0 && m >= bound_))) {
            Fault("backward: " + std::to_string(m) + " after " + Text(last_) +
                  " (shown at the last command: " + Text(bound_) + ")");
            bound_ = -1;
        }
        if (due_.active && (dir_ > 0 ? m > due_.bound : m < due_.bound)) {
            due_.active = false;
            trace_ += "(" + std::to_string(now - due_.fromMs) + " ms)";
            if (!nvr_ && dir_ < 0 && due_.backward) {
                playTimeCheck_ = true;  // the turn is over: backward reads only from here
            }
        }
        if (undo_.active) {
            // The next picture at normal speed is the one after the last (the gate shows every
            // picture, however briefly it stayed: a burst of queued frames decoded back to
            // back shows each of them).
            if (m != undo_.next) {
                const std::string what = nvr_ ? "play resumed after steps" : "the turn was undone";
                Fault(std::string(undo_.first
                                      ? "after " + what + " at " + std::to_string(undo_.next - 1) +
                                            " the next picture is "
                                      : "after " + what + ", picture ") +
                      std::to_string(m) + (undo_.first ? "" : " follows " + Text(last_)) +
                      " (want " + std::to_string(undo_.next) + ")");
                undo_.active = false;
            }
            undo_.first = false;
            undo_.next = m + 1;
            if (--undo_.left <= 0 || undo_.next >= FramesOf(row_)) {
                undo_.active = false;
            }
        }
        last_ = m;
    }

    // True when m is a key frame at most `steps` key frames from the picture `from`.
    bool KeyWithin(int m, int from, int steps) const {
        const auto& keys = clip_.keys;
        const auto at = std::find(keys.begin(), keys.end(), m);
        if (at == keys.end()) {
            return false;
        }
        // Key frames strictly between the two pictures, plus the step onto m itself.
        const int low = std::min(m, from);
        const int high = std::max(m, from);
        int between = 0;
        for (int k : keys) {
            between += k > low && k < high ? 1 : 0;
        }
        return m == from || between + 1 <= steps;
    }

    // Where a file-list step goes from a place known as a range [*low, *high] (see the rule in
    // OnPicture): the range of its own place. Steps command 15 overtook go either way, one key
    // frame each.
    void PlaceOfStep(int dir, int keys, int* low, int* high) const {
        if (keys > 0) {
            for (int k = 0; k < keys; ++k) {
                const int before = clip_.KeyAtOrBefore(*low - 1);
                const int after = clip_.KeyAtOrAfter(*high + 1);
                *low = before >= 0 ? before : *low;
                *high = after >= 0 ? after : *high;
            }
            *low = std::max(0, *low - row_.bFrames);
            *high += row_.bFrames;
            return;
        }
        const int b = row_.bFrames;
        if (dir > 0) {
            const int key = clip_.KeyAtOrAfter(*high + 1);
            *low = std::max(0, *low + 1 - b);
            *high = key >= 0 ? std::max(*high, key + b) : *high;
        } else {
            const int key = clip_.KeyAtOrBefore(*low - 1);
            *low = key >= 0 ? std::max(0, key - b) : *low;
            *high = std::max(*low, *high - 1 + b);
        }
    }

    LoopbackNvr::Playback NvrPlayback() const {
        const auto streams = nvrServer_->RequestsOf(LoopbackNvr::Service::Stream);
        return streams.empty() ? LoopbackNvr::Playback{}
                               : nvrServer_->PlaybackOf(streams.back().threadId);
    }
    // Steps the NVR has served or holds, as a step command is sent: the index its own will have.
    int NvrStepsSoFar() const {
        const LoopbackNvr::Playback p = NvrPlayback();
        int waiting = 0;
        for (const LoopbackNvr::Request& r : p.afterSteps) {
            waiting += r.service == LoopbackNvr::Service::Step ? 1 : 0;
        }
        return static_cast<int>(p.stepOrdinals.size()) + p.steps + waiting;
    }
    // The picture a step to the frame of this place shows (see OnPicture).
    int PictureOfStepTo(int ordinal) const {
        const auto& packets = clip_.video.packets;
        if (ordinal < 0 || static_cast<size_t>(ordinal) >= packets.size()) {
            return -1;
        }
        int key = ordinal;
        while (key > 0 && !packets[static_cast<size_t>(key)].key) {
            --key;
        }
        int64_t last = -1;
        for (int o = key; o <= ordinal; ++o) {
            last = std::max(last, packets[static_cast<size_t>(o)].pts);
        }
        return static_cast<int>(last);
    }
    // The picture of the step the NVR served as its `index`th (-1: not served yet).
    int NvrStepPicture(int index) const {
        const LoopbackNvr::Playback p = NvrPlayback();
        if (index < 0 || static_cast<size_t>(index) >= p.stepOrdinals.size()) {
            return -1;
        }
        return PictureOfStepTo(p.stepOrdinals[static_cast<size_t>(index)]);
    }
    // Whether m is the picture of a step the NVR served as its `index`th or later (a step the
    // player sent no request for moves the count on).
    bool NvrStepShows(int index, int m) const {
        const LoopbackNvr::Playback p = NvrPlayback();
        for (size_t j = static_cast<size_t>(std::max(index, 0)); j < p.stepOrdinals.size(); ++j) {
            if (PictureOfStepTo(p.stepOrdinals[j]) == m) {
                return true;
            }
        }
        return false;
    }
    std::string StepWant(int index) const {
        const int picture = NvrStepPicture(index);
        return picture >= 0 ? std::to_string(picture) : "the picture of a step not served yet";
    }
    std::string NvrStepTargets() const {
        const LoopbackNvr::Playback p = NvrPlayback();
        std::string text;
        for (size_t j = 0; j < p.stepOrdinals.size(); ++j) {
            const int o = p.stepOrdinals[j];
            text += (j > 0 ? ", " : "") + std::string("frame ") + std::to_string(o) + " (picture " +
                    Text(PictureOfStepTo(o)) + ", sent " +
                    std::to_string(j < p.stepFrames.size() ? p.stepFrames[j].size() : 0) +
                    " frames)";
        }
        return text.empty() ? "nothing yet" : text;
    }
    // A step whose picture is the one already on screen shows no change: it is answered, and
    // so are the steps before it whose pictures are that one too. The player serves steps in
    // turn: while a step before it has another picture, that picture shows first, and this
    // step's picture comes again after it.
    bool OtherPictureBefore(size_t i) const {
        for (size_t j = 0; j < i; ++j) {
            const int picture =
                lateSteps_[j].nvrFrom >= 0 ? NvrStepPicture(lateSteps_[j].nvrFrom) : -1;
            if (picture >= 0 && picture != shown_) {
                return true;
            }
        }
        return false;
    }
    void SettleShownNvrSteps() {
        for (size_t i = lateSteps_.size(); shown_ >= 0 && i-- > 0;) {
            if (lateSteps_[i].nvrFrom >= 0 && NvrStepPicture(lateSteps_[i].nvrFrom) == shown_ &&
                !OtherPictureBefore(i)) {
                trace_ += " (step shows " + std::to_string(shown_) + ", on screen)";
                lateSteps_.erase(lateSteps_.begin(),
                                 lateSteps_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                NvrStepServed(NowMs());
                if (!lateSteps_.empty()) {
                    lateSteps_.front().bound = shown_;
                }
                break;
            }
        }
        if (nvrStepDue_.active) {
            bool pending = false;
            for (const LateStep& step : lateSteps_) {
                pending = pending || step.nvrFrom >= 0;
            }
            if (!pending) {
                nvrStepDue_.active = false;
            } else if (!stepCallAnswered_ && NowMs() > nvrStepDue_.deadlineMs) {
                std::string want;
                for (const LateStep& step : lateSteps_) {
                    if (step.nvrFrom >= 0) {
                        want += " " + StepWant(step.nvrFrom);
                    }
                }
                Fault("no picture of the step within " +
                      std::to_string(nvrStepDue_.deadlineMs - nvrStepDue_.fromMs) + " ms (shown " +
                      Text(shown_) + ", want" + want + ": the NVR stepped to " + NvrStepTargets() +
                      ")");
                nvrStepDue_.active = false;
            }
        }
    }
    // The player serves NVR steps in turn, each after the picture of the one before: a step
    // still pending has a step's time from that picture, however many went before it.
    void NvrStepServed(int64_t now) {
        if (nvrStepDue_.active) {
            nvrStepDue_ = StepDue{true, now, now + kStepMs + kSlackMs};
        }
    }
    bool NvrStepPending() const {
        for (const LateStep& step : lateSteps_) {
            if (step.nvrFrom >= 0) {
                return true;
            }
        }
        return false;
    }

    void CheckDue(int64_t now) {
        if (dueHeld_) {
            return;  // a decode is held: the due's clock stands still
        }
        if (due_.active && now > due_.deadlineMs) {
            Fault("no picture " + due_.what + " within " +
                  std::to_string(due_.deadlineMs - due_.fromMs) + " ms (shown " + Text(shown_) +
                  ")");
            due_.active = false;
        }
    }
    void CheckDueNow() { CheckDue(NowMs()); }

    void Observe(int ms) {
        const int64_t end = NowMs() + ms;
        while (NowMs() < end && faults_.size() < kMaxFaults) {
            Poll();
            Pause(2);
        }
    }

    void Wait(int delayMs) {
        if (delayMs >= 0) {
            Observe(delayMs);
            return;
        }
        // Until the picture stands still (3 s at most), and an NVR step from a settled pause has
        // shown its picture or is overdue.
        const int64_t end = NowMs() + 3000;
        while (NowMs() < end && faults_.size() < kMaxFaults &&
               (NowMs() - changedMs_ < kSettledMs || (nvrStepDue_.active && NvrStepPending()))) {
            Poll();
            Pause(2);
        }
    }

    // ------------------------------------------------------------------ commands

    // Near the end of the recording forward play is moved away from it first (at the end a
    // file-list player stops and the NVR runs dry). A player that stopped (file-list backward
    // play that reached the start) starts again, and the chain starts at its first picture.
    void Guard() {
        int status = Status();
        if (status != TarvPlayerStatusPlaying && status != TarvPlayerStatusPaused &&
            status != TarvPlayerStatusBackward) {
            trace_ += "\n  status " + std::to_string(status) + ": start again";
            due_.active = false;
            undo_.active = false;
            playTimeCheck_ = false;
            // The chain starts at the first picture of the new play (the decoder's calls go on
            // through the gate, each after a look, while the start is under way).
            dir_ = 1;
            bound_ = -1;
            free_ = true;
            seekTarget_ = -2;
            extraStarts_ = 0;
            nvrRunsBase_ = -1;
            const std::string was = shownMd5_;
            Command(TarvPlayerCmdStart);
            WaitFor([&] {
                Poll();
                return Status() == TarvPlayerStatusPlaying;
            });
            WaitFor(
                [&] {
                    Poll();
                    return shownMd5_ != was;
                },
                5000);
            return;
        }
        if (shown_ < 0) {
            return;
        }
        Action guard;
        guard.guard = true;
        const bool forwardish =
            status == TarvPlayerStatusPlaying || (status == TarvPlayerStatusPaused && dir_ > 0);
        if (forwardish && shown_ > FramesOf(row_) - 4 * FpsOf(row_)) {
            guard.kind = Kind::Seek;
            guard.value = 3;
            if (status == TarvPlayerStatusPaused && nvr_) {
                Do(Action{Kind::Resume, 0, false, 0, true});
            }
            Do(guard);
        }
    }

    void Do(const Action& a) {
        const int statusBefore = Status();
        if (a.kind == Kind::Seek && nvr_ && statusBefore != TarvPlayerStatusPlaying) {
            return;  // the NVR seeks from forward play only
        }
        const bool settled = NowMs() - changedMs_ >= kSettledMs;
        if (a.kind == Kind::Seek) {
            // A seek while the last one's first picture has not come: the chain may start at
            // that one's place and start again at this one's.
            extraStarts_ = free_ && seekTarget_ >= 0 ? extraStarts_ + 1 : 0;
            if (nvr_ && !(free_ && seekTarget_ >= 0)) {
                // The NVR's forward frames of the place left may run through the frame the seek
                // goes to, its first (sent from there before the NVR took the seek, or on their
                // way as it was asked): their pictures start with it as the seek's do. The runs
                // the NVR sends from that frame from here on are counted against this base.
                const LoopbackNvr::Playback p = NvrPlayback();
                nvrRunsBase_ = p.forwardRunsFromFirst - (p.forwardRunFrom == 0 ? 1 : 0);
            }
        } else if (a.kind != Kind::Speed && a.kind != Kind::Pause) {
            // From here pictures are judged by this command. A speed or a pause does not move
            // the NVR: the places of the seeks before may still show.
            extraStarts_ = 0;
            nvrRunsBase_ = -1;
        }
        trace_ += "\n  " + std::to_string(NowMs()) + " ms, status " + std::to_string(statusBefore) +
                  ", shown " + Text(shown_) + ": " + (a.guard ? "(guard) " : "") + KindName(a.kind);
        if (a.kind == Kind::Speed) {
            trace_ += " " + std::to_string(a.value);
        }
        int64_t seekArgument = 0;
        if (a.kind == Kind::Seek) {
            // NVR: back to the start of the recording (the loopback NVR plays its clip from the
            // start after every seek); file list: a second of the recording.
            seekArgument = nvr_ ? kNvrStart : a.value;
            trace_ += nvr_ ? " back to the start" : " " + std::to_string(a.value) + " s";
        }
        bool held = false;
        if (a.hold) {
            CheckDueNow();
            ArmHold(EngineCall::Decode);
            // A call already past the hold waits at the gate: it goes on after a look, and the
            // hold catches the next one.
            const int64_t holdEnd = NowMs() + 1500;
            while (!(held = WaitHeld(EngineCall::Decode, 2)) && NowMs() < holdEnd) {
                Poll();
            }
            trace_ += held ? ", decode held" : ", (no decode to hold)";
            if (held) {
                // The decode the hold caught may be the one whose picture is due: the due is
                // judged up to this moment, and its clock stands still while the decode is held
                // (the command after it then sets what is due).
                CheckDueNow();
                dueHeld_ = true;
            }
        }
        Poll();
        const int before = shown_;
        // Where the NVR's stream stands as the command goes out (-1: not known).
        const int nvrStand = nvr_ ? NvrStand() : -1;
        if (a.kind != Kind::Pause && a.kind != Kind::Speed) {
            // The command may leave backward play: the play time may follow the new way as
            // soon as it is sent (it is checked again once backward play has shown a picture).
            playTimeCheck_ = false;
        }
        const bool isStep = a.kind == Kind::StepForward || a.kind == Kind::StepBack;
        const int nvrStepsBefore = nvr_ && isStep ? NvrStepsSoFar() : -1;
        const int64_t callMs = NowMs();
        int rc = 0;
        int32_t value = a.value;
        switch (a.kind) {
            case Kind::Reverse:
                rc = Command(TarvPlayerCmdReverse);
                break;
            case Kind::Pause:
                rc = Command(TarvPlayerCmdPause);
                break;
            case Kind::Resume:
                rc = Command(TarvPlayerCmdResume);
                break;
            case Kind::StepForward:
                value = 1;
                rc = Command(TarvPlayerCmdFrameStep, &value);
                break;
            case Kind::StepBack:
                value = -1;
                rc = Command(TarvPlayerCmdFrameStep, &value);
                break;
            case Kind::Speed:
                rc = Command(TarvPlayerCmdSpeed, &value);
                break;
            case Kind::Seek:
                rc = Command(TarvPlayerCmdSeek, &seekArgument);
                break;
        }
        const int64_t answeredMs = NowMs();
        const int status = Status();
        if (answeredMs - callMs > longestCallMs_) {
            longestCallMs_ = answeredMs - callMs;
            longestCall_ = KindName(a.kind);
        }
        // What an acknowledgement may hold this call to (see kAckOwedMs): its late answer, or
        // the first one the NVR never answers until it is seen to go unanswered.
        const int64_t ackHoldMs =
            ackLateMs_ + (ackNever_ && nvrServer_->Count(LoopbackNvr::Service::Ack) <= 1
                              ? kAckWaitMs + kAckOwedMs
                              : 0);
        if (row_.anyMoment && !a.hold && answeredMs - callMs > kCommandCallMs + ackHoldMs) {
            // The NVR answers every command at once: a longer call waited for something else
            // (an answer to ACK_CMD the NVR gave late or never, past what it may hold a call).
            Fault(std::string(KindName(a.kind)) + " took " + std::to_string(answeredMs - callMs) +
                  " ms (the NVR answers every command at once, and ACK_CMD " + ackText_ + "; " +
                  std::to_string(nvrServer_->Count(LoopbackNvr::Service::Ack)) +
                  " ACK_CMD sent so far)");
        }
        stepLast_ = false;
        nvrStepLast_ = false;
        if (!isStep) {
            playCommandMs_ = answeredMs;
            // (A step after a step keeps the first one's due: one of their pictures is due.)
            nvrStepDue_.active = false;
        }
        if (rc == 0 && a.kind == Kind::Speed) {
            speedCode_ = value;
        }
        if (rc == 0 && a.kind == Kind::Pause) {
            stepsSincePause_ = false;
        }
        if (a.kind == Kind::Reverse || a.kind == Kind::Seek) {
            // File list: a step's frame that command 15 refused while it was on its way is
            // still the first picture of backward play (the frame a seek chose is taken as the
            // seek's own first picture below). It is a key frame no further from the picture
            // shown at the first of those steps than the steps go.
            int pending = unservedStep_.active ? 1 : 0;
            for (const LateStep& late : lateSteps_) {
                pending += std::max(late.keys, 1);
            }
            const int from = !lateSteps_.empty() ? lateSteps_.front().bound : unservedStep_.bound;
            // NVR: a step's picture may still show first, and play go on from it.
            std::vector<LateStep> nvrSteps;
            for (const LateStep& late : lateSteps_) {
                if (late.nvrFrom >= 0 && a.kind == Kind::Reverse) {
                    nvrSteps.push_back(late);
                }
            }
            lateSteps_ = nvrSteps;
            unservedStep_.active = false;
            // (A turn undone at once keeps them: the step's frame may show first in forward
            // play too, and in the backward play of the next turn.)
            if (a.kind == Kind::Reverse && !nvr_ && rc == 0 && pending > 0 && from >= 0 &&
                (status == TarvPlayerStatusBackward || status == TarvPlayerStatusPlaying)) {
                LateStep overtaken{true, 0, from};
                overtaken.keys = pending;
                lateSteps_.push_back(overtaken);
            }
        } else if (unservedStep_.active && rc == 0) {
            lateSteps_.push_back(unservedStep_);
            unservedStep_.active = false;
        }
        // A picture that changed while the command ran is taken without a direction: it may
        // be the old play's or the new one's.
        const bool wasFree = free_;
        const int wasTarget = seekTarget_;
        free_ = true;
        seekTarget_ = -2;
        // A step sent while an earlier step's picture is due shares that due (one of their
        // pictures is due), also when it ran out while the call waited (for an answer to
        // ACK_CMD the NVR gives late): it is judged once this step is counted below.
        stepCallAnswered_ = nvr_ && isStep;
        Poll();
        stepCallAnswered_ = false;
        free_ = wasFree;
        seekTarget_ = wasTarget;
        const int after = shown_;
        if (a.hold) {
            ReleaseHold(EngineCall::Decode);
            dueHeld_ = false;
        }
        trace_ += " -> " + std::to_string(rc) + ", status " + std::to_string(status) +
                  (after != before ? ", shown " + Text(after) : "") + ";";
        // What can no longer be judged: a hold or a new command came before its bound.
        due_.active = false;
        undo_.active = false;
        if (rc != 0 || before < 0 || after < 0) {
            if (rc == 0 && (a.kind == Kind::Seek || before < 0 || after < 0)) {
                // No picture to judge by (a damaged one, already a fault, or none yet): the
                // chain starts again at the next picture, in the way the player now plays.
                free_ = true;
                seekTarget_ = -2;
                bound_ = -1;
                if (status == TarvPlayerStatusBackward) {
                    dir_ = -1;
                } else if (status == TarvPlayerStatusPlaying) {
                    dir_ = 1;
                }
            }
            return;
        }
        const int low = std::min(before, after);
        const int high = std::max(before, after);
        const int oldDir = dir_;
        last_ = after;
        switch (a.kind) {
            case Kind::Reverse:
            case Kind::Resume:
                if (status == TarvPlayerStatusBackward) {
                    dir_ = -1;
                    bound_ = high;
                    playTimeCheck_ = nvr_;
                    // The NVR goes back from where its stream stood at the rewind, one key frame
                    // a second: the key frames it sends before the first earlier than the
                    // picture shown, and whether it has one at all.
                    int passed = 0;
                    bool earlier = true;
                    if (nvr_ && nvrStand >= 0) {
                        earlier = false;
                        for (auto k = clip_.keys.rbegin(); k != clip_.keys.rend(); ++k) {
                            if (clip_.decodeIndex[static_cast<size_t>(*k)] >= nvrStand) {
                                continue;
                            }
                            if (*k < high) {
                                earlier = true;
                                break;
                            }
                            ++passed;
                        }
                    }
                    if (!free_ && low > clip_.keys.front() && earlier) {
                        // The key frame before the picture shown, within one backward period
                        // (and one more for each later key frame the NVR sends first). The NVR
                        // sends forward frames for a while before it turns.
                        const int periodMs = 1000 * (1 + passed);
                        const int nvrTurnMs =
                            nvr_ ? (framesAfterRewind_ + 1) * 1000 / FpsOf(row_) : 0;
                        StartDue("of backward play", answeredMs, periodMs + nvrTurnMs + kSlackMs,
                                 high, true);
                    }
                } else if (status == TarvPlayerStatusPlaying) {
                    dir_ = 1;
                    bound_ = low;
                    playTimeCheck_ = false;
                    if (!nvr_ && !free_ && lateSteps_.empty() && oldDir < 0 && before == after &&
                        after + 1 < FramesOf(row_)) {
                        undo_ = Undo{true, true, after + 1, 12};
                    }
                    if (nvr_ && a.kind == Kind::Resume && stepsSincePause_ && !free_ && !held &&
                        before == after && speedCode_ == 1 &&
                        after + FpsOf(row_) < FramesOf(row_)) {
                        // Play resumed after steps goes on from the picture on screen (or from
                        // a step's picture that shows first): the next picture is the one
                        // after it, in time, and the pictures after follow one by one.
                        undo_ = Undo{true, true, after + 1, 12};
                        // An NVR that resumes from the key frame on screen sends the frames up
                        // to where it stood again first, at its pace: the next picture's frame
                        // comes that much later.
                        int resendMs = 0;
                        if (resumeAnswer_ == LoopbackNvr::ResumeAnswer::KeyFrameOnScreenAgain &&
                            nvrStand >= 0) {
                            int keyOrdinal = -1;
                            for (const int k : clip_.keys) {
                                const int d = clip_.decodeIndex[static_cast<size_t>(k)];
                                if (d <= nvrStand) {
                                    keyOrdinal = std::max(keyOrdinal, d);
                                }
                            }
                            if (keyOrdinal >= 0) {
                                resendMs = (nvrStand - keyOrdinal + 1) * 1000 / FpsOf(row_);
                            }
                        }
                        StartDue(kAfterResume, answeredMs, kStepMs + resendMs + kSlackMs, after,
                                 false);
                    }
                }
                break;
            case Kind::Pause:
                bound_ = dir_ > 0 ? low : high;
                break;
            case Kind::StepForward:
            case Kind::StepBack: {
                if (status != TarvPlayerStatusPaused) {
                    break;
                }
                const int step = a.kind == Kind::StepForward ? 1 : -1;
                dir_ = step;
                bound_ = step > 0 ? low : high;
                playTimeCheck_ = false;
                if (nvr_) {
                    // The picture of the step is judged exactly (OnPicture), the steps still
                    // pending before it first. From a settled pause it shows in time.
                    LateStep pending{true, step, after};
                    pending.nvrFrom = nvrStepsBefore;
                    if (!lateSteps_.empty()) {
                        pending.bound = lateSteps_.front().bound;
                    }
                    lateSteps_.push_back(pending);
                    // A picture that is no step's answer is judged as a fault only from a settled
                    // pause (pictures of play may still be on their way otherwise): the picture
                    // stood still, and so did the commands that play.
                    stepLast_ = settled && callMs - playCommandMs_ >= kSettledMs;
                    nvrStepLast_ = true;
                    stepsSincePause_ = true;
                    if (!nvrStepDue_.active) {
                        nvrStepDue_ = StepDue{true, answeredMs, answeredMs + kStepMs + kSlackMs};
                    }
                    SettleShownNvrSteps();
                    break;
                }
                if (!lateSteps_.empty() && lateSteps_.front().bound >= 0) {
                    // Sent while earlier steps were pending: it goes from the place they
                    // chose (the rule in OnPicture), the first of them from its own picture.
                    int placeLow = lateSteps_.front().bound;
                    int placeHigh = placeLow;
                    for (const LateStep& late : lateSteps_) {
                        if (late.nvrFrom < 0) {
                            PlaceOfStep(late.dir, late.keys, &placeLow, &placeHigh);
                        }
                    }
                    bound_ = step > 0 ? placeLow : placeHigh;
                    last_ = bound_;
                }
                unservedStep_ = LateStep{true, step, bound_};
                // File list: steps go from key frame to key frame. From a settled pause the
                // stream stands within a few frames of the picture shown; a step that has a key
                // frame to go to there shows it within 1 s.
                // (Steps sent together are taken together: a step sent while the one before it
                // had shown nothing has no bound of its own.)
                if (!free_ && lateSteps_.empty() && settled && !held && before == after) {
                    const int near = clip_.KeyAtOrBefore(after + row_.bFrames + 2);
                    const bool target = step < 0 ? near < after : clip_.KeyAtOrAfter(near + 1) >= 0;
                    if (target) {
                        StartDue(step > 0 ? "after a step forward" : "after a step back",
                                 answeredMs, kStepMs + kSlackMs, after, false);
                    }
                }
                break;
            }
            case Kind::Speed:
                bound_ = dir_ > 0 ? low : high;
                break;
            case Kind::Seek: {
                playTimeCheck_ = false;
                lateSteps_.clear();
                free_ = true;
                if (nvr_) {
                    dir_ = 1;
                    bound_ = -1;
                    seekTarget_ = 0;
                } else {
                    const int frame = a.value * FpsOf(row_);
                    dir_ = status == TarvPlayerStatusBackward ? -1 : 1;
                    bound_ = -1;
                    seekTarget_ = dir_ < 0 ? clip_.KeyAtOrBefore(frame) : clip_.KeyAtOrAfter(frame);
                }
                break;
            }
        }
        if (free_) {
            // The seek's first picture has not come: the picture shown belongs to the place
            // play left, which may lie anywhere against the new one.
            bound_ = -1;
        }
    }


    int NvrStand() const {
        const auto streams = nvrServer_->RequestsOf(LoopbackNvr::Service::Stream);
        return streams.empty() ? -1 : nvrServer_->PlaybackOf(streams.back().threadId).standOrdinal;
    }

    void StartDue(const std::string& what, int64_t fromMs, int limitMs, int bound, bool backward) {
        due_.active = true;
        due_.baseMs = limitMs;
        due_.what = what;
        due_.fromMs = fromMs;
        due_.deadlineMs = fromMs + limitMs;
        due_.bound = bound;
        due_.backward = backward;
    }

    struct Due {
        bool active = false;
        std::string what;
        int64_t fromMs = 0;
        int64_t deadlineMs = 0;
        int baseMs = 0;  // the limit it started with
        int bound = -1;
        bool backward = false;
    };
    struct LateStep {
        bool active = false;
        int dir = 0;
        int bound = -1;    // the first pending step's: the picture it goes from
        int keys = 0;      // > 0: steps command 15 overtook; a key frame at most this many away
        int nvrFrom = -1;  // NVR: the index the NVR gives this step among those it served
    };
    struct StepDue {
        bool active = false;
        int64_t fromMs = 0;
        int64_t deadlineMs = 0;
    };
    struct Undo {
        bool active = false;
        bool first = false;
        int next = -1;
        int left = 0;
    };

    const TurnRow row_;
    const uint64_t seed_;
    const bool nvr_;
    Clip clip_;
    TempDir files_;
    std::string path_;
    std::unique_ptr<LoopbackNvr> nvrServer_;
    int framesAfterRewind_ = 0;
    LoopbackNvr::StepAnswer stepAnswer_ = LoopbackNvr::StepAnswer::OneKeyFrame;
    LoopbackNvr::ResumeAnswer resumeAnswer_ = LoopbackNvr::ResumeAnswer::KeyFrameOnScreenAgain;
    char* handle_ = nullptr;
    int64_t timeBase_ = 0;  // play time of the recording's first second
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string trace_;
    std::vector<std::string> faults_;

    // What is shown.
    std::string shownMd5_;
    std::vector<uint8_t> lastLook_;  // the planes' bytes at the last look that digested them
    int lastLookWidth_ = -1;
    int lastLookHeight_ = -1;
    uint8_t lastTouch_ = 0;  // keeps the checked reads of SameAsLastLookKeep
    int64_t looks_ = 0;
    int64_t lookUs_ = 0;  // time spent in looks
    int shown_ = -1;
    int64_t changedMs_ = 0;
    // What may come.
    int dir_ = 1;
    int last_ = -1;
    int bound_ = -1;  // picture shown at the last command (-1: none to judge by)
    bool free_ = true;
    int seekTarget_ = -2;  // -2: any picture starts the chain
    int extraStarts_ = 0;  // seeks to seekTarget_ whose place may show before the last one's
    // The NVR's forward runs from its first frame before the last seek's place (-1: none
    // counted); each further one but the seek's own may start the pictures again there.
    int nvrRunsBase_ = -1;
    bool playTimeCheck_ = false;
    Due due_;
    Undo undo_;
    StepDue nvrStepDue_;             // an NVR step from a settled pause shows its picture in time
    bool stepLast_ = false;          // the last command was an NVR step from a settled pause
    bool nvrStepLast_ = false;       // the last command was an NVR step from a pause
    bool stepCallAnswered_ = false;  // a step's call returned and the step is not counted yet
    int64_t playCommandMs_ = 0;      // when the last command other than a step was answered
    bool stepsSincePause_ = false;   // NVR: steps taken since play was paused
    bool dueHeld_ = false;           // a decode is held: the due's clock stands still
    bool gateOpen_ = false;          // every decode waits at the gate for a look
    int64_t gateLooks_ = 0;          // decoder calls let through the gate after a look
    int speedCode_ = 1;
    std::string ackText_;
    int64_t ackLateMs_ = 0;  // the NVR answers ACK_CMD this late
    bool ackNever_ = false;  // the NVR never answers ACK_CMD
    int64_t longestCallMs_ = 0;
    std::string longestCall_;
    LateStep unservedStep_;            // the last command was a step, no picture since
    std::vector<LateStep> lateSteps_;  // steps a later command overtook, in order
};

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::vector<TurnRow> TurnRows(TestVideoCodec codec, bool nvr) {
    std::vector<TurnRow> rows;
    for (const TurnRow& row : kRows) {
        if (row.codec == codec && IsNvr(row) == nvr) {
            rows.push_back(row);
        }
    }
    return rows;
}

bool TurnRowSelected(const TurnRow& row) {
    const char* only = Env("TARV_TURN_ROW");
    return only == nullptr || std::string(only) == row.name;
}

std::vector<uint64_t> TurnSeeds(const TurnRow& row) {
    if (const char* one = Env("TARV_TURN_SEED")) {
        return {std::strtoull(one, nullptr, 10)};
    }
    if (const char* count = Env("TARV_TURN_SEEDS")) {
        std::vector<uint64_t> seeds;
        const uint64_t n = std::min<uint64_t>(std::strtoull(count, nullptr, 10), 100000);
        const char* baseText = Env("TARV_TURN_SEED_BASE");
        const uint64_t base = std::min<uint64_t>(
            baseText != nullptr ? std::strtoull(baseText, nullptr, 10) : 0, uint64_t{1} << 62);
        for (uint64_t s = 1; s <= n; ++s) {
            seeds.push_back(base + s);
        }
        return seeds;
    }
    // CI's seed of the row: fixed, different from row to row.
    return {NameHash(row.name) % 1000 + 1};
}

std::string RunTurnSequence(const TurnRow& row, uint64_t seed, std::string* trace) {
    TurnRun run(row, seed);
    return run.Run(trace);
}

void CheckTurnRow(const TurnRow& row) {
    if (!TurnRowSelected(row)) {
        GTEST_SKIP() << "TARV_TURN_ROW names another row";
    }
    // Under ThreadSanitizer 1080p frames decode several times slower than their pace: pictures
    // come out late and in bursts, and the row's judgement of when each is due says nothing
    // about the player. The test run leaves those rows to the other builds; a soak that names
    // its seeds runs them all the same, and reads their timing faults as such.
    const char* sanitize = Env("TARV_SANITIZE");
    if (row.fullHd && sanitize != nullptr && std::string(sanitize) == "thread" &&
        Env("TARV_TURN_SEEDS") == nullptr && Env("TARV_TURN_SEED") == nullptr) {
        GTEST_SKIP() << "1080p frames under ThreadSanitizer";
    }
    for (const uint64_t seed : TurnSeeds(row)) {
        std::string trace;
        const std::string faults = RunTurnSequence(row, seed, &trace);
        if (Env("TARV_TURN_TRACE") != nullptr) {
            std::printf("row %s, seed %llu: %s\n  %s\n", row.name,
                        static_cast<unsigned long long>(seed), faults.empty() ? "ok" : "FAULTS",
                        trace.c_str());
        }
        EXPECT_EQ(faults, "") << "row " << row.name << ", seed " << seed
                              << " (replay: TARV_TURN_ROW=" << row.name
                              << " TARV_TURN_SEED=" << seed << ")\ncommands and pictures:\n  "
                              << trace;
    }
}

}  // namespace tarv::test
