/*
 * Manages fixed surfaces and recyclable output entries as linked lists. A surface goes from the
 * free list through TakeSurface and AppendSurface to the used list, and ReclaimSurface brings it
 * back once nobody holds it. An entry goes from the spare list through the output and delivered
 * queues and returns in ReleaseOutputEntry. A surface or entry between two of these calls is in no
 * list and belongs to the caller.
 */
#include "hwdecode/CBuffering.h"

#include <cstring>
#include <new>

namespace hwdecode {

CBuffering::~CBuffering() {
    ReleaseBuffers();
}

// Everything new is built before the old pools are released, so a failure leaves the existing ones
// as they were.
mfxStatus CBuffering::AllocBuffers(uint32_t n) {
    if (n == 0) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The first call fixes the entry count: 5 surfaces and later 8 still give 5 entries.
    // TakeOutputEntry makes more on demand.
    const uint32_t entries = entryCount_ == 0 ? n : entryCount_;
    auto* surfaces = new (std::nothrow) PooledSurface[n];
    if (surfaces == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Only the SDK's plain struct needs zeroing; the other members have initializers.
        std::memset(&surfaces[i].frame, 0, sizeof surfaces[i].frame);
    }
    OutputEntry* spare = nullptr;
    for (uint32_t i = 0; i < entries; ++i) {
        auto* entry = new (std::nothrow) OutputEntry();
        if (entry == nullptr) {
            FreeQueue(spare);
            delete[] surfaces;
            return MFX_ERR_MEMORY_ALLOC;
        }
        entry->next = spare;
        spare = entry;
    }
    // Called before the guard below because it takes poolLock_ itself, and the mutex is not
    // recursive.
    ReleaseBuffers();
    std::lock_guard<std::mutex> guard(poolLock_);
    entryCount_ = entries;
    surfaceCount_ = n;
    surfaces_ = surfaces;
    spareEntries_ = spare;
    LinkFreeSurfacesLocked();
    return MFX_ERR_NONE;
}

// The caller holds poolLock_. Surfaces are linked in array order, so the first is taken first.
void CBuffering::LinkFreeSurfacesLocked() {
    freeHead_ = surfaceCount_ > 0 ? &surfaces_[0] : nullptr;
    for (uint32_t i = 0; i < surfaceCount_; ++i) {
        surfaces_[i].previous = i > 0 ? &surfaces_[i - 1] : nullptr;
        surfaces_[i].next = i + 1 < surfaceCount_ ? &surfaces_[i + 1] : nullptr;
    }
}

void CBuffering::FreeQueue(OutputEntry* head) {
    while (head != nullptr) {
        OutputEntry* next = head->next;
        delete head;
        head = next;
    }
}

// Deleting the array also frees surfaces that callers have taken, while an entry in a caller's
// hands is in none of these lists and is not freed. entryCount_ is kept for the next AllocBuffers.
void CBuffering::ReleaseBuffers() {
    std::lock_guard<std::mutex> guard(poolLock_);
    delete[] surfaces_;
    surfaces_ = nullptr;
    surfaceCount_ = 0;
    FreeQueue(spareEntries_);
    FreeQueue(output_.head);
    FreeQueue(delivered_.head);
    spareEntries_ = nullptr;
    output_ = {};
    delivered_ = {};
    freeHead_ = nullptr;
    usedHead_ = nullptr;
    usedTail_ = nullptr;
}

PooledSurface* CBuffering::TakeSurface() {
    std::lock_guard<std::mutex> guard(poolLock_);
    PooledSurface* surface = freeHead_;
    if (surface == nullptr) {
        return nullptr;
    }
    // The new head's previous link is left alone, since the free list is followed only through
    // next.
    freeHead_ = surface->next;
    surface->next = nullptr;
    surface->previous = nullptr;
    return surface;
}

void CBuffering::AppendSurface(PooledSurface* surface) {
    if (surface == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(poolLock_);
    surface->previous = usedTail_;
    surface->next = nullptr;
    if (usedTail_ != nullptr) {
        usedTail_->next = surface;
    } else {
        usedHead_ = surface;
    }
    usedTail_ = surface;
}

void CBuffering::ReclaimSurface() {
    std::lock_guard<std::mutex> guard(poolLock_);
    for (PooledSurface* s = usedHead_; s != nullptr; s = s->next) {
        // Both counts must be zero: the SDK may still read the frame as a reference, or the output
        // side may still have to show it.
        if (s->frame.Data.Locked != 0 || s->renderLock.load() != 0) {
            continue;
        }
        if (s->previous != nullptr) {
            s->previous->next = s->next;
        } else {
            usedHead_ = s->next;
        }
        if (s->next != nullptr) {
            s->next->previous = s->previous;
        } else {
            usedTail_ = s->previous;
        }
        s->previous = nullptr;
        // Put at the front, so it is the next surface TakeSurface gives out.
        s->next = freeHead_;
        freeHead_ = s;
        return;
    }
}

OutputEntry* CBuffering::TakeOutputEntry() {
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        if (OutputEntry* entry = spareEntries_) {
            spareEntries_ = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    // Memory is obtained outside the lock.
    return new (std::nothrow) OutputEntry();
}

void CBuffering::ReleaseOutputEntry(OutputEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    if (entry->surface != nullptr) {
        // Whoever put the surface in the entry must have raised this lock once. Without that, the
        // 16-bit count would wrap from 0 to 65535 and the surface could not be reclaimed.
        entry->surface->renderLock.fetch_sub(1);
    }
    std::lock_guard<std::mutex> guard(poolLock_);
    entry->surface = nullptr;
    entry->syncPoint = nullptr;
    // Entries made on the heap join the spare list too, so it can grow beyond the first count
    // until ReleaseBuffers.
    entry->next = spareEntries_;
    spareEntries_ = entry;
}

// The entry must not be in another list, as its next link is overwritten.
void CBuffering::AppendEntry(EntryQueue& queue, OutputEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(poolLock_);
    entry->next = nullptr;
    if (queue.tail != nullptr) {
        queue.tail->next = entry;
    } else {
        queue.head = entry;
    }
    queue.tail = entry;
    ++queue.count;
}

OutputEntry* CBuffering::TakeEntry(EntryQueue& queue) {
    std::lock_guard<std::mutex> guard(poolLock_);
    OutputEntry* entry = queue.head;
    if (entry == nullptr) {
        return nullptr;
    }
    queue.head = entry->next;
    if (queue.head == nullptr) {
        // Without this, the next append would link to the entry just taken and the queue's head
        // would stay null.
        queue.tail = nullptr;
    }
    --queue.count;
    entry->next = nullptr;
    return entry;
}

uint32_t CBuffering::OutputCount() {
    std::lock_guard<std::mutex> guard(poolLock_);
    return output_.count;
}

uint32_t CBuffering::DeliveredCount() {
    std::lock_guard<std::mutex> guard(poolLock_);
    return delivered_.count;
}

// Free and used counts need not add up to SurfaceCount: with 8 surfaces, 3 used and 1 in a
// caller's hands, this gives 4.
uint32_t CBuffering::FreeSurfaceCount() {
    std::lock_guard<std::mutex> guard(poolLock_);
    uint32_t n = 0;
    for (PooledSurface* s = freeHead_; s != nullptr; s = s->next) {
        ++n;
    }
    return n;
}

uint32_t CBuffering::UsedSurfaceCount() {
    std::lock_guard<std::mutex> guard(poolLock_);
    uint32_t n = 0;
    for (PooledSurface* s = usedHead_; s != nullptr; s = s->next) {
        ++n;
    }
    return n;
}

uint32_t CBuffering::SpareEntryCount() {
    std::lock_guard<std::mutex> guard(poolLock_);
    uint32_t n = 0;
    for (OutputEntry* e = spareEntries_; e != nullptr; e = e->next) {
        ++n;
    }
    return n;
}

}  // namespace hwdecode
