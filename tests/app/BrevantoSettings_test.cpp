/*
 * Checks how the settings record goes to and from its text file, and how the settings dialog edits
 * that record. The file tests point the application's paths at a temporary folder, write bytes or
 * records there and compare what comes back, down to the byte where the format matters. The dialog
 * tests build on the same fixture: they fill a record, construct the dialog over it, work its
 * widgets and press OK or Cancel. They then compare the record, the applied callback and the file
 * on disk. Folder choosers and retry pauses are replaced by lambdas, so no test opens a system
 * dialog or really waits.
 */
#include "app/BrevantoSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>
#include <tuple>
#include <vector>

#include "app/AppPaths.h"
#include "app/LanguageCaptions.h"
#include "app/NVRSettingDlg.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// Registered while the program's static objects are built, so it is in place before the tests run.
// GoogleTest takes ownership of the environment, which is why the result of new is not deleted
// here.
const auto* const kApp =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// UTF-16LE with a byte-order mark of ASCII text; the golden form of the settings file.
QByteArray Utf16LeWithBom(const std::string& ascii) {
    // The length 2 is given so that the two mark bytes are taken as they are. Each character then
    // becomes its own byte followed by a zero high byte, so "A" gives FF FE 41 00. This holds for
    // ASCII alone, and the golden text includes the temporary folder's path, which therefore has
    // to be ASCII too.
    QByteArray out("\xFF\xFE", 2);
    for (char c : ascii) {
        out.append(c);
        out.append('\0');
    }
    return out;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty bytes, so a comparison with expected content
    // fails instead of stopping the test.
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

// Creates the parent folder first, because opening a file for writing does not. The function
// returns void since ASSERT_TRUE needs that; a failed assertion leaves this helper, not the test
// that called it.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives a test its own root folder, so the real user's settings are not touched. The root is
// process-wide state in AppPaths and has to be set before a test asks for a path; TearDown
// replaces it while dir_ still exists.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override { AppPaths::SetRootForTest(Root()); }
    void TearDown() override { AppPaths::SetRootForTest(QString()); }
    QString Root() const { return QString::fromStdString(dir_.path()); }
    QString Docs() const { return Root() + "/Documents"; }

    tarv::test::TempDir dir_;
};

// With no file present, LoadOrCreateSettings has to fill the record with defaults and write them
// out.
TEST_F(SettingsFile, FirstStartWritesTheDefaultsByteForByte) {
    const QString path = AppPaths::SettingsFile();
    ASSERT_FALSE(QFileInfo::exists(path));

    BrevantoSettings s;
    // Values that differ from the defaults, so the checks below show that the record was
    // overwritten and not just left as it was.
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
    // A byte comparison also fixes the byte-order mark, the order of the keys and the CR LF line
    // ends, which reading the file back would not show.
    EXPECT_EQ(ReadAll(path), golden);
    EXPECT_TRUE(s.showName);
    EXPECT_EQ(s.posTime, 3);
    EXPECT_EQ(s.snapShotPath, Docs());
}

