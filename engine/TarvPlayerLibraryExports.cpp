// The library's exported functions: each finds its player, holds a reference to it for the
// whole call, and forwards to the player or its renderer. None throws (every body runs inside
// a catch-all that answers the failure value) and none traces.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayer.h"
#include "engine/TarvPlayerLibrary.h"
#include "engine/TarvPlayerRecords.h"
#include "media/CDecoderInterface.h"
#include "media/CTarvPlayerImageData.h"

namespace {

// Every export keeps the player it found in a named local of this type for the whole call: a
// temporary would let a concurrent destroy delete the player while the call still uses it.
using PlayerRef = std::shared_ptr<TarvPlayer>;

// Runs body and answers its result, or fail when it throws.
template <typename R, typename F>
R Guarded(R fail, F&& body) noexcept {
    try {
        // The body's value converts to R. R is deduced from fail unless the caller names it, so
        // the calls that fail with nullptr or with a 64-bit 0 spell the type out.
        return body();
    } catch (...) {
        // By the time fail is returned, unwinding has destroyed the body's locals, including its
        // player reference. The catch-all also matters because an exception leaving a noexcept
        // function ends the process.
        return fail;
    }
}

template <typename F>
void GuardedVoid(F&& body) noexcept {
    // With no result to give, a throw just ends the body early: steps already done stay done and
    // the host is not told.
    try {
        body();
    } catch (...) {
    }
}

// Buffer form: a non-empty text shorter than size zeroes the whole buffer and is copied into
// it (so it ends with a zero byte); anything else answers -1 and leaves the buffer alone.
int CopyToBuffer(const std::string& text, char* buffer, int size) {
    // The text needs room for its ending zero: 5 bytes fit a size of 6 but not of 5. Zero and
    // negative sizes are refused first, since a negative size turned into size_t below would
    // become a huge length.
    if (buffer == nullptr || text.empty() || size <= 0 ||
        static_cast<int64_t>(text.size()) >= static_cast<int64_t>(size)) {
        return -1;
    }
    // Size bytes are written whatever the text's length, so size has to be the buffer's true
    // capacity: 5 bytes of text with a size of 64 write 64 bytes. This fill also supplies the
    // ending zero, as the copy below brings none.
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::memcpy(buffer, text.data(), text.size());
    return 0;
}

// A new zero-terminated malloc'ed copy; null for an empty text or when memory runs out.
char* NewText(const std::string& text) {
    // Null stands for both an empty text and a failed allocation, so callers report an empty name
    // or path as -1 rather than handing out "".
    if (text.empty()) {
        return nullptr;
    }
    // The extra zeroed byte is the terminator. The memory has to come from the malloc family,
    // because the host releases it with free().
    char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
    }
    return copy;
}

// Allocating form: a non-empty text replaces *out with a new copy, freeing the text *out held.
// The copy is made first, so a failure (-1) leaves *out as it was.
int CopyToAllocated(const std::string& text, char** out) {
    if (out == nullptr) {
        return -1;
    }
    char* copy = NewText(text);
    if (copy == nullptr) {
        return -1;
    }
    // The pointer the host passes in must be null or hold a text from malloc; an uninitialised one
    // would be freed here.
    std::free(*out);
    *out = copy;
    return 0;
}

// The result is empty when no player matches, so callers test it before use, either directly or
// through RendererOf.
PlayerRef Find(const char* handle) {
    return FindTarvPlayerByText(handle);
}

// The pointer is borrowed from the player and is good only while the caller's PlayerRef lives,
// since the player's destructor deletes the renderer. A non-null result also proves that the
// player was found, so callers test the renderer alone and then use the player freely.
CDecoderInterface* RendererOf(const PlayerRef& player) {
    return player ? player->Renderer() : nullptr;
}

