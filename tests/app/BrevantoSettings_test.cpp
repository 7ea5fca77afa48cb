#include "app/BrevantoSettings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>
#include <vector>

#include "app/AppPaths.h"
#include "tests/support/TempDir.h"

namespace {

// UTF-16LE with a byte-order mark of ASCII text; the golden form of the settings file.
QByteArray Utf16LeWithBom(const std::string& ascii) {
    QByteArray out("\xFF\xFE", 2);
    for (char c : ascii) {
        out.append(c);
        out.append('\0');
    }
    return out;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override { AppPaths::SetRootForTest(Root()); }
    void TearDown() override { AppPaths::SetRootForTest(QString()); }
    QString Root() const { return QString::fromStdString(dir_.path()); }
    QString Docs() const { return Root() + "/Documents"; }

    tarv::test::TempDir dir_;
};

TEST_F(SettingsFile, FirstStartWritesTheDefaultsByteForByte) {
    const QString path = AppPaths::SettingsFile();
    ASSERT_FALSE(QFileInfo::exists(path));

    BrevantoSettings s;
    s.showName = false;
    s.posTime = 42;
    ASSERT_TRUE(LoadOrCreateSettings(path, s));

    const std::string docs = Docs().toStdString();
    const QByteArray golden = Utf16LeWithBom(
        "[BrevantoInfo]\r\n"
        "ShowName=1\r\n"
        "ShowTime=1\r\n"
        "ShowPOS=1\r\n"
        "POSTime=3\r\n"
        "SnapShotPath=" +
        docs +
        "\r\n"
        "AVIPath=" +
        docs +
        "\r\n"
        "AutoLinkFile=0\r\n"
        "ShowAutoLinkFileMsg=1\r\n");
    EXPECT_EQ(ReadAll(path), golden);
    EXPECT_TRUE(s.showName);
    EXPECT_EQ(s.posTime, 3);
    EXPECT_EQ(s.snapShotPath, Docs());
}

TEST_F(SettingsFile, StartWithAFileReadsItAndLeavesItAlone) {
    const QString path = AppPaths::SettingsFile();
    const QByteArray bytes = Utf16LeWithBom("[BrevantoInfo]\r\nPOSTime=10\r\nShowPOS=0\r\n");
    WriteBytes(path, bytes);
    BrevantoSettings s;
    ASSERT_TRUE(LoadOrCreateSettings(path, s));
    EXPECT_EQ(s.posTime, 10);
    EXPECT_EQ(s.PosDisplayTime(), 0);
    s.showPOS = true;
    EXPECT_EQ(s.PosDisplayTime(), 10);
    EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(SettingsFile, WrittenSettingsReadBackEqual) {
    const QString path = AppPaths::SettingsFile();
    BrevantoSettings s;
    s.snapShotPath = QString(300, u'a').prepend("/home/u/快照 100%,x\\y/");
    s.aviPath = "/tmp/avi";
    s.showName = false;
    s.showTime = true;
    s.showPOS = false;
    s.posTime = 60;
    s.autoLinkFile = true;
    s.showAutoLinkFileMsg = false;
    ASSERT_TRUE(WriteSettings(path, s, false));

    BrevantoSettings back;
    SetDefaultSettings(back);
    ASSERT_TRUE(ReadSettings(path, back));
    EXPECT_EQ(back, s);
}

struct ReadCase {
    const char* name;
    std::string body;  // after "[BrevantoInfo]\r\n"
    BrevantoSettings expected;
};

BrevantoSettings With(std::function<void(BrevantoSettings&)> change) {
    BrevantoSettings s;
    change(s);
    return s;
}

TEST_F(SettingsFile, ReadTable) {
    const std::string longFolder = "/data/" + std::string(200, 'f');
    const std::vector<ReadCase> cases = {
        {"missing keys give their default texts: empty folders", "", With([](auto&) {})},
        {"a switch is on only for exactly 1",
         "ShowName=yes\r\nShowTime=0\r\nShowPOS=11\r\nAutoLinkFile=1\r\nShowAutoLinkFileMsg=\r\n",
         With([](auto& s) {
             s.showName = false;
             s.showTime = false;
             s.showPOS = false;
             s.autoLinkFile = true;
             s.showAutoLinkFileMsg = false;
         })},
        {"keys and values are trimmed and case-blind",
         "  showname =  0 \r\nSNAPSHOTPATH= /a b/c \r\n", With([](auto& s) {
             s.showName = false;
             s.snapShotPath = "/a b/c";
         })},
        {"a 200-character folder comes back whole", "SnapShotPath=" + longFolder + "\r\n",
         With([&](auto& s) { s.snapShotPath = QString::fromStdString(longFolder); })},
        {"POSTime 0 becomes 1", "POSTime=0\r\n", With([](auto& s) { s.posTime = 1; })},
        {"POSTime -5 becomes 1", "POSTime=-5\r\n", With([](auto& s) { s.posTime = 1; })},
        {"POSTime 1000 becomes 60", "POSTime=1000\r\n", With([](auto& s) { s.posTime = 60; })},
        {"POSTime with trailing text reads its figures", "POSTime=12s\r\n",
         With([](auto& s) { s.posTime = 12; })},
        {"POSTime that is no number becomes 1", "POSTime=abc\r\n",
         With([](auto& s) { s.posTime = 1; })},
        {"the first of two equal keys wins", "POSTime=7\r\nPOSTime=9\r\n",
         With([](auto& s) { s.posTime = 7; })},
    };
    const QString path = AppPaths::SettingsFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, Utf16LeWithBom("[BrevantoInfo]\r\n" + c.body));
        BrevantoSettings s;
        SetDefaultSettings(s);
        ASSERT_TRUE(ReadSettings(path, s));
        EXPECT_EQ(s, c.expected);
    }
}