// An existing file is the source of the values and is not rewritten, even though it lacks most of
// the keys.
TEST_F(SettingsFile, StartWithAFileReadsItAndLeavesItAlone) {
    const QString path = AppPaths::SettingsFile();
    const QByteArray bytes = Utf16LeWithBom("[BrevantoInfo]\r\nPOSTime=10\r\nShowPOS=0\r\n");
    WriteBytes(path, bytes);
    BrevantoSettings s;
    ASSERT_TRUE(LoadOrCreateSettings(path, s));
    EXPECT_EQ(s.posTime, 10);
    // The display time joins two settings: with showPOS off it is 0 whatever posTime holds, and
    // with the switch on it is the stored 10.
    EXPECT_EQ(s.PosDisplayTime(), 0);
    s.showPOS = true;
    EXPECT_EQ(s.PosDisplayTime(), 10);
    EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(SettingsFile, WrittenSettingsReadBackEqual) {
    const QString path = AppPaths::SettingsFile();
    BrevantoSettings s;
    // prepend puts the folder before the 300 letters, so the path is long and also holds non-ASCII
    // characters, a space, a percent sign, a comma and a backslash. None of these may be cut,
    // escaped or taken for a separator on the way through the file.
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
    // Apart from showTime, the values written above differ from these defaults, so a key that was
    // not written or not read shows up as a difference.
    SetDefaultSettings(back);
    ASSERT_TRUE(ReadSettings(path, back));
    EXPECT_EQ(back, s);
}

// One row of the read table: the text below the section line and the complete record that reading
// it has to give.
struct ReadCase {
    const char* name;
    std::string body;  // after "[BrevantoInfo]\r\n"
    BrevantoSettings expected;
};

// Starts from a default-constructed record, not from SetDefaultSettings, so the folders in an
// expected record are empty unless the change sets them.
BrevantoSettings With(std::function<void(BrevantoSettings&)> change) {
    BrevantoSettings s;
    change(s);
    return s;
}

TEST_F(SettingsFile, ReadTable) {
    // 206 characters with the leading "/data/", long enough to show a fixed-size read buffer that
    // cuts the value.
    const std::string longFolder = "/data/" + std::string(200, 'f');
    // The POSTime rows describe a number read from its leading figures and then held within 1 to
    // 60: -5 gives 1, 1000 gives 60, "12s" gives 12. Text without figures gives 1 here, whereas
    // the dialog's PosTimeFromText keeps the previous time for such text.
    const std::vector<ReadCase> cases = {
        {"missing keys give their default texts: empty folders", "", With([](auto&) {})},
        {"a switch is on only for exactly 1",
         "ShowName=yes\r\nShowTime=0\r\nShowPOS=11\r\nAutoLinkFile=1\r\nShowAutoLinkFileMsg=\r\n",
         With([](auto& s) {
             // "yes", "0", "11" and an empty value all read as off; a test for a non-zero number
             // would wrongly accept 11. AutoLinkFile=1 is the one switch that comes on.
             s.showName = false;
             s.showTime = false;
             s.showPOS = false;
             s.autoLinkFile = true;
             s.showAutoLinkFileMsg = false;
         })},
        {"keys and values are trimmed and case-blind",
         "  showname =  0 \r\nSNAPSHOTPATH= /a b/c \r\n", With([](auto& s) {
             // Spaces around the key and around the value are dropped, but the one inside "/a b/c"
             // belongs to the folder and stays.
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
        // The file is truncated and written anew for each row, so no key is left over from the row
        // before.
        WriteBytes(path, Utf16LeWithBom("[BrevantoInfo]\r\n" + c.body));
        BrevantoSettings s;
        // Puts the Documents folder into both paths before reading. The expected records have
        // empty folders where the key is missing, so ReadSettings must replace such a value and
        // not keep what the record held.
        SetDefaultSettings(s);
        ASSERT_TRUE(ReadSettings(path, s));
        EXPECT_EQ(s, c.expected);
    }
}

// A folder name holding a line break must not turn into further lines of the file.
TEST_F(SettingsFile, AFolderWithALineBreakCannotWriteKeys) {
    const QString path = AppPaths::SettingsFile();
    BrevantoSettings s;
    s.autoLinkFile = false;
    // Written as it is, the second part would be a line of its own. SnapShotPath stands before
    // AutoLinkFile in the file and the first of two equal keys wins, so the added AutoLinkFile=1
    // would beat the real 0.
    s.snapShotPath = "/tmp/x\nAutoLinkFile=1";
    s.aviPath = "/tmp/y\r\nShowTime=0";
    ASSERT_TRUE(WriteSettings(path, s, false));
    BrevantoSettings back;
    ASSERT_TRUE(ReadSettings(path, back));
    EXPECT_FALSE(back.autoLinkFile);
    EXPECT_TRUE(back.showTime);
    // The folder is dropped whole; it does not come back as "/tmp/x", the part before the break.
    EXPECT_EQ(back.snapShotPath, QString());
    EXPECT_EQ(back.aviPath, QString());
}

// Reading accepts a second form of the file: UTF-8 with no byte-order mark and with bare LF line
// ends. The two-byte "ü" shows that the bytes are decoded as UTF-8 and not taken one by one.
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
    // Differs from the default 3, so a failed read that reset the record to its defaults would be
    // noticed.
    s.posTime = 9;
    const BrevantoSettings before = s;
    EXPECT_FALSE(ReadSettings(Root() + "/nothing.ini", s));
    EXPECT_EQ(s, before);
}

TEST_F(SettingsFile, DefaultFoldersHaveNoTrailingSeparator) {
    // A root ending in a slash is the case where simply joining the parts could leave a separator
    // at the end or double one.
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
    // Four attempts give three pauses of 250 ms: the writer waits between attempts and not after
    // the last one, when nothing is left to wait for.
    retry.attempts = 4;
    // Records the pause instead of sleeping, so the test does not spend the 750 ms.
    retry.sleepMs = [&](int ms) { pauses.push_back(ms); };
    BrevantoSettings s;
    s.posTime = 17;
    EXPECT_FALSE(WriteSettings(path, s, false, retry));
    // Compared before LoadOrCreateSettings runs with the same retry record, since that call may
    // add pauses of its own to the list.
    EXPECT_EQ(pauses, (std::vector<int>{250, 250, 250}));
    // A failed write leaves the values in memory as they were.
    EXPECT_EQ(s.posTime, 17);
    EXPECT_FALSE(LoadOrCreateSettings(path, s, retry));
}

TEST_F(SettingsFile, AWriteThatSucceedsLaterIsKept) {
    const QString path = Root() + "/late/BrevantoInfo.ini";
    // A file where the folder should be blocks the first attempts; the pause removes it.
    WriteBytes(Root() + "/late", "x");
    int calls = 0;
    SettingsWriteRetry retry;
    // The first attempt fails and is followed by pause 1, the second by pause 2, which removes the
    // blocking file; the third attempt succeeds. The attempt count is left at its default, so that
    // default has to allow at least three.
    retry.sleepMs = [&](int) {
        if (++calls == 2) {
            QFile::remove(Root() + "/late");
        }
    };
    BrevantoSettings s;
    // Once the blocking file is gone there is no folder "late" either, so a successful write
    // includes creating it.
    ASSERT_TRUE(WriteSettings(path, s, true, retry));
    EXPECT_EQ(calls, 2);
    BrevantoSettings back;
    ASSERT_TRUE(ReadSettings(path, back));
    EXPECT_EQ(back, s);
}

// The dialog edits a settings record and writes the settings file in a temporary folder.
class SettingsDialog : public SettingsFile {
  protected:
    // The base class comes first because the default folders are derived from the root that it
    // sets. Fixing the language makes the captions independent of the machine's locale.
    void SetUp() override {
        SettingsFile::SetUp();
        LanguageCaptions::SetLanguageForTest(QLocale::English);
        SetDefaultSettings(settings_);
    }
    void TearDown() override {
        LanguageCaptions::SetLanguageForTest(QLocale::AnyLanguage);
        SettingsFile::TearDown();
    }
    // Looks a control up by its id and casts it to the widget type the test expects. A wrong id or
    // type is reported with the id and gives a null pointer.
    template <typename T>
    static T* Get(NVRSettingDlg& dlg, int id) {
        auto* w = qobject_cast<T*>(dlg.Control(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    // Context of a local source; remoteSource keeps its initial value.
    static NVRSettingDlg::Context Local(bool hasItem, bool playlist, bool camera) {
        NVRSettingDlg::Context c;
        c.hasCurrentItem = hasItem;
        c.currentIsPlaylist = playlist;
        c.currentHasCameraName = camera;
        return c;
    }
    // Context of a remote source: an item is open and it is not a playlist, so the camera name is
    // the one thing left to vary.
    static NVRSettingDlg::Context Remote(bool camera) {
        NVRSettingDlg::Context c = Local(true, false, camera);
        c.remoteSource = true;
        return c;
    }
    // The dialog is handed this record and OK stores into it, so it has to outlive the dialog. As
    // a fixture member it does.
    BrevantoSettings settings_;
};

// The remote context adds the AVI folder row and hides the auto-link box; the local one does the
// reverse. The OpenGL box is hidden in both.
TEST_F(SettingsDialog, VisibleAndEnabledControlsTable) {
    using D = NVRSettingDlg;
    const std::vector<int> always = {
        D::kViewGroup,      D::kShowTime, D::kPathGroup, D::kSnapshotLabel, D::kSnapshotEdit,
        D::kSnapshotBrowse, D::kPosGroup, D::kPosEnable, D::kPosTimeLabel,  D::kPosTimeEdit,
        D::kPosTimeNote,    D::kOk,       D::kCancel};
    struct Case {
        const char* name;
        NVRSettingDlg::Context context;
        std::vector<int> shown;
        std::vector<int> hidden;
        bool showNameEnabled;
    };
    const std::vector<Case> cases = {
        {"local",
         Local(true, false, true),
         {D::kShowName, D::kAutoLink},
         {D::kAviLabel, D::kAviEdit, D::kAviBrowse, D::kOpenGl},
         true},
        {"remote",
         Remote(true),
         {D::kShowName, D::kAviLabel, D::kAviEdit, D::kAviBrowse},
         {D::kAutoLink, D::kOpenGl},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVRSettingDlg dlg(settings_, c.context);
        // isVisible() is true only when the window itself is shown, so the dialog has to be shown
        // before the checks.
        dlg.show();
        for (int id : always) {
            EXPECT_TRUE(dlg.Control(id)->isVisible()) << id;
            EXPECT_TRUE(dlg.Control(id)->isEnabled()) << id;
        }
        for (int id : c.shown) {
            EXPECT_TRUE(dlg.Control(id)->isVisible()) << id;
        }
        for (int id : c.hidden) {
            EXPECT_FALSE(dlg.Control(id)->isVisible()) << id;
        }
        // Show Name stays visible for a remote source but cannot be changed there.
        EXPECT_EQ(dlg.Control(D::kShowName)->isEnabled(), c.showNameEnabled);
        // The folder fields take no typing, so a folder can change only by way of its browse
        // button.
        EXPECT_TRUE(Get<QLineEdit>(dlg, D::kSnapshotEdit)->isReadOnly());
        EXPECT_TRUE(Get<QLineEdit>(dlg, D::kAviEdit)->isReadOnly());
        dlg.reject();
    }
}

TEST_F(SettingsDialog, FillsTheValues) {
    settings_.snapShotPath = "/snap";
    settings_.aviPath = "/avi";
    settings_.showTime = false;
    settings_.showPOS = false;
    settings_.posTime = 12;
    settings_.autoLinkFile = true;
    NVRSettingDlg dlg(settings_, Local(false, false, false));
    EXPECT_EQ(Get<QLineEdit>(dlg, NVRSettingDlg::kSnapshotEdit)->text(), "/snap");
    // The AVI field is hidden in a local context but is filled all the same; the dialog need not
    // be shown for its values to be read.
    EXPECT_EQ(Get<QLineEdit>(dlg, NVRSettingDlg::kAviEdit)->text(), "/avi");
    EXPECT_TRUE(Get<QCheckBox>(dlg, NVRSettingDlg::kShowName)->isChecked());
    EXPECT_FALSE(Get<QCheckBox>(dlg, NVRSettingDlg::kShowTime)->isChecked());
    EXPECT_FALSE(Get<QCheckBox>(dlg, NVRSettingDlg::kPosEnable)->isChecked());
    EXPECT_EQ(Get<QLineEdit>(dlg, NVRSettingDlg::kPosTimeEdit)->text(), "12");
    EXPECT_TRUE(Get<QCheckBox>(dlg, NVRSettingDlg::kAutoLink)->isChecked());

    // A remote source without a camera name shows Show Name unchecked.
    NVRSettingDlg remote(settings_, Remote(false));
    EXPECT_FALSE(Get<QCheckBox>(remote, NVRSettingDlg::kShowName)->isChecked());
}

TEST_F(SettingsDialog, CaptionsComeFromTheLanguageFile) {
    const QString data = Root() + "/data";
    QDir().mkpath(data);
    // The keys have to be spelt exactly like this, "AutoLiekFile" and "ButoonOK" included, because
    // the dialog looks its captions up under these names. The short values differ from one
    // another, so a caption on the wrong control is seen.
    const std::string ini =
        "[English]\r\nFilePath=FP\r\nSnapshotPath=SP\r\nBrowser=BR\r\n"
        "AVIPath=AP\r\nViewSetting=VS\r\nShowName=SN\r\nShowTime=ST\r\n"
        "POS_OSD_Setting=PO\r\nEnable=EN\r\nDisplay_Time=DT\r\n"
        "Display_Time_Note=DN\r\nAutoLiekFile=AL\r\nEnableOpenGL=GL\r\n"
        "ButoonOK=OKAY\r\nButtonCancel=CA\r\n";
    WriteBytes(data + "/Language.ini", Utf16LeWithBom(ini));
    // The second argument makes the data folder the place of Language.ini. Both the file and the
    // folder are in place before the dialog is built.
    AppPaths::SetRootForTest(Root(), data);
    NVRSettingDlg dlg(settings_, Remote(true));
    using D = NVRSettingDlg;
    const std::vector<std::pair<int, QString>> captions = {
        {D::kPathGroup, "FP"}, {D::kSnapshotLabel, "SP"}, {D::kSnapshotBrowse, "BR"},
        {D::kAviBrowse, "BR"}, {D::kAviLabel, "AP"},      {D::kViewGroup, "VS"},
        {D::kShowName, "SN"},  {D::kShowTime, "ST"},      {D::kPosGroup, "PO"},
        {D::kPosEnable, "EN"}, {D::kPosTimeLabel, "DT"},  {D::kPosTimeNote, "DN"},
        {D::kAutoLink, "AL"},  {D::kOpenGl, "GL"},        {D::kOk, "OKAY"},
        {D::kCancel, "CA"},
    };
    // The caption is read according to the widget type; QAbstractButton covers push buttons and
    // check boxes alike. A widget of another type leaves the text empty and fails the comparison.
    for (const auto& [id, text] : captions) {
        QWidget* w = dlg.Control(id);
        QString shown;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            shown = b->text();
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            shown = l->text();
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            shown = g->title();
        }
        EXPECT_EQ(shown, text) << id;
    }
}

// One press of OK: before prepares the stored settings, edit works the widgets, and expect is
// applied to a copy of the prepared settings, not to the defaults. An expect that does nothing
// therefore says that OK must change nothing.
struct OkCase {
    const char* name;
    NVRSettingDlg::Context context;
    std::function<void(BrevantoSettings&)> before;
    std::function<void(NVRSettingDlg&)> edit;
    std::function<void(BrevantoSettings&)> expect;  // changes from the settings before OK
};

TEST_F(SettingsDialog, OkTable) {
    using D = NVRSettingDlg;
    // setChecked also works on a disabled box. The rows where Show Name must stay on can thus
    // clear the box and prove that OK ignores it, instead of relying on the box being disabled.
    const auto check = [](int id, bool on) {
        return [=](NVRSettingDlg& dlg) { Get<QCheckBox>(dlg, id)->setChecked(on); };
    };
    const auto posText = [](const char* text) {
        return [=](NVRSettingDlg& dlg) { Get<QLineEdit>(dlg, D::kPosTimeEdit)->setText(text); };
    };
    const auto nothing = [](BrevantoSettings&) {};
    const std::vector<OkCase> cases = {
        {"nothing opened: Show Name stays on", Local(false, false, false), nothing,
         check(D::kShowName, false), nothing},
        {"recording without camera name: Show Name stays on", Local(true, false, false), nothing,
         check(D::kShowName, false), nothing},
        {"recording with a camera name: Show Name follows", Local(true, false, true), nothing,
         check(D::kShowName, false), [](auto& s) { s.showName = false; }},
        {"playlist: Show Name follows", Local(true, true, false), nothing,
         check(D::kShowName, false), [](auto& s) { s.showName = false; }},
        {"remote: Show Name stays", Remote(true), nothing, check(D::kShowName, false), nothing},
        {"Show Time off", Local(false, false, false), nothing, check(D::kShowTime, false),
         [](auto& s) { s.showTime = false; }},
        {"POS turned on shows the stored time", Local(false, false, false),
         [](auto& s) {
             // With the switch off the display time is 0. Turning it on without touching the time
             // field has to hand the stored 10 to the applied callback.
             s.showPOS = false;
             s.posTime = 10;
         },
         check(D::kPosEnable, true), [](auto& s) { s.showPOS = true; }},
        {"POS time 45", Local(false, false, false), nothing, posText("45"),
         [](auto& s) { s.posTime = 45; }},
        {"POS time 0 becomes 1", Local(false, false, false), nothing, posText("0"),
         [](auto& s) { s.posTime = 1; }},
        {"POS time 75 becomes 60", Local(false, false, false), nothing, posText("75"),
         [](auto& s) { s.posTime = 60; }},
        {"POS time emptied keeps the time", Local(false, false, false), nothing, posText(""),
         nothing},
        {"auto-link off brings the question back", Local(false, false, false),
         [](auto& s) {
             // Turning auto-link off also sets showAutoLinkFileMsg again. The last row shows that
             // this goes one way: turning auto-link on leaves that switch off.
             s.autoLinkFile = true;
             s.showAutoLinkFileMsg = false;
         },
         check(D::kAutoLink, false),
         [](auto& s) {
             s.autoLinkFile = false;
             s.showAutoLinkFileMsg = true;
         }},
        {"auto-link on keeps the question switch", Local(false, false, false),
         [](auto& s) { s.showAutoLinkFileMsg = false; }, check(D::kAutoLink, true),
         [](auto& s) { s.autoLinkFile = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is shared by the rows, so it is reset first, then prepared, and only then
        // copied as the expected result.
        SetDefaultSettings(settings_);
        c.before(settings_);
        BrevantoSettings expected = settings_;
        c.expect(expected);
        // Removes the file of the previous row, so the read at the end can find only what this OK
        // has written.
        QFile::remove(AppPaths::SettingsFile());

        std::vector<BrevantoSettings> applied;
        NVRSettingDlg dlg(settings_, c.context);
        dlg.SetAppliedHandler([&](const BrevantoSettings& s) { applied.push_back(s); });
        c.edit(dlg);
        Get<QPushButton>(dlg, D::kOk)->click();

        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(settings_, expected);
        // The callback has to run exactly once for one OK.
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].PosDisplayTime(), expected.PosDisplayTime());
        EXPECT_TRUE(dlg.LastWriteSucceeded());
        BrevantoSettings onDisk;
        ASSERT_TRUE(ReadSettings(AppPaths::SettingsFile(), onDisk));
        EXPECT_EQ(onDisk, expected);
    }
}

// A remote context is used because the AVI browse button is hidden for a local one.
TEST_F(SettingsDialog, BrowserSetsTheFolderAndCancelKeepsIt) {
    settings_.snapShotPath = "/old/snap";
    settings_.aviPath = "/old/avi";
    // Used up from the front, one per click: a snapshot folder, a cancelled choice, an AVI folder
    // and a name with a line break, which the settings file cannot hold.
    std::vector<QString> answers = {"/new/snap", "", "/new/avi", "/bad\nname"};
    std::vector<QString> titles;
    std::vector<QString> starts;
    NVRSettingDlg dlg(settings_, Remote(true));
    dlg.SetFolderChooser([&](QWidget*, const QString& title, const QString& start) {
        titles.push_back(title);
        starts.push_back(start);
        const QString a = answers.front();
        answers.erase(answers.begin());
        return a;
    });
    Get<QPushButton>(dlg, NVRSettingDlg::kSnapshotBrowse)->click();
    Get<QPushButton>(dlg, NVRSettingDlg::kSnapshotBrowse)->click();  // cancelled
    Get<QPushButton>(dlg, NVRSettingDlg::kAviBrowse)->click();
    Get<QPushButton>(dlg, NVRSettingDlg::kAviBrowse)->click();  // a name the file cannot hold
    EXPECT_EQ(titles, (std::vector<QString>(4, "Select Folder : ")));
    // The chooser starts from the folder now in the field, not from the stored one: the second
    // click starts at "/new/snap" before OK was pressed. The fourth starts at "/new/avi", and its
    // unusable answer leaves that folder in place.
    EXPECT_EQ(starts, (std::vector<QString>{"/old/snap", "/new/snap", "/old/avi", "/new/avi"}));
    Get<QPushButton>(dlg, NVRSettingDlg::kOk)->click();
    EXPECT_EQ(settings_.snapShotPath, "/new/snap");
    EXPECT_EQ(settings_.aviPath, "/new/avi");
}

TEST_F(SettingsDialog, CancelStoresNothing) {
    const QString path = AppPaths::SettingsFile();
    // Writes the file first, so there are real bytes that the cancelled dialog could have changed.
    ASSERT_TRUE(WriteSettings(path, settings_, false));
    const QByteArray before = ReadAll(path);
    const BrevantoSettings kept = settings_;
    bool applied = false;
    NVRSettingDlg dlg(settings_, Local(true, true, true));
    dlg.SetAppliedHandler([&](const BrevantoSettings&) { applied = true; });
    dlg.SetFolderChooser([](QWidget*, const QString&, const QString&) { return "/else"; });
    Get<QCheckBox>(dlg, NVRSettingDlg::kShowTime)->setChecked(false);
    Get<QPushButton>(dlg, NVRSettingDlg::kSnapshotBrowse)->click();
    Get<QPushButton>(dlg, NVRSettingDlg::kCancel)->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(settings_, kept);
    EXPECT_FALSE(applied);
    EXPECT_EQ(ReadAll(path), before);
}

TEST_F(SettingsDialog, OkWithAnUnwritableFileKeepsTheValuesAndSaysSo) {
    const QString blocked = Root() + "/blocked.ini";
    ASSERT_TRUE(QDir().mkpath(blocked));
    // The fourth argument replaces the settings path with a folder, where no write can succeed.
    NVRSettingDlg dlg(settings_, Local(false, false, false), nullptr, blocked);
    SettingsWriteRetry retry;
    retry.attempts = 2;
    retry.sleepMs = [](int) {};
    dlg.SetWriteRetry(retry);
    Get<QCheckBox>(dlg, NVRSettingDlg::kShowTime)->setChecked(false);
    Get<QPushButton>(dlg, NVRSettingDlg::kOk)->click();
    // A failed write does not undo OK: the new value stays in the record and the dialog still
    // closes as accepted. LastWriteSucceeded() is how the caller learns of the failure.
    EXPECT_FALSE(dlg.LastWriteSucceeded());
    EXPECT_FALSE(settings_.showTime);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// Columns are the typed text, the previous time and the result. Numbers are held within 1 to 60,
// also the 20-digit one that fits no 64-bit integer. Empty or non-numeric text gives back the
// previous 9, so the field can be cleared without losing the time.
TEST(PosTimeText, Table) {
    const std::vector<std::tuple<const char*, int, int>> cases = {
        {"10", 3, 10},
        {" 7 ", 3, 7},
        {"60", 3, 60},
        {"61", 3, 60},
        {"0", 3, 1},
        {"-4", 3, 1},
        {"", 9, 9},
        {"x", 9, 9},
        {"+5", 3, 5},
        {"12s", 3, 12},
        {"99999999999999999999", 3, 60},
    };
    for (const auto& [text, previous, expected] : cases) {
        EXPECT_EQ(NVRSettingDlg::PosTimeFromText(text, previous), expected) << text;
    }
}

}  // namespace
