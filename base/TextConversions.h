// Conversions between the engine's UTF-8 text and wide text, and small text helpers.
//
// Engine text is UTF-8 in std::string; std::wstring (UTF-32 here) is used only where an
// exported function promises wide text. Conversions never fail visibly: empty in gives empty
// out, and malformed input (bad UTF-8, surrogates or values beyond U+10FFFF in wide text)
// comes out as U+FFFD. Conversion stops at the first zero character, as the text is
// handled as zero-terminated. All functions are re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::wstring Utf8ToCString(std::string_view utf8);
// A null pointer gives the empty text.
std::wstring Utf8CharsToCString(const char* utf8);
std::string CStringToUtf8(std::wstring_view wide);

// Forms that write into the caller's string and leave it unchanged when the input is empty.
void Utf8ToCString(std::string_view utf8, std::wstring& out);
void CStringToUtf8(std::wstring_view wide, std::string& out);

// Decimal text of the value ("%d").
std::string IntToStdString(int value);
// At least two digits, zero-padded ("%.2d"): 7 gives "07", 123 gives "123".
std::string FormatTwoPlaces(int value);
// Copy of the text without the characters that file names cannot hold: \ / : * ? " < > |
std::string RemoveInvalidFileNameChars(std::string_view text);

namespace tarv {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point from UTF-8 at text[pos] and advances pos past it. A malformed or
// truncated sequence (overlong forms, surrogates, values beyond U+10FFFF) yields U+FFFD and
// advances by one byte, so decoding always makes progress. pos must be < text.size().
char32_t DecodeUtf8(std::string_view text, size_t& pos);
// Appends the UTF-8 form of a code point; invalid code points are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tarv
