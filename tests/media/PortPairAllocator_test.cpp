// The client port pairs: lowest first, never twice at once, inside the range, given back to
// rest before they are offered again.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "media/PortPairAllocator.h"
#include "platform/Clock.h"

namespace {

// These tests check which port pair an allocator offers next, with time driven by a manual clock
// where rests matter. The first replays short scripts of allocations, releases and clock moves,
// each against a fresh allocator over a small or edge-case range. The second books and releases
// hundreds of pairs and keeps its own list of what is held, to compare with the allocator's count.
// The last one touches the shared process instance, so it checks bounds rather than exact ports. A
// manual clock is put in place before the allocator that is to read it.
struct Pair {
    int32_t rtp = 0;
    int32_t rtcp = 0;
};

Pair Take(PortPairAllocator& allocator) {
    Pair p;
    EXPECT_TRUE(allocator.Allocate(&p.rtp, &p.rtcp));
    return p;
}

TEST(PortPairAllocator, PairsAreHandedOutLowestFirstAndComeBackLowestFirstAfterARest) {
    // Each row: a range, steps of "+" (allocate, expecting the RTP port), "-" (release the RTP
    // port), "L" (release it naming a rest of 3 * kRestMs), "u" (give back a pair that did not
    // bind) or "w" (the clock moves on by `port` ms), in order. Given-back pairs rest for
    // kRestMs unless named longer.
    constexpr uint64_t kRestMs = 1000;
    struct Step {
        char op;
        int32_t port;  // 0 for an allocation that must fail
    };
    struct Row {
        const char* name;
        int32_t first;
        // Inclusive, and it bounds the RTCP port: 4007 still admits the pair 4006/4007, while
        // 65534 makes 65532/65533 the top pair, since 65534 would need 65535.
        int32_t last;
        std::vector<Step> steps;
    };
    // The longer-rest row in numbers: 8000 is released at 0 ms and rests until 3000, 8002 until
    // 1000. At 1000 the lowest rested pair is 8002, at 2999 the unused 8004 goes first, and at
    // 3000 exactly 8000 is back. Where nothing rested is left, the earliest end wins over the
    // lowest port: 6002, due at 1010, goes before 6000, due at 3000.
    const Row rows[] = {
        {"first cameras", 2048, 65534, {{'+', 2048}, {'+', 2050}, {'+', 2052}, {'+', 2054}}},
        {"released pairs rest, then the lowest released comes back",
         2048,
         65534,
         {{'+', 2048},
          {'+', 2050},
          {'+', 2052},
          {'-', 2050},
          {'-', 2048},
          {'+', 2054},
          {'w', 1000},
          {'+', 2048},
          {'+', 2050},
          {'+', 2056}}},
        {"the rest counts from the release",
         8000,
         8009,
         {{'+', 8000}, {'-', 8000}, {'w', 999}, {'+', 8002}, {'w', 1}, {'+', 8000}}},
        {"a pair that did not bind does not rest",
         7000,
         7009,
         {{'+', 7000}, {'u', 7000}, {'+', 7000}}},
        {"a release of a pair not in use changes nothing",
         2048,
         65534,
         {{'+', 2048}, {'-', 2060}, {'-', 2047}, {'+', 2050}}},
        {"the top pair's RTCP port stays inside the range",
         65528,
         65534,
         {{'+', 65528}, {'+', 65530}, {'+', 65532}, {'+', 0}}},
        {"an odd first port starts at the next even one", 3001, 3006, {{'+', 3002}, {'+', 3004}}},
        {"the search wraps at the top",
         4000,
         4007,
         {{'+', 4000},
          {'+', 4002},
          {'+', 4004},
          {'-', 4000},
          {'w', 1000},
          {'+', 4000},
          {'+', 4006},
          {'-', 4002},
          {'w', 1000},
          {'+', 4002},
          {'+', 0}}},
        {"when every free pair rests, the one resting longest is taken",
         6000,
         6007,
         {{'+', 6000},
          {'+', 6002},
          {'+', 6004},
          {'+', 6006},
          {'-', 6004},
          {'w', 10},
          {'-', 6000},
          {'+', 6004},
          {'+', 6000},
          {'+', 0}}},
        {"a pair released with a longer rest rests that long",
         8000,
         8009,
         {{'+', 8000},
          {'+', 8002},
          {'L', 8000},
          {'-', 8002},
          {'w', 1000},
          {'+', 8002},
          {'w', 1999},
          {'+', 8004},
          {'w', 1},
          {'+', 8000}}},
        {"when every free pair rests, the one whose rest ends first is taken",
         6000,
         6003,
         {{'+', 6000},
          {'+', 6002},
          {'L', 6000},
          {'w', 10},
          {'-', 6002},
          {'+', 6002},
          {'+', 6000},
          {'+', 0}}},
        {"a full range fails bounded and reserves nothing",
         5000,
         5003,
         {{'+', 5000}, {'+', 5002}, {'+', 0}, {'+', 0}, {'-', 5002}, {'+', 5002}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A clock and an allocator per row keep one row's bookings and rests out of the next.
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        PortPairAllocator allocator(row.first, row.last, kRestMs);
        for (const Step& step : row.steps) {
            if (step.op == '-') {
                // A wrong effect shows only in a later allocation: after the releases of 2060 and
                // 2047, which were never booked, 2050 must follow 2048 as if nothing had happened.
                allocator.Release(step.port, step.port + 1);
                continue;
            }
            if (step.op == 'L') {
                allocator.Release(step.port, step.port + 1, 3 * kRestMs);
                continue;
            }
            if (step.op == 'u') {
                allocator.GiveBackUnbound(step.port, step.port + 1);
                continue;
            }
            if (step.op == 'w') {
                clock.Advance(static_cast<uint64_t>(step.port));
                continue;
            }
            // No valid port is -1, so a port left unwritten by a successful call fails the
            // comparison below.
            int32_t rtp = -1;
            int32_t rtcp = -1;
            const bool got = allocator.Allocate(&rtp, &rtcp);
            if (step.port == 0) {
                EXPECT_FALSE(got);
                continue;
            }
            // Later steps build on this booking, so a failure here ends the whole test, not just
            // the row.
            ASSERT_TRUE(got) << "expected " << step.port;
            EXPECT_EQ(rtp, step.port);
            EXPECT_EQ(rtcp, step.port + 1);
        }
    }
}

TEST(PortPairAllocator, ManyTakesAndReleasesStayInRangeAndLeakNothing) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    PortPairAllocator allocator;
    std::set<int32_t> held;
    std::vector<Pair> pairs;
    // The clock stands still through all 800 takes, so released pairs keep resting. The range
    // checked below holds 31743 pairs, enough to serve every take from pairs not used before.
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 4; ++i) {
            const Pair p = Take(allocator);
            EXPECT_GE(p.rtp, 2048);
            EXPECT_LE(p.rtcp, 65534);
            EXPECT_EQ(p.rtp % 2, 0);
            EXPECT_TRUE(held.insert(p.rtp).second) << "pair handed out twice: " << p.rtp;
            pairs.push_back(p);
        }
        // Give back all but the newest, oldest first.
        while (pairs.size() > 1) {
            // The entry leaves the vector last, because the release and the set both read their
            // ports from it.
            allocator.Release(pairs.front().rtp, pairs.front().rtcp);
            held.erase(pairs.front().rtp);
            pairs.erase(pairs.begin());
        }
    }
    EXPECT_EQ(allocator.PairsInUse(), 1u);
    allocator.Release(pairs.front().rtp, pairs.front().rtcp);
    EXPECT_EQ(allocator.PairsInUse(), 0u);
    EXPECT_TRUE(allocator.Resting(2048));
    // All the releases happened at the same clock time, so one step ends every rest and the lowest
    // pair is 2048 again.
    clock.Advance(PortPairAllocator::kQuarantineMs);
    EXPECT_FALSE(allocator.Resting(2048));
    EXPECT_EQ(Take(allocator).rtp, 2048);
}

// Other tests in the same process may have used this instance, so no particular port can be
// expected, and the pair is given back at the end.
TEST(PortPairAllocator, TheProcessInstanceCoversTheWholeRange) {
    PortPairAllocator& a = PortPairAllocator::Instance();
    EXPECT_EQ(&a, &PortPairAllocator::Instance());
    int32_t rtp = 0;
    int32_t rtcp = 0;
    ASSERT_TRUE(a.Allocate(&rtp, &rtcp));
    EXPECT_GE(rtp, PortPairAllocator::kFirstPort);
    EXPECT_LE(rtcp, PortPairAllocator::kLastPort);
    a.Release(rtp, rtcp);
}

}  // namespace
