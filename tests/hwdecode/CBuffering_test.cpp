/*
 * Checks the pools that pass decoding surfaces and output entries between a decoding side and an
 * output side. A surface goes from the free list to the used list and comes back through
 * ReclaimSurface once neither the SDK's lock count nor the render lock holds it. An entry goes
 * from the spare list through the output or delivered queue and back through ReleaseOutputEntry,
 * which also drops the render lock of the surface it carries. The tests look at order, counts and
 * emptied lists first, and then run both sides on two threads.
 */
#include "hwdecode/CBuffering.h"

#include <gtest/gtest.h>

#include <thread>

using namespace hwdecode;

TEST(CBuffering, AllocBuffersOfZeroAllocatesNothing) {
    CBuffering pools;
    // A count of zero is reported as an allocation failure, and the pools stay usable: taking a
    // surface then yields null.
    EXPECT_EQ(pools.AllocBuffers(0), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(pools.SurfaceCount(), 0u);
    EXPECT_EQ(pools.TakeSurface(), nullptr);
}

TEST(CBuffering, SurfacesComeOutInArrayOrderAndEntriesMatchTheCount) {
    CBuffering pools;
    ASSERT_EQ(pools.AllocBuffers(3), MFX_ERR_NONE);
    EXPECT_EQ(pools.FreeSurfaceCount(), 3u);
    EXPECT_EQ(pools.SpareEntryCount(), 3u);
    EXPECT_EQ(pools.TakeSurface(), &pools.Surfaces()[0]);
    EXPECT_EQ(pools.TakeSurface(), &pools.Surfaces()[1]);
}

TEST(CBuffering, ReclaimMovesOnlyUnlockedSurfacesOneAtATime) {
    // Either kind of lock is enough to hold a surface back. In the second to last row surfaces 1
    // and 2 are both free, yet one call moves only 1. In the last row the output side holds 0 and
    // the SDK holds 1, which leaves 2.
    const struct {
        const char* name;
        uint16_t sdkLocks[3];
        uint16_t renderLocks[3];
        int reclaimedIndex;  // -1: nothing moves
    } cases[] = {
        {"all locked by the SDK", {1, 1, 1}, {0, 0, 0}, -1},
        {"all held by the output side", {0, 0, 0}, {1, 1, 1}, -1},
        {"the first free one in used order", {1, 0, 0}, {0, 0, 0}, 1},
        {"mixed", {0, 1, 0}, {1, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        CBuffering pools;
        ASSERT_EQ(pools.AllocBuffers(3), MFX_ERR_NONE);
        PooledSurface* s[3];
        for (int i = 0; i < 3; ++i) {
            // All three surfaces are taken, which empties the free list, and are appended in index
            // order. Whatever the free list holds after the reclaim must therefore have come from
            // the used list.
            s[i] = pools.TakeSurface();
            s[i]->frame.Data.Locked = c.sdkLocks[i];
            s[i]->renderLock = c.renderLocks[i];
            pools.AppendSurface(s[i]);
        }
        pools.ReclaimSurface();
        if (c.reclaimedIndex < 0) {
            EXPECT_EQ(pools.FreeSurfaceCount(), 0u) << c.name;
            EXPECT_EQ(pools.UsedSurfaceCount(), 3u) << c.name;
            continue;
        }
        EXPECT_EQ(pools.FreeSurfaceCount(), 1u) << c.name;
        EXPECT_EQ(pools.UsedSurfaceCount(), 2u) << c.name;
        // The free list has exactly one surface here, so taking it reveals which one was moved.
        EXPECT_EQ(pools.TakeSurface(), s[c.reclaimedIndex]) << c.name;
    }
}

TEST(CBuffering, ReclaimUnlinksTheTailCleanly) {
    CBuffering pools;
    ASSERT_EQ(pools.AllocBuffers(2), MFX_ERR_NONE);
    PooledSurface* a = pools.TakeSurface();
    PooledSurface* b = pools.TakeSurface();
    // Locking a makes the reclaim pass over the head and remove the last element, the case in
    // which the list's tail has to move back to a.
    a->frame.Data.Locked = 1;
    pools.AppendSurface(a);
    pools.AppendSurface(b);
    pools.ReclaimSurface();  // b, the tail, goes
    PooledSurface* c = pools.TakeSurface();
    EXPECT_EQ(c, b);
    pools.AppendSurface(c);  // must link after a, not after a stale tail
    EXPECT_EQ(pools.UsedSurfaceCount(), 2u);
}

TEST(CBuffering, OutputEntriesEdgeTable) {
    CBuffering pools;
    ASSERT_EQ(pools.AllocBuffers(1), MFX_ERR_NONE);
    OutputEntry* spare = pools.TakeOutputEntry();
    ASSERT_NE(spare, nullptr);
    // The spare list is empty now: a fresh zeroed entry.
    OutputEntry* fresh = pools.TakeOutputEntry();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->surface, nullptr);
    EXPECT_EQ(fresh->syncPoint, nullptr);

    // Taking the last entry of a queue leaves head, tail and count empty.
    pools.AppendOutput(spare);
    pools.AppendOutput(fresh);
    EXPECT_EQ(pools.OutputCount(), 2u);
    EXPECT_EQ(pools.TakeOutput(), spare);
    EXPECT_EQ(pools.TakeOutput(), fresh);
    EXPECT_EQ(pools.OutputCount(), 0u);
    EXPECT_EQ(pools.TakeOutput(), nullptr);
    pools.AppendOutput(spare);  // a stale tail would lose this one
    EXPECT_EQ(pools.TakeOutput(), spare);

    // Releasing drops the surface's render lock and clears the entry.
    PooledSurface* surface = pools.TakeSurface();
    // Stands for the hold that the output side has on a surface while its entry is in flight.
    surface->renderLock = 1;
    spare->surface = surface;
    // A dummy that is only compared with null, never passed to the SDK.
    spare->syncPoint = reinterpret_cast<mfxSyncPoint>(0x1);
    pools.ReleaseOutputEntry(spare);
    EXPECT_EQ(surface->renderLock.load(), 0);
    EXPECT_EQ(spare->surface, nullptr);
    EXPECT_EQ(spare->syncPoint, nullptr);
    pools.ReleaseOutputEntry(fresh);
    // One entry was allocated with the pools and one was made on demand; both end up in the spare
    // list, so it can grow beyond the count given to AllocBuffers.
    EXPECT_EQ(pools.SpareEntryCount(), 2u);
}

TEST(CBuffering, EntriesInFlightAreFreedWithThePools) {
    CBuffering pools;
    ASSERT_EQ(pools.AllocBuffers(2), MFX_ERR_NONE);
    // Leaves one entry in the output queue and two in the delivered queue, so the release has to
    // walk both queues and not only the spare list.
    pools.AppendOutput(pools.TakeOutputEntry());
    pools.AppendDelivered(pools.TakeOutputEntry());
    pools.AppendDelivered(pools.TakeOutputEntry());  // a fresh one beyond the count
    pools.ReleaseBuffers();                          // LeakSanitizer checks the rest
    EXPECT_EQ(pools.DeliveredCount(), 0u);
}

TEST(CBuffering, TwoThreadsMoveEntriesThroughThePools) {
    CBuffering pools;
    ASSERT_EQ(pools.AllocBuffers(4), MFX_ERR_NONE);
    constexpr int kFrames = 2000;
    // The output side: it releases each delivered entry, which frees the surface for the other
    // thread to reclaim. It stops by count, so the loop below must deliver exactly kFrames entries
    // or the join would wait for ever.
    std::thread output([&] {
        int released = 0;
        while (released < kFrames) {
            if (OutputEntry* entry = pools.TakeDelivered()) {
                pools.ReleaseOutputEntry(entry);
                ++released;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int sent = 0;
    while (sent < kFrames) {
        pools.ReclaimSurface();
        PooledSurface* surface = pools.TakeSurface();
        // With four surfaces for 2000 frames this happens whenever the output thread lags behind.
        // The next round tries to reclaim again.
        if (surface == nullptr) {
            std::this_thread::yield();
            continue;
        }
        OutputEntry* entry = pools.TakeOutputEntry();
        ASSERT_NE(entry, nullptr);
        // The lock must be raised before the entry is delivered. Otherwise the output thread could
        // drop it first, and a surface still in flight could be reclaimed and handed out again.
        surface->renderLock.fetch_add(1);
        pools.AppendSurface(surface);
        entry->surface = surface;
        pools.AppendDelivered(entry);
        ++sent;
    }
    output.join();
    // One call moves at most one surface, so four calls are needed to bring back all that may
    // still be in the used list. A render lock left behind by the threads would keep the count
    // below 4.
    for (int i = 0; i < 4; ++i) {
        pools.ReclaimSurface();
    }
    EXPECT_EQ(pools.FreeSurfaceCount(), 4u);
}
