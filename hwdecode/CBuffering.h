// The decoder's working surfaces and the records that carry a decoded surface from the decode
// thread to the output thread, in pools under one lock.
//
// Threads: the decode thread takes and appends surfaces, takes output entries and moves them
// through the output pool; the output thread takes from the delivered pool and releases
// entries. Every pool operation takes poolLock_ for its own duration only. AllocBuffers and
// ReleaseBuffers run while no other thread uses the pools.
//
// A surface's render lock counts holders outside the SDK (one while it waits in the output or
// delivered pool); it changes only atomically, because the output thread drops it while the
// decode thread reads it in ReclaimSurface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <mfx/mfxstructures.h>

namespace hwdecode {

struct PooledSurface {
    mfxFrameSurface1 frame;  // the SDK's lock count is frame.Data.Locked
    std::atomic<uint16_t> renderLock{0};
    PooledSurface* previous = nullptr;
    PooledSurface* next = nullptr;
};

struct OutputEntry {
    PooledSurface* surface = nullptr;
    mfxSyncPoint syncPoint = nullptr;
    OutputEntry* next = nullptr;
};

// A singly linked queue of entries with its count.
struct EntryQueue {
    OutputEntry* head = nullptr;
    OutputEntry* tail = nullptr;
    uint32_t count = 0;
};

class CBuffering {
  public:
    CBuffering() = default;
    virtual ~CBuffering();
    CBuffering(const CBuffering&) = delete;
    CBuffering& operator=(const CBuffering&) = delete;

    // n surfaces and (the first time) n output entries; 0 or no memory: MFX_ERR_MEMORY_ALLOC,
    // with nothing kept.
    mfxStatus AllocBuffers(uint32_t n);
    // Frees every surface and entry and empties every pool.
    void ReleaseBuffers();

    // The head of the free pool, unlinked; null when none.
    PooledSurface* TakeSurface();
    // Links the surface at the used pool's tail.
    void AppendSurface(PooledSurface* surface);
    // Moves the first used surface that neither the SDK nor the output side holds to the front
    // of the free pool; at most one per call.
    void ReclaimSurface();

    // A spare entry, or a fresh zeroed one when none is spare; null when memory runs out.
    OutputEntry* TakeOutputEntry();
    // Drops the entry's surface's render lock, clears the entry and keeps it spare.
    void ReleaseOutputEntry(OutputEntry* entry);

    void AppendOutput(OutputEntry* entry) { AppendEntry(output_, entry); }
    OutputEntry* TakeOutput() { return TakeEntry(output_); }
    void AppendDelivered(OutputEntry* entry) { AppendEntry(delivered_, entry); }
    OutputEntry* TakeDelivered() { return TakeEntry(delivered_); }

    uint32_t SurfaceCount() const { return surfaceCount_; }
    PooledSurface* Surfaces() { return surfaces_; }
    uint32_t OutputCount();
    uint32_t DeliveredCount();
    uint32_t FreeSurfaceCount();
    uint32_t UsedSurfaceCount();
    uint32_t SpareEntryCount();

  private:
    void AppendEntry(EntryQueue& queue, OutputEntry* entry);
    OutputEntry* TakeEntry(EntryQueue& queue);
    void LinkFreeSurfacesLocked();
    static void FreeQueue(OutputEntry* head);

    uint32_t surfaceCount_ = 0;
    uint32_t entryCount_ = 0;  // 0 until the first AllocBuffers
    PooledSurface* surfaces_ = nullptr;

    std::mutex poolLock_;  // guards every pool below and the records' links
    PooledSurface* freeHead_ = nullptr;
    PooledSurface* usedHead_ = nullptr;
    PooledSurface* usedTail_ = nullptr;
    OutputEntry* spareEntries_ = nullptr;
    EntryQueue output_;
    EntryQueue delivered_;
};

}  // namespace hwdecode