// The current picture's RGB companion; bits other than 24 and 32 give null.
CTarvPlayerImageRGBData* CurrentRGB(const PlayerRef& player, int bits) {
    // The depth is tested before the player is looked at, so a wrong depth gives null whether or
    // not the player exists.
    if (bits != 24 && bits != 32) {
        return nullptr;
    }
    CDecoderInterface* renderer = RendererOf(player);
    return renderer ? renderer->GetCurrentImageRGB(bits) : nullptr;
}

// Shared body of the two zoom exports, which differ only in the direction they pass.
int Zoom(const char* handle, int step, bool in) {
    PlayerRef player = Find(handle);
    CDecoderInterface* renderer = RendererOf(player);
    // The order matters: the renderer test comes first because it also covers a missing player,
    // whose GetWindow could not be called. Zooming needs a window, and both ends of the range 0 to
    // 100 are accepted.
    if (renderer == nullptr || player->GetWindow() == 0 || step < 0 || step > 100) {
        return -1;
    }
    // A step of 0 succeeds without reaching the renderer, but only after the checks above: on a
    // player without a window it still gives -1.
    if (step == 0) {
        return 0;
    }
    return (in ? renderer->ZoomIn(step) : renderer->ZoomOut(step)) ? 0 : -1;
}

int PreviewImage(const char* handle, int64_t time, CTarvPlayerImageRGBData** out,
                 bool ownConnection) {
    PlayerRef player = Find(handle);
    if (!player || out == nullptr) {
        return -1;
    }
    // Unlike most calls here, the player's own int answer is passed on unchanged. The named
    // reference keeps the player alive while the call waits for its picture.
    return ownConnection ? player->GetPreviewImageByThread(time, out)
                         : player->GetPreviewImage(time, out);
}

}  // namespace

// ---------------------------------------------------------------- Player life and control

void* CreateTarvPlayer(char** handleOut, TarvWindow window) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        // Without a place for the handle the player could never be addressed or destroyed.
        if (handleOut == nullptr) {
            return nullptr;
        }
        // The player is created before its handle text is copied, because the text comes from the
        // player; the failure branch below therefore has a registered player to take back.
        PlayerRegistry& registry = PlayerRegistry::Instance();
        PlayerRef player = registry.Create(window);
        if (!player) {
            return nullptr;
        }
        char* text = NewText(player->GetHandle());
        if (text == nullptr) {
            // No handle for the host: take the player back rather than leave it unreachable.
            registry.Remove(player.get());
            return nullptr;
        }
        // Reached only when both the player and the text exist, so a failed creation leaves the
        // host's pointer as it was. What it held before must be null or a text from malloc.
        std::free(*handleOut);
        *handleOut = text;
        // The address carries no ownership: the local reference ends with this return and the
        // registry's entry is what keeps the player alive. The host may use it with the void*
        // overloads but must not delete it.
        return player.get();
    });
}

int RegisterTarvPlayerInfo(const char* handle, TarvPlayerInfo* info, int autoPlay) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        // The record is validated as a whole before anything is built from it, so a refused record
        // changes nothing in the player.
        if (!player || info == nullptr || !IsValidTarvPlayerInfo(*info)) {
            return -1;
        }
        // Only exactly 1 starts playing; 2 or -1 registers without starting, as 0 does.
        const bool play = autoPlay == 1;
        // Stays false for a kind other than 1 and 2, so such a record ends as -1 without reaching
        // the player.
        bool registered = false;
        if (info->playerKind == 1) {
            registered = player->RegisterInfo(kPlayerTypeCamera, MakeCameraRecord(*info), play);
        } else if (info->playerKind == 2) {
            registered = player->RegisterInfo(kPlayerTypePlayback, MakePlaybackRecord(*info), play);
        }
        return registered ? 0 : -1;
    });
}

