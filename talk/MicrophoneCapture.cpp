/*
 * Records from an SDL capture device and recuts its buffers into fixed-size blocks for the owner's
 * sink. Open prepares the chunker and sink, then starts the device; from there SDL's audio thread
 * runs Callback, which passes the bytes through BlockChunker. Neither member has a lock: they are
 * replaced only while no device is open, so Open closes first.
 */
#include "talk/MicrophoneCapture.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/DebugTrace.h"
#include "platform/AudioOut.h"

// A size of 0 becomes 1, since Append would otherwise loop forever taking 0 bytes.
BlockChunker::BlockChunker(size_t blockBytes) : block_(blockBytes == 0 ? 1 : blockBytes) {}

void BlockChunker::Append(const uint8_t* bytes, size_t length,
                          const std::function<void(const uint8_t*, size_t)>& emit) {
    if (bytes == nullptr) {
        return;
    }
    while (length > 0) {
        // With 1600-byte blocks and 1000 pending, 1000 new bytes give 600 here, one emit, then 400
        // pending.
        const size_t take = std::min(length, block_.size() - pending_);
        std::memcpy(block_.data() + pending_, bytes, take);
        pending_ += take;
        bytes += take;
        length -= take;
        if (pending_ == block_.size()) {
            pending_ = 0;
            if (emit) {
                // The next bytes overwrite this buffer, so the sink must copy what it keeps.
                emit(block_.data(), block_.size());
            }
        }
    }
}

MicrophoneCapture::~MicrophoneCapture() {
    Close();
}

void MicrophoneCapture::Callback(void* self, uint8_t* stream, int length) {
    auto* capture = static_cast<MicrophoneCapture*>(self);
    if (length <= 0) {
        return;
    }
    capture->chunker_.Append(stream, static_cast<size_t>(length), capture->sink_);
}

bool MicrophoneCapture::Open(size_t blockBytes, Sink sink) {
    Close();
    // An odd size would split a 16-bit sample between blocks.
    if (blockBytes == 0 || blockBytes % 2 != 0) {
        return false;
    }
    chunker_ = BlockChunker(blockBytes);
    sink_ = std::move(sink);
    // Each capture device holds the SDL audio subsystem (SDL counts its users).
    std::lock_guard<std::mutex> g(tarv::SdlAudioLock());
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        DebugTrace("[twa]SDL audio init failed: %s\r\n", SDL_GetError());
        tarv::ReleaseAudioThreadState();
        return false;
    }
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    // 800 samples at 8000 Hz are 100 ms, or 1600 bytes.
    want.samples = 800;
    want.callback = &MicrophoneCapture::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    const char* name = std::getenv("TARV_MICROPHONE");
    if (name != nullptr && *name == '\0') {
        name = nullptr;
    }
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
    if (id == 0) {
        DebugTrace("[twa]microphone open failed: %s\r\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        tarv::ReleaseAudioThreadState();
        return false;
    }
    device_ = id;
    SDL_PauseAudioDevice(id, 0);
    // The opening thread may be a client's own thread, which ends without telling SDL.
    tarv::ReleaseAudioThreadState();
    return true;
}

void MicrophoneCapture::Close() {
    // Keeps SDL_QuitSubSystem paired with a successful Open when Close is repeated.
    if (device_ == 0) {
        return;
    }
    std::lock_guard<std::mutex> g(tarv::SdlAudioLock());
    // Closing waits for a callback under way; none runs afterwards.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    tarv::ReleaseAudioThreadState();
}

bool MicrophoneCapture::IsLost() const {
    // SDL also reports an invalid id as stopped, so a closed capture must be ruled out first.
    return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
}
