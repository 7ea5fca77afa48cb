/*
 * Passes copied packets from pushing threads to a taking thread through a queue bounded by count
 * and bytes. WaitForPacket sleeps until there is something to take, while Pop returns false at
 * once on an empty queue. bytes_ changes in the same locked section as queue_, so the two agree
 * whenever the lock is free.
 */
#include "media/StreamPacketBuffer.h"

#include <algorithm>
#include <chrono>
#include <new>

StreamPacketBuffer::PushResult StreamPacketBuffer::Push(const uint8_t* data, uint32_t length,
                                                        int32_t kind, int32_t frameNumber) {
    if (data == nullptr || length == 0) {
        return PushResult::Refused;
    }
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // This early look spares the copy when the queue is already full. The sum is 64-bit, so a
        // large length cannot wrap around the bound.
        if (queue_.size() >= kMaxPackets || bytes_ + length > kMaxBytes) {
            return PushResult::Full;
        }
    }
    // Copied outside the lock: the decode thread keeps taking packets meanwhile.
    Entry entry;
    try {
        entry.bytes.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a full queue; nothing has been queued at this
        // point.
        return PushResult::Full;
    }
    entry.packet = {length, kind, frameNumber};
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // Checked again: another push may have filled the queue meanwhile.
        if (queue_.size() >= kMaxPackets || bytes_ + length > kMaxBytes) {
            return PushResult::Full;
        }
        queue_.push_back(std::move(entry));
        bytes_ += length;
    }
    queued_.notify_one();
    return PushResult::Queued;
}

bool StreamPacketBuffer::Pop(std::vector<uint8_t>& staging, Packet* packet) {
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (queue_.empty()) {
            return false;
        }
        entry = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= entry.packet.length;
    }
    // The caller's previous staging buffer lands in entry and is freed on return, outside the
    // lock.
    staging.swap(entry.bytes);
    staging.resize(static_cast<size_t>(entry.packet.length) + kPadding, 0);
    std::fill(staging.begin() + entry.packet.length, staging.end(), 0);
    if (packet != nullptr) {
        *packet = entry.packet;
    }
    return true;
}

bool StreamPacketBuffer::WaitForPacket(int timeoutMs) {
    std::unique_lock<std::mutex> lock(queueLock_);
    queued_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                     [&] { return !queue_.empty() || interrupted_; });
    // Reports the queue, not the reason for waking: an interrupt with packets still queued gives
    // true, with none queued false.
    return !queue_.empty();
}

void StreamPacketBuffer::Interrupt() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        interrupted_ = true;
    }
    queued_.notify_all();
}

void StreamPacketBuffer::Resume() {
    std::lock_guard<std::mutex> guard(queueLock_);
    interrupted_ = false;
}

void StreamPacketBuffer::Clear() {
    // Declared outside the locked block, so the old packets are freed after the lock is released
    // and other threads do not wait for it.
    std::deque<Entry> old;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        old.swap(queue_);
        bytes_ = 0;
    }
}

size_t StreamPacketBuffer::Count() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return queue_.size();
}

uint64_t StreamPacketBuffer::Bytes() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return bytes_;
}
