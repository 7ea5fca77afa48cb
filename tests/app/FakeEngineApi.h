// A scriptable engine for the desktop program's tests, and a pane that records what a channel
// asks of it.
//
// FakeEngineApi: each player made by CreateTarvPlayer takes the next queued PlayerScript (or
// the default one). Its status follows the script's opening statuses, one per status read, the
// last one repeating, until a command changes it; the commands then move the status the way the
// engine does (start at ready plays, pause, resume, reverse, stop). Every command is recorded
// with its argument. Pictures are generated frames of the script's size. Thread-safe: workers
// poll while the test thread reads.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/CMplayer.h"
#include "app/EngineApi.h"

// Stands in for the playback engine and for a channel's pane, so a test can script what the engine
// answers and then read back what was asked. A script is given to a player at creation and may be
// swapped for another one when the player is registered with a known media path; from then on
// status reads step through its opening statuses until a command or a forced status takes over.
// The engine fake keeps its players and its records under one non-recursive mutex, so callbacks
// run with that mutex released and the private helpers differ in whether they expect it held. The
// pane fake logs its calls as short texts with the calling thread, under a mutex of its own.
struct PlayerScript {
    // With these values the first two reads answer 0, and the third and every later one 5.
    std::vector<int> openStatuses{0, 0, 5};  // status per read while opening; the last repeats
    // What RegisterTarvPlayerInfo returns for a known player. The registration is recorded
    // whatever this value is, so a test of a refused registration can still inspect what was
    // passed.
    int registerResult = 0;
    int64_t fileLength = 600;
    int64_t playTime = 0;
    int64_t filePlayTime = 0;
    std::string serverName;
    std::string cameraName;
    std::string mediaPath;
    // A list's recordings in play order, each with its length in seconds: the recording at a
    // play offset is the one that holds it (none past the end). Empty: mediaPath at any time.
    std::vector<std::pair<std::string, int64_t>> listRecordings;
    // Rows are packed without padding: 8 x 6 at 24 bits makes 8 * 6 * 3 = 144 bytes, which is the
    // size image24 must have to be served.
    int imageWidth = 8;
    int imageHeight = 6;
    // The 24-bit picture served in place of the generated frame: bottom-up rows of
    // imageWidth x 3 bytes. Empty: the generated frame.
    std::vector<uint8_t> image24;
    // Times whose preview fails.
    std::set<int64_t> noPreviewAt;

    // An empty list is allowed: such a player reads status 0 until something sets its status.
    static PlayerScript WithStatuses(std::vector<int> statuses) {
        PlayerScript s;
        s.openStatuses = std::move(statuses);
        return s;
    }
};

// Writes the list file of a player scripted with listRecordings: one path a line, as the program
// writes its lists. False when it cannot be written.
inline bool WriteListFile(const QString& path,
                          const std::vector<std::pair<std::string, int64_t>>& recordings) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The text is built whole and written in one call, so a short write shows as a size that
    // differs. No recordings give an empty file and true.
    QByteArray text;
    for (const auto& recording : recordings)
        text += QByteArray::fromStdString(recording.first) + '\n';
    return file.write(text) == text.size();
}

// One call of SendTarvPlayerCommand. The argument is widened to 64 bits whatever its type was, and
// stays empty when the pointer was null or the command is not one whose argument is read.
struct RecordedCommand {
    std::string handle;
    int command = 0;
    std::optional<int64_t> argument;  // the pointed-to value of commands 12, 13, 16, 17
};

// Records live in containers of their own, keyed by handle or in call order, so commands, read
// counts and registrations can still be inspected after a player is destroyed. What sits in the
// player itself, such as its OSD setting, goes with it.
class FakeEngineApi : public IEngineApi {
  public:
    // Called after every status read (outside the fake's lock), with the handle and how many
    // reads that player has had.
    std::function<void(const std::string& handle, int reads)> onStatusRead;
    // Called on the asking thread before a preview is answered (outside the fake's lock).
    std::function<void(const std::string& handle, int64_t time)> onPreview;
    // Every preview asked for, in order: handle and time.
    std::vector<std::pair<std::string, int64_t>> Previews() const {
        std::lock_guard<std::mutex> l(lock_);
        return previews_;
    }

