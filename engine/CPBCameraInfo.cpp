/*
 * Holds the recorded time ranges of one camera and turns them into a timeline and a clipped
 * selection. AddRecordRanges fills allRanges_, from which two separate paths start. BuildTimeline
 * draws all of it, while SelectRangesOfType copies matching ranges to selected_, which ClipRanges
 * trims and ComputeBounds measures, in that order. The filters cut a caller's list in place down
 * to this camera's site number.
 */
#include "engine/CPBCameraInfo.h"

#include <algorithm>
#include <cstdio>

#include "engine/CParseXML.h"
#include "engine/SaturatingMath.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Day number of a second count, rounding toward minus infinity.
int64_t DayOf(int64_t seconds) {
    int64_t day = seconds / kSecondsPerDay;
    // Division truncates toward zero, so second -1 gives day 0 with remainder -1 and is corrected
    // to day -1; -86400 has no remainder and stays -1.
    if (seconds % kSecondsPerDay < 0) {
        --day;
    }
    return day;
}

}  // namespace

CPBCameraInfo::CPBCameraInfo(int32_t identifier, int32_t siteNumber,
                             const std::string& firstSiteName, int64_t sessionStart, int32_t tzid,
                             int32_t bias, int32_t daylightBias)
    : identifier_(identifier),
      siteNames_{firstSiteName},
      siteNumber_(siteNumber),
      sessionStart_(sessionStart),
      tzid_(tzid),
      bias_(bias),
      daylightBias_(daylightBias) {
    MakeFileNameSuffix();
}

void CPBCameraInfo::MakeFileNameSuffix() {
    // Characters Windows forbids in file names are dropped, not replaced: "Gate 1/2" gives "_Gate
    // 12".
    static const std::string kInvalid = "\\/:*?\"<>|";
    fileNameSuffix_ = "_";
    for (char c : CurrentSiteName()) {
        if (kInvalid.find(c) == std::string::npos) {
            fileNameSuffix_ += c;
        }
    }
}

void CPBCameraInfo::AddRecordRanges(const std::vector<RecordTimeRange>& ranges) {
    for (const RecordTimeRange& range : ranges) {
        if (range.site != siteNumber_) {
            continue;
        }
        // The suffix derives from the current name, so it is rebuilt whenever a range brings a
        // different one.
        if (range.siteName != CurrentSiteName()) {
            PushSiteName(range.siteName);
            MakeFileNameSuffix();
        }
        allRanges_.push_back(range);
    }
}

// Keeps each name once: a name seen before moves to the end instead of being added again.
void CPBCameraInfo::PushSiteName(const std::string& name) {
    auto found = std::find(siteNames_.begin(), siteNames_.end(), name);
    if (found != siteNames_.end()) {
        siteNames_.erase(found);
    }
    siteNames_.push_back(name);
}

void CPBCameraInfo::MakeEmptyTimeline() {
    std::string name = CurrentSiteName();
    if (identifier_ != 0) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "(%d)", identifier_);
        name = prefix + name;
    }
    // Replaces any earlier timeline object, so bookmarks set on that one are not carried over.
    timeline_ = std::make_unique<PlaybackTimeline>(name);
}

void CPBCameraInfo::BuildTimeline() {
    MakeEmptyTimeline();
    for (const RecordTimeRange& range : allRanges_) {
        AddRangeToTimeline(range);
    }
}

// Type 0 takes everything; 1, 2, 3 and 16 each take a second code as well, and 17 only itself. An
// unlisted request selects nothing.
bool CPBCameraInfo::AcceptsRecordType(int32_t requestedType, int32_t rangeType) {
    switch (requestedType) {
        case 0:
            return true;
        case 1:
            return rangeType == 1 || rangeType == 18;
        case 2:
            return rangeType == 2 || rangeType == 19;
        case 3:
            return rangeType == 3 || rangeType == 21;
        case 16:
            return rangeType == 16 || rangeType == 20;
        case 17:
            return rangeType == 17;
        default:
            return false;
    }
}

void CPBCameraInfo::SelectRangesOfType(int32_t recordType) {
    selected_.clear();
    for (const RecordTimeRange& range : allRanges_) {
        if (AcceptsRecordType(recordType, range.recordType)) {
            selected_.push_back(range);
        }
    }
}

