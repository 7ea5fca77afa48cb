#include "engine/CSystemMonitor.h"

#include "base/DebugTrace.h"
#include "media/AssembledFrame.h"
#include "platform/Clock.h"

CSystemMonitor::CSystemMonitor(ISchedulerTarget* target, bool start) : target_(target) {
    if (start) {
        Start();
    }
}

CSystemMonitor::~CSystemMonitor() {
    StopMonitor();
    std::lock_guard<std::mutex> lock(collectorLock_);
    // A record still in use is waited for a while, then left allocated: freeing it under its
    // user would be worse than the leak.
    const uint64_t until = tarv::Clock().NowMs() + kBusyWaitMs;
    for (AssembledFrame* frame : pending_) {
        while (frame->BusyCount() > 0 && tarv::Clock().NowMs() < until) {
            tarv::Clock().SleepMs(15);
        }
        if (frame->BusyCount() > 0) {
            DebugTrace("CSystemMonitor: a frame record still in use is left allocated\n");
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

uint64_t CSystemMonitor::NowSeconds() {
    return tarv::Clock().NowMs() / 1000;
}

void CSystemMonitor::SetTarget(ISchedulerTarget* target) {
    std::lock_guard<std::mutex> lock(targetLock_);
    target_ = target;
}

void CSystemMonitor::Schedule(int32_t command, uint64_t generation) {
    ScheduleAt(command, NowSeconds(), generation);
}

void CSystemMonitor::ScheduleAt(int32_t command, uint64_t dueSeconds, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(listLock_);
        entries_.push_back({command, dueSeconds, generation});
    }
    wake_.Set();
}

void CSystemMonitor::StopMonitor() {
    QOVABaseThread::Stop();
    std::lock_guard<std::mutex> lock(listLock_);
    entries_.clear();
}

size_t CSystemMonitor::PendingCommands() {
    std::lock_guard<std::mutex> lock(listLock_);
    return entries_.size();
}

void CSystemMonitor::AddFrame(AssembledFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(collectorLock_);
        pending_.push_back(frame);
    }
    wake_.Set();
}

size_t CSystemMonitor::HeldFrames() {
    std::lock_guard<std::mutex> lock(collectorLock_);
    return pending_.size() + releasing_.size();
}

void CSystemMonitor::TickScheduler() {
    const uint64_t now = NowSeconds();
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->dueSeconds > now) {
                ++it;
                continue;
            }
            due.push_back(*it);
            it = entries_.erase(it);
        }
    }
    for (const Entry& entry : due) {
        std::lock_guard<std::mutex> lock(targetLock_);
        if (target_ != nullptr &&
            (entry.command == 0 || entry.command == 2 || entry.command == 3)) {
            target_->RunScheduledCommand(entry.command, entry.generation);
        }
    }
}

void CSystemMonitor::TickCollector() {
    const uint32_t now = static_cast<uint32_t>(tarv::Clock().NowMs());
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
    for (auto it = releasing_.begin(); it != releasing_.end();) {
        if (now - (*it)->reserved >= kReleaseDelayMs) {
            delete *it;
            it = releasing_.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t CSystemMonitor::Run() {
    while (IsRunning()) {
        TickScheduler();
        TickCollector();
        bool waitTimed = false;
        {
            std::lock_guard<std::mutex> lock(collectorLock_);
            waitTimed = !pending_.empty() || !releasing_.empty();
        }
        {
            std::lock_guard<std::mutex> lock(listLock_);
            waitTimed = waitTimed || !entries_.empty();
        }
        tarv::Clock().WaitMs(wake_, waitTimed ? kPeriodMs : -1);
    }
    return 0;
}
