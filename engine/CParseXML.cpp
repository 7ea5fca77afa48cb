/*
 * Supplies the text search, number conversion, reply clean-up and zone reading that the reply
 * parsers are built on, along with their cancel check. Attribute goes through FindQuotedValue to
 * FindBetween, and ReadTimeZone combines Attribute with TextToInt32. The helpers keep no state
 * between calls; the only shared state is the test hook, guarded by its mutex.
 */
#include "engine/CParseXML.h"

#include <limits>
#include <mutex>

#include "base/CancelToken.h"
#include "base/TextConversions.h"

namespace {
std::mutex g_progressHookLock;  // guards g_progressHook
std::function<void(const CancelToken*)> g_progressHook;
}  // namespace

void ParseProgress::SetHookForTest(std::function<void(const CancelToken*)> hook) {
    std::lock_guard<std::mutex> guard(g_progressHookLock);
    g_progressHook = std::move(hook);
}

bool ParseProgress::Check() {
    if (cancel_ == nullptr) {
        return true;
    }
    std::function<void(const CancelToken*)> hook;
    {
        std::lock_guard<std::mutex> guard(g_progressHookLock);
        // The hook is copied under the lock and called outside it, so a hook may itself call
        // SetHookForTest without deadlocking.
        hook = g_progressHook;
    }
    if (hook) {
        hook(cancel_);
    }
    return !cancel_->IsCancelled();
}

int FindBetween(std::string_view text, std::string_view key, std::string_view closing,
                int64_t start, std::string* value) {
    if (value != nullptr) {
        // Emptied before the search, so every failure leaves an empty value. The text must
        // therefore not be a view into the same string.
        value->clear();
    }
    if (start < 0) {
        start = 0;
    }
    if (static_cast<uint64_t>(start) > text.size()) {
        return -1;
    }
    const size_t k = text.find(key, static_cast<size_t>(start));
    if (k == std::string_view::npos) {
        return -1;
    }
    const size_t from = k + key.size();
    // Searching from the end of the key lets an empty value succeed: c equals from, and zero
    // characters are assigned.
    const size_t c = text.find(closing, from);
    if (c == std::string_view::npos) {
        return -1;
    }
    if (value != nullptr) {
        value->assign(text.substr(from, c - from));
    }
    return 0;
}

int FindQuotedValue(std::string_view text, std::string_view key, int64_t start,
                    std::string* value) {
    return FindBetween(text, key, "\"", start, value);
}

bool CParseXML::Attribute(std::string_view piece, std::string_view name, std::string* value) {
    std::string key;
    key.reserve(name.size() + 2);
    key.append(name);
    // The match is exact: letter case counts, and a space before the equals sign or a single quote
    // after it means not found.
    key.append("=\"");
    return FindQuotedValue(piece, key, 0, value) == 0;
}

int64_t CParseXML::TextToInt64(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, whose range reaches the minimum.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (saturated) {
            continue;
        }
        // Tests whether the next step would pass kMin, without overflowing. At -922337203685477580
        // a digit 8 still fits and lands exactly on kMin, while a digit 9 makes the limit
        // -922337203685477579 and saturates.
        if (value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) {
        return negative ? kMin : std::numeric_limits<int64_t>::max();
    }
    if (!negative) {
        // kMin has no positive counterpart, so 9223372036854775808 without a minus sign becomes
        // the maximum instead of being negated.
        return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
    }
    return value;
}

int32_t CParseXML::TextToInt32(std::string_view text) {
    const int64_t value = TextToInt64(text);
    // Clamped rather than cast, so "5000000000" gives 2147483647 and not its low 32 bits.
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

std::string CParseXML::ReplyText(std::string_view body) {
    const size_t zero = body.find('\0');
    if (zero != std::string_view::npos) {
        body = body.substr(0, zero);
    }
    std::string out;
    out.reserve(body.size());
    size_t pos = 0;
    while (pos < body.size()) {
        const auto c = static_cast<unsigned char>(body[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        // DecodeUtf8 moves pos past what it read, which is what advances the loop for non-ASCII
        // bytes.
        tarv::AppendUtf8(out, tarv::DecodeUtf8(body, pos));
    }
    return out;
}

std::string CParseXML::TakeReplyText(std::string&& body) {
    const size_t zero = body.find('\0');
    if (zero != std::string::npos) {
        body.resize(zero);
    }
    size_t pos = 0;
    while (pos < body.size()) {
        if (static_cast<unsigned char>(body[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const size_t at = pos;
        const char32_t c = tarv::DecodeUtf8(body, pos);
        // U+FFFD can also stand in the body as its own three well-formed bytes. Only when the
        // bytes read are not those does it mean malformed input.
        if (c == 0xFFFD && !(pos - at == 3 && body.compare(at, 3, "\xEF\xBF\xBD") == 0)) {
            return ReplyText(std::string_view(body));  // malformed: the converting copy
        }
    }
    return std::move(body);
}

bool CParseXML::ReadTimeZone(std::string_view text, TimeZone& zone) {
    const size_t b = text.find("<TIMEZONE");
    if (b == std::string_view::npos) {
        return false;
    }
    const size_t e = text.find("/>", b);
    if (e == std::string_view::npos) {
        return false;
    }
    const std::string_view piece = text.substr(b, e - b);
    static constexpr std::string_view kNames[] = {"Bias", "TZID", "StandardBias", "DaylightBias"};
    int32_t values[4] = {0, 0, 0, 0};
    int found = 0;
    std::string value;
    // found is both the count and the next index, so the first missing name ends the reading.
    while (found < 4 && Attribute(piece, kNames[found], &value)) {
        values[found] = TextToInt32(value);
        ++found;
    }
    if (found == 4) {
        // Summed in 64 bits because two saturated 32-bit values times 60 would overflow. A total
        // of 1440 minutes gives 86400 and is accepted; 1441 gives 86460, and the function returns
        // before any field is stored.
        const int64_t offset = (int64_t{values[0]} + values[2]) * 60;
        if (offset > kMaxZoneOffsetSeconds || offset < -kMaxZoneOffsetSeconds) {
            return false;
        }
        zone.offsetSeconds = static_cast<int32_t>(offset);
    }
    int32_t* const fields[4] = {&zone.bias, &zone.tzid, &zone.standardBias, &zone.daylightBias};
    // With Bias and TZID but no StandardBias, found is 2: those two are stored, while the offset
    // keeps the value the caller had in it.
    for (int i = 0; i < found; ++i) {
        *fields[i] = values[i];
    }
    return found == 4;
}
