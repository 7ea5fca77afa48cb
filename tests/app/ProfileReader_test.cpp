/*
 * Checks that ProfileReader looks up INI text by the Windows profile rules, whatever encoding the
 * bytes arrive in, and that WriteProfileText produces a file it can read back. One sample profile
 * is encoded four ways and put through the same lookup table. Further tests cover number parsing,
 * cutting to a buffer size, and input that is missing, malformed or too large, where the caller's
 * default has to come back.
 */
#include "app/ProfileReader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringEncoder>

#include "tests/support/TempDir.h"

namespace {

// Builds the expected bytes by hand, low byte first, so the tests do not lean on the encoder they
// check: U+901F becomes 1F 90. Characters outside the basic plane pass as their two surrogate
// units.
QByteArray Utf16Le(const QString& text, bool bom) {
    QByteArray out = bom ? QByteArray("\xFF\xFE", 2) : QByteArray();
    for (QChar c : text) {
        out.append(static_cast<char>(c.unicode() & 0xFF));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

// Each line serves a rule checked below: blanks around names, quotes, a repeated key in another
// case, numbers with trailing letters or too many figures, and a second English section that must
// stay hidden behind the first.
const QString kProfile = QString::fromUtf8(
    "; comment line\r\n"
    "[English]\r\n"
    "Speed=Speed\r\n"
    "  OpenFile  =   Open File   \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Path=C:\\Videos\\100%,done\r\n"
    "Empty=\r\n"
    "speed=second Speed\r\n"
    "Count= -42xyz\r\n"
    "Huge=99999999999\r\n"
    "[Japanese]\r\n"
    "Speed=速度\r\n"
    "[ENGLISH]\r\n"
    "Speed=from a second English section\r\n"
    "Later=only in the second section\r\n");

enum class Encoding { Utf16LeBom, Utf16LeNoBom, Utf8Bom, Utf8 };

QByteArray Encode(const QString& text, Encoding enc) {
    switch (enc) {
        case Encoding::Utf16LeBom:
            return Utf16Le(text, true);
        case Encoding::Utf16LeNoBom:
            return Utf16Le(text, false);
        case Encoding::Utf8Bom:
            return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
        case Encoding::Utf8:
            return text.toUtf8();
    }
    // Not reached for the four enumerators; it gives the function a return value on the path after
    // the switch.
    return {};
}

struct LookupCase {
    const char* section;
    const char* key;
    const char* def;
    // Size in UTF-16 units including room for a terminator, as in the Windows call: 5 leaves four
    // characters, "Open". Both 1 and 0 leave none, so 0 must not wrap round to a huge length.
    int buffer;
    const char* expected;
};

// The parameter is the encoding, so the whole table runs once for each one.
class ProfileLookup : public ::testing::TestWithParam<Encoding> {};

TEST_P(ProfileLookup, FollowsTheProfileRules) {
    const ProfileReader reader = ProfileReader::FromBytes(Encode(kProfile, GetParam()));
    const LookupCase cases[] = {
        {"English", "Speed", "d", 128, "Speed"},
        {"english", "SPEED", "d", 128, "Speed"},                 // names ignore case
        {"English", "OpenFile", "d", 128, "Open File"},          // key and value trimmed
        {" English ", " OpenFile ", "d", 128, "Open File"},      // asked names trimmed
        {"English", "Quoted", "d", 128, "  spaced  "},           // one pair of quotes dropped
        {"English", "Path", "d", 128, "C:\\Videos\\100%,done"},  // no escapes
        {"English", "Empty", "d", 128, ""},                      // present but empty
        {"English", "Later", "d", 128, "d"},                     // first matching section wins
        {"English", "Missing", "Default  ", 128, "Default"},     // default, trailing blanks off
        {"Korean", "Speed", "Speed", 128, "Speed"},              // missing section
        {"Japanese", "Speed", "d", 128, "速度"},
        {"English", "OpenFile", "d", 5, "Open"},  // cut to the buffer minus one
        {"English", "OpenFile", "d", 1, ""},
        {"English", "OpenFile", "d", 0, ""},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(reader.GetString(QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                   QString::fromUtf8(c.def), c.buffer),
                  QString::fromUtf8(c.expected));
    }
    // The first of two keys that differ only in case wins.
    EXPECT_TRUE(reader.Keys("English").contains("speed"));
    EXPECT_EQ(reader.GetString("English", "speed", ""), "Speed");
}

// Without this the parameterised test would have no encodings to run with.
INSTANTIATE_TEST_SUITE_P(Encodings, ProfileLookup,
                         ::testing::Values(Encoding::Utf16LeBom, Encoding::Utf16LeNoBom,
                                           Encoding::Utf8Bom, Encoding::Utf8));

TEST(ProfileReader, IntegersReadLikeTheWindowsFunction) {
    const ProfileReader reader = ProfileReader::FromBytes(kProfile.toUtf8());
    // " -42xyz" skips the blank, takes the sign and figures, and stops at the first letter.
    EXPECT_EQ(reader.GetInt("English", "Count", 7), -42);
    // A key that is present but not numeric gives 0; the default 7 is kept for a key that is
    // absent.
    EXPECT_EQ(reader.GetInt("English", "Speed", 7), 0);  // no figures
    // 99999999999 does not fit 32 bits and stops at the largest int instead of wrapping.
    EXPECT_EQ(reader.GetInt("English", "Huge", 7), 2147483647);
    EXPECT_EQ(reader.GetInt("English", "Nothing", 7), 7);
}

TEST(ProfileReader, CutNeverSplitsASurrogatePair) {
    const QString face = QString::fromUtf8("a😀b");  // a, surrogate pair, b
    const ProfileReader reader = ProfileReader::FromBytes(Utf16Le("[S]\nK=" + face + "\n", true));
    // Room for two units would end between the halves of the pair, so the cut moves back to "a". A
    // buffer of 4 has room for three units and the pair fits whole.
    EXPECT_EQ(reader.GetString("S", "K", "", 3), "a");
    EXPECT_EQ(reader.GetString("S", "K", "", 4), QString::fromUtf8("a😀"));
}

TEST(ProfileReader, MissingFileGivesDefaults) {
    const ProfileReader reader = ProfileReader::FromFile("/nonexistent/dir/Language.ini");
    EXPECT_TRUE(reader.Sections().isEmpty());
    EXPECT_EQ(reader.GetString("English", "Speed", "Speed"), "Speed");
}

TEST(ProfileReader, HostileBytesParseWithoutHarm) {
    const QByteArray inputs[] = {
        QByteArray("\xFF\xFE", 2),               // byte-order mark only
        QByteArray("\xFF\xFE[", 3),              // odd UTF-16 length
        QByteArray("[unclosed\nK=V\n"),          // section without "]"
        QByteArray("K=V before any section\n"),  // key outside a section
        QByteArray("[S]\n\xC3\x28=\xFF\xFE\n"),  // invalid UTF-8
        QByteArray(100000, '['),
    };
    for (const QByteArray& in : inputs) {
        const ProfileReader reader = ProfileReader::FromBytes(in);
        // None of the inputs holds a key K inside a section S, so the default is the right answer
        // for each; reaching it also shows that parsing ended.
        EXPECT_EQ(reader.GetString("S", "K", "def"), "def");
    }
}

// Files are read within a bound: one past it is refused, and a device without end stops there.
TEST(ProfileReader, HostileFilesAreReadWithinTheBound) {
    tarv::test::TempDir dir;
    const QString tooLarge = QString::fromStdString(dir.path()) + "/Language.ini";
    {
        // The inner scope closes the file before it is read, so the buffered text has reached the
        // disk.
        QFile file(tooLarge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("[S]\nK=V\n"), 8);
        // Growing the file keeps the valid "[S]" and "K=V" at its start. A reader that merely cut
        // the input at the bound would find "V", so "def" proves the whole file is refused.
        ASSERT_TRUE(file.resize(ProfileReader::kMaxFileBytes + 1));
    }
    EXPECT_EQ(ProfileReader::FromFile(tooLarge).GetString("S", "K", "def"), "def");
    // The device reports no useful size, so a check of the size beforehand is not enough; the read
    // itself has to be bounded.
    EXPECT_TRUE(ProfileReader::FromFile("/dev/zero").Sections().isEmpty());
}

TEST(ProfileReader, WrittenFileIsUtf16WithBomAndCrLfAndReadsBack) {
    tarv::test::TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/BrevantoInfo.ini";
    const QString text =
        QString::fromUtf8("[BrevantoInfo]\nShowName=1\nSnapShotPath=/tmp/スナップ\n");
    ASSERT_TRUE(WriteProfileText(path, text));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QString crlf = text;
    // The writer takes plain "\n" and puts "\r\n" in the file, so the expected text is converted
    // before the byte comparison.
    crlf.replace("\n", "\r\n");
    EXPECT_EQ(bytes, Utf16Le(crlf, true));
    const ProfileReader reader = ProfileReader::FromFile(path);
    EXPECT_EQ(reader.GetString("brevantoinfo", "SnapShotPath", ""),
              QString::fromUtf8("/tmp/スナップ"));
    // A missing directory is reported as false and not created.
    EXPECT_FALSE(WriteProfileText("/nonexistent/dir/x.ini", text));
}

}  // namespace
