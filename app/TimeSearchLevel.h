// A level of the time-divided search: a span of the search player's time line divided into 4, 9
// or 12 cells, with the cell the user selected. And the arithmetic of levels as pure functions:
// how a span is sliced, when its cells may be divided again, how a position is read.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/TimeSearchCell.h"

// The shortest cell, in seconds, that may be divided again.
constexpr int64_t kShortestZoomCell = 12;

struct CellSpan {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const CellSpan&) const = default;
};

// Divides [start, end) into at most `cells` contiguous cells: with q = span / cells and
// r = span % cells, every cell is q seconds long and the last r cells one second longer. A span
// shorter than the cell count gives cells of length 0 followed by cells of 1 s; a span of 0 or
// less (or one too long to compute, or 0 cells) gives none.
std::vector<CellSpan> SliceSpan(int64_t start, int64_t end, uint32_t cells);

// True when the cells of a span divided into `cells` are at least 12 s long.
bool CellsLongEnoughToZoom(int64_t start, int64_t end, uint32_t cells);

// A position as "HH:MM:SS". With spanMode the wall-clock time of baseTime + position (seconds
// since 1970, read as they are); otherwise the position itself, its hours in as many figures as
// they need.
QString SearchPositionText(int64_t position, bool spanMode, int64_t baseTime);
// "start~end", each read as above.
QString SearchSpanText(int64_t start, int64_t end, bool spanMode, int64_t baseTime);

class TimeSearchLevel {
  public:
    TimeSearchLevel(uint32_t cellCount, int64_t start, int64_t end)
        : cellCount(cellCount), start(start), end(end) {}

    uint32_t cellCount = 0;
    int32_t selected = -1;  // 0 once the level is pushed
    int64_t start = 0;
    int64_t end = 0;
    // Shared with the preview workers' deliveries, which may outlive a level that was left.
    std::vector<std::shared_ptr<TimeSearchCell>> cells;

    // The selected cell, or null.
    TimeSearchCell* SelectedCell() const;
    bool CanZoom() const { return CellsLongEnoughToZoom(start, end, cellCount); }
};
