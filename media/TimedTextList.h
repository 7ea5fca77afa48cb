// The timed text lines of one NVR side list (GPS positions, or the metadata records of one
// channel), held compactly and, once built, shared read-only between the playback session, its
// player's subtitle queries and the renderer (std::shared_ptr<const TimedTextList>): nobody
// copies the lines.
//
// A line costs kLineBytes plus its text: the lines sit in blocks of kLinesPerBlock, the texts
// back to back in blocks of kTextBlockBytes (a text of kOwnBlockBytes or more in a block of its
// own), so a list holds no per-line allocation and no slack beyond one block of each kind, and
// it never moves what it holds while it grows. The channel is the list's; a line keeps its end
// as a distance from its start (int32 seconds: ends further away saturate there).
//
// A list may be given a bound: the bytes of its blocks. Append refuses a line that would need
// a block beyond it, and the list then counts as full (Full); builders stop there.
//
// Threads: built by one thread; once shared, only read (any number of threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

class TimedTextList {
  public:
    struct Line {
        int32_t channel = -1;  // the camera channel; -1 for GPS lines
        int64_t start = 0;     // seconds (UTC for GPS as the NVR gives them, local for metadata)
        int64_t end = 0;
        std::string_view text;  // UTF-8; valid while the list lives
    };

    static constexpr size_t kNoBound = std::numeric_limits<size_t>::max();
    static constexpr size_t kLinesPerBlock = 4096;
    static constexpr size_t kTextBlockBytes = size_t{1} << 20;
    static constexpr size_t kOwnBlockBytes = kTextBlockBytes / 16;

    explicit TimedTextList(int32_t channel = -1, size_t maxBytes = kNoBound);
    // The moved-from list is left empty.
    TimedTextList(TimedTextList&& other) noexcept;
    TimedTextList& operator=(TimedTextList&& other) noexcept;
    TimedTextList(const TimedTextList&) = delete;
    TimedTextList& operator=(const TimedTextList&) = delete;

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Line operator[](size_t index) const;

    int32_t Channel() const { return channel_; }
    void SetChannel(int32_t channel) { channel_ = channel; }

    // Adds a line; false, with nothing added and the list full, when it would pass the bound.
    bool Append(int64_t start, int64_t end, std::string_view text);
    // Orders the lines from `from` on by start, equal starts keeping their order (nothing to
    // do, and no memory taken, when they are in order already).
    void SortFrom(size_t from);
    // Drops every line and block; channel and bound stay.
    void Clear();

    // Bytes of the blocks held: what the bound counts.
    size_t Bytes() const { return bytes_; }
    size_t MaxBytes() const { return maxBytes_; }
    bool Full() const { return full_; }

    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Line;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Line;
        Iterator() = default;
        Iterator(const TimedTextList* list, size_t index) : list_(list), index_(index) {}
        Line operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const TimedTextList* list_ = nullptr;
        size_t index_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count_); }

  private:
    struct Item {
        int64_t start;
        const char* text;
        uint32_t size;
        int32_t span;  // end - start
    };
    static_assert(sizeof(Item) == 24);
    static constexpr size_t kLineBytes = sizeof(Item);

    Item& At(size_t index) { return lines_[index / kLinesPerBlock][index % kLinesPerBlock]; }
    const Item& At(size_t index) const {
        return lines_[index / kLinesPerBlock][index % kLinesPerBlock];
    }
    // Room for a text of `size` bytes; null when the bound forbids the block it needs.
    char* TextRoom(size_t size);
    bool Allows(size_t moreBytes) const { return moreBytes <= maxBytes_ - bytes_; }

    int32_t channel_;
    size_t maxBytes_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    bool full_ = false;
    std::vector<std::unique_ptr<Item[]>> lines_;
    std::vector<std::unique_ptr<char[]>> texts_;
    char* textFree_ = nullptr;  // the free room of the current text block
    size_t textLeft_ = 0;
};