void RegisterTarvPlayerCallback(const char* handle, void* notificationList) {
    GuardedVoid([&] {
        PlayerRef player = Find(handle);
        // A null list is ignored, so this call cannot take away a list set earlier.
        if (player && notificationList != nullptr) {
            // The cast cannot be checked: the pointer must really be a NotificationList. The
            // player receives the host's own list, which therefore has to stay valid for as long
            // as the player may append to it.
            player->SetNotificationList(static_cast<NotificationList*>(notificationList));
        }
    });
}

void DestoryTarvPlayer(const char* handle) {
    GuardedVoid([&] {
        if (handle == nullptr) {
            return;
        }
        // Taken out of the registry first, so that exactly one of several destroys stops it
        // and no new call finds it while it stops.
        PlayerRef player = PlayerRegistry::Instance().Take(handle);
        if (!player) {
            return;
        }
        if (CDecoderInterface* renderer = player->Renderer()) {
            // Painting is stopped before the window id is cleared, so the window is not taken away
            // under a running paint timer. A throw here still releases the player, which has
            // already left the registry.
            renderer->StopPaintTimer();
            player->SetWindow(0);
        }
        // Releasing the last reference deletes the player; its destructor joins its threads,
        // closes its session and deletes its renderer. A call still running on another thread
        // keeps it alive until that call returns.
        player.reset();
    });
}

// Detaches the window only: the player stays registered under its handle, goes on with what it was
// doing, and can be given a window again through ResetTarvPlayerHwnd.
void DestoryTarvPlayerHwnd(const char* handle) {
    GuardedVoid([&] {
        PlayerRef player = Find(handle);
        if (CDecoderInterface* renderer = RendererOf(player)) {
            renderer->StopPaintTimer();
            player->SetWindow(0);
        }
    });
}

void ResetTarvPlayerHwnd(const char* handle, TarvWindow window) {
    GuardedVoid([&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        if (renderer == nullptr) {
            return;
        }
        // A window of 0 leaves the present window and its painting as they are, so this is no way
        // to detach one; only the resize below still runs.
        if (window != 0) {
            // Stop, change, start: the paint timer is not running while the id changes, and it
            // begins again with the new window already set.
            renderer->StopPaintTimer();
            player->SetWindow(window);
            renderer->StartPaintTimer();
        }
        // Comes after the change so that it applies to the new window.
        renderer->Resize();
    });
}

void ResizeTarvPlayer(const char* handle) {
    GuardedVoid([&] {
        PlayerRef player = Find(handle);
        if (CDecoderInterface* renderer = RendererOf(player)) {
            renderer->Resize();
        }
    });
}

void ResizeTarvPlayer(void* player) {
    GuardedVoid([&] {
        // The pointer serves only as a key to search for and is not dereferenced here, so passing
        // that of a destroyed player finds nothing and the call does nothing.
        PlayerRef found = PlayerRegistry::Instance().FindByPointer(player);
        if (CDecoderInterface* renderer = RendererOf(found)) {
            renderer->Resize();
        }
    });
}

int SendTarvPlayerCommand(const char* handle, EnumTarvPlayerControlCommand command,
                          void* argument) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player) {
            return -1;
        }
        // The argument is forwarded untouched, so it must point to the type listed beside the
        // command in the enumeration; a void* gives no way to check it here. Command numbers
        // outside the enumeration are passed on too.
        return player->SendCommand(static_cast<int>(command), argument) ? 0 : -1;
    });
}

int TarvPlayerSkipDecodeFrame(const char* handle, int flag) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        if (renderer == nullptr) {
            return -1;
        }
        // Any non-zero flag turns skipping on. The request is only stored here, and the call
        // returns without waiting for it to take effect.
        renderer->SkipFrames.store(flag != 0);
        return 0;
    });
}

int GetTarvPlayerMute(const char* handle, int* out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        // A refused call leaves *out unwritten, so the host should look at the result before
        // reading the value.
        if (!player || out == nullptr) {
            return -1;
        }
        *out = player->IsMuted() ? 1 : 0;
        return 0;
    });
}

