/*
 * Percent-encodes URL text and cuts delimited values out of text. EscapeUrl works byte by byte and
 * keeps escapes already present. UrlEncode works by code point against a safe set; the default set
 * lacks "%", so encoding a text twice changes its escapes again. EncodeCredentialParams edits a
 * working copy, passing just the credential values through UrlEncode.
 */
#include "base/UrlEncode.h"

#include <climits>
#include <vector>

#include "base/TextConversions.h"

namespace {

std::vector<char32_t> CodePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < utf8.size()) {
        out.push_back(tarv::DecodeUtf8(utf8, pos));
    }
    return out;
}

}  // namespace

std::string EscapeUrl(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        // Both hex digits must lie inside the text, so "%4" at the end becomes "%254". For a true
        // escape only the "%" is copied here; its digits follow as kept characters.
        const bool escapeStart =
            c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
        if (escapeStart || (c != '%' && kKept.find(c) != std::string_view::npos)) {
            out.push_back(c);
            continue;
        }
        // Without the unsigned cast, a byte beyond ASCII could be negative and index outside kHex.
        const auto u = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0F]);
    }
    return out;
}

std::string UrlEncode(std::string_view utf8, std::string_view safeSet) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool defaultSet = safeSet.empty();
    // Only a caller's set can hold characters beyond ASCII; decode it once.
    const std::vector<char32_t> safe = defaultSet ? std::vector<char32_t>{} : CodePoints(safeSet);
    const auto isSafe = [&](char32_t cp) {
        if (defaultSet) {
            // The range check must come before the narrowing cast: U+0141 would otherwise shrink
            // to 0x41 and pass as "A".
            return cp < 0x80 &&
                   kUrlDefaultSafeSet.find(static_cast<char>(cp)) != std::string_view::npos;
        }
        for (const char32_t s : safe) {
            if (s == cp) {
                return true;
            }
        }
        return false;
    };

    std::string out;
    // Three output bytes per input byte is enough for valid UTF-8; a malformed byte needs nine,
    // "%EF%BF%BD", and may make the string grow.
    out.reserve(utf8.size() * 3);
    std::string bytes;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = tarv::DecodeUtf8(utf8, pos);
        bytes.clear();
        tarv::AppendUtf8(bytes, cp);
        if (isSafe(cp)) {
            out += bytes;
            continue;
        }
        for (const char b : bytes) {
            const auto u = static_cast<unsigned char>(b);
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
    return out;
}

std::string EncodeCredentialParams(std::string_view query, std::string_view safeSet) {
    struct Key {
        std::string_view text;
        char terminator;
    };
    static constexpr Key kKeys[] = {
        {"userName=", '&'},
        {"userPasswd=", '&'},
        {"username=", '&'},
        {"Username=\"", '"'},
    };
    // The appended "&" ends a value that runs to the end of the query.
    std::string work(query);
    work.push_back('&');
    for (const Key& key : kKeys) {
        size_t at = work.find(key.text);
        while (at != std::string::npos) {
            const size_t valueStart = at + key.text.size();
            const size_t end = work.find(key.terminator, valueStart);
            // The appended "&" always ends the first three keys' values, so only the quoted form
            // can lack its terminator. Its value is then left as it is.
            if (end == std::string::npos) {
                at = work.find(key.text, valueStart);
                continue;
            }
            // The encoded text is a separate string, finished before replace changes the buffer
            // that the view points into.
            const std::string encoded =
                UrlEncode(std::string_view(work).substr(valueStart, end - valueStart), safeSet);
            work.replace(valueStart, end - valueStart, encoded);
            // Go on after the encoded value, so no part of it is encoded a second time.
            at = work.find(key.text, valueStart + encoded.size());
        }
    }
    // Every replaced value lies before the appended "&", so that character is still last and is
    // the one removed.
    work.pop_back();
    return work;
}

int ExtractDelimitedValue(std::string_view text, std::string_view key, char open, char close,
                          std::string& value) {
    // Clearing first leaves the value empty on every failure path. The text must therefore not be
    // a view of the value string.
    value.clear();
    const size_t keyAt = text.find(key);
    if (keyAt == std::string_view::npos) {
        return -1;
    }
    // The search starts at the key's first character, so a key that contains the open character
    // matches its own. With key "realm" and quotes as delimiters, realm="cam" has openAt 6 and
    // closeAt 10, giving "cam" and 10.
    const size_t openAt = text.find(open, keyAt);
    if (openAt == std::string_view::npos) {
        return -1;
    }
    const size_t closeAt = text.find(close, openAt + 1);
    // The index is returned as an int; longer texts than that are refused.
    if (closeAt == std::string_view::npos || closeAt == openAt + 1 ||
        closeAt > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    value.assign(text.substr(openAt + 1, closeAt - openAt - 1));
    return static_cast<int>(closeAt);
}
