// URL encoding of UTF-8 text, the encoding of credential values inside a query text, and the
// extraction of a delimited value from a header text. Re-entrant, no state.
#pragma once

#include <string>
#include <string_view>

// Characters kept as they are when the caller gives no safe set.
inline constexpr std::string_view kUrlDefaultSafeSet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:/.?_-=&";

// Encodes per code point: a character of the safe set (UTF-8; empty means the default set) is
// kept, any other character is written as its UTF-8 bytes, each as "%XX" (upper-case hex).
// A malformed UTF-8 byte is encoded as U+FFFD. So "a b/c" gives "a%20b/c", "é" gives "%C3%A9"
// and U+1F600 gives "%F0%9F%98%80".
std::string UrlEncode(std::string_view utf8, std::string_view safeSet = {});

// Makes a URL text valid without changing what it names: every byte that may not stand in a
// URL (blanks, control bytes, bytes beyond ASCII, and '"', '<', '>', '\\', '^', '`', '{', '|',
// '}') is written as "%XX" (upper-case hex), and so is a '%' that does not start an escape.
// Escapes already present ("%20") are kept, so the result of an escaped text is the text
// itself. "http://h/a b/%41%zz" gives "http://h/a%20b/%41%25zz".
std::string EscapeUrl(std::string_view url);

// URL-encodes the values of the credential parameters "userName=", "userPasswd=",
// "username=" (each value ends before the next "&" or at the end of the text) and
// Username="..." (the value ends before the closing double quote) and leaves the rest of
// the query as it is. Keys match case-sensitively. "a=1&userName=j d&q" gives
// "a=1&userName=j%20d&q".
std::string EncodeCredentialParams(std::string_view query, std::string_view safeSet = {});

// Finds the key in the text, then the first open character at or after the key's start, then
// the first close character after that. On success the value is the text strictly between
// the two and the result is the index of the close character. When the key or either
// delimiter is missing, or the value would be empty, the value is cleared and -1 returned.
int ExtractDelimitedValue(std::string_view text, std::string_view key, char open, char close,
                          std::string& value);