int SetTarvPlayerMute(const char* handle, int value) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player) {
            return -1;
        }
        // Only exactly 1 mutes, so 2 unmutes, whereas command 18 takes any non-zero byte as muted.
        player->SetMuted(value == 1);
        // Passing the present on/off state back in puts the new mute flag into effect without
        // changing whether audio is enabled. It has to follow SetMuted, or the old flag would be
        // applied.
        player->ApplyAudioState(player->AudioEnabled());
        return 0;
    });
}

int SetTarvPlayerZoomIn(const char* handle, int step) {
    return Guarded(-1, [&] { return Zoom(handle, step, true); });
}

int SetTarvPlayerZoomOut(const char* handle, int step) {
    return Guarded(-1, [&] { return Zoom(handle, step, false); });
}

int SetTarvPlayerViewCenter(const char* handle, int x, int y, int flag) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        // Only negative coordinates are refused here; how far x and y may go is left to the
        // renderer, whose refusal also becomes -1.
        if (renderer == nullptr || player->GetWindow() == 0 || x < 0 || y < 0) {
            return -1;
        }
        return renderer->SetViewCenter(x, y, flag) ? 0 : -1;
    });
}

int CheckSupportHardwareDecode() {
    // Success is 0 as in the other int exports, so a host that tests the result as a truth value
    // reads it backwards. This check and the two below ask the registry and need no player.
    return Guarded(-1, [] { return PlayerRegistry::Instance().HardwareDecodeFound() ? 0 : -1; });
}

int CheckSupportHEVCHardwareDecode() {
    return Guarded(-1, [] { return PlayerRegistry::Instance().HevcDecodeFound() ? 0 : -1; });
}

int CheckSupportDirectX() {
    return Guarded(-1, [] { return PlayerRegistry::Instance().Direct3DFound() ? 0 : -1; });
}

// ---------------------------------------------------------------- State and times

EnumTarvPlayerStatus GetTarvPlayerStatus(const char* handle) {
    return Guarded(TarvPlayerStatusIdle, [&] {
        PlayerRef player = Find(handle);
        // An unknown handle and an idle player both read as 0, so a host polling for 5 or 4 with a
        // wrong handle would wait for ever.
        return player ? static_cast<EnumTarvPlayerStatus>(player->GetStatus())
                      : TarvPlayerStatusIdle;
    });
}

EnumTarvPlayerSpeed GetTarvPlayerSpeed(const char* handle) {
    // No enumerator has the value 0, so unlike the status, a speed of 0 cannot be mistaken for one
    // of the named speeds.
    return Guarded(static_cast<EnumTarvPlayerSpeed>(0), [&] {
        PlayerRef player = Find(handle);
        return player ? player->GetSpeed() : static_cast<EnumTarvPlayerSpeed>(0);
    });
}

int64_t GetTarvPlayerPlayTime(const char* handle) {
    // With a plain 0 and no named type, R would be int and a time such as 3000000000 would not
    // survive the conversion.
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        // The condition groups as (player && IsPlayback()), so a live camera gives 0 like an
        // unknown handle. The file and range times below make no such test and leave the answer to
        // the player.
        return player && player->IsPlayback() ? player->GetPlayTime() : 0;
    });
}

int64_t GetTarvPlayerFilePlayTime(const char* handle) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        return player ? player->GetFilePlayTime() : 0;
    });
}

int64_t GetTarvPlayerFileTimeLength(const char* handle) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        return player ? player->GetFileTimeLength() : 0;
    });
}

int64_t GetTarvPlayerStartTime(const char* handle) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        return player ? player->GetStartTime() : 0;
    });
}

int64_t GetTarvPlayerEndTime(const char* handle) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        return player ? player->GetEndTime() : 0;
    });
}

float GetTarvPlayerServerTimeZone(const char* handle) {
    return Guarded(0.0f, [&] {
        PlayerRef player = Find(handle);
        return player ? player->GetServerTimeZone() : 0.0f;
    });
}

