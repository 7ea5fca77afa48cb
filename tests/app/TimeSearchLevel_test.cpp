// The arithmetic of the time-divided search: how a span is sliced into cells, when cells may be
// divided again, and how positions are read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/TimeSearchLevel.h"

namespace {

// Cell lengths, in order.
std::vector<int64_t> Lengths(const std::vector<CellSpan>& cells) {
    // A zero-length cell still adds a 0, so comparing the result with an expected list checks the
    // number of cells as well as their lengths.
    std::vector<int64_t> out;
    for (const CellSpan& c : cells)
        out.push_back(c.end - c.start);
    return out;
}

// Expands (count, value) pairs in order: {{8, 8}, {4, 9}} becomes eight 8s followed by four 9s,
// which add up to 100.
std::vector<int64_t> Repeat(std::initializer_list<std::pair<int, int64_t>> runs) {
    std::vector<int64_t> out;
    for (auto [n, v] : runs)
        out.insert(out.end(), static_cast<size_t>(n), v);
    return out;
}

// Each cell gets the whole-number share of the span, and the seconds left over go one each to the
// last cells. 100 s in 12 gives 8 each with 4 left, so the last four cells are 9 long; 10 s in 12
// gives a share of 0, so the first two cells are empty.
TEST(SliceSpan, LengthsOfTheCells) {
    const struct {
        const char* name;
        int64_t start, end;
        uint32_t cells;
        std::vector<int64_t> lengths;
    } rows[] = {
        {"100 s in 12", 0, 100, 12, Repeat({{8, 8}, {4, 9}})},
        {"100 s in 4", 0, 100, 4, Repeat({{4, 25}})},
        {"100 s in 9", 1000, 1100, 9, Repeat({{8, 11}, {1, 12}})},
        {"10 s in 12", 0, 10, 12, Repeat({{2, 0}, {10, 1}})},
        {"1 s in 4", 5, 6, 4, Repeat({{3, 0}, {1, 1}})},
        {"exactly 12 s in 12", 0, 12, 12, Repeat({{12, 1}})},
        {"empty span", 50, 50, 4, {}},
        {"negative span", 60, 50, 9, {}},
        {"no cells", 0, 100, 0, {}},
        {"span too long to compute", INT64_MIN, INT64_MAX, 4, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<CellSpan> cells = SliceSpan(row.start, row.end, row.cells);
        EXPECT_EQ(Lengths(cells), row.lengths);
        // Contiguous from the start to the end.
        for (size_t i = 0; i < cells.size(); ++i)
            EXPECT_EQ(cells[i].start, i == 0 ? row.start : cells[i - 1].end);
        // The rows that expect no cells reach this point too, and back() on an empty vector is
        // undefined.
        if (!cells.empty()) {
            EXPECT_EQ(cells.back().end, row.end);
        }
    }
}

// Positions beyond what 32 bits hold: the walk reaches the end (a 32-bit walk wraps below it and
// never ends).
TEST(SliceSpan, PositionsBeyondThirtyTwoBits) {
    // The first span crosses the signed 32-bit limit, the second ends far above the unsigned one
    // although each of its cells is short enough for 32 bits, and the third lies wholly above it.
    const struct {
        int64_t start, end;
    } rows[] = {
        {int64_t(INT32_MAX) - 40, int64_t(INT32_MAX) + 80},
        {0, int64_t(1) << 33},
        {int64_t(UINT32_MAX) + 5, int64_t(UINT32_MAX) + 17},
    };
    for (const auto& row : rows) {
        const std::vector<CellSpan> cells = SliceSpan(row.start, row.end, 12);
        // Has to stop the test on a wrong count, since front() and back() below need at least one
        // cell.
        ASSERT_EQ(cells.size(), 12u) << row.start;
        EXPECT_EQ(cells.front().start, row.start);
        EXPECT_EQ(cells.back().end, row.end);
    }
}

// The shortest cell decides. 47 s in 4 is cut into 11, 12, 12 and 12, so it is refused, while 48 s
// gives four cells of 12.
TEST(CellsLongEnoughToZoom, CellsOfTwelveSecondsOrMore) {
    const struct {
        int64_t start, end;
        uint32_t cells;
        bool zoom;
    } rows[] = {
        {0, 47, 4, false},
        {0, 48, 4, true},
        {100, 148, 4, true},
        {0, 143, 12, false},
        {0, 144, 12, true},
        {0, 107, 9, false},
        {0, 108, 9, true},
        {0, 0, 4, false},
        {10, 0, 4, false},
        {0, 100, 0, false},
        // The low 32 bits of these positions are 0 and 47; the whole span is long.
        {int64_t(1) << 32, (int64_t(1) << 33) + 47, 4, true},
        {INT64_MIN, INT64_MAX, 4, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CellsLongEnoughToZoom(row.start, row.end, row.cells), row.zoom)
            << row.start << ".." << row.end << " in " << row.cells;
    }
}

// File mode counts hours on past 99 without wrapping. Span mode adds the position to the base and
// shows the time of day: 50400 s is 14 hours, which from 10:00:00 lands on midnight and reads
// 00:00:00.
TEST(SearchPositionText, FileAndSpanMode) {
    const struct {
        int64_t position;
        bool spanMode;
        int64_t base;
        const char* text;
    } rows[] = {
        {0, false, 0, "00:00:00"},
        {3661, false, 0, "01:01:01"},
        {99 * 3600 + 59 * 60 + 59, false, 0, "99:59:59"},
        {100 * 3600 + 5, false, 0, "100:00:05"},
        {1234 * 3600 + 61, false, 0, "1234:01:01"},
        // 2024-01-02 10:00:00 as seconds since 1970, read as they are.
        {0, true, 1704189600, "10:00:00"},
        {3725, true, 1704189600, "11:02:05"},
        {50400, true, 1704189600, "00:00:00"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SearchPositionText(row.position, row.spanMode, row.base).toStdString(), row.text)
            << row.position;
    }
    EXPECT_EQ(SearchSpanText(8, 17, false, 0).toStdString(), "00:00:08~00:00:17");
}

TEST(TimeSearchLevel, SelectedCellOnlyWithinTheCells) {
    TimeSearchLevel level(4, 0, 100);
    EXPECT_EQ(level.SelectedCell(), nullptr);  // -1 when made
    // Four equal cells of 25 s, so the cell at index i starts at i * 25, which the check on the
    // start below relies on.
    for (const CellSpan& s : SliceSpan(0, 100, 4)) {
        auto cell = std::make_shared<TimeSearchCell>();
        cell->start = s.start;
        cell->end = s.end;
        level.cells.push_back(cell);
    }
    for (int32_t selected : {0, 3}) {
        level.selected = selected;
        ASSERT_NE(level.SelectedCell(), nullptr);
        EXPECT_EQ(level.SelectedCell()->start, selected * 25);
    }
    // 4 is the first index past the last cell.
    for (int32_t selected : {4, -1, INT32_MAX}) {
        level.selected = selected;
        EXPECT_EQ(level.SelectedCell(), nullptr) << selected;
    }
}

}  // namespace