TEST_F(SettingsFile, ReadsAUtf8FileWithoutMarkToo) {
    const QString path = AppPaths::SettingsFile();
    WriteBytes(path, QByteArray("[BrevantoInfo]\nSnapShotPath=/home/ü\nShowTime=0\n"));
    BrevantoSettings s;
    ASSERT_TRUE(ReadSettings(path, s));
    EXPECT_EQ(s.snapShotPath, QString::fromUtf8("/home/ü"));
    EXPECT_FALSE(s.showTime);
}

TEST_F(SettingsFile, MissingFileLeavesTheSettings) {
    BrevantoSettings s;
    SetDefaultSettings(s);
    s.posTime = 9;
    const BrevantoSettings before = s;
    EXPECT_FALSE(ReadSettings(Root() + "/nothing.ini", s));
    EXPECT_EQ(s, before);
}

TEST_F(SettingsFile, DefaultFoldersHaveNoTrailingSeparator) {
    AppPaths::SetRootForTest(Root() + "/");
    BrevantoSettings s;
    SetDefaultSettings(s);
    EXPECT_FALSE(s.snapShotPath.endsWith('/'));
    EXPECT_EQ(s.snapShotPath, s.aviPath);
}

TEST_F(SettingsFile, AnUnwritableFileGivesUpAfterTheLastAttempt) {
    // The settings path is a folder: no attempt can succeed.
    const QString path = Root() + "/blocked.ini";
    ASSERT_TRUE(QDir().mkpath(path));
    std::vector<int> pauses;
    SettingsWriteRetry retry;
    retry.attempts = 4;
    retry.sleepMs = [&](int ms) { pauses.push_back(ms); };
    BrevantoSettings s;
    s.posTime = 17;
    EXPECT_FALSE(WriteSettings(path, s, false, retry));
    EXPECT_EQ(pauses, (std::vector<int>{250, 250, 250}));
    EXPECT_EQ(s.posTime, 17);
    EXPECT_FALSE(LoadOrCreateSettings(path, s, retry));
}

TEST_F(SettingsFile, AWriteThatSucceedsLaterIsKept) {
    const QString path = Root() + "/late/BrevantoInfo.ini";
    // A file where the folder should be blocks the first attempts; the pause removes it.
    WriteBytes(Root() + "/late", "x");
    int calls = 0;
    SettingsWriteRetry retry;
    retry.sleepMs = [&](int) {
        if (++calls == 2) {
            QFile::remove(Root() + "/late");
        }
    };
    BrevantoSettings s;
    ASSERT_TRUE(WriteSettings(path, s, true, retry));
    EXPECT_EQ(calls, 2);
    BrevantoSettings back;
    ASSERT_TRUE(ReadSettings(path, back));
    EXPECT_EQ(back, s);
}

}  // namespace
