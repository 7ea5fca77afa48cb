/*
 * Builds the desktop program's dialogs and custom-drawn controls, drives them with clicks, keys
 * and hand-made events, and reads back their text, geometry or rendered pixels. Captions travel
 * from Language.ini through LanguageCaptions into the dialogs; the first tests check the file
 * itself, later ones what the dialogs show of it. Data folder, language and message sink are set
 * through static calls, so tests that depend on captions run on CaptionFixture, which sets them
 * before each test. A test that needs other captions writes its own language file before it builds
 * the dialog it checks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <set>

#include "app/AppPaths.h"
#include "app/CPasswordDlg.h"
#include "app/CQuestionBox.h"
#include "app/CTransparentStatic.h"
#include "app/Colors.h"
#include "app/CxSkinButton.h"
#include "app/DialogFontScaler.h"
#include "app/LanguageCaptions.h"
#include "app/ProfileReader.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// Initialised before main runs, so the environment is registered by the time gtest starts the
// tests. Gtest owns the object and deletes it; the pointer here must not be deleted.
const auto* const kApp =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// The source tree: from ctest's environment, else from this file's own path (which a build that
// rewrites paths, a compiler cache's or -ffile-prefix-map's, may leave relative).
QString SourceRoot() {
    const QString fromCtest = qEnvironmentVariable("TARV_SOURCE_DIR");
    if (!fromCtest.isEmpty()) {
        return fromCtest;
    }
    QString file = QString::fromUtf8(__FILE__);
    // Cuts at the last "/tests/app/", so "/src/tests/app/Controls_test.cpp" gives "/src". Moving
    // this test to another folder means changing the text searched for.
    return file.left(file.lastIndexOf("/tests/app/"));
}

// Points the data folder at dataDir for one test and catches language messages.
class CaptionFixture : public ::testing::Test {
  protected:
    // Changes just the data folder; the first argument stays the temporary folder, so the source
    // tree is used for reading alone.
    void UseData(const QString& dataDir) {
        AppPaths::SetRootForTest(QString::fromStdString(root_.path()), dataDir);
    }
    // Starts from the shipped language file and fixed English, so the expected texts do not depend
    // on the language of the machine. A test may then switch either one.
    void SetUp() override {
        UseData(SourceRoot() + "/app/data");
        LanguageCaptions::SetLanguageForTest(QLocale::English);
        // The sink captures this fixture by pointer and must not outlive it, which is why TearDown
        // replaces it with an empty one.
        LanguageCaptions::SetMessageSinkForTest([this](QWidget* owner, const QString& text) {
            messages_.push_back({owner, text});
        });
    }
    // Runs after a failed assertion too, so neither the sink nor the forced language reaches the
    // next test.
    void TearDown() override {
        LanguageCaptions::SetMessageSinkForTest({});
        LanguageCaptions::SetLanguageForTest(QLocale::AnyLanguage);
    }
    void WriteLanguageFile(const QString& text) {
        // A failed ASSERT leaves just this helper, not the test that called it; the data folder
        // then stays as it was.
        ASSERT_TRUE(WriteProfileText(QString::fromStdString(root_.path()) + "/Language.ini", text));
        // The temporary folder now serves as the data folder, so keys missing from the text just
        // written fall back to the program's defaults.
        UseData(QString::fromStdString(root_.path()));
    }

    // Removed with the fixture, one per test, so a language file written by one test is not seen
    // by another.
    tarv::test::TempDir root_;
    // Messages in the order they were shown, each with the widget given as its owner.
    std::vector<std::pair<QWidget*, QString>> messages_;
};

// ---- language file ----

struct KeyDefault {
    // Must match the spelling in Language.ini, odd ones such as ButoonOK and AutoLiekFile
    // included; correcting it here alone makes the lookup fail.
    const char* key;
    const char* english;  // the program's default; nullptr where the key itself is the default
};

// Every caption key the desktop program's dialogs, menus and messages read.
const KeyDefault kCaptionKeys[] = {
    {"Speed", "Speed"},
    {"StartTime", "Start Time:"},
    {"EndTime", "End Time:"},
    {"Play", "Play"},
    {"Pause", "Pause"},
    {"Stop", "Stop"},
    {"FastForward", "Fast Forward"},
    {"SlowMotion", "Slow Motion"},
    {"OpenFile", "Open File"},
    {"Snapshot", "Snapshot"},
    {"PreviousFrame", "Previous Frame"},
    {"NextFrame", "Next Frame"},
    {"Rewind", "Rewind"},
    {"Setting", "Setting"},
    {"Sound", "Sound"},
    {"Mute", "Mute"},
    {"DontAskAgain", "Don\u2019t ask again"},
    {"FileMissing", "File is not existed"},
    {"ButoonOK", "OK"},
    {"QuestionAutoLiekFile",
     "Would you like to enable \"Play all videos from the same camera in the folder\"?"},
    {"ButoonYes", "Yes"},
    {"ButtonNo", "No"},
    {"ButtonCancel", "Cancel"},
    {"WrongFormat", nullptr},
    {"Password_Message", "Password :"},
    {"Password_Incorrect", nullptr},
    {"FilePath", "File Path"},
    {"SnapshotPath", "Snapshot Path:"},
    {"Browser", "Browser"},
    {"AVIPath", "AVI Path:"},
    {"ViewSetting", "View Setting"},
    {"ShowName", "Show Name"},
    {"ShowTime", "Show Time"},
    {"POS_OSD_Setting", "POS OSD Setting"},
    {"Enable", "Enable"},
    {"Display_Time", "Display time"},
    {"Display_Time_Note", "(1~60 seconds)"},
    {"AutoLiekFile", "Play all videos from the same camera in the folder"},
    {"EnableOpenGL", "Enable OpenGL"},
    {"De_Disable", "Disable"},
    {"CP_Wall", "Wall"},
    {"CP_Ceiling", "Ceiling"},
    {"CP_Ground", "Ground"},
    {"DM_PTZ", "PTZ"},
    {"DM_Perimeter", "Perimeter"},
    {"DM_QUAD", "QUAD"},
    {"Dewarp_Method", "De-warping Method"},
    {"Camera_Position", "Camera Position"},
    {"Display_Mode", "Display Mode"},
    {"TimeDividedSearch", "Time-Divided Search"},
    {"Back", "Back"},
    {"Next", "Next"},
    {"ExportVideo", "Export Video"},
};

const char* const kSections[] = {"English", "Japanese", "Chinese"};

// Uses EXPECT because ASSERT cannot return from a function with a result. If the file does not
// open, the empty array returned makes the byte order mark check fail next.
QByteArray LanguageFileBytes() {
    QFile file(SourceRoot() + "/app/data/Language.ini");
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

TEST(LanguageFile, IsUtf16WithBomAndHoldsEveryKeyInEverySection) {
    const QByteArray bytes = LanguageFileBytes();
    // FF FE is the byte order mark of little-endian UTF-16. The length is given so that exactly
    // these two bytes are compared.
    ASSERT_TRUE(bytes.startsWith(QByteArray("\xFF\xFE", 2)));
    const ProfileReader reader = ProfileReader::FromBytes(bytes);
    for (const char* section : kSections) {
        for (const KeyDefault& k : kCaptionKeys) {
            // Adds section and key, such as "Japanese/Play", to the failure messages of this
            // round, as the checks below do not name them.
            SCOPED_TRACE(std::string(section) + "/" + k.key);
            EXPECT_TRUE(reader.HasKey(section, k.key));
            const QString value = reader.GetString(section, k.key, "", 1024);
            EXPECT_FALSE(value.isEmpty());
            EXPECT_LE(value.size(), 127);  // fits the caption buffer
            // Wrapping section in a QString compares the text; two plain char pointers would be
            // compared by address. Keys without a default are checked just for being present,
            // filled and short enough.
            if (QString(section) == "English" && k.english != nullptr) {
                EXPECT_EQ(value, QString::fromUtf8(k.english));
            }
        }
    }
    // The translations are translations, not English copies (a few technical words stay).
    const std::set<QString> same = {"PTZ", "OK", "(1~60 秒)", "Stop"};
    for (const KeyDefault& k : kCaptionKeys) {
        // Taken from the file and not from the table, so keys whose default is nullptr are
        // compared as well.
        const QString en = reader.GetString("English", k.key, "");
        for (const char* section : {"Japanese", "Chinese"}) {
            const QString tr = reader.GetString(section, k.key, "");
            // The set exempts by translated text, whatever the key, while ButoonOK is exempt by
            // key, whatever its text.
            if (same.count(tr) == 0 && !(QString(k.key) == "ButoonOK")) {
                EXPECT_NE(tr, en) << section << "/" << k.key;
            }
        }
    }
}

// Every key the program's sources read through Caption(...) or ShowLanguageMessage(...) is in
// the file, in all three sections.
TEST(LanguageFile, HoldsEveryKeyTheSourcesUse) {
    const ProfileReader reader = ProfileReader::FromBytes(LanguageFileBytes());
    // Captures the first string literal of a call: [^;"]*? steps over earlier arguments and line
    // breaks but stops at a quote or the end of the statement. ShowLanguageMessage(nullptr,
    // "WrongFormat") therefore gives WrongFormat, and Caption("Play", "Play") gives the key and
    // not the default. The raw string needs its re delimiter because the pattern itself contains a
    // parenthesis followed by a quote. A key with a digit would not match, as the class holds just
    // letters and underscores.
    const QRegularExpression use(
        R"re((?:\bCaption|ShowLanguageMessage)\s*\([^;"]*?(?:u8?)?"([A-Za-z_]+)")re");
    // Without the Subdirectories flag the iterator stays in app itself; sources in folders below
    // it are not scanned.
    QDirIterator it(SourceRoot() + "/app", {"*.cpp", "*.h"}, QDir::Files);
    bool sawOne = false;
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        for (auto m = use.globalMatch(text); m.hasNext();) {
            const QString key = m.next().captured(1);
            sawOne = true;
            for (const char* section : kSections) {
                EXPECT_TRUE(reader.HasKey(section, key)) << it.fileName().toStdString() << ": "
                                                         << key.toStdString() << " in " << section;
            }
        }
    }
    // Without this the test would pass on an empty folder or with a pattern that no longer matches
    // anything.
    EXPECT_TRUE(sawOne);
}

TEST(LanguageCaptionsSection, ChosenFromTheSystemLanguage) {
    // Chinese and Japanese have sections of their own; the other languages tried here get English,
    // Cantonese included, since Qt counts it as a language apart from Chinese.
    const std::pair<QLocale::Language, const char*> cases[] = {
        {QLocale::Chinese, "Chinese"},   {QLocale::Japanese, "Japanese"},
        {QLocale::English, "English"},   {QLocale::German, "English"},
        {QLocale::Korean, "English"},    {QLocale::C, "English"},
        {QLocale::Cantonese, "English"},
    };
    for (const auto& [language, section] : cases) {
        // The language is printed as its number to show which row failed.
        EXPECT_EQ(LanguageCaptions::SectionFor(language), section) << int(language);
    }
}

TEST_F(CaptionFixture, CaptionsFollowTheLanguageAndFallBackToDefaults) {
    // The same key and default are asked for under two languages, so the differing results must
    // come from the section chosen.
    LanguageCaptions::SetLanguageForTest(QLocale::Japanese);
    EXPECT_EQ(LanguageCaptions::Caption("Play", "Play"), QString::fromUtf8("再生"));
    LanguageCaptions::SetLanguageForTest(QLocale::Chinese);
    EXPECT_EQ(LanguageCaptions::Caption("Play", "Play"), QString::fromUtf8("播放"));
    EXPECT_EQ(LanguageCaptions::Caption("NoSuchKey", "Fallback"), "Fallback");

    // Without the file every default shows; a message shows its key.
    UseData(QString::fromStdString(root_.path()) + "/none");
    // The language is still Chinese here, yet the English default comes back, because the folder
    // "none" was never created.
    EXPECT_EQ(LanguageCaptions::Caption("Speed", "Speed") + " x1", "Speed x1");
    ShowLanguageMessage(nullptr, "WrongFormat");
    // The third argument is added below the caption on a new line, and its own line breaks are
    // kept.
    ShowLanguageMessage(nullptr, "WrongFormat", "a.avi [-2]\nb.mp4 [-3]");
    // An ASSERT, since the lines below index into the vector and would read past its end if a
    // message were lacking.
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0].second, "WrongFormat");
    EXPECT_EQ(messages_[1].second, "WrongFormat\na.avi [-2]\nb.mp4 [-3]");
}

// Japanese and Chinese captions are drawn with real glyphs: the font the program draws them in
// (Arial, that is Liberation Sans, with the system's fallbacks) resolves every character to a
// glyph of some installed font, never to the empty box of a missing one.
TEST_F(CaptionFixture, JapaneseAndChineseCaptionsHaveGlyphs) {
    // A negative height gives the size of the letters, here 11 pixels, the size that 8 points have
    // at 96 dots per inch.
    const QFont font = WindowsFont(QStringLiteral("Arial"), -11);
    for (QLocale::Language language : {QLocale::Japanese, QLocale::Chinese}) {
        LanguageCaptions::SetLanguageForTest(language);
        int wide = 0;  // characters outside Latin-1 seen
        for (const KeyDefault& k : kCaptionKeys) {
            // Keys without a default of their own pass the key as the default.
            const QString caption = LanguageCaptions::Caption(k.key, k.english ? k.english : k.key);
            QTextLayout layout(caption, font);
            // QTextLayout has no glyph runs until a line has been created between beginLayout and
            // endLayout.
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            std::vector<QRawFont> fonts;
            for (const QGlyphRun& run : layout.glyphRuns()) {
                // When Qt falls back to another font within a caption, that stretch forms a run
                // with its own font, so one caption may collect several.
                fonts.push_back(run.rawFont());
                // Glyph index 0 is the glyph a font shows for a character it lacks.
                for (quint32 glyph : run.glyphIndexes())
                    EXPECT_NE(glyph, 0u) << k.key << " " << caption.toStdString() << " in "
                                         << run.rawFont().familyName().toStdString();
            }
            for (const QChar c : caption) {
                // Skips Latin-1, which says nothing about the script, spaces, which need no
                // visible glyph, and surrogates, since half a pair is not a character that a font
                // can be asked about.
                if (c.unicode() < 0x100 || c.isSpace() || c.isSurrogate())
                    continue;
                ++wide;
                // One font of the caption is enough: mixed text may take its Latin letters from
                // one and its ideographs from another.
                EXPECT_TRUE(std::any_of(fonts.begin(), fonts.end(),
                                        [c](const QRawFont& f) { return f.supportsCharacter(c); }))
                    << k.key << " U+" << std::hex << int(c.unicode());
            }
        }
        EXPECT_GT(wide, 0) << "the section's captions are in the language's own script";
    }
}

TEST_F(CaptionFixture, LongCaptionIsCutAt127) {
    // 300 characters are far beyond the limit, so the expected 127 can come just from the cut, and
    // the value is shortened instead of being replaced by the default.
    WriteLanguageFile("[English]\nSpeed=" + QString(300, 'x') + "\n");
    EXPECT_EQ(LanguageCaptions::Caption("Speed", "Speed"), QString(127, 'x'));
}

// ---- password prompt ----

TEST_F(CaptionFixture, PasswordPromptAcceptsOnlyTheExactPassword) {
    // The second argument is the password to match; the title is the part of the path after the
    // last slash.
    CPasswordDlg dlg("/rec/cam 1/20240102-100000-100500.nvr", "Secret1");
    EXPECT_EQ(dlg.windowTitle(), "20240102-100000-100500.nvr");
    EXPECT_EQ(dlg.Label()->text(), "Password :");
    EXPECT_EQ(dlg.OkButton()->text(), "OK");
    EXPECT_EQ(dlg.CancelButton()->text(), "Cancel");
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    dlg.show();

    // A change of case, a missing character, an extra one and no text at all, so neither a
    // comparison that ignores case nor one by prefix would pass.
    for (const char* wrong : {"secret1", "Secret", "Secret12", ""}) {
        dlg.Edit()->setText(wrong);
        dlg.OkButton()->click();
        EXPECT_EQ(accepted.count(), 0) << wrong;
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.Edit()->text(), wrong);  // the text stays as typed
    }
    // One message for each of the four wrong tries, with the dialog as the owner.
    ASSERT_EQ(messages_.size(), 4u);
    EXPECT_EQ(messages_[0].first, &dlg);
    EXPECT_EQ(messages_[0].second, "The password is incorrect.");

    // The same dialog is used after the four failures, so wrong tries neither lock it nor close
    // it.
    dlg.Edit()->setText("Secret1");
    dlg.OkButton()->click();
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.AcceptedText(), "Secret1");
}

TEST_F(CaptionFixture, PasswordPromptTakesTwentyCharactersAndCancels) {
    // A path with backslashes must be shortened to its file name as well, whatever the platform's
    // own separator is.
    CPasswordDlg dlg("C:\\rec\\x.nvr", "pw");
    EXPECT_EQ(dlg.windowTitle(), "x.nvr");
    dlg.show();
    // Typed key by key, as a user would; the last 5 of the 25 are refused.
    QTest::keyClicks(dlg.Edit(), QString(25, 'a'));
    EXPECT_EQ(dlg.Edit()->text(), QString(20, 'a'));
    dlg.CancelButton()->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // The field still holds twenty characters, but after Cancel they are not handed out as a
    // password.
    EXPECT_TRUE(dlg.AcceptedText().isEmpty());
}

// ---- question box ----

TEST_F(CaptionFixture, QuestionBoxClearsTheAskFlagOnlyWhenTicked) {
    // The answer and the tick are independent: the result follows the way the box is closed, while
    // the flag turns false when the box was ticked, even if the answer was No or Escape.
    enum class Close { Button1, Button2, Escape };
    struct Case {
        CQuestionBox::Mode mode;
        bool ticked;
        Close close;
        int result;
        bool flagAfter;
    };
    const Case cases[] = {
        {CQuestionBox::AutoLinkQuestion, true, Close::Button1, QDialog::Accepted, false},
        {CQuestionBox::AutoLinkQuestion, true, Close::Button2, QDialog::Rejected, false},
        {CQuestionBox::AutoLinkQuestion, true, Close::Escape, QDialog::Rejected, false},
        {CQuestionBox::AutoLinkQuestion, false, Close::Button1, QDialog::Accepted, true},
        {CQuestionBox::AutoLinkQuestion, false, Close::Escape, QDialog::Rejected, true},
        {CQuestionBox::FileMissingNotice, true, Close::Button2, QDialog::Rejected, false},
        {CQuestionBox::FileMissingNotice, false, Close::Button2, QDialog::Rejected, true},
    };
    for (const Case& c : cases) {
        // Packs the case into one number for the failure message: the last two digits are the tick
        // and the way of closing, so 12 at the end means ticked and closed with Escape.
        SCOPED_TRACE(int(c.mode) * 100 + int(c.ticked) * 10 + int(c.close));
        // Set afresh for each case, as the box clears the flag through the pointer it is given and
        // never sets it back here.
        bool ask = true;
        CQuestionBox box(c.mode, &ask);
        box.show();
        box.DontAsk()->setChecked(c.ticked);
        if (c.close == Close::Button1)
            box.Button1()->click();
        else if (c.close == Close::Button2)
            box.Button2()->click();
        else
            QTest::keyClick(&box, Qt::Key_Escape);
        EXPECT_EQ(box.result(), c.result);
        EXPECT_EQ(ask, c.flagAfter);
    }
}

TEST_F(CaptionFixture, QuestionBoxTexts) {
    // The flag pointer may be null when the caller does not keep the setting.
    CQuestionBox question(CQuestionBox::AutoLinkQuestion, nullptr);
    question.show();
    EXPECT_EQ(question.Text()->text(),
              "Would you like to enable \"Play all videos from the same camera in the folder\"?");
    EXPECT_EQ(question.Button1()->text(), "Yes");
    EXPECT_EQ(question.Button2()->text(), "No");
    EXPECT_EQ(question.DontAsk()->text(), QString::fromUtf8("Don\u2019t ask again"));

    CQuestionBox notice(CQuestionBox::FileMissingNotice, nullptr);
    // Shown first, since children of a hidden window count as not visible and the check on Button1
    // would then prove nothing.
    notice.show();
    EXPECT_EQ(notice.Text()->text(), "File is not existed!");
    EXPECT_FALSE(notice.Button1()->isVisible());
    EXPECT_EQ(notice.Button2()->text(), "OK");  // the file's "ButoonOK"

    // A long missing-file caption keeps room for the "!".
    WriteLanguageFile("[English]\nFileMissing=" + QString(200, 'm') + "\n");
    // Built after the file was replaced, so it takes the new caption. Of the 200 letters 126
    // remain, and with the "!" the text is 127 long, the caption limit.
    CQuestionBox cut(CQuestionBox::FileMissingNotice, nullptr);
    EXPECT_EQ(cut.Text()->text(), QString(126, 'm') + "!");
    // The file just written holds FileMissing alone, so "Ok" here is the program's default,
    // spelled differently from the file's "OK".
    EXPECT_EQ(cut.Button2()->text(), "Ok");  // the default without the key
}

// ---- skinned button ----

QImage Grab(QWidget& w) {
    // Renders the widget through its own paint code, so the result does not depend on other
    // windows or on the screen.
    return w.grab().toImage();
}

TEST(SkinButton, EveryLookRendersItsOwnPicture) {
    for (const char* glyph :
         {"play", "pause", "stop", "faster", "slower", "step_forward", "step_back", "reverse",
          "snapshot", "settings", "open", "sound_on", "sound_off", "layout_1", "layout_4",
          "layout_9", "layout_16", "list", "close"}) {
        SCOPED_TRACE(glyph);
        QWidget parent;
        CxSkinButton button(&parent);
        // The glyph scan at the end of the loop uses fixed coordinates that fit this 40 by 33
        // size.
        button.resize(40, 33);
        button.SetSkinGlyph(glyph);
        parent.show();
        ASSERT_EQ(button.CurrentLook(), CxSkinButton::Look::Normal);
        const QImage normal = Grab(button);

        // Sent straight to the button, so the test does not depend on where the real mouse pointer
        // is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&button, &enter);
        ASSERT_EQ(button.CurrentLook(), CxSkinButton::Look::Hover);
        const QImage hover = Grab(button);

        // No leave event has been sent, so the button is both hovered and down, and Pressed must
        // win. Disabled must win over the hover in the same way below.
        button.setDown(true);
        ASSERT_EQ(button.CurrentLook(), CxSkinButton::Look::Pressed);
        const QImage pressed = Grab(button);
        button.setDown(false);

        button.setEnabled(false);
        ASSERT_EQ(button.CurrentLook(), CxSkinButton::Look::Disabled);
        const QImage disabled = Grab(button);

        // Compares the six possible pairs pixel by pixel, so two states that share a picture fail.
        const QImage looks[] = {normal, hover, pressed, disabled};
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                EXPECT_NE(looks[i], looks[j]) << i << " vs " << j;
        // The glyph is drawn: the middle of the button holds light glyph pixels.
        bool glyphSeen = false;
        // Looks at x 10 to 29 and y 8 to 24, away from the border, so a light frame cannot pass
        // for the glyph. Both loops end at the first light pixel.
        for (int x = 10; x < 30 && !glyphSeen; ++x)
            for (int y = 8; y < 25 && !glyphSeen; ++y)
                glyphSeen = QColor(normal.pixel(x, y)).lightness() > 180;
        EXPECT_TRUE(glyphSeen);
    }
}

TEST(SkinButton, DraggingOffLooksNormalAndReleasingOutsideSendsNoClick) {
    QWidget parent;
    parent.resize(200, 100);
    CxSkinButton button(&parent);
    button.setGeometry(10, 10, 40, 33);
    button.SetSkinGlyph("play");
    parent.show();
    QSignalSpy clicked(&button, &QAbstractButton::clicked);

    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(20, 15));
    EXPECT_EQ(button.CurrentLook(), CxSkinButton::Look::Pressed);
    QTest::mouseMove(&button, QPoint(150, 80));
    // Position (150, 80) lies outside the 40 by 33 button. The left button must be in the held
    // buttons, because Qt's buttons ignore moves without it; the button that caused the event is
    // none, as for any move.
    QMouseEvent off(QEvent::MouseMove, QPointF(150, 80), QPointF(150, 80), Qt::NoButton,
                    Qt::LeftButton, {});
    QApplication::sendEvent(&button, &off);
    EXPECT_FALSE(button.isDown());
    QMouseEvent back(QEvent::MouseMove, QPointF(20, 15), QPointF(20, 15), Qt::NoButton,
                     Qt::LeftButton, {});
    // Coming back while still held presses the button again, so leaving it does not end the drag.
    QApplication::sendEvent(&button, &back);
    EXPECT_EQ(button.CurrentLook(), CxSkinButton::Look::Pressed);
    // Leaves once more, so that the release below happens with the button up and gives no click.
    QApplication::sendEvent(&button, &off);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(150, 80));
    EXPECT_EQ(clicked.count(), 0);

    // A double click counts as two clicks.
    const QPointF at(20, 15);
    // Qt sends a double-click event in place of the second press, so a button that handled just
    // presses would count one click here.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                              QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        const bool down = type != QEvent::MouseButtonRelease;
        // On release the left button is still the cause of the event but is no longer among the
        // held ones.
        QMouseEvent e(type, at, button.mapToGlobal(at), Qt::LeftButton,
                      down ? Qt::LeftButton : Qt::NoButton, {});
        QApplication::sendEvent(&button, &e);
    }
    // The spy stood at 0 before this sequence, so both clicks come from it.
    EXPECT_EQ(clicked.count(), 2);
}

TEST(SkinButton, WithoutPicturesDrawsAPlainFaceWithItsText) {
    CxSkinButton button;
    button.resize(60, 30);
    // The path names no file, so there is no picture to draw and the palette's button colour has
    // to fill the face.
    button.SetSkin("", "", "", "/nonexistent.svg");
    const QImage empty = Grab(button);
    button.setText("Go");
    const QImage text = Grab(button);
    // Read near the corner, where no text reaches.
    EXPECT_EQ(empty.pixel(2, 2), button.palette().button().color().rgb());
    EXPECT_NE(empty, text);
}

// Radio buttons under the same parent exclude each other, so setting b clears a with no group set
// up. The check box is independent and toggles, with its checked state drawn in the Pressed look.
TEST(SkinButton, CheckBoxAndRadioKinds) {
    QWidget parent;
    CxSkinButton a(&parent), b(&parent), check(&parent);
    a.SetKind(CxSkinButton::Kind::RadioButton);
    b.SetKind(CxSkinButton::Kind::RadioButton);
    check.SetKind(CxSkinButton::Kind::CheckBox);
    a.click();
    EXPECT_TRUE(a.isChecked());
    b.click();
    EXPECT_TRUE(b.isChecked());
    EXPECT_FALSE(a.isChecked());
    b.click();
    EXPECT_TRUE(b.isChecked());  // a radio button stays set
    check.click();
    EXPECT_EQ(check.CurrentLook(), CxSkinButton::Look::Pressed);
    check.click();
    EXPECT_EQ(check.CurrentLook(), CxSkinButton::Look::Normal);
}

// ---- transparent static text ----

TEST(TransparentStatic, StyleBitsChooseTheLayout) {
    // One row per style value and the four layout settings it must give. Centring the image or
    // asking for an ellipsis turns word wrap off, and kSsNoPrefix turns off the mnemonic; the bits
    // can be combined, as in the third row.
    struct Case {
        uint32_t style;
        Qt::Alignment alignment;
        bool wrap;
        bool mnemonic;
        Qt::TextElideMode elide;
    };
    const Case cases[] = {
        {0, Qt::AlignLeft | Qt::AlignTop, true, true, Qt::ElideNone},
        {kSsCenter, Qt::AlignHCenter | Qt::AlignTop, true, true, Qt::ElideNone},
        {kSsRight | kSsNoPrefix, Qt::AlignRight | Qt::AlignTop, true, false, Qt::ElideNone},
        {kSsCenterImage, Qt::AlignLeft | Qt::AlignVCenter, false, true, Qt::ElideNone},
        {kSsEndEllipsis, Qt::AlignLeft | Qt::AlignTop, false, true, Qt::ElideRight},
        {kSsPathEllipsis, Qt::AlignLeft | Qt::AlignTop, false, true, Qt::ElideMiddle},
        {kSsWordEllipsis, Qt::AlignLeft | Qt::AlignTop, false, true, Qt::ElideRight},
        {0xC, Qt::AlignLeft | Qt::AlignTop, false, true, Qt::ElideNone},
    };
    for (const Case& c : cases) {
        // Prints the style as a decimal number with each failure.
        SCOPED_TRACE(c.style);
        const StaticTextLayout l = LayoutForStaticStyle(c.style);
        EXPECT_EQ(l.alignment, c.alignment);
        EXPECT_EQ(l.wordWrap, c.wrap);
        EXPECT_EQ(l.showMnemonic, c.mnemonic);
        EXPECT_EQ(l.elide, c.elide);
    }
}

TEST(TransparentStatic, DrawsOnlyItsTextOverTheParent) {
    QWidget parent;
    parent.resize(200, 60);
    // Without this the palette colour set below would not be painted by the parent itself, and the
    // pixel check would not see it.
    parent.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(0x36, 0x3F, 0x48));
    parent.setPalette(pal);
    CTransparentStatic label(&parent, kSsCenter | kSsCenterImage);
    label.setGeometry(0, 0, 200, 60);
    label.SetTextColor(Qt::white);
    label.SetText("Speed x1");
    // The parent is grabbed, not the label, because the picture must show both together; grabbing
    // includes child widgets.
    const QImage img = parent.grab().toImage();
    EXPECT_EQ(QColor(img.pixel(2, 2)), QColor(0x36, 0x3F, 0x48));  // the parent shows through
    bool white = false;
    // Scans the middle of the label, where text centred both ways must lie. The background has a
    // lightness of 63, so a value above 200 can come just from the white text.
    for (int x = 60; x < 140 && !white; ++x)
        for (int y = 20; y < 40 && !white; ++y)
            white = QColor(img.pixel(x, y)).lightness() > 200;
    EXPECT_TRUE(white);
}

// ---- dialog font scaler and colours ----

TEST(DialogFontScaler, HeightsForPointsPerInch) {
    // Points times dots per inch over 72, rounded and made negative: 8 * 96 / 72 is 10.67 and
    // gives -11, 8 * 144 / 72 gives -16. The sign of the points does not matter.
    EXPECT_EQ(DialogFontScaler::FontHeight(8, 96), -11);
    EXPECT_EQ(DialogFontScaler::FontHeight(9, 96), -12);
    EXPECT_EQ(DialogFontScaler::FontHeight(8, 144), -16);
    EXPECT_EQ(DialogFontScaler::FontHeight(-8, 96), -11);
    // Horizontal units are quarters of the base width, vertical ones eighths of the base height: 7
    // * 6 / 4 = 10.5 becomes 11, 38 * 13 / 8 = 61.75 becomes 62, 110 * 6 / 4 is 165 and 10 * 13 /
    // 8 = 16.25 becomes 16.
    EXPECT_EQ(DialogFontScaler::ToPixels(QRect(7, 38, 110, 10), QSize(6, 13)),
              QRect(11, 62, 165, 16));
}

TEST(DialogFontScaler, LaysOutControlsAndRestoresFonts) {
    QWidget dialog;
    auto* a = new QLabel("a", &dialog);
    // The object name is what ties a control to its item in the template.
    a->setObjectName("1017");
    auto* b = new QLabel("b", &dialog);
    b->setObjectName("1026");
    b->setGeometry(3, 4, 20, 10);
    // Taken before Apply changes it, to compare with after Restore. The label has no font of its
    // own, so this is the dialog's font too.
    const QFont original = a->font();
    DialogTemplate tpl;
    tpl.width = 241;
    tpl.height = 57;
    tpl.face = "Arial";
    tpl.pointSize = 8;
    // The middle item has no control, so the walk stops between the two labels: the first is
    // placed, the second is not.
    tpl.items = {{"1017", QRect(7, 7, 50, 14)},
                 {"gone", QRect(0, 0, 9, 9)},
                 {"1026", QRect(121, 36, 50, 14)}};
    DialogFontScaler scaler;
    scaler.Apply(&dialog, tpl, 96);
    // Measured from the font in use, so the expected sizes hold whatever metrics the installed
    // font has.
    const QSize base = DialogFontScaler::BaseUnits(scaler.ScaledFont());
    EXPECT_EQ(scaler.ScaledFont().pixelSize(), 11);
    EXPECT_EQ(dialog.size(), DialogFontScaler::ToPixels(QRect(0, 0, 241, 57), base).size());
    EXPECT_EQ(a->geometry(), DialogFontScaler::ToPixels(QRect(7, 7, 50, 14), base));
    // A control the dialog lacks ends the walk: the ones after it keep their place.
    EXPECT_EQ(b->geometry(), QRect(3, 4, 20, 10));

    scaler.Apply(&dialog, tpl, 144);  // again: the first fonts come back before scaling
    // 8 points at 144 dots per inch are 16 pixels, counted from the template and not from the 11
    // pixels of the first Apply.
    EXPECT_EQ(a->font().pixelSize(), 16);
    scaler.Restore();
    EXPECT_EQ(a->font(), original);
    EXPECT_EQ(dialog.font(), original);
}

TEST(Colors, ColorRefsAndFonts) {
    // Red is in the lowest byte: 0x4EB1E7 splits into blue 4E (78), green B1 (177) and red E7
    // (231). The top byte is ignored on the way in, as the next line shows, and is zero on the way
    // out.
    EXPECT_EQ(ColorFromRef(0x4EB1E7), QColor(231, 177, 78));
    EXPECT_EQ(ColorFromRef(0xFF483F36), QColor(0x36, 0x3F, 0x48));
    EXPECT_EQ(ColorRefFrom(QColor(0x36, 0x3F, 0x48)), 0x483F36u);
    // The family is found in lower case too, though the other calls write "Arial".
    EXPECT_EQ(FontFamilyFor("arial"), "Liberation Sans");
    EXPECT_EQ(PixelSizeForWindowsHeight("Arial", -11), 11);
    // A positive height is the line height.
    const int px = PixelSizeForWindowsHeight("Arial", 25);
    QFont f("Liberation Sans");
    f.setPixelSize(px);
    EXPECT_LE(QFontMetrics(f).height(), 25);
    f.setPixelSize(px + 1);
    EXPECT_GT(QFontMetrics(f).height(), 25);
}

}  // namespace
