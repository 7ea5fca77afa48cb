/*
 * Manages the memory and busy count behind a frame record. Assign replaces the payload by way of
 * Reserve, while Append grows it and keeps the old bytes; both set length last, once the bytes are
 * in place. AssembledFrame adds a second FrameBuffer, side, which it creates, deep-copies and
 * deletes along with its own payload. The buffer operations and both CopyFrom methods don't touch
 * the busy count, so acquiring and releasing is up to the caller.
 */
#include "media/AssembledFrame.h"

#include <cstdlib>
#include <cstring>

FrameBuffer::~FrameBuffer() {
    FreePayload();
}

bool FrameBuffer::TryAcquire() {
    int32_t expected = 0;
    return busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
}

void FrameBuffer::Release() {
    int32_t current = busy.load(std::memory_order_acquire);
    // A failed exchange reloads current, so the loop retries with the fresh count and stops at 0.
    // A negative count would make each later TryAcquire fail, since it expects exactly 0.
    while (current > 0 &&
           !busy.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    }
}

void FrameBuffer::FreePayload() {
    std::free(payload);
    payload = nullptr;
}

bool FrameBuffer::Reserve(uint32_t n) {
    if (payload != nullptr && capacity >= n) {
        return true;
    }
    // Freeing before allocating avoids holding two buffers at once, at the price of losing the old
    // frame if malloc fails.
    FreePayload();
    capacity = 0;
    length = 0;
    if (n > kMaxFramePayload) {
        return false;
    }
    // malloc(0) may return null; keep one byte so an empty reservation still succeeds.
    auto* fresh = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
    if (fresh == nullptr) {
        return false;
    }
    payload = fresh;
    capacity = n;
    return true;
}

bool FrameBuffer::Assign(const void* bytes, uint32_t n) {
    if (!Reserve(n)) {
        return false;
    }
    if (n > 0) {
        std::memcpy(payload, bytes, n);
    }
    length = n;
    return true;
}

bool FrameBuffer::Append(const void* bytes, uint32_t n) {
    // 64-bit sum: a length near 4 GiB plus n must not wrap into a small buffer.
    const uint64_t total = uint64_t{length} + n;
    if (total > kMaxFramePayload) {
        return false;
    }
    if (payload == nullptr || capacity < total) {
        auto* fresh = static_cast<uint8_t*>(std::malloc(total == 0 ? 1 : total));
        if (fresh == nullptr) {
            return false;
        }
        if (payload != nullptr && length > 0) {
            std::memcpy(fresh, payload, length);
        }
        // The old block is freed only after its bytes are copied, so bytes must not point into
        // this record's own payload. With length 100, capacity 100 and n 20, a 120-byte block
        // replaces it.
        std::free(payload);
        payload = fresh;
        capacity = static_cast<uint32_t>(total);
    }
    if (n > 0) {
        std::memcpy(payload + length, bytes, n);
    }
    length = static_cast<uint32_t>(total);
    return true;
}

bool FrameBuffer::CopyFrom(const FrameBuffer& other) {
    if (this == &other) {
        return true;
    }
    word = other.word;
    fillPosition = other.fillPosition;
    time = other.time;
    reserved = other.reserved;
    sequence = other.sequence;
    if (other.length == 0 || other.payload == nullptr) {
        // The payload and capacity stay, ready for the next Assign.
        length = 0;
        return true;
    }
    return Assign(other.payload, other.length);
}

AssembledFrame::AssembledFrame() : FrameBuffer(1), side(new FrameBuffer(0)) {}

AssembledFrame::~AssembledFrame() {
    delete side;
}

bool AssembledFrame::CopyFrom(const AssembledFrame& other) {
    if (this == &other) {
        return true;
    }
    channel = other.channel;
    gopIndex = other.gopIndex;
    codec = other.codec;
    firstTick = other.firstTick;
    lastTick = other.lastTick;
    cameraMake = other.cameraMake;
    cameraModel = other.cameraModel;
    pictureOptional = other.pictureOptional;
    startHere = other.startHere;
    flushBefore = other.flushBefore;
    decodeOnly = other.decodeOnly;
    drainAfter = other.drainAfter;
    onScreen = other.onScreen;
    lossMark = other.lossMark;
    bool ok = FrameBuffer::CopyFrom(other);
    if (other.side != nullptr) {
        // The call stands before ok so that the side record is copied even when the main payload
        // failed.
        ok = side->CopyFrom(*other.side) && ok;
    } else {
        side->length = 0;
    }
    return ok;
}