int64_t GetTarvPlayerPlayTimeInfoSize(const char* handle, EnumRecordType recordType) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        // A count of 0 can mean no entries or no player. The type given here has to be given to
        // GetTarvPlayerPlayTimeInfoData as well, since the count belongs to that type alone.
        return player ? player->GetPlayTimeInfoSize(static_cast<int>(recordType)) : 0;
    });
}

int GetTarvPlayerPlayTimeInfoData(const char* handle, int index, int64_t* start, int64_t* end,
                                  EnumRecordType recordType) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || start == nullptr || end == nullptr) {
            return -1;
        }
        return player->GetPlayTimeInfoData(index, start, end, static_cast<int>(recordType)) ? 0
                                                                                            : -1;
    });
}

int GetTarvPlayerImageID(const char* handle, int* out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || out == nullptr) {
            return -1;
        }
        int32_t id = 0;
        // Having no number is not a failure of the call: the result is still 0 and the substitute
        // goes into *out. A -1 in *out therefore means something else than a returned -1.
        if (!player->GetImageID(&id)) {
            // A recordings player without an open stream has no number yet; any other player
            // has none at all.
            id = player->IsPlayback() ? 0 : -1;
        }
        *out = id;
        return 0;
    });
}

int GetTarvPlayerIsTarvgFormatFrameTime(const char* handle, int* out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || out == nullptr) {
            return -1;
        }
        *out = player->IsTarvgFormatFrameTime() ? 1 : 0;
        return 0;
    });
}

int GetTarvPlayerStreamIsConnect(const char* handle, int* out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || out == nullptr) {
            return -1;
        }
        // A live camera whose session has not lost its video answers 1.
        *out = player->IsStreamConnected() ? 1 : 0;
        return 0;
    });
}

int GetTarvPlayerStreamByte(const char* handle, unsigned long* out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || out == nullptr) {
            return -1;
        }
        // A live camera answers the bytes its video receiver received in the last whole
        // second; every other player 0.
        *out = player->StreamBytesLastSecond();
        return 0;
    });
}

EnumViewRatio GetTarvPlayerViewRatio(const char* handle) {
    return Guarded(ViewRatioKeepAspect, [&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        // The stored number is cast without a check. A player without a renderer reads as keeping
        // the aspect, the same as an unknown handle.
        return renderer ? static_cast<EnumViewRatio>(renderer->ViewRatio.load())
                        : ViewRatioKeepAspect;
    });
}

// ---------------------------------------------------------------- Names and texts

int GetTarvPlayerServerName(const char* handle, char* buffer, int size) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        // The server's name is given for recordings players only. The camera name getters below
        // have no such test and answer for live cameras too.
        if (!player || !player->IsPlayback()) {
            return -1;
        }
        return CopyToBuffer(player->GetServerName(), buffer, size);
    });
}

int GetTarvPlayerServerName(const char* handle, char** out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || !player->IsPlayback()) {
            return -1;
        }
        return CopyToAllocated(player->GetServerName(), out);
    });
}

int GetTarvPlayerCameraName(const char* handle, char* buffer, int size) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        // An empty name, a buffer that is too small and an unknown handle all give the same -1;
        // the char** form rules out the second cause.
        return player ? CopyToBuffer(player->GetCameraName(), buffer, size) : -1;
    });
}

int GetTarvPlayerCameraName(const char* handle, char** out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        return player ? CopyToAllocated(player->GetCameraName(), out) : -1;
    });
}

int GetAudioDecoderInfo(const char* handle, char** out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || out == nullptr) {
            return -1;
        }
        std::string tag;
        // The tag has two ways to fail: the player has none to give, or it gives an empty one,
        // which the copy below refuses.
        if (!player->GetAudioDecoderInfo(&tag)) {
            return -1;
        }
        return CopyToAllocated(tag, out);
    });
}

