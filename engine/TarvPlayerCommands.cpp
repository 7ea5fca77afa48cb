// The player's control commands, sound switch, renderer pause and view ratio.
#include <algorithm>
#include <cwchar>

#include "engine/CCameraPlayer.h"
#include "engine/PlaybackPlayer.h"
#include "engine/TarvPlayer.h"
#include "platform/Clock.h"

namespace {

// The int32 argument of a command; null when the caller gave none.
const int32_t* IntArgument(void* argument) {
    // Null passes through the cast unchanged, so callers test the returned pointer before they
    // read it.
    return static_cast<const int32_t*>(argument);
}

}  // namespace

// False means refused, but true does not prove that something happened: an unknown command returns
// true. A missing argument is also accepted without effect by the view, ratio and zoom commands,
// while the stream, seek, speed, frame and sound commands refuse it.
bool TarvPlayer::SendCommand(int command, void* argument) {
    switch (command) {
        case TarvPlayerCmdStart: {
            // Decided under the thread lock: the connect thread reads auto-play under it too,
            // so exactly one of the two starts the play thread.
            std::lock_guard<std::mutex> guard(threadLock_);
            // This is the one permitted nesting of the session lock inside the thread lock. A
            // status other than 0 or 5 starts nothing and still returns true.
            int status = GetStatus();
            if (status == 0) {
                // Set before the thread starts, so that the connect thread finds auto-play on and
                // goes on to start the play thread itself.
                autoPlay_ = true;
                StartConnectThreadLocked();
            } else if (status == 5) {
                StartPlayThreadLocked();
            }
            return true;
        }
        case TarvPlayerCmdStop: {
            {
                // The inner block gives the lock back before JoinThreads, which must be called
                // without it. Clearing auto-play first keeps a connect thread that has not read it
                // yet from starting play.
                std::lock_guard<std::mutex> guard(threadLock_);
                autoPlay_ = false;
            }
            JoinThreads();
            // Released only after both threads are joined, so neither can still be opening or
            // starting the session.
            ReleaseSession();
            return true;
        }
        case TarvPlayerCmdResume: {
            // A camera player without a session falls through to the playback test, fails it, and
            // only has its renderer released.
            if (auto camera = IsCamera() ? Camera() : nullptr) {
                camera->ResumeVideo();
            } else if (IsPlayback()) {
                auto session = Playback();
                if (GetStatus() == 0 || (session && session->PlayEnded())) {
                    return false;
                }
                if (session) {
                    session->Resume();
                }
            }
            if (renderer_) {
                // Ends the hold that PauseRenderer placed on the picture; it runs for camera and
                // recordings players alike, after the session has been told to resume.
                renderer_->ReleasePicture();
            }
            return true;
        }
        case TarvPlayerCmdPauseWait:
        case TarvPlayerCmdPause: {
            if (pauseWaiting_.load() || GetStatus() == 0) {
                return false;
            }
            if (auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr;
                session && session->PlayEnded()) {
                return false;  // the list has ended: the session stops, nothing pauses
            }
            // Only the waiting command in a render mode other than 1 waits for the held picture.
            // In mode 1, both pause commands are plain.
            bool plain = command == TarvPlayerCmdPause || renderMode_.load() == 1;
            PauseRenderer(plain);
            // The session is fetched afresh because PauseRenderer may have blocked for about three
            // seconds; the reference taken for the check above ended with that if statement.
            if (auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr) {
                session->Pause();
            }
            if (auto camera = IsCamera() ? Camera() : nullptr) {
                camera->Pause();
            }
            return true;
        }
        case TarvPlayerCmdNotify: {
            wchar_t text[32];
            std::swprintf(text, 32, L"%d:%s", 14, handle_.c_str());
            PushNotification(text);
            return true;
        }
        case TarvPlayerCmdSelectView: {
            const int32_t* value = IntArgument(argument);
            if (value == nullptr) {
                return true;
            }
            if (GetWindow() == 0 || !renderer_) {
                return false;
            }
            // Only the value 1 makes the view active; any other value clears it and switches the
            // sound off with it.
            renderer_->ActiveView.store(*value == 1);
            ApplyAudioState(*value == 1);
            return true;
        }
        case TarvPlayerCmdViewRatio: {
            const int32_t* value = IntArgument(argument);
            if (value == nullptr) {
                return true;
            }
            if (GetWindow() == 0) {
                return false;
            }
            return SetViewRatio(*value);
        }
        case TarvPlayerCmdZoomStep: {
            const int32_t* value = IntArgument(argument);
            if (value == nullptr) {
                return true;
            }
            if (GetWindow() == 0 || !renderer_) {
                return false;
            }
            int level = renderer_->ZoomLevel.load();
            // The level stays within 1 to 7: a step up from 7 gives min(8, 7) = 7, and a step down
            // from 1 gives max(0, 1) = 1. A value of 0 counts as a step down.
            level = *value > 0 ? std::min(level + 1, 7) : std::max(level - 1, 1);
            renderer_->ZoomLevel.store(level);
            return true;
        }
        case TarvPlayerCmdSelectStream:
        case TarvPlayerCmdSourceKind: {
            auto camera = IsCamera() ? Camera() : nullptr;
            const int32_t* value = IntArgument(argument);
            if (!camera || value == nullptr) {
                return false;
            }
            int32_t index = *value;
            if (command == TarvPlayerCmdSourceKind) {
                // Choosing the kind already in use is refused, which avoids reconnecting the
                // stream for nothing.
                if (*value == camera->SourceKind()) {
                    return false;
                }
                camera->SetSourceKind(*value);
                // Here the argument was a source kind, not a stream index, so the index to connect
                // comes from the session after the kind has changed.
                index = camera->SelectedStream();
            }
            // The session attaches its sinks and the sound switch to the new receivers; the
            // renderer joins them here too, as the play thread may not have added it yet.
            if (!camera->ConnectStream(index)) {
                return false;
            }
            if (renderer_) {
                camera->AddSink(renderer_.get());
            }
            ApplyAudioState(audioEnabled_.load());
            return true;
        }
        case TarvPlayerCmdSeek:
        case TarvPlayerCmdSpeed:
        case TarvPlayerCmdSpeedStep:
        case TarvPlayerCmdReverse:
        case TarvPlayerCmdFrameStep: {
            auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr;
            int status = session ? session->GetStatus() : 0;
            // Once the file list has ended the session stops: no command is served.
            if (!session || status == 0 || session->PlayEnded()) {
                return false;
            }
            if (command == TarvPlayerCmdReverse) {
                if (status == 1 || status == 2) {
                    // The session turns its stream round; the frames forward play handed to
                    // the renderer and not shown yet are dropped there, never waited for.
                    session->Rewind();
                    if (status == 2 && renderer_) {
                        renderer_->ReleasePicture();
                    }
                } else if (status == 3) {
                    // Status 3 gets a pause and an immediate resume, without Rewind. The remaining
                    // non-zero statuses change nothing and still return true.
                    session->Pause();
                    session->Resume();
                }
                return true;
            }
            // The other four read an argument: a missing one is refused.
            if (argument == nullptr) {
                return false;
            }
            if (command == TarvPlayerCmdSeek) {
                // Seek reads a 64-bit value, unlike its neighbours, which read 32 bits, so the
                // caller's argument must point to a full int64.
                return session->Seek(*static_cast<const int64_t*>(argument));
            }
            int32_t value = *IntArgument(argument);
            if (command == TarvPlayerCmdSpeed) {
                session->SetSpeed(value);
            } else if (command == TarvPlayerCmdSpeedStep) {
                session->StepSpeed(value);
            } else {
                session->StepFrame(value);
            }
            return true;
        }
        case TarvPlayerCmdAudio: {
            if (argument == nullptr) {
                return false;
            }
            // The switch is read as a single byte, and any non-zero value means on.
            bool on = *static_cast<const uint8_t*>(argument) != 0;
            if (on != audioEnabled_.load()) {
                ApplyAudioState(on);
            }
            return true;
        }
        case TarvPlayerCmdMute: {
            if (argument == nullptr) {
                return false;
            }
            bool on = *static_cast<const uint8_t*>(argument) != 0;
            if (on != mute_.load()) {
                // Stored before ApplyAudioState, which reads it to work out the effective sound.
                // The enabled switch is passed back unchanged, so unmuting restores the earlier
                // state.
                mute_.store(on);
                ApplyAudioState(audioEnabled_.load());
            }
            return true;
        }
        default:
            return true;
    }
}