    void SetDefaultScript(PlayerScript s) {
        std::lock_guard<std::mutex> l(lock_);
        default_ = std::move(s);
    }
    void QueueScript(PlayerScript s) {
        std::lock_guard<std::mutex> l(lock_);
        // Scripts are used up in creation order, one per player; once the queue is empty, new
        // players get the default script again.
        queued_.push_back(std::move(s));
    }
    // The script of the player registered with this media path (workers create their players
    // in any order, the paths stay put).
    void ScriptForPath(const std::string& mediaPath, PlayerScript s) {
        // The script is looked up when a player registers, so this has to be called before the
        // registration it is meant for. It stays in the map and serves every later player with the
        // same path.
        std::lock_guard<std::mutex> l(lock_);
        byPath_[mediaPath] = std::move(s);
    }
    void SetFailCreate(bool fail) { failCreate_ = fail; }
    // Gives a player the recordings of a list (see PlayerScript::listRecordings).
    void SetListRecordings(const std::string& handle,
                           std::vector<std::pair<std::string, int64_t>> recordings) {
        std::lock_guard<std::mutex> l(lock_);
        // An unknown handle is ignored silently, here and in the two setters that follow.
        if (Player* p = Find(handle))
            p->script.listRecordings = std::move(recordings);
    }
    // Moves a player's play offset (what GetTarvPlayerFilePlayTime answers).
    void SetFilePlayTime(const std::string& handle, int64_t seconds) {
        std::lock_guard<std::mutex> l(lock_);
        if (Player* p = Find(handle))
            p->script.filePlayTime = seconds;
    }
    // Forces a player's status (ends its opening script).
    void SetStatus(const std::string& handle, int status) {
        std::lock_guard<std::mutex> l(lock_);
        auto it = players_.find(handle);
        if (it != players_.end()) {
            // Both fields have to change: while scripted is true, CurrentStatus looks at the
            // opening statuses and ignores this value.
            it->second.status = status;
            it->second.scripted = false;
        }
    }
    std::vector<RecordedCommand> Commands() const {
        std::lock_guard<std::mutex> l(lock_);
        return commands_;
    }
    std::vector<RecordedCommand> CommandsFor(const std::string& handle) const {
        // Goes through Commands(), which takes the lock and returns a copy. Holding lock_ here as
        // well would lock a non-recursive mutex twice.
        std::vector<RecordedCommand> out;
        for (const RecordedCommand& c : Commands())
            if (c.handle == handle)
                out.push_back(c);
        return out;
    }
    void ClearCommands() {
        // Only the commands are forgotten; read counts, previews and the created and destroyed
        // lists go on growing.
        std::lock_guard<std::mutex> l(lock_);
        commands_.clear();
    }
    std::vector<std::string> Created() const {
        std::lock_guard<std::mutex> l(lock_);
        return created_;
    }
    std::vector<std::string> Destroyed() const {
        std::lock_guard<std::mutex> l(lock_);
        return destroyed_;
    }
    bool Alive(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        return players_.count(handle) != 0;
    }
    int StatusReads(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        // Uses find because operator[] would insert an entry and cannot be called on a const map.
        // Reads with an unknown handle were never counted, so they give 0 too.
        auto it = reads_.find(handle);
        return it == reads_.end() ? 0 : it->second;
    }
    std::optional<TarvPlayerInfo> Registered(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        auto it = registered_.find(handle);
        if (it == registered_.end())
            return std::nullopt;
        return it->second;
    }
    std::string RegisteredMediaPath(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        auto it = registeredTexts_.find(handle);
        // Index 2 is the media path in the order stored at registration: server name, camera name,
        // media path. A null path reads back as "<null>", while an empty string can also mean that
        // the handle never registered.
        return it == registeredTexts_.end() ? std::string() : it->second[2];
    }
    std::vector<std::string> RegisteredNames(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        auto it = registeredTexts_.find(handle);
        return it == registeredTexts_.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<EngineOsdSetting> Osd(const std::string& handle) const {
        std::lock_guard<std::mutex> l(lock_);
        auto it = players_.find(handle);
        // Empty once the player is destroyed, unlike Registered, which still answers then.
        if (it == players_.end())
            return std::nullopt;
        return it->second.osd;
    }

    // IEngineApi
    std::string CreateTarvPlayer() override {
        // Fails before a script is taken from the queue, so the next successful creation gets the
        // script this one would have had. Nothing is added to the created list.
        if (failCreate_)
            return std::string();
        std::lock_guard<std::mutex> l(lock_);
        char text[16];
        // Handles are six hex digits counting up from the base: the first player is "A00001", the
        // second "A00002".
        std::snprintf(text, sizeof text, "%06X", 0xA00000u + static_cast<unsigned>(next_++));
        Player p;
        if (!queued_.empty()) {
            p.script = queued_.front();
            queued_.pop_front();
        } else {
            p.script = default_;
        }
        // The player has to be moved in, because its unique_ptr picture makes it impossible to
        // copy.
        players_[text] = std::move(p);
        created_.push_back(text);
        return text;
    }
    int RegisterTarvPlayerInfo(const std::string& handle, const TarvPlayerInfo& info,
                               int) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        if (!p)
            return -1;
        registered_[handle] = info;
        // The null check comes first because the map lookup builds a std::string from the pointer,
        // which is not allowed for null.
        if (info.mediaPath) {
            auto script = byPath_.find(info.mediaPath);
            // Replaces the whole script, including values set earlier by SetFilePlayTime or
            // SetListRecordings. The read position is kept: after one status read, the new script
            // continues at its second status.
            if (script != byPath_.end())
                p->script = script->second;
        }
        // Copies the characters, so the stored names do not depend on how long the caller keeps
        // its buffers.
        auto text = [](const char* s) { return s ? std::string(s) : std::string("<null>"); };
        registeredTexts_[handle] = {text(info.serverName), text(info.cameraName),
                                    text(info.mediaPath)};
        return p->script.registerResult;
    }
    void DestoryTarvPlayer(const std::string& handle) override {
        std::lock_guard<std::mutex> l(lock_);
        // Only a player that existed is listed, so destroying a handle twice leaves one entry.
        // Erasing also frees the picture that GetTarvPlayerCImageRGBData handed out.
        if (players_.erase(handle))
            destroyed_.push_back(handle);
    }
    int SendTarvPlayerCommand(const std::string& handle, EnumTarvPlayerControlCommand command,
                              void* argument) override {
        std::lock_guard<std::mutex> l(lock_);
        // The command is recorded before the handle is looked up, so commands sent to an unknown
        // or destroyed player appear in the list although they return -1.
        RecordedCommand rc{handle, static_cast<int>(command), std::nullopt};
        if (argument) {
            // The pointer carries no type, so the command decides how many bytes are read: 8 for a
            // seek, 4 for speed and frame step, 1 for audio. A wrong width would read past the
            // caller's variable or pick up only part of it.
            switch (command) {
                case TarvPlayerCmdSeek:
                    rc.argument = *static_cast<int64_t*>(argument);
                    break;
                case TarvPlayerCmdSpeed:
                case TarvPlayerCmdFrameStep:
                    rc.argument = *static_cast<int32_t*>(argument);
                    break;
                case TarvPlayerCmdAudio:
                    rc.argument = *static_cast<uint8_t*>(argument);
                    break;
                default:
                    break;
            }
        }
        commands_.push_back(rc);
        Player* p = Find(handle);
        if (!p)
            return -1;
        // Looks at the status without using up a read. With the default script, a start after two
        // status reads finds 5 and is accepted.
        const int s = CurrentStatus(*p);
        // Ends the opening script along with setting the status; otherwise the next read would
        // return to the scripted values.
        auto set = [p](int v) {
            p->status = v;
            p->scripted = false;
            return 0;
        };
        switch (command) {
            case TarvPlayerCmdStart:
                // Start plays only from 5. At 0 it reports success but changes nothing, so the
                // opening script runs on; any other status refuses it.
                return s == 5 ? set(1) : (s == 0 ? 0 : -1);
            case TarvPlayerCmdStop:
                // Accepted from any status. It leaves the player at 0 for good as far as commands
                // go, since start does not move it from there and resume, pause and reverse refuse
                // 0.
                return set(0);
            case TarvPlayerCmdResume:
                return s == 0 ? -1 : set(1);
            case TarvPlayerCmdPause:
                return s == 0 ? -1 : set(2);
            case TarvPlayerCmdReverse:
                // Works as a toggle: playing (1) or paused (2) turns to 3, and a second reverse
                // turns 3 back to 1. Statuses such as 0 and 5 are refused.
                if (s == 1 || s == 2)
                    return set(3);
                if (s == 3)
                    return set(1);
                return -1;
            default:
                // The remaining commands, seek and speed among them, succeed at any status and
                // leave it alone, so the recorded argument is their only trace.
                return 0;
        }
    }
    int GetTarvPlayerStatus(const std::string& handle) override {
        int status = 0;
        int reads = 0;
        {
            std::lock_guard<std::mutex> l(lock_);
            Player* p = Find(handle);
            // An unknown handle answers 0 without being counted and without calling onStatusRead.
            if (!p)
                return 0;
            // The status is taken before the index moves on, so the first read gets the first
            // scripted status.
            status = CurrentStatus(*p);
            if (p->scripted)
                ++p->readIndex;
            reads = ++reads_[handle];
        }
        // The lock is released by now, so the callback may call back into the fake, for example
        // SetStatus. Such a change shows at the next read, because this one returns the status
        // taken before.
        if (onStatusRead)
            onStatusRead(handle, reads);
        return status;
    }
    int SetTarvPlayerOSDSetting(const std::string& handle, const EngineOsdSetting& s) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        if (!p)
            return -1;
        p->osd = s;
        return 0;
    }
    int GetTarvPlayerOSDSetting(const std::string& handle, EngineOsdSetting* out) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        if (!p)
            return -1;
        // A null out is accepted; the return value then only tells whether the player exists.
        if (out)
            *out = p->osd;
        return 0;
    }
    int GetTarvPlayerOSDColor(const std::string& handle, EngineOsdColor* out) override {
        std::lock_guard<std::mutex> l(lock_);
        if (!Find(handle))
            return -1;
        if (out)
            *out = EngineOsdColor{231, 177, 78, 255, 255, 255};
        return 0;
    }
    int64_t GetTarvPlayerFileTimeLength(const std::string& handle) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        // The three time getters return the scripted numbers as they stand. Time does not advance
        // while a player plays; a test moves the play offset with SetFilePlayTime.
        return p ? p->script.fileLength : 0;
    }
    int64_t GetTarvPlayerPlayTime(const std::string& handle) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        return p ? p->script.playTime : 0;
    }
    int64_t GetTarvPlayerFilePlayTime(const std::string& handle) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        return p ? p->script.filePlayTime : 0;
    }
    int GetTarvPlayerIsTarvgFormatFrameTime(const std::string& handle, int* out) override {
        std::lock_guard<std::mutex> l(lock_);
        if (!Find(handle))
            return -1;
        if (out)
            *out = 0;
        return 0;
    }
    float GetTarvPlayerServerTimeZone(const std::string&) override { return 0.0f; }
    int GetTarvPlayerImageID(const std::string& handle, int* out) override {
        std::lock_guard<std::mutex> l(lock_);
        if (!Find(handle))
            return -1;
        if (out)
            *out = 0;
        return 0;
    }
    CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const std::string& handle,
                                                        int bits) override {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        if (!p || (bits != 24 && bits != 32))
            return nullptr;
        // One picture per player is made on first use and refilled by each later call. The
        // returned pointer stays owned by the player: the next request overwrites its pixels and
        // destroying the player frees it.
        if (!p->picture)
            p->picture = std::make_unique<CTarvPlayerImageRGBData>();
        Fill(*p->picture, p->script.imageWidth, p->script.imageHeight, bits);
        // The scripted picture replaces the generated one only when its size matches exactly,
        // which keeps memcpy inside the buffer. With any other size, or at 32 bits, the generated
        // frame is served.
        if (bits == 24 && p->script.image24.size() == static_cast<size_t>(p->picture->length))
            std::memcpy(p->picture->pixels, p->script.image24.data(), p->script.image24.size());
        return p->picture.get();
    }
    std::unique_ptr<CTarvPlayerImageRGBData> GetTarvPlayerPreviewImageByThread(
        const std::string& handle, int64_t time) override {
        // Called without the lock, so the callback may block or use the fake while other threads
        // go on.
        if (onPreview)
            onPreview(handle, time);
        std::lock_guard<std::mutex> l(lock_);
        // Recorded before the checks, so previews that fail are listed as well.
        previews_.push_back({handle, time});
        Player* p = Find(handle);
        if (!p || p->script.noPreviewAt.count(time) != 0)
            return nullptr;
        // Each preview is a new picture owned by the caller, independent of the player's own one.
        // It is always the generated frame, even when image24 is set.
        auto picture = std::make_unique<CTarvPlayerImageRGBData>();
        Fill(*picture, p->script.imageWidth, p->script.imageHeight, 24);
        return picture;
    }
    int GetTarvPlayerServerName(const std::string& handle, std::string* out) override {
        return Name(handle, &PlayerScript::serverName, out);
    }
    int GetTarvPlayerCameraName(const std::string& handle, std::string* out) override {
        return Name(handle, &PlayerScript::cameraName, out);
    }
    int GetTarvPlayerFileTimeMediaPath(const std::string& handle, int64_t time,
                                       std::string* out) override {
        {
            // This lock must end with the inner block, since Name takes the same mutex again.
            std::lock_guard<std::mutex> l(lock_);
            Player* p = Find(handle);
            if (p && !p->script.listRecordings.empty()) {
                int64_t start = 0;
                for (const auto& [path, length] : p->script.listRecordings) {
                    // Each recording covers its start but not its end. With lengths 10 and 20,
                    // offset 9 is in the first, 10 and 29 are in the second, and 30 is in none.
                    if (time >= start && time < start + length) {
                        if (out)
                            *out = path;
                        return 0;
                    }
                    start += length;
                }
                // A player with a list does not fall back on mediaPath: an offset before the start
                // or past the end fails, and out is left untouched.
                return -1;
            }
        }
        return Name(handle, &PlayerScript::mediaPath, out);
    }
    void ResizeTarvPlayer(const std::string&) override {}

    // The generated frame: pixel (x, y) of the top-down picture is blue x, green y, red 0x80;
    // the buffer holds bottom-up rows like the engine's.
    static void Fill(CTarvPlayerImageRGBData& picture, int width, int height, int bits) {
        const int bpp = bits / 8;
        const uint32_t size = static_cast<uint32_t>(width * height * bpp);
        // Reserve has to come before the loop, which writes through picture.pixels.
        picture.Reserve(size);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Turns the top-down y into a bottom-up row. At 8 x 6 and 24 bits, the top row (y
                // = 0) starts at byte (5 * 8 + 0) * 3 = 120, the last row of the buffer.
                uint8_t* px = picture.pixels + ((height - 1 - y) * width + x) * bpp;
                // The casts keep the low 8 bits, so in pictures wider or higher than 256 the
                // colours repeat: x = 256 is blue 0 again.
                px[0] = static_cast<uint8_t>(x);
                px[1] = static_cast<uint8_t>(y);
                px[2] = 0x80;
                if (bpp == 4)
                    px[3] = 0xFF;
            }
        // GetTarvPlayerCImageRGBData compares this length with the scripted picture, so it must be
        // the exact byte count of the frame.
        picture.length = static_cast<int32_t>(size);
        picture.header.biSize = 40;
        picture.header.biWidth = width;
        picture.header.biHeight = height;
        picture.header.biPlanes = 1;
        picture.header.biBitCount = static_cast<uint16_t>(bits);
        picture.header.biSizeImage = size;
    }

  private:
    struct Player {
        PlayerScript script;
        bool scripted = true;
        // Counts status reads while scripted and may run past the list; CurrentStatus limits it to
        // the last entry.
        size_t readIndex = 0;
        int status = 0;
        EngineOsdSetting osd;
        std::unique_ptr<CTarvPlayerImageRGBData> picture;
    };

    // The caller must hold lock_ and keep it while using the pointer, because DestoryTarvPlayer
    // may erase the entry as soon as the lock is free.
    Player* Find(const std::string& handle) {
        auto it = players_.find(handle);
        return it == players_.end() ? nullptr : &it->second;
    }
    static int CurrentStatus(const Player& p) {
        if (!p.scripted)
            return p.status;
        const std::vector<int>& s = p.script.openStatuses;
        // Needed before the line below, where size() - 1 of an empty list would wrap round to a
        // huge index.
        if (s.empty())
            return 0;
        return s[std::min(p.readIndex, s.size() - 1)];
    }
    // Takes the lock itself, so it must be called without it. An empty scripted name counts as not
    // available: it returns -1 and leaves out unchanged.
    int Name(const std::string& handle, std::string PlayerScript::*field, std::string* out) {
        std::lock_guard<std::mutex> l(lock_);
        Player* p = Find(handle);
        if (!p || (p->script.*field).empty())
            return -1;
        if (out)
            *out = p->script.*field;
        return 0;
    }

    mutable std::mutex lock_;  // guards every member below
    PlayerScript default_;
    std::deque<PlayerScript> queued_;
    std::map<std::string, PlayerScript> byPath_;
    std::map<std::string, Player> players_;
    std::map<std::string, int> reads_;
    std::map<std::string, TarvPlayerInfo> registered_;
    std::map<std::string, std::vector<std::string>> registeredTexts_;
    std::vector<RecordedCommand> commands_;
    std::vector<std::pair<std::string, int64_t>> previews_;
    std::vector<std::string> created_;
    std::vector<std::string> destroyed_;
    // Only counts up, so a destroyed player's handle does not return and its records do not mix
    // with a later player's.
    unsigned next_ = 1;
    // Atomic because SetFailCreate and CreateTarvPlayer use it without taking lock_.
    std::atomic<bool> failCreate_{false};
};

