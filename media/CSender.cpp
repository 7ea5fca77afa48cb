/*
 * Copies pushed frames into a fixed ring and hands them to the worker thread in push order. Equal
 * read and write positions can mean empty or full, so the busy count of the record at the position
 * decides. queueZone_ covers both positions.
 */
#include "media/CSender.h"

#include <cstring>

CSender::CSender() {
    for (auto& record : ring_) {
        record = std::make_unique<AssembledFrame>();
    }
}

CSender::~CSender() {
    // ring_ and queueZone_ are destroyed after this body, so the thread must have ended by then.
    QOVABaseThread::Stop();
}

void CSender::Push(const AssembledFrame& frame) {
    if (!HasSinks()) {
        return;
    }
    if (frame.length > kMaxFramePayload || (frame.length > 0 && frame.payload == nullptr)) {
        return;
    }
    Start();  // answers 1 while the thread runs
    QOVA::ZoneGuard guard(queueZone_);
    AssembledFrame& record = *ring_[write_];
    if (record.BusyCount() > 0) {
        return;  // the ring is full: this frame is dropped
    }
    // At most 64 MiB, so the rounding cannot wrap.
    const uint32_t rounded = (frame.length + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
    // Only a free record gets here, so the thread holds no pointer to the buffer being replaced. A
    // length of 1500 reserves 2048 bytes.
    if (record.payload == nullptr || record.capacity < frame.length) {
        if (!record.Reserve(rounded)) {
            return;
        }
        std::memset(record.payload, 0, record.capacity);
    }
    if (frame.length > 0) {
        std::memcpy(record.payload, frame.payload, frame.length);
    }
    record.length = frame.length;
    record.time = frame.time;
    record.reserved = frame.reserved;
    record.sequence = frame.sequence;
    record.codec = frame.codec;
    record.gopIndex = frame.gopIndex;
    // Set last, once the payload and fields are complete.
    record.busy.store(1, std::memory_order_release);
    write_ = (write_ + 1) % kRingSize;
}

AssembledFrame* CSender::NextQueued() {
    QOVA::ZoneGuard guard(queueZone_);
    AssembledFrame* record = ring_[read_].get();
    // The pointer stays valid for reading outside the zone until TakeQueued frees the record.
    return record->BusyCount() > 0 ? record : nullptr;
}

void CSender::TakeQueued() {
    QOVA::ZoneGuard guard(queueZone_);
    ring_[read_]->busy.store(0, std::memory_order_release);
    read_ = (read_ + 1) % kRingSize;
}

int32_t CSender::WritePosition() {
    QOVA::ZoneGuard guard(queueZone_);
    return write_;
}

int32_t CSender::ReadPosition() {
    QOVA::ZoneGuard guard(queueZone_);
    return read_;
}

int32_t CSender::BusyCount(int32_t index) {
    QOVA::ZoneGuard guard(queueZone_);
    return index >= 0 && index < kRingSize ? ring_[index]->BusyCount() : -1;
}

uint32_t CSender::Capacity(int32_t index) {
    QOVA::ZoneGuard guard(queueZone_);
    return index >= 0 && index < kRingSize ? ring_[index]->capacity : 0;
}
