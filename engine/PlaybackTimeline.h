// The timeline of one camera of a playback session: per record type, the recorded spans merged
// for display, with the earliest start and the latest end added for that type.
//
// Plain data, no lock: the session builds it on its connect thread and the queries read it
// afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/NvrRecords.h"

// One recorded time range of an NVR site, or one span derived from local recordings.
struct RecordTimeRange {
    int64_t start = 0;  // seconds
    int64_t end = 0;
    int32_t recordType = 0;
    int32_t site = 0;
    std::string siteName;         // UTF-8
    std::string mac;              // UTF-8
    std::string backupSource;     // UTF-8
    std::string backupSourceMac;  // UTF-8
    int32_t flag = 0;             // copied into the timeline item's flag byte
};

// One span of the timeline; hours count from 1.0 = 00:00:00 of the session's first day.
struct TimelineItem {
    int32_t recordType = 0;
    double startHour = 0.0;
    double endHour = 0.0;
    int64_t reserved = 0;
    uint8_t flag = 0;
    int64_t start = 0;  // seconds
    int64_t end = 0;
    uint8_t mode = 0;  // 0: merged by hours; 1: merged by seconds
};

class PlaybackTimeline {
  public:
    // How far (in hours, about five seconds) a new span may start after an item's end and still
    // be merged into it.
    static constexpr double kMergeGapHours = 0.00139;

    explicit PlaybackTimeline(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    // Adds a span of its record type: merged into the first item that it starts within (or
    // touches), otherwise appended. A merge never shortens the item.
    void Add(const TimelineItem& item);

    // The items of a record type; empty when the type has none.
    const std::vector<TimelineItem>& Items(int32_t recordType) const;
    size_t Count(int32_t recordType) const { return Items(recordType).size(); }
    // Earliest start and latest end of the spans added for a type; 0 when none was added.
    int64_t EarliestStart(int32_t recordType) const;
    int64_t LatestEnd(int32_t recordType) const;

    // The bookmarks of the timeline's camera (the first list) and a second list.
    void SetBookmarks(std::vector<BookmarkRecord> list) { bookmarks_ = std::move(list); }
    void SetSecondBookmarks(std::vector<BookmarkRecord> list) {
        secondBookmarks_ = std::move(list);
    }
    const std::vector<BookmarkRecord>& Bookmarks() const { return bookmarks_; }
    const std::vector<BookmarkRecord>& SecondBookmarks() const { return secondBookmarks_; }

  private:
    struct TypeSpans {
        std::vector<TimelineItem> items;
        int64_t earliestStart = 0;
        int64_t latestEnd = 0;
    };

    std::string name_;
    std::map<int32_t, TypeSpans> types_;
    std::vector<BookmarkRecord> bookmarks_;
    std::vector<BookmarkRecord> secondBookmarks_;
};