// A pane that records, in order, what its channel asked of it and on which thread.
class FakeChannelPane : public IChannelPane {
  public:
    struct Call {
        std::string what;  // "start:<handle>", "stop", "records:<n>", "osd:<n>,<t>,<p>", ...
        std::thread::id thread;
    };

    void StartDrawing(const std::string& handle) override { Add("start:" + handle); }
    void StopDrawing() override { Add("stop"); }
    void TakeSideFileRecords(SideFileRecords r) override {
        // Add locks and releases the mutex by itself, so it has to run before the lock below is
        // taken. The number is the sum of the three kinds: two positions and one GPS record give
        // "records:3".
        Add("records:" + std::to_string(r.pos.size() + r.gps.size() + r.metadata.size()));
        std::lock_guard<std::mutex> l(lock_);
        // Batches are appended, so held collects everything handed over so far in order of
        // arrival.
        held.pos.insert(held.pos.end(), r.pos.begin(), r.pos.end());
        held.gps.insert(held.gps.end(), r.gps.begin(), r.gps.end());
        held.metadata.insert(held.metadata.end(), r.metadata.begin(), r.metadata.end());
    }
    void SetOsdSwitches(bool n, bool t, int32_t p) override {
        // The switches print as 1 or 0, for example "osd:1,0,2".
        Add("osd:" + std::to_string(n) + "," + std::to_string(t) + "," + std::to_string(p));
    }
    // The binding and the NoRecordingShown query leave no entry in the call log; tests read or set
    // the public fields directly.
    int BoundChannel() const override { return bound; }
    void SetBoundChannel(int channel) override { bound = channel; }
    void RebuildMenu() override { Add("menu"); }
    bool NoRecordingShown() const override { return noRecording; }
    void HideNoRecording() override {
        noRecording = false;
        Add("hide-no-recording");
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> l(lock_);
        return calls_;
    }
    std::vector<std::string> What() const {
        // Calls() returns a copy and has released the lock, so the loop runs without it.
        std::vector<std::string> out;
        for (const Call& c : Calls())
            out.push_back(c.what);
        return out;
    }

    int bound = -1;
    bool noRecording = false;
    SideFileRecords held;  // guarded by lock_ while a channel hands records over

  private:
    void Add(std::string what) {
        std::lock_guard<std::mutex> l(lock_);
        // Add runs directly inside the pane's method, so the id is that of the thread on which the
        // channel made the call.
        calls_.push_back({std::move(what), std::this_thread::get_id()});
    }
    mutable std::mutex lock_;  // guards calls_ and held
    std::vector<Call> calls_;
};
