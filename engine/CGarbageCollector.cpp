/*
 * Passes each frame record through two lists under one lock. Add puts it on pending_; a Tick that
 * finds it idle stamps it and moves it to releasing_; a later Tick deletes it once the delay has
 * run. The busy count decides only the first move and is not read again in releasing_.
 */
#include "engine/CGarbageCollector.h"

#include "base/DebugTrace.h"
#include "media/AssembledFrame.h"
#include "platform/Clock.h"

CGarbageCollector::~CGarbageCollector() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    // One deadline covers the whole list: the wait is 2000 ms in total, not per record. Once it
    // has passed, a busy record is skipped without sleeping.
    const uint64_t until = tarv::Clock().NowMs() + kBusyWaitMs;
    for (AssembledFrame* frame : pending_) {
        while (frame->BusyCount() > 0 && tarv::Clock().NowMs() < until) {
            tarv::Clock().SleepMs(15);
        }
        if (frame->BusyCount() > 0) {
            DebugTrace("CGarbageCollector: a frame record still in use is left allocated\n");
            continue;
        }
        delete frame;
    }
    pending_.clear();
    for (AssembledFrame* frame : releasing_) {
        delete frame;
    }
    releasing_.clear();
}

void CGarbageCollector::Add(AssembledFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(collectorLock_);
        pending_.push_back(frame);
    }
    // Runs after the lock is released, so a woken monitor does not block on it in Tick.
    if (wake_ != nullptr) {
        wake_->IfIdle();
    }
}

size_t CGarbageCollector::PendingFrames() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    return pending_.size();
}

size_t CGarbageCollector::ReleasingFrames() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    return releasing_.size();
}

size_t CGarbageCollector::HeldFrames() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    return pending_.size() + releasing_.size();
}

std::vector<std::pair<int64_t, int64_t>> CGarbageCollector::HeldStamps() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    std::vector<std::pair<int64_t, int64_t>> stamps;
    for (const auto* list : {&pending_, &releasing_}) {
        for (const AssembledFrame* frame : *list) {
            stamps.emplace_back(frame->time, frame->sequence);
        }
    }
    return stamps;
}

void CGarbageCollector::Tick() {
    const auto now = static_cast<uint32_t>(tarv::Clock().NowMs());
    std::lock_guard<std::mutex> lock(collectorLock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if ((*it)->BusyCount() > 0) {
            ++it;
            continue;
        }
        (*it)->reserved = now;
        releasing_.push_back(*it);
        it = pending_.erase(it);
    }
    // A record stamped in this pass has age 0 and stays. Unsigned subtraction survives the tick
    // wrap: stamp 0xFFFFFF00 and now 0x00000700 give 0x800, 2048 ms, so the record is deleted.
    for (auto it = releasing_.begin(); it != releasing_.end();) {
        if (now - (*it)->reserved >= kReleaseDelayMs) {
            delete *it;
            it = releasing_.erase(it);
        } else {
            ++it;
        }
    }
}
