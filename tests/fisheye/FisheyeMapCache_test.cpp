// The process's cache of sampling tables: which blocks share a table, and how the cache keeps
// to its byte bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fisheye/MapCache.h"
#include "fisheye/MapKey.h"

namespace fisheye {
namespace {

// Checks when two option blocks reduce to equal map keys, and how the cache hands out, holds and
// evicts the sampling tables built from those keys. The tests start from one valid baseline, a
// ceiling rectilinear view with a 64 x 48 region at the origin, and change a few fields, so a
// difference in the result comes from those fields. The key tests compare MapKey::From for pairs
// of blocks. The cache tests vary the region size to set a table's bytes and the pan to get
// distinct keys of one size, then measure a table with SamplingMap::Build to choose the cache's
// bound.
FisheyeOptionBlock Block() {
    FisheyeOptionBlock b{};
    b.inputWidth = 200;
    b.inputHeight = 160;
    b.inputStride = 800;
    b.inputFormat = 1;
    b.outputWidth = 64;
    b.outputHeight = 48;
    b.outputStride = 256;
    b.outputFormat = 1;
    b.lensCentreX = 100;
    b.lensCentreY = 80;
    b.lensRadius = 80;
    b.cameraPosition = FISHEYE_POSITION_CEILING;
    b.viewType = FISHEYE_VIEW_RECTILINEAR;
    b.tilt = 30;
    b.pan = 40;
    b.zoom = 200;
    b.regionRight = 64;
    b.regionBottom = 48;
    return b;
}

using Change = std::function<void(FisheyeOptionBlock&)>;

// Blocks that show the same view under different numbers share a table.
TEST(FisheyeMapKey, BlocksShowingTheSameViewShareAKey) {
    // The base change is applied to both blocks and the second change to one of them, so a case
    // can leave the baseline without that step counting as the difference.
    struct Case {
        const char* name;
        Change base;
        Change same;
    };
    auto none = [](FisheyeOptionBlock&) {};
    auto wall = [](FisheyeOptionBlock& b) { b.cameraPosition = FISHEYE_POSITION_WALL; };
    auto panorama = [](FisheyeOptionBlock& b) { b.viewType = FISHEYE_VIEW_PANORAMA; };
    // Angles wrap by whole turns (40, 400 and -320 are one pan) while tilt and zoom are clamped: a
    // ceiling tilt of 135 reads as 90, a zoom of 0 as 100 and 100000 as 800. Angles that the view
    // doesn't use must drop out of the key, or equal pictures would take up separate tables.
    const Case cases[] = {
        {"pan a turn later", none, [](auto& b) { b.pan = 400; }},
        {"pan a turn earlier", none, [](auto& b) { b.pan = -320; }},
        {"ceiling tilt by magnitude", none, [](auto& b) { b.tilt = -30; }},
        {"ground tilt by magnitude",
         [](auto& b) { b.cameraPosition = FISHEYE_POSITION_GROUND, b.tilt = -45; },
         [](auto& b) { b.cameraPosition = FISHEYE_POSITION_GROUND, b.tilt = 45; }},
        {"ceiling tilt beyond 90", [](auto& b) { b.tilt = 90; }, [](auto& b) { b.tilt = 135; }},
        {"zoom below 100", [](auto& b) { b.zoom = 100; }, [](auto& b) { b.zoom = 0; }},
        {"zoom above 800", [](auto& b) { b.zoom = 800; }, [](auto& b) { b.zoom = 100000; }},
        {"wall pan unused on the ceiling", none, [](auto& b) { b.wallPan = 12; }},
        {"rotation unused by a flat view", none, [](auto& b) { b.rotation = 12; }},
        {"pan unused on a wall", wall, [&](auto& b) { wall(b), b.pan = 12; }},
        {"panorama angles", panorama, [&](auto& b) { panorama(b), b.tilt = 5, b.zoom = 700; }},
        {"panorama rotation a turn on", [&](auto& b) { panorama(b), b.rotation = -270; },
         [&](auto& b) { panorama(b), b.rotation = 90; }},
        {"wall panorama ignores rotation", [&](auto& b) { wall(b), panorama(b); },
         [&](auto& b) { wall(b), panorama(b), b.rotation = 90; }},
        {"region moved, same size", none,
         [](auto& b) {
             // 74 - 10 = 64 and 53 - 5 = 48, the baseline's size, so the key holds the region's
             // extent and not its place.
             b.regionLeft = 10, b.regionTop = 5, b.regionRight = 74, b.regionBottom = 53;
         }},
        {"output size and buffers", none,
         [](auto& b) {
             // The block's own address serves just as a value other than null. Buffers and output
             // stride can stay out of the key because Render takes them as arguments.
             b.outputWidth = 640, b.outputStride = 2560, b.outputBuffer = &b;
             b.inputBuffer = &b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FisheyeOptionBlock a = Block();
        FisheyeOptionBlock b = Block();
        c.base(a);
        c.base(b);
        c.same(b);
        EXPECT_TRUE(MapKey::From(a) == MapKey::From(b));
        // Equal keys must also hash alike, or a hashed lookup would miss a table that is already
        // there.
        EXPECT_EQ(MapKeyHash{}(MapKey::From(a)), MapKeyHash{}(MapKey::From(b)));
    }
}

// Every number that shapes the picture gives another table.
TEST(FisheyeMapKey, EveryGeometryFieldMakesItsOwnKey) {
    struct Case {
        const char* name;
        Change base;
        Change other;
    };
    auto none = [](FisheyeOptionBlock&) {};
    auto wall = [](FisheyeOptionBlock& b) { b.cameraPosition = FISHEYE_POSITION_WALL; };
    // Input stride belongs here although output stride doesn't: Render is passed no input stride,
    // so the table must account for it. The region height case moves the top edge, giving 48 - 1 =
    // 47 rows. Tilt keeps its sign on a wall, where up and down are different views, unlike on the
    // ceiling.
    const Case cases[] = {
        {"input width", none, [](auto& b) { b.inputWidth = 199; }},
        {"input height", none, [](auto& b) { b.inputHeight = 150; }},
        {"input stride", none, [](auto& b) { b.inputStride = 804; }},
        {"lens centre x", none, [](auto& b) { b.lensCentreX = 101; }},
        {"lens centre y", none, [](auto& b) { b.lensCentreY = 79; }},
        {"lens radius", none, [](auto& b) { b.lensRadius = 81; }},
        {"region width", none, [](auto& b) { b.regionRight = 63; }},
        {"region height", none, [](auto& b) { b.regionTop = 1; }},
        {"position", none, [](auto& b) { b.cameraPosition = FISHEYE_POSITION_GROUND; }},
        {"view type", none, [](auto& b) { b.viewType = FISHEYE_VIEW_PANORAMA; }},
        {"pan", none, [](auto& b) { b.pan = 40.001f; }},
        {"tilt", none, [](auto& b) { b.tilt = 31; }},
        {"zoom", none, [](auto& b) { b.zoom = 201; }},
        {"wall pan", wall, [&](auto& b) { wall(b), b.wallPan = 1; }},
        {"wall tilt sign", [&](auto& b) { wall(b), b.tilt = 20; },
         [&](auto& b) { wall(b), b.tilt = -20; }},
        {"panorama rotation", [](auto& b) { b.viewType = FISHEYE_VIEW_PANORAMA; },
         [](auto& b) { b.viewType = FISHEYE_VIEW_PANORAMA, b.rotation = 3; }},
        {"perimeter rotation", [](auto& b) { b.viewType = FISHEYE_VIEW_PERIMETER; },
         [](auto& b) { b.viewType = FISHEYE_VIEW_PERIMETER, b.rotation = 3; }},
    };
    MapCache cache(MapCache::kDefaultCapacity);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FisheyeOptionBlock a = Block();
        FisheyeOptionBlock b = Block();
        c.base(a);
        c.base(b);
        c.other(b);
        EXPECT_FALSE(MapKey::From(a) == MapKey::From(b));
        // Both returned pointers live until the comparison ends, so the two tables can't share an
        // address even if the cache had dropped one of them.
        EXPECT_NE(cache.Get(MapKey::From(a)), cache.Get(MapKey::From(b)));
    }
}

// Left and top stay 0 in the baseline, so right and bottom are the width and height. The region
// may exceed the 64 x 48 output, as the output size isn't part of the key.
MapKey KeyOfSize(int width, int height, float pan) {
    FisheyeOptionBlock b = Block();
    b.regionRight = width;
    b.regionBottom = height;
    b.pan = pan;
    return MapKey::From(b);
}

TEST(FisheyeMapCache, AKeySeenAgainGetsTheSameTable) {
    MapCache cache(MapCache::kDefaultCapacity);
    const auto first = cache.Get(KeyOfSize(64, 48, 10));
    EXPECT_EQ(cache.Get(KeyOfSize(64, 48, 10)), first);
    // The bytes of one table after two requests show that the repeat wasn't counted twice.
    EXPECT_EQ(cache.HeldBytes(), first->Bytes());
}

TEST(FisheyeMapCache, TheLeastRecentlyUsedTablesGoFirstWithinTheBound) {
    const size_t one = SamplingMap::Build(KeyOfSize(100, 100, 0))->Bytes();
    // A fourth table would need 4 * one bytes against a bound of 3.5 * one, so adding it must
    // evict exactly one. This relies on tables of equal region size having equal bytes whatever
    // their pan.
    MapCache cache(3 * one + one / 2);  // room for three tables of this size
    const MapKey a = KeyOfSize(100, 100, 1);
    const MapKey b = KeyOfSize(100, 100, 2);
    const MapKey c = KeyOfSize(100, 100, 3);
    const MapKey d = KeyOfSize(100, 100, 4);
    cache.Get(a);
    cache.Get(b);
    cache.Get(c);
    cache.Get(a);  // now b is the oldest
    // The order of use is now b, c, a, so making room for d costs b alone.
    const auto keepAlive = cache.Get(d);
    EXPECT_TRUE(cache.Holds(a));
    EXPECT_FALSE(cache.Holds(b));
    EXPECT_TRUE(cache.Holds(c));
    EXPECT_TRUE(cache.Holds(d));
    EXPECT_LE(cache.HeldBytes(), 3 * one + one / 2);

    // A table larger than the whole bound is handed out but not held, and evicts nothing.
    const MapKey big = KeyOfSize(400, 400, 5);
    // A 400 x 400 region has 16 times the pixels of a 100 x 100 one, far beyond a bound of three
    // and a half such tables.
    const auto table = cache.Get(big);
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(cache.Holds(big));
    EXPECT_TRUE(cache.Holds(a) && cache.Holds(c) && cache.Holds(d));
}

// Tables handed out stay valid after the cache lets them go.
TEST(FisheyeMapCache, AnEvictedTableLivesOnWithItsUser) {
    const size_t one = SamplingMap::Build(KeyOfSize(50, 50, 0))->Bytes();
    // Room for exactly one table, so the second request pushes out the first while the test still
    // holds its pointer.
    MapCache cache(one);
    const auto first = cache.Get(KeyOfSize(50, 50, 1));
    cache.Get(KeyOfSize(50, 50, 2));
    EXPECT_FALSE(cache.Holds(KeyOfSize(50, 50, 1)));
    // With every input byte 9, any blend of samples inside the picture is 9 too, while the output
    // starts at 0, so a 9 proves that the evicted table still renders. The stride passed below is
    // 50 * 4 = 200.
    std::vector<uint8_t> input(200 * 160 * 4, 9);
    std::vector<uint8_t> output(50 * 50 * 4, 0);
    first->Render(input.data(), output.data(), 200, 0, 0);
    EXPECT_EQ(output[0], 9);
}

// Many threads asking for overlapping keys of a small cache: every answer is the table of its
// key, and the bound holds throughout.
TEST(FisheyeMapCache, ThreadsShareTheCache) {
    const size_t one = SamplingMap::Build(KeyOfSize(40, 30, 0))->Bytes();
    // Seven pans compete for four places, so the threads keep evicting each other's tables and
    // building them again.
    MapCache cache(4 * one);
    std::vector<std::thread> threads;
    // Each thread adds to its own element, so the counts need no lock; they are read after the
    // joins.
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const MapKey key = KeyOfSize(40, 30, static_cast<float>((i + t) % 7));
                const auto table = cache.Get(key);
                // A reference built without the cache, so a table returned for the wrong key shows
                // up as different pixels.
                const auto again = SamplingMap::Build(key);
                std::vector<uint8_t> input(200 * 160 * 4);
                // Varied bytes make the pixels depend on where they are sampled; a flat input
                // would hide a wrong table.
                for (size_t k = 0; k < input.size(); ++k)
                    input[k] = static_cast<uint8_t>(k * 7);
                // The buffers are larger than the 40 x 30 region, but both start zeroed, so the
                // untouched bytes match and whole buffers can be compared.
                std::vector<uint8_t> a(64 * 48 * 4), b(64 * 48 * 4);
                table->Render(input.data(), a.data(), 256, 0, 0);
                again->Render(input.data(), b.data(), 256, 0, 0);
                wrong[t] += a != b;
                // Read while other threads may be inserting, so the bound must hold at every
                // moment and not just once they finish.
                wrong[t] += cache.HeldBytes() > 4 * one;
            }
        });
    }
    // The threads use the cache and the counts by reference, so they must end before the counts
    // are read and both go out of scope.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace fisheye
