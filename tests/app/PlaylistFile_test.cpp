/*
 * Exercises LoadPlaylistFile end to end: a PlaylistSpec is written to disk, loaded through a
 * temporary folder, and the records, the result code and the copy left in that folder are compared
 * with expected values. ParseEventRange and DeriveCameraEntryTexts, which work on single strings,
 * are checked by tables without files. The loading tests start from TwoCameras or a small spec of
 * their own and change just the field under test. Expected times are UTC seconds, so the
 * process-wide zone set at the top has to be in force before a playlist is loaded.
 */
#include "app/PlaylistFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/RecordingNameTimes.h"
#include "tests/support/PlaylistWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

// Playlist times such as "20240102-100000" carry no zone, so their value in seconds depends on the
// process's zone. An environment's SetUp runs once, ahead of the first test.
class UtcZone : public ::testing::Environment {
  public:
    void SetUp() override {
        // The last argument replaces a TZ that is already set; with 0 the machine's own zone would
        // stay and shift the expected seconds.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable.
        tzset();
    }
};
// The initialiser registers the environment before main runs the tests. googletest owns the object
// from then on, so it must not be deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// The support helpers deal in std::string paths while the code under test takes QString; the
// conversion reads the bytes as UTF-8.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The shared valid playlist. Its texts are picked to break careless handling: non-ASCII letters, a
// backslash inside a file name, a bare "%" and a "%20" that must come back undecoded. Tests copy
// it and alter one field, so a change here reaches most loading tests.
PlaylistSpec TwoCameras() {
    PlaylistSpec spec;
    spec.startTime = "20240102-100000";
    spec.endTime = "20240102-120000";
    spec.http = 1;
    PlaylistCamera a;
    a.entryName = "站點_01\\站點_前門@7";
    a.files = {"20240102-100000-101000.avi", "dir\\20240102-101000-102000 100%.avi"};
    // One well-formed range, then three that lack exactly three fields. The load test expects four
    // events, so a malformed entry keeps its place in the list instead of being dropped.
    a.infos = {"100;200;1", "100;200", "", "1;2;3;4"};
    PlaylistCamera b;
    b.entryName = "NVR_2\\NVR_Cam%1";
    b.files = {"http://host/a%20b/20240102-100000-110000.avi"};
    spec.cameras = {a, b};
    return spec;
}

// A file that cannot be opened gives an empty array, so a missing copy fails the caller's
// startsWith check instead of needing a check of its own.
QByteArray FileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets its own folder tree: playlists lie directly under root_ and the loader's
// temporary folder lies below "cache", so emptying the one does not touch the other.
class PlaylistLoad : public ::testing::Test {
  protected:
    QString Temp() const { return Q(root_.File("cache/NvrPlayListTmp")); }
    PlaylistLoadResult Load(const std::string& name, PlaylistContent* out) {
        return LoadPlaylistFile(Q(root_.File(name)), Temp(), out);
    }
    TempDir root_;
};