int64_t GetTarvPlayerSubtitlesSize(const char* handle, EnumTarvPlayerSubtitlesData kind) {
    return Guarded<int64_t>(0, [&]() -> int64_t {
        PlayerRef player = Find(handle);
        return player ? player->GetSubtitlesSize(static_cast<int>(kind)) : 0;
    });
}

int GetTarvPlayerSubtitlesData(const char* handle, EnumTarvPlayerSubtitlesData kind, int index,
                               int64_t* time1, int64_t* time2, char** text) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || time1 == nullptr || time2 == nullptr || text == nullptr) {
            return -1;
        }
        // The entry is gathered in locals first, so an index the player refuses leaves the host's
        // times and text as they were.
        int64_t first = 0;
        int64_t second = 0;
        std::string entry;
        // This is not the only source of -1: an entry with an empty text is refused by the copy
        // below, so a host walking the list should take its end from GetTarvPlayerSubtitlesSize
        // and not from the first failure.
        if (!player->GetSubtitlesData(static_cast<int>(kind), index, &first, &second, &entry)) {
            return -1;
        }
        // The times are written only together with the text.
        if (CopyToAllocated(entry, text) != 0) {
            return -1;
        }
        *time1 = first;
        *time2 = second;
        return 0;
    });
}

int GetTarvPlayerFileTimeMediaPath(const char* handle, int64_t time, char* buffer, int size) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        std::string path;
        // The tests run left to right, so the lookup happens only on an existing recordings
        // player. A time without a file gives the same -1 as a path too long for the buffer.
        if (!player || !player->IsPlayback() || !player->GetFileNameAtTime(time, &path)) {
            return -1;
        }
        return CopyToBuffer(path, buffer, size);
    });
}

int GetTarvPlayerFileTimeMediaPath(const char* handle, int64_t time, char** out) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        std::string path;
        if (!player || !player->IsPlayback() || !player->GetFileNameAtTime(time, &path)) {
            return -1;
        }
        return CopyToAllocated(path, out);
    });
}

// ---------------------------------------------------------------- Pictures

CTarvPlayerImageData* GetTarvPlayerImageData(const char* handle) {
    return Guarded<CTarvPlayerImageData*>(nullptr, [&]() -> CTarvPlayerImageData* {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        // The local reference ends with this return, so it does not protect the picture
        // afterwards: another thread that destroys the player, or calls this getter again, takes
        // the picture from a host still reading it.
        return renderer ? renderer->GetCurrentImage() : nullptr;
    });
}

CTarvPlayerImageData* GetTarvPlayerImageData(void* player) {
    return Guarded<CTarvPlayerImageData*>(nullptr, [&]() -> CTarvPlayerImageData* {
        PlayerRef found = PlayerRegistry::Instance().FindByPointer(player);
        CDecoderInterface* renderer = RendererOf(found);
        return renderer ? renderer->GetCurrentImage() : nullptr;
    });
}

CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const char* handle, int bits) {
    return Guarded<CTarvPlayerImageRGBData*>(nullptr, [&] {
        PlayerRef player = Find(handle);
        return CurrentRGB(player, bits);
    });
}

CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(void* player, int bits) {
    return Guarded<CTarvPlayerImageRGBData*>(nullptr, [&] {
        PlayerRef found = PlayerRegistry::Instance().FindByPointer(player);
        return CurrentRGB(found, bits);
    });
}

int GetTarvPlayerPreviewImage(const char* handle, int64_t time, CTarvPlayerImageRGBData** out) {
    return Guarded(-1, [&] { return PreviewImage(handle, time, out, false); });
}

int GetTarvPlayerPreviewImageByThread(const char* handle, int64_t time,
                                      CTarvPlayerImageRGBData** out) {
    return Guarded(-1, [&] { return PreviewImage(handle, time, out, true); });
}

// ---------------------------------------------------------------- On-screen display

