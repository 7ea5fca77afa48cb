// labels: slow
// Unloading the engine library while a host still has players: each case runs in a child
// process that loads the library, makes a player, lets it play (or not), unloads the library
// and then checks that it is gone and left no thread behind. The parent judges the child's exit
// status, so a crash or hang during unload fails the case instead of the suite. One case plays
// with sound (on SDL's disk driver, whose file shows the device is open) and stops just before
// the unload, so the sound device is still closing on the library's closer thread; in another
// the close is slow and the quit of SDL's audio subsystem takes the loader's lock (as SDL's
// unloading of a sound server's client libraries does), which the unload holds while it joins
// the closer thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/SlowSdlClose.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

// The few functions a child needs, looked up by their mangled names.
struct Functions {
    void* (*create)(char**, TarvWindow) = nullptr;
    int (*registerInfo)(const char*, TarvPlayerInfo*, int) = nullptr;
    int (*command)(const char*, EnumTarvPlayerControlCommand, void*) = nullptr;
    EnumTarvPlayerStatus (*status)(const char*) = nullptr;
    CTarvPlayerImageData* (*image)(const char*) = nullptr;
    void (*destroy)(const char*) = nullptr;
};

// Whether the file exists and holds bytes.
bool FileHasBytes(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

template <typename F>
bool Bind(void* library, const char* name, F& slot) {
    void* symbol = dlsym(library, name);
    slot = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

using tarv::test::WaitFor;

enum class Stage { Created, Ready, Playing, Paused };

struct UnloadCase {
    const char* name;
    Stage stage;         // how far the player gets before the unload
    bool destroyFirst;   // the host destroys the player before unloading
    bool sound = false;  // plays the recording with sound, then stops it right before unloading
    // The device's close takes this long, and quitting SDL's audio takes the loader's lock.
    int slowCloseMs = 0;
};

// Exit codes of the child: 0 success, otherwise the step that failed.
enum ChildExit {
    kOk = 0,
    kNoLibrary = 10,
    kNoSymbol,
    kNoPlayer,
    kNotReady,
    kNotPlaying,
    kNoPicture,
    kNotPaused,
    kCloseFailed,
    kStillLoaded,
    kThreadsLeft,
    kNoSound,
    kNotStopped,
    kSoundNotReleased,
};

int RunChild(const char* libraryPath, const std::string& recording, const std::string& soundFile,
             const UnloadCase& c) {
    if (c.sound) {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", soundFile.c_str(), 1);
    }
    // A first thread makes a sanitizer start its own helper thread now rather than later.
    std::thread([] {}).join();
    const int threadsBefore = ThreadCount();
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return kNoLibrary;
    }
    Functions f;
    if (!Bind(library, "_Z16CreateTarvPlayerPPcm", f.create) ||
        !Bind(library, "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi", f.registerInfo) ||
        !Bind(library, "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv", f.command) ||
        !Bind(library, "_Z19GetTarvPlayerStatusPKc", f.status) ||
        !Bind(library, "_Z22GetTarvPlayerImageDataPKc", f.image) ||
        !Bind(library, "_Z17DestoryTarvPlayerPKc", f.destroy)) {
        return kNoSymbol;
    }
    char* handle = nullptr;
    if (f.create(&handle, 0) == nullptr || handle == nullptr) {
        return kNoPlayer;
    }
    if (c.stage != Stage::Created) {
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.recordType = -1;
        info.mediaPath = recording.c_str();
        if (f.registerInfo(handle, &info, 0) != 0 ||
            !WaitFor([&] { return f.status(handle) == TarvPlayerStatusReady; }, 20000)) {
            return kNotReady;
        }
    }
    if (c.stage == Stage::Playing || c.stage == Stage::Paused) {
        if (f.command(handle, TarvPlayerCmdStart, nullptr) != 0 ||
            !WaitFor([&] { return f.status(handle) == TarvPlayerStatusPlaying; }, 20000)) {
            return kNotPlaying;
        }
        if (!WaitFor([&] { return f.image(handle) != nullptr; }, 20000)) {
            return kNoPicture;
        }
    }
    if (c.sound) {
        uint8_t on = 1;
        if (f.command(handle, TarvPlayerCmdAudio, &on) != 0 ||
            !WaitFor([&] { return FileHasBytes(soundFile); }, 20000)) {
            return kNoSound;
        }
        if (c.slowCloseMs > 0) {
            tarv::test::SetSdlCloseDelayMs(c.slowCloseMs);
            tarv::test::SetSdlAudioQuitTakesLoaderLock(true);
        }
        if (f.command(handle, TarvPlayerCmdStop, nullptr) != 0 || f.status(handle) != 0) {
            return kNotStopped;
        }
    }
    if (c.stage == Stage::Paused && (f.command(handle, TarvPlayerCmdPause, nullptr) != 0 ||
                                     f.status(handle) != TarvPlayerStatusPaused)) {
        return kNotPaused;
    }
    if (c.destroyFirst) {
        f.destroy(handle);
    }
    std::free(handle);
    if (dlclose(library) != 0) {
        return kCloseFailed;
    }
    if (dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr) {
        return kStillLoaded;
    }
    // The unload let SDL's audio subsystem go (on this thread, under the loader's lock).
    if (c.slowCloseMs > 0 && tarv::test::SdlAudioQuitsDone() == 0) {
        return kSoundNotReleased;
    }
    // Threads end asynchronously once joined; give the kernel a moment to reap them.
    if (!WaitFor([&] { return ThreadCount() <= threadsBefore; }, 2000)) {
        return kThreadsLeft;
    }
    return kOk;
}

class LibraryUnload : public ::testing::TestWithParam<UnloadCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tarv::test::TempDir;
        tarv::test::RecordingSpec spec;
        spec.video.width = 160;
        spec.video.height = 96;
        spec.video.frames = 250;  // 10 s: still playing when the child unloads
        const int64_t local = spec.start_utc + 8 * 3600;
        recording_ = new std::string(dir_->File(tarv::test::RecordingFileName(local, local + 10)));
        tarv::test::WriteRecording(*recording_, spec);
        spec.audio.codec = tarv::test::TestAudioCodec::Mulaw;
        spec.audio.duration_ms = 10000;
        spec.start_utc += 20;
        soundRecording_ =
            new std::string(dir_->File(tarv::test::RecordingFileName(local + 20, local + 30)));
        tarv::test::WriteRecording(*soundRecording_, spec);
    }
    static void TearDownTestSuite() {
        delete recording_;
        delete soundRecording_;
        delete dir_;
    }
    static tarv::test::TempDir* dir_;
    static std::string* recording_;
    static std::string* soundRecording_;
};

