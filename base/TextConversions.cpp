/*
 * Converts text between UTF-8 and wide strings one code point at a time. DecodeUtf8 and AppendUtf8
 * hold the validity rules, and the string conversions loop over them after cutting the input at
 * its first zero. Both replace what they cannot accept with U+FFFD, so neither direction reports
 * an error. No state is kept between calls.
 */
#include "base/TextConversions.h"

#include <cstdio>

namespace tarv {

char32_t DecodeUtf8(std::string_view text, size_t& pos) {
    const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byteAt(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return kReplacementChar;
    }
    // The bytes left include the lead, so they must outnumber the continuation bytes. E2 82 at the
    // end of the text leaves 2 with extra 2 and is refused.
    if (text.size() - pos <= static_cast<size_t>(extra)) {
        ++pos;
        return kReplacementChar;
    }
    for (int i = 1; i <= extra; ++i) {
        const uint8_t b = byteAt(pos + i);
        // Only the lead is skipped, so the byte that broke the sequence is decoded afresh: C3 41
        // gives U+FFFD and then "A".
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacementChar;
        }
        // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80. Accepting it would put a zero into text that
    // UpToZero has already cut.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacementChar;
    }
    pos += static_cast<size_t>(extra) + 1;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacementChar;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace tarv

namespace {

// The text up to its first zero character.
template <typename View>
View UpToZero(View text) {
    const size_t zero = text.find(typename View::value_type{0});
    return zero == View::npos ? text : text.substr(0, zero);
}

}  // namespace

std::wstring Utf8ToCString(std::string_view utf8) {
    utf8 = UpToZero(utf8);
    std::wstring out;
    // Each decoding step uses at least one byte and adds one character, so the byte count is an
    // upper bound.
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        out.push_back(static_cast<wchar_t>(tarv::DecodeUtf8(utf8, pos)));
    }
    return out;
}

std::wstring Utf8CharsToCString(const char* utf8) {
    return utf8 == nullptr ? std::wstring() : Utf8ToCString(std::string_view(utf8));
}

std::string CStringToUtf8(std::wstring_view wide) {
    wide = UpToZero(wide);
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t c : wide) {
        tarv::AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

void Utf8ToCString(std::string_view utf8, std::wstring& out) {
    // The test is on the cut text, so input that starts with a zero character also leaves out
    // untouched.
    if (!UpToZero(utf8).empty()) {
        out = Utf8ToCString(utf8);
    }
}

void CStringToUtf8(std::wstring_view wide, std::string& out) {
    if (!UpToZero(wide).empty()) {
        out = CStringToUtf8(wide);
    }
}

std::string IntToStdString(int value) {
    return std::to_string(value);
}

std::string FormatTwoPlaces(int value) {
    // The longest result, "-2147483648", takes 12 bytes with its ending zero. The precision counts
    // digits without the sign, so -7 gives "-07".
    char text[16];
    std::snprintf(text, sizeof text, "%.2d", value);
    return text;
}

std::string RemoveInvalidFileNameChars(std::string_view text) {
    constexpr std::string_view kInvalid = "\\/:*?\"<>|";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Comparing bytes cannot damage a multi-byte character, as its UTF-8 bytes are all 0x80 or
        // above.
        if (kInvalid.find(c) == std::string_view::npos) {
            out.push_back(c);
        }
    }
    return out;
}
