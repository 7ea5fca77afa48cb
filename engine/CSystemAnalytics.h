// One-second statistics of a camera session's monitor: seven queues of time-stamped values,
// each pass dropping what has grown older than kWindowMs and recomputing one result per queue.
//
// Queues and results: A and B (one lock, sums), C (tick stamps only, a count), D, E and F (each
// its own lock, integer averages), G (its own lock, a sum). Nothing in the engine adds to them
// yet, so every result stays 0; the adders exist for whatever is to be measured and for tests.
//
// Contract:
// - Add* may be called from any thread; Tick runs on the monitor thread. Each queue is guarded
//   by its own lock (A and B share abLock_); results are atomics, readable from any thread.
// - Stamps are 32-bit ticks of the injectable clock (tarv::Clock()), compared wrap-safe. An
//   entry is dropped once its age exceeds kWindowMs (1001 ms or more); an entry of exactly
//   kWindowMs stays.
// - A queue holds at most kMaxEntries; a further value pushes out its oldest entry, so adders
//   without a running monitor cannot grow it without bound.
// - Nothing here blocks beyond its own short locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "engine/MonitorWake.h"

class CSystemAnalytics {
  public:
    static constexpr uint32_t kWindowMs = 1000;
    static constexpr size_t kMaxEntries = 65536;

    CSystemAnalytics() = default;
    CSystemAnalytics(const CSystemAnalytics&) = delete;
    CSystemAnalytics& operator=(const CSystemAnalytics&) = delete;

    // Appends a value stamped with the clock's current tick.
    void AddA(int32_t value);
    void AddB(int32_t value);
    void AddC();
    void AddD(int32_t value);
    void AddE(int32_t value);
    void AddF(int32_t value);
    void AddG(int32_t value);

    // The statistics pass.
    void Tick();
    // True while any queue holds an entry (the monitor then keeps its period).
    bool HasEntries();

    int32_t SumA() const { return sumA_.load(); }
    int32_t SumB() const { return sumB_.load(); }
    int32_t CountC() const { return countC_.load(); }
    int32_t AverageD() const { return averageD_.load(); }
    int32_t AverageE() const { return averageE_.load(); }
    int32_t AverageF() const { return averageF_.load(); }
    int32_t SumG() const { return sumG_.load(); }

  protected:
    // The monitor's wake-up; set before the monitor thread starts. An entry waits for the next
    // pass: an add wakes only a monitor that sleeps without a limit.
    void SetWake(MonitorWake* wake) { wake_ = wake; }

  private:
    using Queue = std::deque<std::pair<uint32_t, int32_t>>;  // (tick, value)

    static uint32_t NowTick();
    void Append(Queue& queue, std::mutex& lock, int32_t value);
    // Drops the entries older than the window from the front.
    static void Prune(Queue& queue, uint32_t now);
    // Sum, saturated to 32 bits; average truncated towards zero; 0 for an empty queue.
    static int32_t Sum(const Queue& queue);
    static int32_t Average(const Queue& queue);

    std::mutex abLock_;  // guards a_ and b_
    Queue a_;
    Queue b_;
    std::mutex cLock_;  // guards c_
    Queue c_;
    std::mutex dLock_;  // guards d_
    Queue d_;
    std::mutex eLock_;  // guards e_
    Queue e_;
    std::mutex fLock_;  // guards f_
    Queue f_;
    std::mutex gLock_;  // guards g_
    Queue g_;

    std::atomic<int32_t> sumA_{0};
    std::atomic<int32_t> sumB_{0};
    std::atomic<int32_t> countC_{0};
    std::atomic<int32_t> averageD_{0};
    std::atomic<int32_t> averageE_{0};
    std::atomic<int32_t> averageF_{0};
    std::atomic<int32_t> sumG_{0};
    MonitorWake* wake_ = nullptr;
};