int GetTarvPlayerOSDSetting(const char* handle, int* serverName, int* cameraName, int* timeZone,
                            int* dateTime, int* subtitles, int* audioTag) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        // One null pointer refuses the whole call before anything is written, so the host gets all
        // six values or none.
        if (renderer == nullptr || serverName == nullptr || cameraName == nullptr ||
            timeZone == nullptr || dateTime == nullptr || subtitles == nullptr ||
            audioTag == nullptr) {
            return -1;
        }
        // Five of the values come from one copy of the record and so belong together. The audio
        // tag flag is kept outside the record and read separately, so it may already reflect a
        // later setter call.
        const OsdSettings osd = renderer->GetOsdSettings();
        *serverName = osd.showServerName ? 1 : 0;
        *cameraName = osd.showCameraName ? 1 : 0;
        *timeZone = osd.showTimeZone ? 1 : 0;
        *dateTime = osd.showDateTime ? 1 : 0;
        *subtitles = osd.showSubtitles ? 1 : 0;
        *audioTag = renderer->ShowAudioTag.load() ? 1 : 0;
        return 0;
    });
}

int SetTarvPlayerOSDSetting(const char* handle, int serverName, int cameraName, int timeZone,
                            int dateTime, int subtitles, int audioTag) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        // Only a missing player fails. One without a renderer answers 0 although nothing is
        // stored, and the colour and position setters do the same.
        if (!player) {
            return -1;
        }
        if (CDecoderInterface* renderer = player->Renderer()) {
            // The change is made in the renderer's own record through this function, so colours,
            // font sizes and position keep their values; editing the copy from GetOsdSettings
            // would change nothing.
            renderer->ModifyOsdSettings([&](OsdSettings& osd) {
                osd.showServerName = serverName != 0;
                osd.showCameraName = cameraName != 0;
                osd.showTimeZone = timeZone != 0;
                osd.showDateTime = dateTime != 0;
                // Cleared on every call whatever the host passes; the getter does not report it.
                osd.reservedFlag2 = false;
                osd.showSubtitles = subtitles != 0;
            });
            renderer->ShowAudioTag.store(audioTag != 0);
        }
        return 0;
    });
}

int GetTarvPlayerOSDColor(const char* handle, int* red1, int* green1, int* blue1, int* red2,
                          int* green2, int* blue2) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || red1 == nullptr || green1 == nullptr || blue1 == nullptr ||
            red2 == nullptr || green2 == nullptr || blue2 == nullptr) {
            return -1;
        }
        // A colour is one number with red in the lowest byte, then green, then blue: 0x336699
        // reads as red 153, green 102 and blue 51. Without a renderer both stay 0 and the host is
        // told black, with success.
        uint32_t colour1 = 0;
        uint32_t colour2 = 0;
        if (CDecoderInterface* renderer = player->Renderer()) {
            const OsdSettings osd = renderer->GetOsdSettings();
            colour1 = osd.font1Colour;
            colour2 = osd.font2Colour;
        }
        *red1 = static_cast<int>(colour1 & 0xFF);
        *green1 = static_cast<int>((colour1 >> 8) & 0xFF);
        *blue1 = static_cast<int>((colour1 >> 16) & 0xFF);
        *red2 = static_cast<int>(colour2 & 0xFF);
        *green2 = static_cast<int>((colour2 >> 8) & 0xFF);
        *blue2 = static_cast<int>((colour2 >> 16) & 0xFF);
        return 0;
    });
}

