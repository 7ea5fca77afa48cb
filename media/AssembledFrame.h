// The frame record that carries every frame from a source (assembler, recording reader, NVR
// stream) to its sinks, and its leading part FrameBuffer, also used alone as side record and
// as the assemblers' gather buffers.
//
// Contract:
// - A source owns its records and reuses one for every frame: it fills it, hands it to its
//   sinks synchronously and sets the length back to 0. A sink copies what it keeps.
// - The record has no lock. The busy count is the only guard: a writer calls TryAcquire and,
//   when that fails because someone else is writing, drops its frame instead of waiting; it
//   calls Release when its write is done. TryAcquire is atomic, so two writers on two threads
//   never both get the record.
// - Buffer operations (Reserve, Assign, Append) are not thread-safe by themselves; only the
//   writer holding the busy count may call them on a shared record.
// - Payloads are bounded by kMaxFramePayload: a larger request fails like a failed allocation,
//   so a length taken from a file or the network can never make the process allocate without
//   limit or wrap the 32-bit length.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "media/CodecType.h"

// Largest payload a frame record holds (64 MiB): far above any real compressed frame.
constexpr uint32_t kMaxFramePayload = 64u * 1024u * 1024u;

struct FrameBuffer {
    FrameBuffer() = default;
    explicit FrameBuffer(uint32_t initialWord) : word(initialWord) {}
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // Busy count: > 0 while a writer owns the record.
    std::atomic<int32_t> busy{0};
    uint32_t word = 0;           // 1 in a new AssembledFrame, 0 in a side record; unused here
    uint8_t* payload = nullptr;  // owned; null when none
    int32_t fillPosition = 0;    // unused by the frame operations
    uint32_t length = 0;         // bytes of the frame in payload; 0 = no frame held
    uint32_t capacity = 0;       // bytes allocated for payload
    int64_t time = 0;            // timestamp as given by the source
    uint32_t reserved = 0;       // copied with the record; stamped by deferred-free collectors
    int64_t sequence = 0;        // sequence number of the packet that completed the frame

    // Takes the record for a write: true when the busy count went from 0 to 1.
    bool TryAcquire();
    // Ends a write: lowers the busy count by one, never below 0.
    void Release();
    int32_t BusyCount() const { return busy.load(std::memory_order_acquire); }

    // Frees the payload; capacity and length are left to the caller.
    void FreePayload();
    // Makes the payload hold at least n bytes. A larger buffer drops the old contents and sets
    // the length to 0; a buffer already large enough changes nothing. On failure (allocation
    // or n above kMaxFramePayload) the payload is freed, capacity and length become 0, and the
    // result is false.
    bool Reserve(uint32_t n);
    // Reserve(n), then copies n bytes to the start; length n. Copies nothing on failure.
    bool Assign(const void* bytes, uint32_t n);
    // Appends n bytes behind the current length, keeping the payload. The buffer grows by
    // exactly what is appended. Fails, leaving the record unchanged, when length + n would pass
    // kMaxFramePayload or the allocation fails.
    bool Append(const void* bytes, uint32_t n);
    // Copies every field but the busy count, and the payload bytes (not the spare capacity).
    bool CopyFrom(const FrameBuffer& other);
};

// AssembledFrame::lossMark: nothing lost; frames before this one were lost, so it decodes only
// when it is a key frame; packets of this very frame were lost, so it never decodes.
constexpr uint8_t kLossNone = 0;
constexpr uint8_t kLossBefore = 1;
constexpr uint8_t kLossWithin = 2;

// AssembledFrame::onScreen: the frame's own picture is on screen (1), or the picture on screen
// is the one the screen shows as the frame is decoded (kOnScreenAsShown).
constexpr uint8_t kOnScreenAsShown = 2;

struct AssembledFrame : FrameBuffer {
    AssembledFrame();
    ~AssembledFrame();

    int32_t channel = 0;
    int32_t gopIndex = 0;        // 0 key frame (decoding may start here), non-zero otherwise
    int32_t codec = CODEC_NONE;  // CodecType
    uint32_t firstTick = 0;      // tick count (ms) when the frame's first packet arrived
    uint32_t lastTick = 0;       // tick count (ms) when its last packet arrived
    int32_t cameraMake = 0;      // CameraMakeCode (28 for recorder frames)
    std::string cameraModel;
    FrameBuffer* side = nullptr;  // owned; codec extra data for a key frame (word 0)
    uint8_t pictureOptional = 1;  // cleared: the decoder keeps offering a key frame
    uint8_t startHere = 0;        // set: a non-key frame passes where a key frame is awaited
    // Set on the key frame a source restarts decoding at: the decoder starts its codec afresh
    // (as a new one) before it, so nothing the codec was given earlier is referred to or shown.
    uint8_t flushBefore = 0;
    // Set on frames a source replays only so that the codec has their references: each goes to
    // the codec once, and no picture its decode gives is shown.
    uint8_t decodeOnly = 0;
    // Set on a frame handed without the frames that follow it (a key frame of backward play,
    // of a step or of fast play): once it is decoded, the codec gives out every picture it
    // holds back, so this frame's picture shows at once, and then starts afresh. A source that
    // goes on from the frame after it restarts decoding at a key frame (flushBefore).
    uint8_t drainAfter = 0;
    // Set on the replayed frame whose picture is on screen (the last frame of a replay that
    // lets play go on after it): no picture the codec gives out up to and including this
    // frame's own is shown, since each comes at or before the picture on screen in display
    // order. Pictures the codec gives out after it are shown, whichever decode releases them.
    // kOnScreenAsShown instead: the last frame of a replay of the frames whose drain put the
    // picture on screen; that picture is whichever of theirs the screen shows (the last in
    // display order), so it is the one waited for.
    uint8_t onScreen = 0;
    // Frames of the stream were lost on the way (kLoss*): a decoder must not decode from the
    // damage, so the renderer drops frames up to the next whole key frame.
    uint8_t lossMark = 0;

    bool IsKeyFrame() const { return gopIndex == 0; }
    // Deep copy of the whole record, side record included (the busy count is not copied).
    bool CopyFrom(const AssembledFrame& other);
};
