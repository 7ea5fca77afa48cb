/*
 * Cuts a span of seconds into cells, tells whether those cells can be cut again, and turns
 * positions into clock text. The free functions keep no state. SliceSpan and CellsLongEnoughToZoom
 * refuse the same inputs, so a span that yields no cells cannot be zoomed either.
 */
#include "app/TimeSearchLevel.h"

#include "app/TextTime.h"

std::vector<CellSpan> SliceSpan(int64_t start, int64_t end, uint32_t cells) {
    std::vector<CellSpan> out;
    int64_t span = 0;
    if (cells == 0 || __builtin_sub_overflow(end, start, &span) || span <= 0)
        return out;
    const int64_t n = cells;
    const int64_t q = span / n;
    const int64_t r = span % n;
    out.reserve(cells);
    // The walk is 64-bit and ends after n cells at the latest: the cells add up to the span.
    int64_t e = start;
    for (int64_t k = 0; k < n && e < end; ++k) {
        // Spreads the remainder over the last cells: 0 to 10 in 4 cells has q = 2 and r = 2,
        // giving ends 2, 4, 7 and 10.
        const int64_t length = q + (r > 0 && k >= n - r ? 1 : 0);
        out.push_back({e, e + length});
        e += length;
    }
    return out;
}

bool CellsLongEnoughToZoom(int64_t start, int64_t end, uint32_t cells) {
    int64_t span = 0;
    if (cells == 0 || __builtin_sub_overflow(end, start, &span) || span <= 0)
        return false;
    // Both divisions round down: 48 s in 4 cells passes, 47 s gives 11 s cells and fails.
    return span / int64_t(cells) / kShortestZoomCell >= 1;
}

QString SearchPositionText(int64_t position, bool spanMode, int64_t baseTime) {
    int64_t h = 0, m = 0, s = 0;
    if (spanMode) {
        tarv::SystemTime t{};
        int64_t when = 0;
        // When the sum overflows, t stays zeroed and the text reads 00:00:00.
        if (!__builtin_add_overflow(baseTime, position, &when))
            brevanto::UnixTimeToSystemTime(t, when);
        h = t.wHour;
        m = t.wMinute;
        s = t.wSecond;
    } else {
        h = position / 3600;
        m = (position - h * 3600) / 60;
        s = position % 60;
    }
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(h),
                             static_cast<long long>(m), static_cast<long long>(s));
}

QString SearchSpanText(int64_t start, int64_t end, bool spanMode, int64_t baseTime) {
    return SearchPositionText(start, spanMode, baseTime) + u'~' +
           SearchPositionText(end, spanMode, baseTime);
}

TimeSearchCell* TimeSearchLevel::SelectedCell() const {
    // Covers the initial -1 and an empty cells; the returned pointer is borrowed from cells.
    if (selected < 0 || static_cast<size_t>(selected) >= cells.size())
        return nullptr;
    return cells[static_cast<size_t>(selected)].get();
}
