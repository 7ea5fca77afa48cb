/*
 * Feeds small byte buffers to NalPayload and compares both results of the call: the bytes it
 * returns and the offset it reports through the stop pointer. One loop runs the whole table, and a
 * null buffer is checked on its own afterwards.
 */
#include "media/NalBitReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PayloadCase {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t from;
    size_t max;
    std::vector<uint8_t> payload;
    // Index into bytes, not a payload length: the 00 00 03 01 05 case returns four bytes yet stops
    // at 6, because the dropped 03 still counts. At a start code the two zeros stay in the payload
    // and stop lands right behind them.
    size_t stop;
};

TEST(NalPayload, TakesOutEmulationPreventionAndStopsAtTheNextStartCodeOrTheBound) {
    const std::vector<PayloadCase> cases = {
        {"plain bytes to the end", {0x67, 0x42, 0x11, 0x22}, 1, 64, {0x42, 0x11, 0x22}, 4},
        {"00 00 03 loses its 03",
         {0x67, 0x00, 0x00, 0x03, 0x01, 0x05},
         1,
         64,
         {0x00, 0x00, 0x01, 0x05},
         6},
        {"00 00 03 at the very end", {0x67, 0x00, 0x00, 0x03}, 1, 64, {0x00, 0x00}, 4},
        {"two escapes in a row",
         {0x67, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00},
         1,
         64,
         {0x00, 0x00, 0x00, 0x00, 0x00},
         8},
        {"the next start code ends it",
         {0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB},
         1,
         64,
         {0xAA, 0x00, 0x00},
         4},
        {"a four-byte start code ends it",
         {0x67, 0xAA, 0x00, 0x00, 0x00, 0x01, 0x68},
         1,
         64,
         {0xAA, 0x00, 0x00},
         4},
        {"03 after a single zero stays", {0x67, 0x00, 0x03, 0x04}, 1, 64, {0x00, 0x03, 0x04}, 4},
        {"the bound stops a long unit", {0x67, 1, 2, 3, 4, 5, 6}, 1, 3, {1, 2, 3}, 4},
        {"starting past the end reads nothing", {0x67}, 5, 64, {}, 5},
        {"nothing to read", {}, 0, 64, {}, 0},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects this value, so a call that leaves stop unwritten fails.
        size_t stop = 12345;
        EXPECT_EQ(NalPayload(c.bytes.data(), c.bytes.size(), c.from, c.max, &stop), c.payload);
        EXPECT_EQ(stop, c.stop);
    }
    EXPECT_TRUE(NalPayload(nullptr, 10, 0, 64).empty());
}

}  // namespace
