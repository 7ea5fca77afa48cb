/*
 * Adders push stamped values into bounded queues and then nudge the monitor; each pass prunes a
 * queue, recomputes its result from what remains and publishes it in an atomic. Readers therefore
 * see the state of the last pass, not of the last add. Stamps are taken under the queue's lock, so
 * entries stand in the order they were stamped and pruning needs to look only at the front.
 */
#include "engine/CSystemAnalytics.h"

#include <algorithm>
#include <limits>

#include "platform/Clock.h"

namespace {

// Totals are built in 64 bits and clamped here, so two entries of 2000000000 report 2147483647
// instead of wrapping to a negative number.
int32_t Saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

uint32_t CSystemAnalytics::NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

void CSystemAnalytics::Append(Queue& queue, std::mutex& lock, int32_t value) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (queue.size() >= kMaxEntries) {
            queue.pop_front();
        }
        queue.emplace_back(NowTick(), value);
    }
    // The queue lock is released first: the monitor takes its idle lock before the queue locks,
    // and waking it from inside the block could reverse that order.
    if (wake_ != nullptr) {
        wake_->IfIdle();
    }
}

void CSystemAnalytics::Prune(Queue& queue, uint32_t now) {
    // Unsigned subtraction gives the age across a tick wrap: a stamp of 4294967000 read at tick
    // 704 is 1000 ms old and stays, at 705 it goes.
    while (!queue.empty() && now - queue.front().first > kWindowMs) {
        queue.pop_front();
    }
}

int32_t CSystemAnalytics::Sum(const Queue& queue) {
    int64_t sum = 0;
    for (const auto& entry : queue) {
        sum += entry.second;
    }
    return Saturate(sum);
}

int32_t CSystemAnalytics::Average(const Queue& queue) {
    if (queue.empty()) {
        return 0;
    }
    int64_t sum = 0;
    for (const auto& entry : queue) {
        sum += entry.second;
    }
    // The size is cast to a signed type because an unsigned division would turn a negative sum
    // into a huge number.
    return Saturate(sum / static_cast<int64_t>(queue.size()));
}

void CSystemAnalytics::AddA(int32_t value) {
    Append(a_, abLock_, value);
}

void CSystemAnalytics::AddB(int32_t value) {
    Append(b_, abLock_, value);
}

void CSystemAnalytics::AddC() {
    Append(c_, cLock_, 0);
}

void CSystemAnalytics::AddD(int32_t value) {
    Append(d_, dLock_, value);
}

void CSystemAnalytics::AddE(int32_t value) {
    Append(e_, eLock_, value);
}

void CSystemAnalytics::AddF(int32_t value) {
    Append(f_, fLock_, value);
}

void CSystemAnalytics::AddG(int32_t value) {
    Append(g_, gLock_, value);
}

void CSystemAnalytics::Tick() {
    const uint32_t now = NowTick();
    {
        std::lock_guard<std::mutex> lock(abLock_);
        Prune(a_, now);
        Prune(b_, now);
        sumA_.store(Sum(a_));
        sumB_.store(Sum(b_));
    }
    {
        std::lock_guard<std::mutex> lock(cLock_);
        Prune(c_, now);
        countC_.store(Saturate(static_cast<int64_t>(c_.size())));
    }
    {
        std::lock_guard<std::mutex> lock(dLock_);
        Prune(d_, now);
        averageD_.store(Average(d_));
    }
    {
        std::lock_guard<std::mutex> lock(eLock_);
        Prune(e_, now);
        averageE_.store(Average(e_));
    }
    {
        std::lock_guard<std::mutex> lock(fLock_);
        Prune(f_, now);
        averageF_.store(Average(f_));
    }
    {
        std::lock_guard<std::mutex> lock(gLock_);
        Prune(g_, now);
        sumG_.store(Sum(g_));
    }
}

bool CSystemAnalytics::HasEntries() {
    {
        std::lock_guard<std::mutex> lock(abLock_);
        if (!a_.empty() || !b_.empty()) {
            return true;
        }
    }
    for (auto [lock, queue] :
         {std::pair{&cLock_, &c_}, std::pair{&dLock_, &d_}, std::pair{&eLock_, &e_},
          std::pair{&fLock_, &f_}, std::pair{&gLock_, &g_}}) {
        std::lock_guard<std::mutex> guard(*lock);
        if (!queue->empty()) {
            return true;
        }
    }
    return false;
}