// Every encoding a playlist arrives in reads the same content, with non-ASCII names and "%"
// intact; the copy in the temporary folder is UTF-16LE with a mark, or the file itself when it
// has a mark of its own.
TEST_F(PlaylistLoad, EveryEncodingReadsTheSameContent) {
    struct Case {
        const char* label;
        PlaylistEncoding encoding;
        // Four bytes are compared. In UTF-16LE the mark FF FE is followed by "[" as 5B 00; in
        // UTF-8 the three mark bytes are followed by the single byte 5B.
        const char* copyStart;  // first bytes of the copy
    };
    const Case cases[] = {
        {"UTF-16LE", PlaylistEncoding::Utf16Le, "\xFF\xFE[\0"},
        {"UTF-16LE with mark", PlaylistEncoding::Utf16LeBom, "\xFF\xFE[\0"},
        {"UTF-8", PlaylistEncoding::Utf8, "\xFF\xFE[\0"},
        {"UTF-8 with mark", PlaylistEncoding::Utf8Bom, "\xEF\xBB\xBF["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PlaylistSpec spec = TwoCameras();
        spec.encoding = c.encoding;
        WritePlaylist(root_.File("site.list"), spec);
        PlaylistContent content;
        ASSERT_EQ(Load("site.list", &content), PlaylistLoadResult::kLoaded);
        // 2024-01-02 10:00:00 UTC, the spec's start time; the end is two hours, or 7200 seconds,
        // later.
        EXPECT_EQ(content.startTime, 1704189600);
        EXPECT_EQ(content.endTime, 1704189600 + 7200);
        EXPECT_TRUE(content.http);
        ASSERT_EQ(content.records.size(), 2u);
        const ChannelRecord& a = content.records[0];
        EXPECT_EQ(a.cameraEntryName, QString::fromUtf8("站點_01\\站點_前門@7"));
        EXPECT_EQ(a.fileNames, QStringList({"20240102-100000-101000.avi",
                                            "dir\\20240102-101000-102000 100%.avi"}));
        ASSERT_EQ(a.events.size(), 4u);
        EXPECT_EQ(content.records[1].cameraEntryName, "NVR_2\\NVR_Cam%1");
        EXPECT_EQ(content.records[1].fileNames,
                  QStringList({"http://host/a%20b/20240102-100000-110000.avi"}));
        EXPECT_FALSE(a.checked);
        EXPECT_EQ(a.startOffset, 0);
        const QByteArray copy = FileBytes(Temp() + "/site.list");
        // The length is given because the UTF-16 text holds a zero byte, where a plain C string
        // would end after three bytes.
        EXPECT_TRUE(copy.startsWith(QByteArray(c.copyStart, 4)));
    }
}

// A value counts only with exactly three fields; otherwise the range is 0 to 0 with kind -1.
// Numbers are read leniently: " 7" skips the blank, "+9x" stops at the letter and gives 9, and "a"
// gives 0, so "a;b;c" has kind 0 and not -1. Figures beyond 32 bits stop at the nearest limit:
// 99999999999 becomes 2147483647.
TEST(EventRanges, InfoValueTable) {
    struct Case {
        const char* value;
        int64_t start, end;
        int32_t kind;
    };
    const Case cases[] = {
        {"100;200;1", 100, 200, 1},
        {"100;200", 0, 0, -1},
        {"", 0, 0, -1},
        {"1;2;3;4", 0, 0, -1},
        {" 7;-8;+9x", 7, -8, 9},
        {"a;b;c", 0, 0, 0},
        {"99999999999;-99999999999;1", 2147483647, -2147483648LL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const EventRange r = ParseEventRange(QString::fromUtf8(c.value));
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.kind, c.kind);
    }
}

// Each refusal with the text its message box shows.
TEST_F(PlaylistLoad, FailureTable) {
    struct Case {
        const char* label;
        // Prepares the case inside the given root and sets the playlist's name; it may also
        // replace the temporary folder's path, which is filled in beforehand.
        std::function<void(TempDir&, std::string* name, QString* temp)> make;
        PlaylistLoadResult result;
        const char* message;
    };
    // The case lambdas hold this helper by reference, so it has to be declared before the table
    // and outlive the loop that calls them.
    auto write = [](TempDir& root, std::string* name, PlaylistSpec spec) {
        *name = "p.list";
        WritePlaylist(root.File(*name), spec);
    };
    const Case cases[] = {
        {"missing playlist", [](TempDir&, std::string* name, QString*) { *name = "none.list"; },
         PlaylistLoadResult::kCannotOpen, "Return -2"},
        {"a folder by the playlist's name",
         [](TempDir& root, std::string* name, QString*) {
             *name = "dir.list";
             // The path exists but is a directory, which must be refused just like a missing file.
             QDir().mkpath(Q(root.File(*name)));
         },
         PlaylistLoadResult::kCannotOpen, "Return -2"},
        {"legacy code page",
         [&](TempDir& root, std::string* name, QString*) {
             PlaylistSpec s = TwoCameras();
             // This result and the denied folder below show the same text, so the code is compared
             // as well as the message.
             s.encoding = PlaylistEncoding::LegacyCeD2;
             write(root, name, s);
         },
         PlaylistLoadResult::kNoCopy, "權限不足"},
        {"temporary folder cannot be made",
         [&](TempDir& root, std::string* name, QString* temp) {
             write(root, name, TwoCameras());
             // A regular file stands where a parent directory is needed. Creating a folder beneath
             // it fails whatever rights the test runs with, which removing permissions would not
             // ensure for root.
             WriteFile(root.File("blocker"), "x");
             *temp = Q(root.File("blocker/NvrPlayListTmp"));
         },
         PlaylistLoadResult::kFolderDenied, "權限不足"},
        {"CameraNum 0",
         [&](TempDir& root, std::string* name, QString*) {
             PlaylistSpec s = TwoCameras();
             // The count is overridden while both camera sections stay in the file, so the refusal
             // rests on the count and not on absent cameras.
             s.cameraNum = "0";
             write(root, name, s);
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"CameraNum negative",
         [&](TempDir& root, std::string* name, QString*) {
             PlaylistSpec s = TwoCameras();
             s.cameraNum = "-5";
             write(root, name, s);
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"CameraNum missing",
         [&](TempDir& root, std::string* name, QString*) {
             *name = "p.list";
             // The section is there but the key is not; a missing count is treated like 0.
             WriteFile(root.File(*name), "[RecordingInfo]\r\nHttp=0\r\n");
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"CameraNum above 10000",
         [&](TempDir& root, std::string* name, QString*) {
             PlaylistSpec s = TwoCameras();
             // The first value past the limit of 10000.
             s.cameraNum = "10001";
             write(root, name, s);
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"CameraNum huge",
         [&](TempDir& root, std::string* name, QString*) {
             PlaylistSpec s = TwoCameras();
             s.cameraNum = "2147483647";
             write(root, name, s);
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"empty file",
         [](TempDir& root, std::string* name, QString*) {
             *name = "p.list";
             WriteFile(root.File(*name), "");
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
        {"one byte",
         [](TempDir& root, std::string* name, QString*) {
             *name = "p.list";
             // Shorter than one UTF-16 unit or either byte-order mark, so encoding detection has
             // to cope with a file it cannot look far into.
             WriteFile(root.File(*name), "[");
         },
         PlaylistLoadResult::kNoCameras, "Return -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new root for each case keeps one case's "p.list" or blocker file from affecting the
        // next.
        TempDir root;
        std::string name;
        QString temp = Q(root.File("cache/NvrPlayListTmp"));
        c.make(root, &name, &temp);
        PlaylistContent content;
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(LoadPlaylistFile(Q(root.File(name)), temp, &content), c.result);
        EXPECT_LT(timer.elapsed(), 5000);  // refused at once, nothing allocated for the counts
        EXPECT_EQ(PlaylistLoadMessage(c.result), QString::fromUtf8(c.message));
        // A refused load must leave no partly filled records behind.
        EXPECT_TRUE(content.records.empty());
    }
}

// Counts that the file cannot back: negative ones read as 0, larger ones are bounded by the
// entries the camera's section holds.
TEST_F(PlaylistLoad, HostileFileAndInfoCounts) {
    struct Case {
        // Counts are text so that the file can hold figures no int could, such as 99999999999999.
        const char* fileNum;
        const char* infoNum;
        // Upper bounds, not exact sizes: the camera has two files and one info, and 5 leaves room
        // for the section's other entries.
        size_t maxFiles, maxInfos;
    };
    const Case cases[] = {
        {"-1", "-7", 0, 0},
        {"2147483647", "2147483647", 5, 5},
        {"99999999999999", "1000000", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileNum);
        PlaylistSpec spec;
        PlaylistCamera cam;
        cam.entryName = "G_1\\G_Cam";
        cam.files = {"20240102-100000-101000.avi", "20240102-101000-102000.avi"};
        cam.infos = {"1;2;3"};
        cam.fileNum = c.fileNum;
        cam.infoNum = c.infoNum;
        spec.cameras = {cam};
        WritePlaylist(root_.File("p.list"), spec);
        PlaylistContent content;
        ASSERT_EQ(Load("p.list", &content), PlaylistLoadResult::kLoaded);
        const ChannelRecord& r = content.records.at(0);
        EXPECT_LE(static_cast<size_t>(r.fileNames.size()), c.maxFiles);
        EXPECT_LE(r.events.size(), c.maxInfos);
        // The bound must not cut real entries either: both files and the info "1;2;3", whose kind
        // is 3, have to survive an inflated count.
        if (c.maxFiles > 0) {
            ASSERT_GE(r.fileNames.size(), 2);
            EXPECT_EQ(r.fileNames[1], "20240102-101000-102000.avi");
            ASSERT_GE(r.events.size(), 1u);
            EXPECT_EQ(r.events[0].kind, 3);
        }
    }
}

// The playlist's copy from the last load lies in the temporary folder; loading it again reads
// it before the folder is emptied.
TEST_F(PlaylistLoad, PlaylistInsideTheTemporaryFolderSurvivesItsOwnLoad) {
    WritePlaylist(root_.File("site.list"), TwoCameras());
    PlaylistContent content;
    ASSERT_EQ(Load("site.list", &content), PlaylistLoadResult::kLoaded);
    const QString copy = Temp() + "/site.list";
    ASSERT_TRUE(QFileInfo::exists(copy));
    // A leftover list file, planted to show that the second load really empties the folder.
    WriteFile(Temp().toStdString() + "/CameraFileList00.da", "old\n");
    EXPECT_EQ(LoadPlaylistFile(copy, Temp(), &content), PlaylistLoadResult::kLoaded);
    // The same content object served both loads; 2 and not 4 shows that records are replaced, not
    // appended.
    EXPECT_EQ(content.records.size(), 2u);
    EXPECT_TRUE(QFileInfo::exists(copy));
    EXPECT_FALSE(QFileInfo::exists(Temp() + "/CameraFileList00.da"));  // the rest was emptied
}

// The byte copy of a marked file refuses to overwrite; the folder is emptied first, so the
// same playlist loads twice in a row.
TEST_F(PlaylistLoad, SamePlaylistLoadsTwiceInARow) {
    // The marked file takes the byte-copy path and the unmarked one the converting path. Both use
    // the same name and folder, so from the second load on a copy is already in the way.
    for (PlaylistEncoding e : {PlaylistEncoding::Utf16LeBom, PlaylistEncoding::Utf8}) {
        PlaylistSpec spec = TwoCameras();
        spec.encoding = e;
        WritePlaylist(root_.File("site.list"), spec);
        for (int i = 0; i < 2; ++i) {
            PlaylistContent content;
            EXPECT_EQ(Load("site.list", &content), PlaylistLoadResult::kLoaded);
        }
    }
}

TEST_F(PlaylistLoad, CameraWithoutNameKeepsNoFiles) {
    PlaylistSpec spec = TwoCameras();
    // An unnamed camera does not fail the load. Its record stays in position 1, so later cameras
    // would keep their numbers, but it carries no files.
    spec.cameras[1].entryName = "";
    WritePlaylist(root_.File("p.list"), spec);
    PlaylistContent content;
    ASSERT_EQ(Load("p.list", &content), PlaylistLoadResult::kLoaded);
    EXPECT_TRUE(content.records[1].fileNames.isEmpty());
    EXPECT_TRUE(content.records[1].events.empty());
}

// The group text is the part before the backslash without its last "_" piece: "A_B_1" gives "A_B",
// "grp" gives nothing. The label loses each "A_B_" found, so "A_B_Cam_A_B_x" becomes "Cam_x". The
// shown text is cut at the last "@" unless that comes first: "c@m@2" gives "c@m", while "@cam"
// stays whole. With an empty group text the file base also drops the piece before "_", turning
// "x_cam" into "cam".
TEST(CameraEntryTexts, DerivationTable) {
    struct Case {
        const char* entry;
        const char* groupPart;
        const char* groupText;
        const char* label;
        const char* shown;
        const char* fileBase;
    };
    const Case cases[] = {
        {"site_01\\site_cam2@7", "site_01", "site", "cam2@7", "cam2", "cam2"},
        {"cam9", "", "", "cam9", "cam9", "cam9"},
        {"grp\\x_cam@1", "grp", "", "x_cam@1", "x_cam", "cam"},
        {"A_1\\@cam", "A_1", "A", "@cam", "@cam", "@cam"},
        {"A_1\\A_c@m@2", "A_1", "A", "c@m@2", "c@m", "c@m"},
        {"A_B_1\\A_B_Cam_A_B_x", "A_B_1", "A_B", "Cam_x", "Cam_x", "Cam_x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const CameraEntryTexts t = DeriveCameraEntryTexts(QString::fromUtf8(c.entry));
        EXPECT_EQ(t.groupPart, c.groupPart);
        EXPECT_EQ(t.groupText, c.groupText);
        EXPECT_EQ(t.label, c.label);
        EXPECT_EQ(t.shownText, c.shown);
        EXPECT_EQ(t.fileBase, c.fileBase);
    }
}

}  // namespace
