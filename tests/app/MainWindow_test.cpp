// labels: dbus
// The main window with the real engine on a generated recording: the recording plays in pane 0,
// a screenshot finds its test pattern upright and letterboxed in the pane; the 1, 4, 9 and 16
// pane grids with the selection frame drawn in the gaps.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <vector>

#include "app/AppPaths.h"
#include "app/BrevantoSettings.h"
#include "app/CBrevantoDlg.h"
#include "app/Colors.h"
#include "app/LanguageCaptions.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// Luma of an RGB screenshot region, as the test pattern's reader expects it.
std::vector<uint8_t> Luma(const QImage& image, const QRect& r) {
    std::vector<uint8_t> y(static_cast<size_t>(r.width()) * r.height());
    for (int row = 0; row < r.height(); ++row) {
        for (int col = 0; col < r.width(); ++col) {
            const QRgb p = image.pixel(r.x() + col, r.y() + row);
            const double v =
                16.0 + (65.481 * qRed(p) + 128.553 * qGreen(p) + 24.966 * qBlue(p)) / 255.0;
            y[static_cast<size_t>(row) * r.width() + col] = static_cast<uint8_t>(v + 0.5);
        }
    }
    return y;
}

int MarkerIn(const QImage& image, const QRect& r) {
    const std::vector<uint8_t> y = Luma(image, r);
    return tarv::test::ReadFrameMarker(y.data(), r.width(), r.width(), r.height());
}

bool IsBlack(QRgb p) {
    return qRed(p) < 16 && qGreen(p) < 16 && qBlue(p) < 16;
}

class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::SetRootForTest(QString::fromStdString(root_.path()));
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& t) { messages_ << t; });
    }
    void TearDown() override { LanguageCaptions::SetMessageSinkForTest(nullptr); }

    tarv::test::TempDir root_;
    QStringList messages_;
};

TEST_F(MainWindow, RecordingPlaysInPaneZeroLetterboxedAndUpright) {
    tarv::test::RecordingSpec spec;
    spec.video.width = 640;
    spec.video.height = 360;
    spec.video.frames = 250;  // ten seconds
    const std::string path = root_.File("20240102-100000-100010.avi");
    tarv::test::WriteRecording(path, spec);
    // No text over the picture: the pattern's marker is read from its top rows.
    BrevantoSettings settings;
    SetDefaultSettings(settings);
    settings.showName = false;
    settings.showTime = false;
    ASSERT_TRUE(WriteSettings(AppPaths::SettingsFile(), settings, false));

    CBrevantoDlg dlg(QStringList{QString::fromStdString(path)});
    dlg.SetProbeMinimumMsForTest(0);
    dlg.resize(1280, 800);
    dlg.show();
    dlg.Initialise();
    ASSERT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    ASSERT_EQ(dlg.Media().Count(), 1);
    ASSERT_EQ(dlg.Players().CurrentChannel(), 0);
    CVideoDlg* pane = dlg.Pane(0);
    ASSERT_TRUE(pane->isVisible());
    ASSERT_TRUE(pane->IsDrawing());

    // Pictures arrive: wait (bounded) until the pane shows one.
    const QRect dest = LetterboxRect(640, 360, QRect(QPoint(0, 0), pane->size()));
    QElapsedTimer timer;
    timer.start();
    int marker = -1;
    QImage shot;
    while (timer.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        shot = dlg.grab().toImage();
        marker = MarkerIn(shot, dest.translated(pane->pos()));
        if (marker >= 0) {
            break;
        }
    }
    ASSERT_GE(marker, 0) << "no test pattern in pane 0";
    EXPECT_EQ(pane->PictureRect(), dest);

    // Letterboxed: 640 x 360 in the pane keeps its aspect ratio with black bars above and below.
    ASSERT_GT(dest.top(), 4);
    const QRect pr = pane->geometry();
    EXPECT_TRUE(IsBlack(shot.pixel(pr.center().x(), pr.top() + dest.top() / 2)));
    EXPECT_TRUE(IsBlack(shot.pixel(pr.center().x(), pr.top() + dest.bottom() + 3)));
    EXPECT_FALSE(IsBlack(shot.pixel(pr.center().x(), pr.top() + dest.center().y())));

    // Upright and not mirrored: the pattern's ramp rises to the right and downwards.
    const auto lumaAt = [&](double fx, double fy) {
        const QPoint p(pr.left() + dest.left() + static_cast<int>(fx * dest.width()),
                       pr.top() + dest.top() + static_cast<int>(fy * dest.height()));
        const QRgb c = shot.pixel(p);
        return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
    };
    EXPECT_LT(lumaAt(0.6, 0.4), lumaAt(0.9, 0.4));
    EXPECT_LT(lumaAt(0.6, 0.3), lumaAt(0.6, 0.5));

    // Pane 0 is framed blue in the gap around it.
    const QRgb frame = shot.pixel(pr.left() - 1, pr.center().y());
    EXPECT_EQ(ColorFromRef(kFrameSelected).rgb(), frame);
    dlg.close();
}

