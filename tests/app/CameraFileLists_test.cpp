/*
 * Checks the recording lists that WriteCameraFileLists writes for the ticked cameras of a
 * playlist. The fixture creates a playlist folder and a temporary folder, a test fills channel
 * records and calls Build, and the results are read from the list files, from the fields set in
 * the records and from the returned outcome. Probing goes through a process-wide hook, which the
 * fixture's fake probe holds for the length of a test. Times in recording names are local, so the
 * time zone is fixed before the first test runs.
 */
#include "app/CameraFileLists.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "app/RecordingNameTimes.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

// In UTC no day has a clock change, so adding hours and minutes as seconds to midnight agrees with
// the calendar conversion in At. The setting applies to the whole test program.
class UtcZone : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library read the changed TZ; setenv alone need not affect later local time
        // conversions.
        tzset();
    }
};
// Registered during static initialisation, ahead of the test run. The framework takes ownership of
// the object and deletes it, so it must not be deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

int64_t At(int y, int mo, int d, int h, int mi, int s) {
    int64_t t = -1;
    // A failed conversion is reported but doesn't stop the test, which then goes on with whatever
    // t holds, -1 if it was left untouched.
    EXPECT_TRUE(LocalCalendarTime(y, mo, d, h, mi, s, t));
    return t;
}

// The probe answers from the name: a recording whose name holds "bad" has the wrong format.
// It notes every path it was asked about.
class FakeProbe {
  public:
    FakeProbe() {
        // The hook captures this, so it has to be removed before the object goes; the destructor
        // does that by setting an empty one.
        ParserMediaFileThread::SetProbeForTest([this](const QString& path) {
            std::lock_guard<std::mutex> lock(probedLock_);
            probed_ << path;
            MediaProbeResult r;
            r.code = path.contains("bad") ? kProbeWrongFormat : kProbeAccepted;
            r.kind = MediaKind::Avi;
            return r;
        });
    }
    ~FakeProbe() { ParserMediaFileThread::SetProbeForTest(nullptr); }
    QStringList Probed() {
        std::lock_guard<std::mutex> lock(probedLock_);
        // Hands out a copy made under the lock, so the caller can loop over it without holding the
        // lock.
        return probed_;
    }

  private:
    std::mutex probedLock_;  // guards probed_
    QStringList probed_;
};

QStringList ListLines(const QString& path) {
    QFile f(path);
    // A missing file gives a marker line instead of an empty result, which keeps it apart from a
    // list that exists but names no recording.
    if (!f.open(QIODevice::ReadOnly))
        return {"<no file>"};
    const QByteArray bytes = f.readAll();
    // The last line needs its newline as well; an empty file is accepted as a list without
    // entries.
    EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith('\n'));
    EXPECT_FALSE(bytes.contains('\r'));
    QStringList lines = QString::fromUtf8(bytes).split('\n');
    // Splitting "a\nb\n" gives "a", "b" and an empty tail, which is dropped here. An empty file
    // splits into one empty string, so nothing is left.
    lines.removeLast();
    return lines;
}

class CameraLists : public ::testing::Test {
  protected:
    QString Playlist() const { return Q(root_.File("export/site.list")); }
    QString Folder() const { return Q(root_.File("export")); }
    QString Temp() const { return Q(root_.File("tmp")); }
    void SetUp() override {
        QDir().mkpath(Folder());
        QDir().mkpath(Temp());
    }
    ChannelRecord Camera(const QString& entry, const QStringList& files) {
        ChannelRecord r;
        r.cameraEntryName = entry;
        r.fileNames = files;
        r.checked = true;
        return r;
    }
    CameraListsOutcome Build(std::vector<ChannelRecord>& records, int64_t r0, int64_t r1) {
        // The records are changed in place: list path, start offset and side file paths are read
        // from them afterwards.
        return WriteCameraFileLists(records, Playlist(), Temp(), r0, r1, RunProbesHere);
    }
    TempDir root_;
    FakeProbe probe_;
};