// Keeps the requested switch apart from what the sessions receive: enabled while muted stores true
// but sends false. With no session, only the switch is stored.
bool TarvPlayer::ApplyAudioState(bool enabled) {
    audioEnabled_.store(enabled);
    bool effective = enabled && !mute_.load();
    if (auto session = Playback()) {
        session->SetAudioEnabled(effective);
    }
    if (auto camera = Camera()) {
        camera->SetAudioOutput(effective);
        camera->SetAudioListen(effective);
    }
    return true;
}

void TarvPlayer::PauseRenderer(bool plain) {
    if (!renderer_) {
        return;
    }
    renderer_->HoldPicture(plain);
    if (!plain) {
        pauseWaiting_.store(true);
        // Joined at once, so the calling thread blocks until the picture is held or the looks run
        // out.
        std::thread wait(&TarvPlayer::PauseWaitThreadProc, this);
        wait.join();
        pauseWaiting_.store(false);
    }
}

void TarvPlayer::PauseWaitThreadProc() {
    // Up to 301 looks, 10 ms apart, for the renderer to report its picture held.
    for (int check = 0; check <= 300; ++check) {
        // Running out of looks, after about 3 seconds, is not reported; the pause simply carries
        // on.
        if (renderer_->PictureHeld.load()) {
            return;
        }
        tarv::Clock().SleepMs(10);
    }
}

bool TarvPlayer::SetViewRatio(int mode) {
    if (!renderer_) {
        return false;
    }
    renderer_->ViewRatio.store(mode);
    // Mode 0 alone keeps the aspect. Both values must be stored before Resize, which builds the
    // layout from them.
    renderer_->KeepAspect.store(mode == 0);
    // Rebuilds the layout from the stored picture size with the new keep-aspect flag.
    renderer_->Resize();
    int type = type_.load();
    if (type == kPlayerTypeCamera) {
        // The mode is also kept in the description that matches the player type; a player of
        // another type changes only its renderer.
        cameraRecord_.viewRatio = mode;
    } else if (IsPlaybackType(type)) {
        playbackRecord_.viewRatio = mode;
    }
    return true;
}
