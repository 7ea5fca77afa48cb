// labels: slow dbus
// The main window driving generated recordings on the real engine through its controller's
// buttons: play, pause, frame steps, faster and slower, the progress of the seek bar, a snapshot
// file, stop, and the end of one recording starting the next.
#include <gtest/gtest.h>

#include <zlib.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include "app/AppPaths.h"
#include "app/BrevantoSettings.h"
#include "app/CBrevantoDlg.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

// Registered during static initialisation and owned by GoogleTest, so the application object
// exists before the first window is built.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// An upper limit for each wait, not a delay: qWaitFor returns as soon as its condition holds, so a
// generous value costs time just when a test fails.
constexpr int kWaitMs = 10000;

// Fixture without a scripted engine or a replaced probe, so opening, decoding and timing are the
// real ones and states have to be awaited. The window is declared last and is destroyed before the
// lists its callbacks write to.
class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::SetRootForTest(QString::fromStdString(root_.path()));
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& t) { messages_ << t; });
    }
    // The window goes first, while the sink can still take a message from it; the sink captures
    // this fixture and must not outlive it.
    void TearDown() override {
        dlg_.reset();
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    // The length follows from the frame count at 25 a second: 500 frames are 20 seconds, 250 are
    // 10 and 40 are 1.6. The file lies in the temporary root that also serves as the application
    // root.
    QString Recording(const std::string& name, int frames) {
        tarv::test::RecordingSpec spec;
        spec.video.width = 320;
        spec.video.height = 240;
        spec.video.frames = frames;  // 25 a second
        const std::string path = root_.File(name);
        tarv::test::WriteRecording(path, spec);
        return QString::fromStdString(path);
    }
    void MakeWindow(const QStringList& args = {}) {
        dlg_ = std::make_unique<CBrevantoDlg>(args);
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->SetAutoLinkQuestionForTest([] { return false; });
        // Notes the folder instead of opening a file manager, so a test can check which folder the
        // window wanted to show.
        dlg_->Controller()->SetFolderOpener([this](const QString& f) { openedFolders_ << f; });
        dlg_->resize(1280, 800);
        dlg_->show();
    }
    // A single recording plays on channel 0 (the free pane of an idle window).
    CMplayer& Current() { return dlg_->Players().Channel(0); }
    // Event processing goes on during the wait, so timers and queued calls can bring the state
    // about. It returns false on a timeout, which callers have to assert.
    bool WaitForState(ChannelPlayState state) {
        return QTest::qWaitFor([&] { return dlg_->Players().GetGroupState() == state; }, kWaitMs);
    }
    CxSkinButton* Button(int id) const { return dlg_->Controller()->Button(id); }
    void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }

    tarv::test::TempDir root_;
    QStringList messages_;
    QStringList openedFolders_;
    std::unique_ptr<CBrevantoDlg> dlg_;
};

// The file's last four bytes are the CRC-32 of the bytes before them, most significant first.
bool HasCrcTrailer(const QByteArray& bytes) {
    // Without this check the body length would be negative for a shorter file and the reads below
    // would run out of bounds.
    if (bytes.size() < 4)
        return false;
    const qsizetype body = bytes.size() - 4;
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<uInt>(body));
    // The cast to uint8_t comes before the widening: where char is signed, a byte 0xFF would
    // otherwise become 0xFFFFFFFF and spoil the bits above it.
    const auto b = [&](int i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[body + i]));
    };
    // The bytes 12 34 56 78 (hex) give 0x12345678. zlib's uLong can be 64 bits wide, so it is cut
    // to 32 bits for the comparison.
    return ((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)) == static_cast<uint32_t>(crc);
}

