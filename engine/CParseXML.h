// The base of the NVR reply parsers, and the text search they all read replies with.
//
// NVR replies are read by plain text search, not by an XML parser: find a marker, cut the text
// up to a terminator, find an attribute's name followed by '="' inside that piece and take the
// characters up to the next '"'. Nothing checks that a reply is well formed; every search is
// bounded by the text it runs in, so malformed or hostile replies only give fewer results.
//
// A parser is made from the reply text (never from a path: a reply is parsed as text, whatever
// it says), parses it in its constructor and is then read and destroyed by the one caller that
// made it. Parsers hold no lock and are not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CancelToken;

// The cancel checks of a long parse: a parser calls Go() once per item it reads (a line, a
// record, an element) and stops when it answers false, which it does once the session's
// cancel token is cancelled. The token is looked at every kItemsPerCheck items, so a stop ends
// a parse of the largest reply after at most that many more items. Once it answered false it
// answers false for good, so the later loops of the same parse read nothing more.
class ParseProgress {
  public:
    static constexpr unsigned kItemsPerCheck = 1024;

    explicit ParseProgress(const CancelToken* cancel) : cancel_(cancel) {}
    bool Go() {
        if (stopped_) {
            return false;
        }
        stopped_ = ++items_ % kItemsPerCheck == 0 && !Check();
        return !stopped_;
    }
    // True once the parse was ended by the cancel: its results are partial.
    bool Stopped() const { return stopped_; }

    // Test hook: called at every check of a parse that has a token, before the token is
    // looked at (null: none).
    static void SetHookForTest(std::function<void(const CancelToken*)> hook);

  private:
    bool Check();
    const CancelToken* cancel_;
    unsigned items_ = 0;
    bool stopped_ = false;
};

class CParseXML {
  public:
    // cancel (optional): the session's token, which ends a long parse (ParseProgress).
    explicit CParseXML(std::string text, const CancelToken* cancel = nullptr)
        : progress_(cancel), text_(std::move(text)) {}
    virtual ~CParseXML() = default;
    CParseXML(const CParseXML&) = delete;
    CParseXML& operator=(const CParseXML&) = delete;

    const std::string& Text() const { return text_; }
    // True when the cancel ended the parse before its end: the results are partial.
    bool Cancelled() const { return progress_.Stopped(); }

    // The time-zone fields of a reply's TIMEZONE element (minutes, as the NVR writes them) and
    // the offset in seconds they give (UTC = local + offset).
    struct TimeZone {
        int32_t bias = 0;
        int32_t tzid = 0;
        int32_t standardBias = 0;
        int32_t daylightBias = 0;
        int32_t offsetSeconds = 0;
    };
    // Zones further than this from UTC are not zones: such an element is ignored.
    static constexpr int64_t kMaxZoneOffsetSeconds = 24 * 3600;

    // Reads the first "<TIMEZONE" element of the text (up to the first "/>" after it). Bias,
    // TZID, StandardBias and DaylightBias are read in that order, each only when the one before
    // was found; the fields read are stored even when a later one is missing. Only when all
    // four were found is the offset, (Bias + StandardBias) x 60, stored, and the result true.
    // An element whose offset lies beyond kMaxZoneOffsetSeconds changes nothing (false).
    static bool ReadTimeZone(std::string_view text, TimeZone& zone);

    // Decimal number at the start of a value: leading white space is skipped, an optional sign
    // is read, then digits up to the first other character; 0 without digits. Values beyond
    // the type saturate at its limits. The locale is never consulted.
    static int64_t TextToInt64(std::string_view text);
    static int32_t TextToInt32(std::string_view text);

    // A reply body as parser text: cut at its first zero byte, with malformed UTF-8 replaced by
    // U+FFFD, as the conversion of the body to wide text does.
    static std::string ReplyText(std::string_view body);
    // The same for a body the caller hands over: a body of well-formed UTF-8 (every reply of a
    // real NVR) becomes the text without being copied.
    static std::string TakeReplyText(std::string&& body);

    // Calls handler(piece) for every element of the text: the piece runs from the end of a
    // marker up to the first terminator at or after it (neither included); the next marker
    // is searched from that terminator on. The scan ends at the first marker without a
    // terminator after it.
    // A progress (optional) ends the scan once it answers false.
    template <typename Handler>
    static void ScanElements(std::string_view text, std::string_view marker,
                             std::string_view terminator, Handler&& handler,
                             ParseProgress* progress = nullptr) {
        size_t i = text.find(marker);
        while (i != std::string_view::npos && (progress == nullptr || progress->Go())) {
            const size_t s = i + marker.size();
            const size_t e = text.find(terminator, s);
            if (e == std::string_view::npos) {
                return;
            }
            handler(text.substr(s, e - s));
            i = text.find(marker, e);
        }
    }

    // Reads attribute name="value" from a piece: the first occurrence of name followed by '="'
    // anywhere in the piece wins. False when the key or the closing quote is missing.
    static bool Attribute(std::string_view piece, std::string_view name, std::string* value);

  protected:
    // Runs the parser over the held text; every derived constructor calls it last.
    void Load() { ParseText(text_); }
    virtual bool ParseText(const std::string& text) = 0;

    // Counts the items of the parse; false once the cancel token is cancelled.
    ParseProgress progress_;

  private:
    std::string text_;
};

// Finds the first key at or after start (a negative start counts as 0) and the first closing
// text after the key; value := the characters between them. 0 on success (an empty value
// included), -1 when the key or the closing text is missing, with the value emptied.
int FindBetween(std::string_view text, std::string_view key, std::string_view closing,
                int64_t start, std::string* value);
// FindBetween with the closing text '"'.
int FindQuotedValue(std::string_view text, std::string_view key, int64_t start, std::string* value);
