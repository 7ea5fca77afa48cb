/*
 * Checks the text helpers around URLs and credentials, and the choice of a language file.
 * UrlEncode escapes characters outside a permitted set, EscapeUrl repairs a whole URL without
 * touching its delimiters, and EncodeCredentialParams encodes just the values of certain keys. The
 * language tests create a few files in a temporary directory and check the identifiers and path
 * returned for each code.
 */
#include "base/UrlEncode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/SelectLanguageFile.h"
#include "tests/support/TempDir.h"

namespace {

// An empty safe set selects the default one, and a given set replaces it even for letters: with
// "ab ", the c in "a b/c" becomes %63. Membership is decided per character, escaping per byte.
// With é as the safe character, è is escaped whole as %C3%A8, although both begin with the byte
// C3.
TEST(UrlEncode, EncodesPerCodePoint) {
    const struct {
        const char* what;
        std::string text;
        std::string safe;
        std::string expected;
    } rows[] = {
        {"space, slash kept", "a b/c", "", "a%20b/c"},
        {"percent sign", "100%", "", "100%25"},
        {"query punctuation kept", "x:/.?_-=&", "", "x:/.?_-=&"},
        {"reserved characters", "#+@!", "", "%23%2B%40%21"},
        {"two-byte character", "\xC3\xA9", "", "%C3%A9"},
        {"outside the basic plane is one character", "a\xF0\x9F\x98\x80z", "", "a%F0%9F%98%80z"},
        {"malformed byte becomes U+FFFD", "a\xFFz", "", "a%EF%BF%BDz"},
        {"caller's set replaces the default", "a b/c", "ab ", "a b%2F%63"},
        {"caller's set may hold a wide character", "\xC3\xA9\xC3\xA8", "\xC3\xA9",
         "\xC3\xA9%C3%A8"},
        {"empty text", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(UrlEncode(r.text, r.safe), r.expected);
    }
}

// A percent sign is kept only before two hex digits: "%2f" stays, while "%4" becomes "%254". The
// row with control bytes gives its length, 16, because it holds a zero byte that would otherwise
// end the string.
TEST(EscapeUrl, EscapesOnlyWhatCannotStandInAUrl) {
    const struct {
        const char* what;
        std::string url;
        std::string expected;
    } rows[] = {
        {"blank in the path", "http://h:8080/rec/cam 1/a b.avi",
         "http://h:8080/rec/cam%201/a%20b.avi"},
        {"a valid URL is unchanged", "https://u:p@h/a-b_c.d~e/f?g=1&h=%20#i",
         "https://u:p@h/a-b_c.d~e/f?g=1&h=%20#i"},
        {"existing escapes are kept, either case", "http://h/%2f%2F%c3%A9",
         "http://h/%2f%2F%c3%A9"},
        {"a lone percent sign", "http://h/100%", "http://h/100%25"},
        {"a percent sign before one hex digit", "http://h/%4", "http://h/%254"},
        {"a percent sign before no hex digits", "http://h/%zz", "http://h/%25zz"},
        {"bytes beyond ASCII, one escape each", "http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"characters that are never valid", "http://h/\"<>\\^`{|}",
         "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"control bytes", std::string("http://h/a\tb\r\n\0c", 16), "http://h/a%09b%0D%0A%00c"},
        {"empty text", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(EscapeUrl(r.url), r.expected);
        // This holds because each added escape is itself a percent sign with two hex digits, which
        // a second pass keeps.
        EXPECT_EQ(EscapeUrl(r.expected), r.expected) << "escaping twice changes nothing";
    }
}

// An unquoted value runs to the next & or to the end of the text; a quoted one needs its closing
// quote, or the text stays as it is. After encoding a value the search must go on behind it. In
// the row with six percent signs the value itself contains "userName=", and encoding from there
// again would turn its %20 into %2520.
TEST(UrlEncode, EncodesOnlyCredentialValues) {
    const struct {
        const char* what;
        std::string query;
        std::string expected;
    } rows[] = {
        {"value in the middle", "a=1&userName=j d&q", "a=1&userName=j%20d&q"},
        {"no key: unchanged", "a=1 2&b=#", "a=1 2&b=#"},
        {"last value without its own &", "x=1&userName=j d", "x=1&userName=j%20d"},
        {"password with reserved characters", "userName=admin&userPasswd=p#w+d!",
         "userName=admin&userPasswd=p%23w%2Bd%21"},
        {"keys are case-sensitive", "UserName=a b&username=c d", "UserName=a b&username=c%20d"},
        {"key repeated", "userName=a b&userName=c d", "userName=a%20b&userName=c%20d"},
        {"quoted form", "Digest Username=\"j d\", realm=\"r\"",
         "Digest Username=\"j%20d\", realm=\"r\""},
        {"quoted form without closing quote", "Username=\"j d", "Username=\"j d"},
        {"value holding the key is encoded once", "userName=%%%%%%userName=a b&",
         "userName=%25%25%25%25%25%25userName=a%20b&"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(EncodeCredentialParams(r.query), r.expected);
    }
}

// The result is the index of the closing delimiter, so a caller can continue from there: in the
// header, the quote after Cam One is at 21. The opening delimiter is searched from the start of
// the key, which lets "[" be both. An empty value counts as a failure, like a missing part, and
// gives -1.
TEST(UrlEncode, ExtractDelimitedValue) {
    const char* header = "Digest realm=\"Cam One\", nonce=\"abc123\", stale=FALSE";
    const struct {
        const char* what;
        std::string text;
        std::string key;
        char open, close;
        std::string value;
        int result;
    } rows[] = {
        {"realm", header, "realm=", '"', '"', "Cam One", 21},
        {"nonce", header, "nonce", '"', '"', "abc123", 37},
        {"open found at the key's own start", "[x]", "[", '[', ']', "x", 2},
        {"missing key", header, "opaque=", '"', '"', "", -1},
        {"missing open", "realm=abc", "realm", '"', '"', "", -1},
        {"missing close", "realm=\"abc", "realm", '"', '"', "", -1},
        {"empty value", "realm=\"\" nonce=\"x\"", "realm", '"', '"', "", -1},
        {"open before the key is not used", "\"a\" key=(b)", "key", '(', ')', "b", 10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Starts with other text so that the failing rows prove the output is cleared and not left
        // alone.
        std::string value = "stale";
        EXPECT_EQ(ExtractDelimitedValue(r.text, r.key, r.open, r.close, value), r.result);
        EXPECT_EQ(value, r.value);
    }
}

// In each row the primary identifier is the low ten bits of the full one: 0x411 gives 0x11, which
// is 17. Codes match in either case, and file names need not repeat the code, as ko-kr uses
// Language_kr.ini. An unknown code such as "cs" gets the English identifiers as well as the
// English file, and its text does not become part of the path.
TEST(SelectLanguageFile, PicksRowAndFallsBackToEnglishFile) {
    tarv::test::TempDir dir;
    for (const char* f : {"Language_ja.ini", "Language_kr.ini", "Language_cz.ini",
                          "Language_zh-ch.ini", "Language_en-us.ini"}) {
        tarv::test::WriteFile(dir.File(f), "[x]\n");
    }
    const struct {
        const char* code;
        uint16_t id, primary;
        const char* file;
    } rows[] = {
        {"en-us", 0x409, 9, "Language_en-us.ini"},
        {"ja", 0x411, 17, "Language_ja.ini"},
        {"ko-kr", 0x412, 18, "Language_kr.ini"},
        {"cz", 0x405, 5, "Language_cz.ini"},
        {"zh-ch", 0x804, 4, "Language_zh-ch.ini"},
        {"JA", 0x411, 17, "Language_ja.ini"},
        // A known row without its file: English file, identifiers of the row.
        {"de", 0x407, 7, "Language_en-us.ini"},
        {"he", 0x40D, 13, "Language_en-us.ini"},
        {"cs", 0x409, 9, "Language_en-us.ini"},
        {"", 0x409, 9, "Language_en-us.ini"},
        {"../../etc/passwd", 0x409, 9, "Language_en-us.ini"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        uint16_t id = 0, primary = 0;
        std::string path;
        SelectLanguageFile(r.code, dir.path(), id, primary, path);
        EXPECT_EQ(id, r.id);
        EXPECT_EQ(primary, r.primary);
        EXPECT_EQ(path, dir.path() + "/" + r.file);
    }
}

TEST(SelectLanguageFile, DefaultDirectoryIsTheExecutables) {
    uint16_t id = 0, primary = 0;
    std::string path;
    // This overload takes no directory. The English path comes back even though no such file
    // exists there, so a caller cannot take the returned path as proof of a file.
    SelectLanguageFile("ko-kr", id, primary, path);
    EXPECT_EQ(id, 0x412);
    const std::string dir = ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    // The trailing slash matters because the file name is appended directly.
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(path, dir + "Language_en-us.ini");  // no language files beside the test
}

}  // namespace
