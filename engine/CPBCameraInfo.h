// A playback session's record of its own camera: the site names it went by, its recorded time
// ranges, the ranges of the record type being played clipped to the session's window, and the
// timeline that merges the ranges of every record type for display.
//
// Plain data, no lock: the session builds it while it opens; queries read it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/NvrRecords.h"
#include "engine/PlaybackTimeline.h"
#include "media/PosTextEntry.h"
#include "media/TimedTextList.h"

class CPBCameraInfo {
  public:
    CPBCameraInfo(int32_t identifier, int32_t siteNumber, const std::string& firstSiteName,
                  int64_t sessionStart, int32_t tzid, int32_t bias, int32_t daylightBias);

    // Takes the ranges of this site in order; a changed site name becomes the current one.
    void AddRecordRanges(const std::vector<RecordTimeRange>& ranges);
    // Moves the name to the end of the site-name list (appending it when new).
    void PushSiteName(const std::string& name);
    // Makes a new timeline from every range taken so far.
    void BuildTimeline();
    // Selected ranges := copies of the ranges whose type the requested type accepts.
    void SelectRangesOfType(int32_t recordType);
    // Cuts the selected ranges to [windowStart, windowEnd]; ranges outside are dropped.
    void ClipRanges(int64_t windowStart, int64_t windowEnd);
    // Earliest start and latest end of the selected ranges (0 when none).
    void ComputeBounds();
    // Timeline hour of a range time (the NVR's UTC seconds): 1.0 is 00:00:00 of the session's
    // first day, 25.0 midnight of the next.
    float TimelineHour(int64_t seconds) const;
    // Adds one range to the timeline (made when missing).
    void AddRangeToTimeline(const RecordTimeRange& range);

    // Filters of the session's lists, in place: the items of this camera stay, in their order.
    // A camera index that is not a number counts as camera 0. The bookmark filters also give
    // the timeline (when there is one) a copy of what they kept as its first or second list.
    void FilterBookmarks(std::vector<BookmarkRecord>& bookmarks);
    void FilterSecondBookmarks(std::vector<BookmarkRecord>& bookmarks);
    void FilterPosTexts(std::vector<PosTextEntry>& texts) const;
    // Keeps the lines of a list whose channel is this camera's (metadata; GPS lines are not
    // filtered); a list of another channel is emptied.
    void FilterTimedTexts(TimedTextList& texts) const;

    int32_t Identifier() const { return identifier_; }
    int32_t SiteNumber() const { return siteNumber_; }
    const std::vector<std::string>& SiteNames() const { return siteNames_; }
    const std::string& CurrentSiteName() const { return siteNames_.back(); }
    const std::string& FileNameSuffix() const { return fileNameSuffix_; }
    const std::vector<RecordTimeRange>& AllRanges() const { return allRanges_; }
    const std::vector<RecordTimeRange>& SelectedRanges() const { return selected_; }
    PlaybackTimeline* Timeline() const { return timeline_.get(); }
    int64_t EarliestStart() const { return earliestStart_; }
    int64_t LatestEnd() const { return latestEnd_; }
    const std::string& BackupSource() const { return backupSource_; }
    int32_t RecordType() const { return recordType_; }
    void SetRecordType(int32_t type) { recordType_ = type; }
    void SetThreadId(const std::string& id) { threadId_ = id; }
    const std::string& ThreadId() const { return threadId_; }

    // True when a range of rangeType is selected for requestedType.
    static bool AcceptsRecordType(int32_t requestedType, int32_t rangeType);

  private:
    void MakeFileNameSuffix();
    void MakeEmptyTimeline();
    void KeepBookmarksOfThisCamera(std::vector<BookmarkRecord>& bookmarks) const;

    int32_t identifier_;
    std::vector<std::string> siteNames_;  // oldest first; never empty
    int32_t siteNumber_;
    std::vector<RecordTimeRange> allRanges_;
    std::vector<RecordTimeRange> selected_;
    std::unique_ptr<PlaybackTimeline> timeline_;
    int64_t earliestStart_ = 0;
    int64_t latestEnd_ = 0;
    std::string threadId_;
    std::string fileNameSuffix_;
    std::string backupSource_;  // of the last range added to the timeline
    int64_t sessionStart_;
    int32_t recordType_ = 0;
    int32_t tzid_;
    int32_t bias_;
    int32_t daylightBias_;
};
