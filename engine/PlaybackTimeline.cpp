/*
 * Gathers recorded spans by record type and joins those that touch or overlap. Add does the
 * merging and widens the type's outer limits; the queries look a type up and answer an unknown one
 * with an empty list or 0, without creating an entry.
 */
#include "engine/PlaybackTimeline.h"

#include <algorithm>

namespace {
const std::vector<TimelineItem> kNoItems;
}  // namespace

void PlaybackTimeline::Add(const TimelineItem& item) {
    auto found = types_.find(item.recordType);
    if (found == types_.end() || found->second.items.empty()) {
        // The limits of a new entry are 0, so the first span sets them outright: a minimum against
        // 0 would hide a positive start.
        TypeSpans& spans = types_[item.recordType];
        spans.items.push_back(item);
        spans.earliestStart = item.start;
        spans.latestEnd = item.end;
        return;
    }
    TypeSpans& spans = found->second;
    bool merged = false;
    for (TimelineItem& p : spans.items) {
        // By hours, an item ending at 2.0 takes a span starting at 2.001 but not one at 2.002. By
        // seconds, an end of 100 takes a start of 101, not 102.
        bool within = item.mode == 0 ? (p.startHour <= item.startHour &&
                                        p.endHour >= item.startHour - kMergeGapHours)
                                     : (p.start <= item.start && item.start <= p.end + 1);
        if (within) {
            // A span inside the item must not cut it short: keep the later end.
            if (item.endHour > p.endHour) {
                p.endHour = item.endHour;
            }
            if (item.end > p.end) {
                p.end = item.end;
            }
            merged = true;
            break;
        }
    }
    if (!merged) {
        spans.items.push_back(item);
    }
    spans.earliestStart = std::min(spans.earliestStart, item.start);
    spans.latestEnd = std::max(spans.latestEnd, item.end);
}

const std::vector<TimelineItem>& PlaybackTimeline::Items(int32_t recordType) const {
    auto found = types_.find(recordType);
    return found == types_.end() ? kNoItems : found->second.items;
}

int64_t PlaybackTimeline::EarliestStart(int32_t recordType) const {
    auto found = types_.find(recordType);
    return found == types_.end() ? 0 : found->second.earliestStart;
}

int64_t PlaybackTimeline::LatestEnd(int32_t recordType) const {
    auto found = types_.find(recordType);
    return found == types_.end() ? 0 : found->second.latestEnd;
}
