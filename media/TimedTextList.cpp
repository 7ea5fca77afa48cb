/*
 * Keeps each line as a fixed-size record in one set of blocks and its characters in another set
 * that the records point into. Append settles the byte budget and the text's room first and writes
 * the record last, so a refused line leaves the contents as they were. Reading rebuilds a line
 * from its record, and sorting moves records while the texts stay in place.
 */
#include "media/TimedTextList.h"

#include <algorithm>
#include <cstring>

namespace {

int64_t SaturatedAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A signed sum overflows only when both operands have the same sign, so b alone tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

int32_t SpanOf(int64_t start, int64_t end) {
    int64_t span = 0;
    if (__builtin_sub_overflow(end, start, &span)) {
        span =
            end > start ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    // Start 0 and end 3,000,000,000 store a span of 2,147,483,647, and that is the end operator[]
    // gives back.
    return static_cast<int32_t>(std::clamp<int64_t>(span, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

TimedTextList::TimedTextList(int32_t channel, size_t maxBytes)
    : channel_(channel), maxBytes_(maxBytes) {}

TimedTextList::TimedTextList(TimedTextList&& other) noexcept
    : channel_(other.channel_), maxBytes_(other.maxBytes_) {
    *this = std::move(other);
}

TimedTextList& TimedTextList::operator=(TimedTextList&& other) noexcept {
    if (this != &other) {
        channel_ = other.channel_;
        maxBytes_ = other.maxBytes_;
        count_ = other.count_;
        bytes_ = other.bytes_;
        full_ = other.full_;
        lines_ = std::move(other.lines_);
        texts_ = std::move(other.texts_);
        textFree_ = other.textFree_;
        textLeft_ = other.textLeft_;
        // Besides the count, this resets other's textFree_ and textLeft_, which would otherwise
        // still point into a block this list now owns.
        other.Clear();
    }
    return *this;
}

TimedTextList::Line TimedTextList::operator[](size_t index) const {
    const Item& item = At(index);
    Line line;
    line.channel = channel_;
    line.start = item.start;
    line.end = SaturatedAdd(item.start, item.span);
    line.text = std::string_view(item.text, item.size);
    return line;
}

char* TimedTextList::TextRoom(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    if (size <= textLeft_) {
        char* room = textFree_;
        textFree_ += size;
        textLeft_ -= size;
        return room;
    }
    // A long text gets a block of its own and leaves the current block's room for later ones.
    const bool own = size >= kOwnBlockBytes;
    // A text of 65,536 bytes that does not fit the current room gets a block of exactly its size;
    // one of 65,535 opens a new 1 MiB block, and the rest of the old one goes unused.
    const size_t blockBytes = own ? size : kTextBlockBytes;
    if (!Allows(blockBytes)) {
        return nullptr;
    }
    texts_.push_back(std::make_unique_for_overwrite<char[]>(blockBytes));
    // Allows has just passed, so bytes_ stays within maxBytes_; its unsigned subtraction relies on
    // that.
    bytes_ += blockBytes;
    char* block = texts_.back().get();
    if (!own) {
        textFree_ = block + size;
        textLeft_ = blockBytes - size;
    }
    return block;
}

bool TimedTextList::Append(int64_t start, int64_t end, std::string_view text) {
    // Full is sticky: after one refusal even a line that would fit is turned away until the flag
    // is reset, as Clear does.
    if (full_ || text.size() > std::numeric_limits<uint32_t>::max()) {
        full_ = true;
        return false;
    }
    // True at counts 0, 4096, 8192 and so on, where the next record opens a block of 4096 * 24 =
    // 98,304 bytes.
    const bool newBlock = count_ % kLinesPerBlock == 0;
    const size_t lineBlockBytes = kLinesPerBlock * kLineBytes;
    if (newBlock && !Allows(lineBlockBytes)) {
        full_ = true;
        return false;
    }
    // The line block is counted before the text's, so the text's room is checked against both.
    if (newBlock) {
        bytes_ += lineBlockBytes;
    }
    char* room = TextRoom(text.size());
    // TextRoom also returns null for an empty text, which needs no room and is not a failure.
    if (room == nullptr && !text.empty()) {
        if (newBlock) {
            // Takes back the count made above, as the record block has not been allocated yet.
            bytes_ -= lineBlockBytes;
        }
        full_ = true;
        return false;
    }
    if (newBlock) {
        lines_.push_back(std::make_unique_for_overwrite<Item[]>(kLinesPerBlock));
    }
    if (!text.empty()) {
        std::memcpy(room, text.data(), text.size());
    }
    At(count_) = Item{start, room, static_cast<uint32_t>(text.size()), SpanOf(start, end)};
    ++count_;
    return true;
}

void TimedTextList::SortFrom(size_t from) {
    bool ordered = true;
    for (size_t i = from + 1; i < count_ && ordered; ++i) {
        ordered = At(i - 1).start <= At(i).start;
    }
    if (ordered) {
        return;
    }
    std::vector<Item> items;
    items.reserve(count_ - from);
    for (size_t i = from; i < count_; ++i) {
        items.push_back(At(i));
    }
    // Sorts a contiguous copy, because the records themselves are spread over separate blocks.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.start < b.start; });
    for (size_t i = from; i < count_; ++i) {
        At(i) = items[i - from];
    }
}

void TimedTextList::Clear() {
    lines_.clear();
    texts_.clear();
    count_ = 0;
    bytes_ = 0;
    full_ = false;
    textFree_ = nullptr;
    textLeft_ = 0;
}