int SetTarvPlayerOSDColor(const char* handle, int red1, int green1, int blue1, int red2, int green2,
                          int blue2) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player) {
            return -1;
        }
        // Values are cut to their low byte rather than refused: 300 becomes 44 and -1 becomes 255.
        // Red 255, green 128, blue 0 gives 0x0080FF, the layout that the getter takes apart.
        auto colour = [](int red, int green, int blue) {
            return (static_cast<uint32_t>(red) & 0xFF) |
                   ((static_cast<uint32_t>(green) & 0xFF) << 8) |
                   ((static_cast<uint32_t>(blue) & 0xFF) << 16);
        };
        const uint32_t colour1 = colour(red1, green1, blue1);
        const uint32_t colour2 = colour(red2, green2, blue2);
        if (CDecoderInterface* renderer = player->Renderer()) {
            renderer->ModifyOsdSettings([&](OsdSettings& osd) {
                // Both colours go in within one modification, so there is no moment between two
                // calls at which only one of them is new.
                if (osd.font1Colour != colour1 || osd.font2Colour != colour2) {
                    osd.font1Colour = colour1;
                    osd.font2Colour = colour2;
                }
            });
        }
        return 0;
    });
}

int GetTarvPlayerOSDFontSize(const char* handle, int* size1, int* size2) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || size1 == nullptr || size2 == nullptr) {
            return -1;
        }
        // Without a renderer the sizes read as 0 and the call still succeeds, so 0 here does not
        // show that such a size was set.
        int first = 0;
        int second = 0;
        if (CDecoderInterface* renderer = player->Renderer()) {
            const OsdSettings osd = renderer->GetOsdSettings();
            first = osd.font1Size;
            second = osd.font2Size;
        }
        *size1 = first;
        *size2 = second;
        return 0;
    });
}

int SetTarvPlayerOSDFontSize(const char* handle, int size1, int size2) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player) {
            return -1;
        }
        // Goes to the player and not straight to the renderer's record as the other display
        // setters do. The sizes are not checked here and the call answers 0 in any case.
        player->SetOSDFontSize(size1, size2);
        return 0;
    });
}

EnumOSDPosition GetTarvPlayerOSDPosition(const char* handle) {
    return Guarded(OSDPositionTopLeft, [&] {
        PlayerRef player = Find(handle);
        CDecoderInterface* renderer = RendererOf(player);
        // An unknown handle reads as top left, which is also a real setting. The stored number is
        // cast as it stands, so a value outside the four names comes back unchanged.
        return renderer ? static_cast<EnumOSDPosition>(renderer->GetOsdSettings().position)
                        : OSDPositionTopLeft;
    });
}

int SetTarvPlayerOSDPosition(const char* handle, EnumOSDPosition position) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player) {
            return -1;
        }
        if (CDecoderInterface* renderer = player->Renderer()) {
            // The position is stored without a range check: 7 is accepted, is drawn as bottom
            // right and is read back as 7.
            renderer->ModifyOsdSettings(
                [&](OsdSettings& osd) { osd.position = static_cast<int32_t>(position); });
        }
        return 0;
    });
}

// ---------------------------------------------------------------- Export

int ExportPlaybackPlayingVideo(const char* handle, char** address, char** name) {
    return Guarded(-1, [&] {
        PlayerRef player = Find(handle);
        if (!player || address == nullptr || name == nullptr || !player->IsPlayback()) {
            return -1;
        }
        // The export has to finish first, because the next step only fetches what it left in the
        // player. From here on the request has been made, so a later -1 does not take it back.
        if (!player->ExportPlayingVideo()) {
            return -1;
        }
        std::string url;
        std::string base;
        if (!player->GetExportResult(&url, &base)) {
            return -1;
        }
        // Both texts or neither: the address is handed out only with its name.
        char* newAddress = NewText(url);
        // Both copies are made before either old text is freed, so running out of memory, or an
        // empty address or name, leaves the host's two texts intact.
        char* newName = NewText(base);
        if (newAddress == nullptr || newName == nullptr) {
            // free() ignores null, so this pair covers either copy missing as well as both.
            std::free(newAddress);
            std::free(newName);
            return -1;
        }
        // The two pointers must be different variables, each null or holding a text from malloc.
        // Given the same variable twice, the second free would release the new address and only
        // the name would remain.
        std::free(*address);
        *address = newAddress;
        std::free(*name);
        *name = newName;
        return 0;
    });
}