// One pass through the controls in an order where each step relies on the last: frame steps need
// the pause, the speed changes need playback again, and the stop has to undo the speed that was
// left at a half.
TEST_F(Playback, ControllerButtonsDriveARecording) {
    const QString rec = Recording("20240102-100000-100020.avi", 500);  // twenty seconds
    MakeWindow({rec});
    dlg_->Initialise();
    // A problem while opening would be reported as a message, so an empty list gives the clearest
    // early failure, with the text printed.
    ASSERT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    ASSERT_EQ(dlg_->Players().CurrentChannel(), 0);
    ASSERT_TRUE(WaitForState(ChannelPlaying));
    CControllerDlg& controller = *dlg_->Controller();
    EXPECT_TRUE(controller.ProgressTimerActive());
    EXPECT_FALSE(Button(kCtlSplit4)->isEnabled()) << "one recording: no pane split";

    // The progress tick follows the play position.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.SeekBar().GetPos() > 0; }, kWaitMs));

    Click(kCtlPause);
    ASSERT_TRUE(WaitForState(ChannelPaused));
    ASSERT_TRUE(Button(kCtlStepForward)->isEnabled());
    const int64_t before = Current().GetFilePlayTime();
    Click(kCtlStepForward);
    Click(kCtlStepForward);
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPaused) << "a step keeps the pause";
    // Two frames are 80 ms, which may not move the reported play time, so the check asks just that
    // it does not go back.
    EXPECT_GE(Current().GetFilePlayTime(), before);

    Click(kCtlResumePlay);
    ASSERT_TRUE(WaitForState(ChannelPlaying));
    EXPECT_FALSE(Button(kCtlStepForward)->isEnabled());
    Click(kCtlFast);
    EXPECT_EQ(dlg_->SpeedFactor(), 2.0);
    EXPECT_TRUE(controller.SpeedLabelText().contains("x2"))
        << controller.SpeedLabelText().toStdString();
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying);
    // Two clicks are needed from double speed: the first returns to 1.0, the second goes down to
    // 0.5.
    Click(kCtlSlow);
    Click(kCtlSlow);
    EXPECT_EQ(dlg_->SpeedFactor(), 0.5);
    EXPECT_TRUE(controller.SpeedLabelText().contains("x1/2"));
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying);

    Click(kCtlStop);
    EXPECT_FALSE(Current().HasHandle());
    EXPECT_FALSE(dlg_->Pane(0)->IsDrawing());
    EXPECT_EQ(controller.SeekBar().GetPos(), 0);
    EXPECT_FALSE(controller.ProgressTimerActive());
    // The factor goes from 0.5 back to 1.0, so a stop, unlike the end of a recording, does not
    // carry the speed over.
    EXPECT_EQ(dlg_->SpeedFactor(), 1.0);
}

TEST_F(Playback, SnapshotFromTheWindowIsAJpegWithItsCrcTrailer) {
    const QString rec = Recording("20240102-100000-100010.avi", 250);
    MakeWindow({rec});
    dlg_->Initialise();
    ASSERT_TRUE(WaitForState(ChannelPlaying));
    // A picture has been decoded once the pane shows one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The playing state alone does not mean that a frame has arrived. A source width of
            // 320, the width the recording was written with, shows that the pane has a decoded
            // picture to save.
            return dlg_->Pane(0)->PictureRect().width() > 0 &&
                   dlg_->Pane(0)->SourceRect().width() == 320;
        },
        kWaitMs));

    Click(kCtlSnapshot);
    const QString folder = dlg_->SnapshotFolder();
    EXPECT_EQ(openedFolders_, QStringList{folder});
    const QStringList shots = QDir(folder).entryList({"Snapshot_*.jpg"}, QDir::Files);
    ASSERT_EQ(shots.size(), 1) << folder.toStdString();
    QFile f(QDir(folder).filePath(shots[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_GT(bytes.size(), 100);
    // FF D8 is the marker that starts a JPEG stream.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xD8);
    EXPECT_TRUE(HasCrcTrailer(bytes));
    QImage image;
    // The four trailer bytes are not part of the JPEG, so they are cut off before decoding. The
    // size check shows the snapshot has the recording's size and not that of the pane.
    ASSERT_TRUE(image.loadFromData(bytes.left(bytes.size() - 4), "JPG"));
    EXPECT_EQ(image.size(), QSize(320, 240));
}

TEST_F(Playback, EndOfARecordingPlaysTheNextWithTheSpeedKept) {
    // 40 frames last 1.6 seconds: long enough to press the speed button during playback, short
    // enough to reach the end soon.
    const QString a = Recording("a-20240102-100000.avi", 40);  // under two seconds
    const QString b = Recording("b-20240102-100010.avi", 500);
    MakeWindow();
    dlg_->AddMediaFiles({a, b});
    ASSERT_EQ(dlg_->Media().Count(), 2);
    ASSERT_EQ(dlg_->Media().CurrentIndex(), 0);
    ASSERT_TRUE(WaitForState(ChannelPlaying));
    Click(kCtlFast);
    ASSERT_EQ(dlg_->SpeedFactor(), 2.0);

    // Nothing is ticked by hand here; the real end of the file and the progress timer have to
    // bring up the second recording, so the limit is three times the usual one, 30 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->Media().CurrentIndex() == 1; }, 3 * kWaitMs));
    ASSERT_TRUE(WaitForState(ChannelPlaying));
    EXPECT_EQ(Current().GetMediaPath(), b);
    EXPECT_EQ(dlg_->SpeedFactor(), 2.0);
    EXPECT_TRUE(dlg_->Controller()->SpeedLabelText().contains("x2"));
    EXPECT_TRUE(dlg_->Controller()->ProgressTimerActive());
}

}  // namespace