struct GridCase {
    int gridSize;
    int selected;
};

class Grid : public MainWindow, public ::testing::WithParamInterface<GridCase> {};

TEST_P(Grid, PanesAndFramesInTheGaps) {
    const GridCase c = GetParam();
    CBrevantoDlg dlg;
    dlg.resize(1280, 800);
    dlg.show();
    ASSERT_TRUE(dlg.MultiChannel());
    dlg.PaneGrid().Select(c.selected);
    dlg.PaneGrid().Layout(c.gridSize, c.selected);
    QApplication::processEvents();
    const QImage shot = dlg.grab().toImage();
    const QRect area = dlg.GridArea();

    int shown = 0;
    for (int i = 0; i < kPaneCount; ++i) {
        CVideoDlg* pane = dlg.Pane(i);
        if (!pane->isVisible()) {
            continue;
        }
        ++shown;
        const QRect r = pane->geometry();
        EXPECT_TRUE(area.contains(r)) << i;
        const QColor expected =
            ColorFromRef(i == dlg.PaneGrid().Selected() ? kFrameSelected : kFrameNormal);
        // Both rings of the two-pixel frame, on all four sides.
        for (int d : {1, 2}) {
            EXPECT_EQ(shot.pixelColor(r.left() - d, r.center().y()), expected) << i;
            EXPECT_EQ(shot.pixelColor(r.right() + d, r.center().y()), expected) << i;
            EXPECT_EQ(shot.pixelColor(r.center().x(), r.top() - d), expected) << i;
            EXPECT_EQ(shot.pixelColor(r.center().x(), r.bottom() + d), expected) << i;
        }
        // The pane itself is black while it shows nothing.
        EXPECT_TRUE(IsBlack(shot.pixel(r.center()))) << i;
    }
    const int expectedShown =
        c.gridSize == 9 && c.selected >= 9 ? 7 : (c.gridSize == 0 ? 1 : c.gridSize);
    EXPECT_EQ(shown, expectedShown);
    EXPECT_TRUE(dlg.Pane(c.selected)->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Table, Grid,
                         ::testing::Values(GridCase{1, 0}, GridCase{1, 5}, GridCase{4, 6},
                                           GridCase{9, 3}, GridCase{9, 12}, GridCase{16, 15}),
                         [](const auto& info) {
                             return "Grid" + std::to_string(info.param.gridSize) + "Selected" +
                                    std::to_string(info.param.selected);
                         });

TEST_F(MainWindow, ControllerStripAndListPanelHaveTheirPlaces) {
    CBrevantoDlg dlg;
    dlg.resize(1280, 800);
    dlg.show();
    QApplication::processEvents();
    EXPECT_EQ(dlg.ControllerArea()->geometry(), QRect(0, 690, 1280, 110));
    EXPECT_EQ(dlg.ListPanelArea()->geometry(), QRect(965, 0, 315, 690));
    EXPECT_EQ(dlg.GridArea(), QRect(0, 0, 965, 690));
    EXPECT_GE(dlg.minimumWidth(), 1024);
    EXPECT_GE(dlg.minimumHeight(), 768);
}

}  // namespace