tarv::test::TempDir* LibraryUnload::dir_ = nullptr;
std::string* LibraryUnload::recording_ = nullptr;
std::string* LibraryUnload::soundRecording_ = nullptr;

TEST_P(LibraryUnload, ChildUnloadsCleanly) {
    const char* libraryPath = std::getenv("TARV_ENGINE_LIB");
    ASSERT_TRUE(libraryPath != nullptr && *libraryPath != '\0') << "TARV_ENGINE_LIB is not set";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const UnloadCase& c = GetParam();
        _exit(RunChild(libraryPath, c.sound ? *soundRecording_ : *recording_,
                       dir_->File(std::string(c.name) + ".raw"), c));
    }
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hangs";
    }
    ASSERT_TRUE(WIFEXITED(status))
        << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), kOk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryUnload,
    ::testing::Values(UnloadCase{"PlayingPlayer", Stage::Playing, false},
                      UnloadCase{"PausedPlayer", Stage::Paused, false},
                      UnloadCase{"ReadyPlayer", Stage::Ready, false},
                      UnloadCase{"UnregisteredPlayer", Stage::Created, false},
                      UnloadCase{"DestroyedThenUnloaded", Stage::Playing, true},
                      UnloadCase{"StoppedWithSoundClosing", Stage::Playing, false, true},
                      UnloadCase{"StoppedWithSoundClosingSlowly", Stage::Playing, false, true,
                                 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