// Which recordings a camera's list names for a range, and the start offset.
TEST_F(CameraLists, RangeRulesTable) {
    struct Case {
        const char* label;
        QStringList files;
        int64_t r0, r1;
        QStringList lines;  // names under the playlist's folder
        // Seconds from the start of the first listed file to the start of the range.
        int32_t offset;
    };
    const int64_t day = At(2024, 1, 2, 0, 0, 0);
    auto t = [&](int h, int m) { return day + h * 3600 + m * 60; };
    const QStringList three = {"20240102-100000-101000.avi", "20240102-101000-102000.avi",
                               "20240102-102000-103000.avi"};
    // A timed file is listed when it ends after r0 and starts no later than r1. From 10:25 the
    // file of 10:20 is first, with offset 5 * 60 = 300. An end time earlier than the start time
    // falls on the next day, so 23:50 to 00:10 seen from 00:05 gives 900. With two files holding
    // 10:15, the one from 10:00 wins: 900, not 300. An untimed name can't be judged by the range
    // and must not stand before the file that the offset belongs to.
    const Case cases[] = {
        {"range starts inside the third file",
         three,
         t(10, 25),
         t(12, 0),
         {"20240102-102000-103000.avi"},
         300},
        {"range starts before the first file", three, t(9, 0), t(12, 0), three, 0},
        {"a file ending exactly at the start is left out",
         three,
         t(10, 10),
         t(12, 0),
         {"20240102-101000-102000.avi", "20240102-102000-103000.avi"},
         0},
        {"a file starting exactly at the end is listed", three, t(9, 0), t(10, 20), three, 0},
        {"the first file after the end ends the list",
         three,
         t(9, 0),
         t(10, 19),
         {"20240102-100000-101000.avi", "20240102-101000-102000.avi"},
         0},
        {"leap-year 29 February past midnight",
         {"20240229-235000-001000.avi", "20240301-001000-002000.avi"},
         At(2024, 3, 1, 0, 5, 0),
         At(2024, 3, 1, 1, 0, 0),
         {"20240229-235000-001000.avi", "20240301-001000-002000.avi"},
         900},
        {"28 February past midnight (no leap year)",
         {"20230228-235000-001000.avi"},
         At(2023, 3, 1, 0, 5, 0),
         At(2023, 3, 1, 1, 0, 0),
         {"20230228-235000-001000.avi"},
         900},
        {"28 February of a leap year ends on the 29th",
         {"20240228-235000-001000.avi"},
         At(2024, 3, 1, 0, 5, 0),
         At(2024, 3, 1, 1, 0, 0),
         {},
         0},
        {"31 December past midnight",
         {"20231231-235000-001000.avi"},
         At(2024, 1, 1, 0, 5, 0),
         At(2024, 1, 1, 1, 0, 0),
         {"20231231-235000-001000.avi"},
         900},
        {"a name without times is never left out for ending early",
         {"Rec_Group_1.avi", "20240102-100000-101000.avi"},
         t(11, 0),
         t(12, 0),
         {"Rec_Group_1.avi"},
         0},
        {"a name without times before the file holding the start goes behind it",
         {"20240102-090000-091000.avi", "Rec_Group_1.avi", "20240102-100000-101000.avi",
          "20240102-101000-102000.avi"},
         t(10, 5),
         t(12, 0),
         {"20240102-100000-101000.avi", "Rec_Group_1.avi", "20240102-101000-102000.avi"},
         300},
        {"the first of two files holding the start gives the offset",
         {"20240102-100000-102000.avi", "20240102-101000-103000.avi"},
         t(10, 15),
         t(12, 0),
         {"20240102-100000-102000.avi", "20240102-101000-103000.avi"},
         900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ChannelRecord> records = {Camera("cam", c.files)};
        // All cases use camera index 0 and therefore the same list file, so a run has to replace
        // the lines of the one before.
        Build(records, c.r0, c.r1);
        QStringList expected;
        for (const QString& n : c.lines)
            expected << Folder() + "/" + n;
        EXPECT_EQ(ListLines(records[0].listFilePath), expected);
        EXPECT_EQ(records[0].startOffset, c.offset);
    }
}

// The line of each kind of entry, and the one message of failed probes.
TEST_F(CameraLists, LineKindsAndFailedProbes) {
    const int64_t r0 = At(2024, 1, 2, 0, 0, 0);
    const int64_t r1 = At(2024, 1, 3, 0, 0, 0);
    // The entry's folders don't exist here, so the local lines fall back to the playlist's folder.
    // The range spans the whole day, which keeps all six recordings in the list.
    std::vector<ChannelRecord> records = {Camera(
        "G_1\\G_Cam",
        {"20240102-100000-101000.avi", "20240102-101000-102000bad.avi",
         "20240102-102000-103000bad.AVI", "20240102-103000-104000bad.nvr",
         "sub\\20240102-104000-105000.nodata", "http://host/rec/20240102-105000-110000.avi"})};
    const CameraListsOutcome out = Build(records, r0, r1);
    const QString f = Folder();
    // A failed recording is listed under the .nodata extension when its own is lower case, be it
    // .avi or .nvr. Backslashes become slashes, and the remote address passes through unchanged.
    EXPECT_EQ(
        ListLines(records[0].listFilePath),
        QStringList({f + "/20240102-100000-101000.avi", f + "/20240102-101000-102000bad.nodata",
                     f + "/20240102-102000-103000bad.AVI",  // upper case keeps its name
                     f + "/20240102-103000-104000bad.nodata",
                     f + "/sub/20240102-104000-105000.nodata",
                     "http://host/rec/20240102-105000-110000.avi"}));
    // The message keeps the names as they were given, not the .nodata ones, with CRLF between
    // entries and none after the last.
    EXPECT_EQ(out.failureText,
              "[G_1\\G_Cam]20240102-101000-102000bad.avi\r\n"
              "[G_1\\G_Cam]20240102-102000-103000bad.AVI\r\n"
              "[G_1\\G_Cam]20240102-103000-104000bad.nvr");
    EXPECT_TRUE(out.remoteLine);
    // Must stop the test on failure, since the next line reads the first element. The remote entry
    // isn't counted among the good items.
    ASSERT_EQ(out.goodItems.size(), 1u);
    EXPECT_EQ(out.goodItems[0]->path, f + "/20240102-100000-101000.avi");
    // Neither the remote entry nor the placeholder was probed.
    for (const QString& p : probe_.Probed()) {
        EXPECT_FALSE(p.contains("http")) << p.toStdString();
        EXPECT_FALSE(p.contains("nodata")) << p.toStdString();
    }
    // Six entries less the remote one and the placeholder. The count also shows that probing took
    // place, as the loop above would pass on an empty list.
    EXPECT_EQ(probe_.Probed().size(), 4);
}

// List files are numbered by the camera's index in the playlist; unticked cameras get none.
TEST_F(CameraLists, NumberingFollowsThePlaylistIndex) {
    std::vector<ChannelRecord> records;
    for (int i = 0; i < 16; ++i) {
        records.push_back(Camera(QString("cam%1").arg(i), {"20240102-100000-101000.avi"}));
        records.back().checked = i == 0 || i == 12 || i == 15;
    }
    Build(records, 0, At(2030, 1, 1, 0, 0, 0));
    // Lists all files in the temporary folder, so an extra one for an unticked camera would fail
    // the comparison. Two-digit numbers keep the name order equal to the index order.
    QStringList names = QDir(Temp()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names,
              QStringList({"CameraFileList00.da", "CameraFileList12.da", "CameraFileList15.da"}));
    EXPECT_EQ(records[12].listFilePath, Temp() + "/CameraFileList12.da");
    EXPECT_TRUE(records[1].listFilePath.isEmpty());
}

// The camera folder: the entry's own folder, else the group's, else the playlist's; the side
// files from the entry's folder, else the shared "http" ones.
TEST_F(CameraLists, CameraFolderAndSideFiles) {
    QDir().mkpath(Folder() + "/A_1/A_Cam@7");
    QDir().mkpath(Folder() + "/B_1");
    // For the entry A_Cam@7 the side file is called Cam.sub, without the leading A_ and the @7.
    WriteFile((Folder() + "/A_1/A_Cam@7/Cam.sub").toStdString(), "1;x\n");
    WriteFile((Folder() + "/http.gps").toStdString(), "1;x\n");
    WriteFile((Folder() + "/http.sub").toStdString(), "1;x\n");
    const QString n = "20240102-100000-101000.avi";
    std::vector<ChannelRecord> records = {Camera("A_1\\A_Cam@7", {n}), Camera("B_1\\B_Cam", {n}),
                                          Camera("C_1\\C_Cam", {n})};
    Build(records, 0, At(2030, 1, 1, 0, 0, 0));
    EXPECT_EQ(ListLines(records[0].listFilePath), QStringList({Folder() + "/A_1/A_Cam@7/" + n}));
    EXPECT_EQ(ListLines(records[1].listFilePath), QStringList({Folder() + "/B_1/" + n}));
    EXPECT_EQ(ListLines(records[2].listFilePath), QStringList({Folder() + "/" + n}));
    EXPECT_EQ(records[0].posPath, Folder() + "/A_1/A_Cam@7/Cam.sub");
    EXPECT_EQ(records[1].posPath, Folder() + "/http.sub");
    // The search runs separately for each kind of side file: this camera has its own .sub but no
    // .gps, so it takes the shared one for that.
    EXPECT_EQ(records[0].gpsPath, Folder() + "/http.gps");
    // Neither place holds a metadata file, and the path stays empty.
    EXPECT_TRUE(records[0].metadataPath.isEmpty());
}

// A list that cannot be written leaves the camera without lines and its recordings unprobed;
// the other cameras go on.
TEST_F(CameraLists, UnwritableListSkipsTheCamera) {
    QDir().mkpath(Temp() + "/CameraFileList00.da");  // a folder where the file would go
    // The name would fail its probe, so the empty failure text below shows that the recording was
    // not probed at all.
    std::vector<ChannelRecord> records = {Camera("a", {"20240102-100000-101000bad.avi"}),
                                          Camera("b", {"20240102-100000-101000.avi"})};
    const CameraListsOutcome out = Build(records, 0, At(2030, 1, 1, 0, 0, 0));
    EXPECT_TRUE(out.failureText.isEmpty());
    // The path is set even though the list could not be written, so a filled path doesn't prove
    // that there is a readable list.
    EXPECT_EQ(records[0].listFilePath, Temp() + "/CameraFileList00.da");
    EXPECT_EQ(ListLines(records[1].listFilePath).size(), 1);
}

}  // namespace
