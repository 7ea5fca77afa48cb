/*
 * Holds commands with due times in whole seconds and runs the due ones on each Tick. Scheduling
 * appends to the list and may wake the monitor; Tick first takes the due entries out under
 * listLock_, then runs them under targetLock_. Since listLock_ is free by then, a running command
 * may schedule others.
 */
#include "engine/CScheduler.h"

#include "platform/Clock.h"

uint64_t CScheduler::NowSeconds() {
    return tarv::Clock().NowMs() / 1000;
}

void CScheduler::SetTarget(ISchedulerTarget* first) {
    // Tick holds this lock while a command runs, so the call waits for that command and the old
    // target gets none afterwards. Calling it from inside a command would deadlock.
    std::lock_guard<std::mutex> lock(targetLock_);
    first_ = first;
}

void CScheduler::SetTargets(ISchedulerTarget* first, ISchedulerCommandTarget* second) {
    std::lock_guard<std::mutex> lock(targetLock_);
    first_ = first;
    second_ = second;
}

void CScheduler::Schedule(int32_t command, uint64_t generation) {
    ScheduleAt(command, NowSeconds(), generation);
}

void CScheduler::ScheduleAt(int32_t command, uint64_t dueSeconds, uint64_t generation) {
    Append({command, dueSeconds, generation},
           dueSeconds <= NowSeconds() ? Wake::Now : Wake::IfIdle);
}

void CScheduler::Append(const Entry& entry, Wake wake) {
    {
        std::lock_guard<std::mutex> lock(listLock_);
        entries_.push_back(entry);
    }
    // The wake comes after listLock_ is released, so a woken thread does not block on it.
    if (wake_ == nullptr) {
        return;
    }
    if (wake == Wake::Now) {
        wake_->Now();
    } else if (wake == Wake::IfIdle) {
        wake_->IfIdle();
    }
}

size_t CScheduler::PendingCommands() {
    std::lock_guard<std::mutex> lock(listLock_);
    return entries_.size();
}

std::vector<CScheduler::Entry> CScheduler::PendingEntries() {
    std::lock_guard<std::mutex> lock(listLock_);
    return entries_;
}

void CScheduler::ClearCommands() {
    std::lock_guard<std::mutex> lock(listLock_);
    // Entries a running Tick has already taken out are not affected.
    entries_.clear();
}

void CScheduler::Tick() {
    const uint64_t now = NowSeconds();
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->dueSeconds > now) {
                ++it;
                continue;
            }
            // Due entries run in the order they were added, not by due time.
            due.push_back(*it);
            it = entries_.erase(it);
        }
    }
    bool periodicRan = false;
    uint64_t periodicGeneration = 0;
    for (const Entry& entry : due) {
        std::lock_guard<std::mutex> lock(targetLock_);
        if (first_ != nullptr) {
            if (entry.command >= kReconnectVideo && entry.command <= kReconnectAudio) {
                first_->RunScheduledCommand(entry.command, entry.generation);
                if (entry.command == kPeriodic) {
                    periodicRan = true;
                    // Several periodic entries in one pass leave a single new one: with
                    // generations 3 and 4 run in that order, it carries 4.
                    periodicGeneration = entry.generation;
                }
            }
        } else if (entry.command == kSecondTarget && second_ != nullptr) {
            second_->RunCommand();
        }
    }
    if (periodicRan) {
        // Due at once, but it is the next pass's: waking the monitor here would make it spin.
        Append({kPeriodic, now, periodicGeneration}, Wake::None);
    }
}
