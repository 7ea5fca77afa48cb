// The client port pairs: lowest first, never twice at once, inside the range, given back.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "media/PortPairAllocator.h"

namespace {

struct Pair {
    int32_t rtp = 0;
    int32_t rtcp = 0;
};

Pair Take(PortPairAllocator& allocator) {
    Pair p;
    EXPECT_TRUE(allocator.Allocate(&p.rtp, &p.rtcp));
    return p;
}

TEST(PortPairAllocator, PairsAreHandedOutLowestFirstAndComeBackLowestFirst) {
    // Each row: a range, steps of "+" (allocate, expecting the RTP port) or "-" (release the
    // RTP port), in order.
    struct Step {
        char op;
        int32_t port;  // 0 for an allocation that must fail
    };
    struct Row {
        const char* name;
        int32_t first;
        int32_t last;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"first cameras", 2048, 65534, {{'+', 2048}, {'+', 2050}, {'+', 2052}, {'+', 2054}}},
        {"lowest released comes back",
         2048,
         65534,
         {{'+', 2048},
          {'+', 2050},
          {'+', 2052},
          {'-', 2050},
          {'-', 2048},
          {'+', 2048},
          {'+', 2050},
          {'+', 2054}}},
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
          {'+', 4000},
          {'+', 4006},
          {'-', 4002},
          {'+', 4002},
          {'+', 0}}},
        {"a full range fails bounded and reserves nothing",
         5000,
         5003,
         {{'+', 5000}, {'+', 5002}, {'+', 0}, {'+', 0}, {'-', 5002}, {'+', 5002}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PortPairAllocator allocator(row.first, row.last);
        for (const Step& step : row.steps) {
            if (step.op == '-') {
                allocator.Release(step.port, step.port + 1);
                continue;
            }
            int32_t rtp = -1;
            int32_t rtcp = -1;
            const bool got = allocator.Allocate(&rtp, &rtcp);
            if (step.port == 0) {
                EXPECT_FALSE(got);
                continue;
            }
            ASSERT_TRUE(got) << "expected " << step.port;
            EXPECT_EQ(rtp, step.port);
            EXPECT_EQ(rtcp, step.port + 1);
        }
    }
}

TEST(PortPairAllocator, ManyTakesAndReleasesStayInRangeAndLeakNothing) {
    PortPairAllocator allocator;
    std::set<int32_t> held;
    std::vector<Pair> pairs;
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
            allocator.Release(pairs.front().rtp, pairs.front().rtcp);
            held.erase(pairs.front().rtp);
            pairs.erase(pairs.begin());
        }
    }
    EXPECT_EQ(allocator.PairsInUse(), 1u);
    allocator.Release(pairs.front().rtp, pairs.front().rtcp);
    EXPECT_EQ(allocator.PairsInUse(), 0u);
    EXPECT_EQ(Take(allocator).rtp, 2048);
}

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