void CPBCameraInfo::ClipRanges(int64_t s, int64_t e) {
    std::vector<RecordTimeRange> kept;
    for (RecordTimeRange range : selected_) {
        int64_t a = range.start;
        int64_t b = range.end;
        if (a >= s && b <= e) {
        } else if (a < s && b > e) {
            range.start = s;
            range.end = e;
        } else if (a < s && s < b && b <= e) {
            range.start = s;
        } else if (s <= a && a < e && b > e) {
            range.end = e;
        } else {
            continue;
        }
        kept.push_back(range);
    }
    selected_ = std::move(kept);
}

// 0 stands for "no value yet", so both bounds stay 0 when nothing is selected.
void CPBCameraInfo::ComputeBounds() {
    earliestStart_ = 0;
    latestEnd_ = 0;
    for (const RecordTimeRange& range : selected_) {
        if (earliestStart_ == 0 || range.start < earliestStart_) {
            earliestStart_ = range.start;
        }
        if (latestEnd_ == 0 || range.end > latestEnd_) {
            latestEnd_ = range.end;
        }
    }
}

// Gives the local hour plus 1, plus 24 for each day after the session's first. The biases are
// minutes subtracted from the time: with tzid 0, bias -60 and no session start, second 1800
// becomes local 5400, 01:30, and returns 2.5.
float CPBCameraInfo::TimelineHour(int64_t seconds) const {
    int64_t c = 0;
    if (tzid_ == 0 || tzid_ == 1) {
        c = int64_t{bias_} * 60;
    } else if (tzid_ == 2) {
        c = (int64_t{bias_} + daylightBias_) * 60;
    }
    // Range times come from NVR replies and may be anything: no step may overflow.
    const int64_t local = tarv::SaturatingSub(seconds, c);
    // The second modulo brings times before 1970 into range: local -1 becomes 86399, the last
    // second of a day.
    const int64_t secondOfDay = (local % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
    int64_t days = 0;
    if (sessionStart_ != 0) {
        // Both days are counted in local time, so the step of 24 falls at local midnight; times
        // before the session's day count as day 0.
        days = std::max<int64_t>(0, DayOf(local) - DayOf(tarv::SaturatingSub(sessionStart_, c)));
    }
    double hour = static_cast<double>(secondOfDay / 3600) +
                  static_cast<double>(secondOfDay / 60 % 60) / 60.0 +
                  static_cast<double>(secondOfDay % 60) / 3600.0;
    return static_cast<float>(hour + 1.0 + 24.0 * static_cast<double>(days));
}

void CPBCameraInfo::KeepBookmarksOfThisCamera(std::vector<BookmarkRecord>& bookmarks) const {
    std::erase_if(bookmarks, [this](const BookmarkRecord& b) {
        return CParseXML::TextToInt32(b.cameraIndex) != siteNumber_;
    });
}

void CPBCameraInfo::FilterBookmarks(std::vector<BookmarkRecord>& bookmarks) {
    KeepBookmarksOfThisCamera(bookmarks);
    // Without a timeline the caller's list is still filtered, but nothing is stored for a timeline
    // built later.
    if (timeline_) {
        timeline_->SetBookmarks(bookmarks);
    }
}

void CPBCameraInfo::FilterSecondBookmarks(std::vector<BookmarkRecord>& bookmarks) {
    KeepBookmarksOfThisCamera(bookmarks);
    if (timeline_) {
        timeline_->SetSecondBookmarks(bookmarks);
    }
}

void CPBCameraInfo::FilterPosTexts(std::vector<PosTextEntry>& texts) const {
    std::erase_if(texts, [this](const PosTextEntry& t) {
        return CParseXML::TextToInt32(t.cameraIndex) != siteNumber_;
    });
}

void CPBCameraInfo::FilterTimedTexts(TimedTextList& texts) const {
    // The channel belongs to the whole list, so it is kept or emptied as one.
    if (texts.Channel() != siteNumber_) {
        texts.Clear();
    }
}

void CPBCameraInfo::AddRangeToTimeline(const RecordTimeRange& range) {
    if (!timeline_) {
        MakeEmptyTimeline();
    }
    TimelineItem item;
    item.recordType = range.recordType;
    item.startHour = TimelineHour(range.start);
    item.endHour = TimelineHour(range.end);
    // 1.0 is midnight opening the first day. A range from 22:00 to midnight without a session
    // start gives 23.0 and 1.0, so its end moves to just under 25, the close of that day.
    if (item.endHour == 1.0 || item.endHour < item.startHour) {
        item.endHour = 24.999999;
    }
    item.flag = static_cast<uint8_t>(range.flag);
    item.start = range.start;
    item.end = range.end;
    // Overwritten by each range, so the last one added decides.
    backupSource_ = range.backupSource;
    timeline_->Add(item);
}
