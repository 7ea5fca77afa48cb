/*
 * Checks the seek slider in two layers. The geometry tests convert between values and thumb-centre
 * pixels on a plain record, without a window. The widget tests give a real slider the same
 * numbers, send it mouse and key events, and read its position and its two signals. Because the
 * sizes agree, the pixels worked out in the first layer explain the positions expected in the
 * second.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/CBitmapSlider.h"
#include "tests/app/QtTestApplication.h"

namespace {

const auto* const kApp =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// The seek bar's numbers: 800 x 17, thumb 23 x 11, margins 2, 2, 3, 0, range 0..100.
SliderGeometry SeekBarGeometry() {
    // The travel is 800 - 23 - 2 - 2 = 773 pixels. The thumb centre runs from 2 + 23 / 2 = 13 to
    // 13 + 773 = 786.
    SliderGeometry g;
    g.width = 800;
    g.height = 17;
    g.thumbWidth = 23;
    g.thumbHeight = 11;
    g.marginLeft = 2;
    g.marginRight = 2;
    g.marginTop = 3;
    g.marginBottom = 0;
    return g;
}

// Value 50 gives 13 + 50 * 773 / 100 = 399.5, truncated to 399; value 1 gives 20.73, truncated to
// 20.
TEST(SliderGeometryTest, ValueToPixelTable) {
    const SliderGeometry g = SeekBarGeometry();
    EXPECT_EQ(g.Travel(), 773);
    const struct {
        int value;
        int pixel;
    } rows[] = {{0, 13}, {1, 20}, {25, 206}, {33, 268}, {50, 399}, {99, 778}, {100, 786}};
    for (const auto& r : rows)
        EXPECT_EQ(g.ValueToPixel(r.value), r.pixel) << "value " << r.value;
}

// The reverse truncates as well: (399 - 13) * 100 / 773 is 49.9 and reads as 49, while pixel 400
// gives 50.06 and reads as 50. A value sent there and back can therefore lose one.
TEST(SliderGeometryTest, PixelToValueTable) {
    const SliderGeometry g = SeekBarGeometry();
    const struct {
        int pixel;
        int value;
    } rows[] = {
        {13, 0},   {20, 0},    // 7 pixels are 0.9 percent: truncated
        {21, 1},   {399, 49},  // the thumb centre of 50 reads back one lower (truncation)
        {400, 50}, {786, 100},
    };
    for (const auto& r : rows)
        EXPECT_EQ(g.PixelToValue(r.pixel), r.value) << "pixel " << r.pixel;
}

TEST(SliderGeometryTest, OtherRangesAndVertical) {
    SliderGeometry g = SeekBarGeometry();
    g.minimum = 10;
    g.maximum = 20;
    EXPECT_EQ(g.ValueToPixel(10), 13);
    EXPECT_EQ(g.ValueToPixel(20), 786);
    EXPECT_EQ(g.PixelToValue(786), 20);
    // (400 - 13) * 10 / 773 truncates to 5, and the minimum 10 is added.
    EXPECT_EQ(g.PixelToValue(400), 15);

    SliderGeometry v;
    // In the vertical case height, thumb height and top margin take over: travel 110 - 10 - 5 - 5
    // = 90, lowest centre 5 + 5 = 10, and value 50 lies at 10 + 45 = 55.
    v.vertical = true;
    v.width = 20;
    v.height = 110;
    v.thumbWidth = 20;
    v.thumbHeight = 10;
    v.marginTop = 5;
    v.marginBottom = 5;
    EXPECT_EQ(v.Travel(), 90);
    EXPECT_EQ(v.ValueToPixel(0), 10);
    EXPECT_EQ(v.ValueToPixel(50), 55);
    EXPECT_EQ(v.PixelToValue(100), 100);
}

TEST(SliderGeometryTest, NoTravelOrEmptyRangeDoesNotDivideByZero) {
    SliderGeometry g = SeekBarGeometry();
    g.width = 27;  // thumb plus both margins: no travel left
    EXPECT_EQ(g.ValueToPixel(50), g.LowestPixel());
    EXPECT_EQ(g.PixelToValue(500), 0);
    g = SeekBarGeometry();
    // Minimum and maximum are both 0 now, so the span of values would be the divisor.
    g.maximum = 0;
    EXPECT_EQ(g.ValueToPixel(0), 13);
    EXPECT_EQ(g.PixelToValue(400), 0);
}

class SliderWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        slider_.SetBitmapChannel(QString(), QString(), QSize(800, 17));
        slider_.SetBitmapThumb(QString(), QString(), QSize(23, 11));
        slider_.SetRange(0, 100);
        slider_.SetMargin(2, 3, 2, 0);
        slider_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider_));
    }
    void Press(int x) { QTest::mousePress(&slider_, Qt::LeftButton, {}, QPoint(x, 8)); }
    void Move(int x) {
        // Built by hand so that the event says the left button is held down while no button
        // changed, as in a real drag.
        QMouseEvent e(QEvent::MouseMove, QPointF(x, 8), slider_.mapToGlobal(QPointF(x, 8)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&slider_, &e);
    }
    void Release(int x) { QTest::mouseRelease(&slider_, Qt::LeftButton, {}, QPoint(x, 8)); }

    // The slider is declared before the spies because they connect to it as they are constructed.
    // 1040 is the id the slider passes as the first argument of its signals.
    CBitmapSlider slider_{nullptr, 1040};
    QSignalSpy dragging_{&slider_, &CBitmapSlider::Dragging};
    QSignalSpy released_{&slider_, &CBitmapSlider::Released};
};

TEST_F(SliderWidgetTest, MissingArtworkKeepsTheGivenSizes) {
    EXPECT_EQ(slider_.size(), QSize(800, 17));
    EXPECT_EQ(slider_.Geometry().thumbWidth, 23);
    // Missing image files are reported by the result, while the given size stays in use.
    EXPECT_FALSE(slider_.SetBitmapThumb("/no/such.svg", "/no/such2.svg", QSize(23, 11)));
}

// Positions set by the program send no signal, so they cannot be mistaken for a user's drag.
TEST_F(SliderWidgetTest, SetPosClampsAndDoesNotNotify) {
    slider_.SetPos(150);
    EXPECT_EQ(slider_.GetPos(), 100);
    slider_.SetPos(-3);
    EXPECT_EQ(slider_.GetPos(), 0);
    EXPECT_EQ(dragging_.count() + released_.count(), 0);
}

// The press lies 6 pixels right of the centre and that distance is kept: at 415 the centre is 409,
// and (409 - 13) * 100 / 773 truncates to 51.
TEST_F(SliderWidgetTest, PressOnTheThumbOffCentreDoesNotJump) {
    slider_.SetPos(50);  // centre at 399, thumb 388..410
    Press(405);
    EXPECT_EQ(slider_.GetPos(), 50);
    EXPECT_EQ(dragging_.count(), 0);
    Move(415);  // the grab point moves 10 pixels: centre 409
    EXPECT_EQ(slider_.GetPos(), 51);
    ASSERT_EQ(dragging_.count(), 1);
    EXPECT_EQ(dragging_.at(0).at(0).toInt(), 1040);
    EXPECT_EQ(dragging_.at(0).at(1).toInt(), 51);
    Release(415);
    ASSERT_EQ(released_.count(), 1);
    EXPECT_EQ(released_.at(0).at(1).toInt(), 51);
}

// Outside the thumb there is no grab distance to keep, so the centre moves to the press and the
// jump is reported as a drag.
TEST_F(SliderWidgetTest, PressBesideTheThumbJumpsToThePress) {
    slider_.SetPos(50);
    Press(100);
    EXPECT_EQ(slider_.GetPos(), 11);  // (100 - 13) / 773
    EXPECT_EQ(dragging_.count(), 1);
    EXPECT_TRUE(slider_.IsDragging());
}

TEST_F(SliderWidgetTest, DraggingPastEitherEndStopsAtTheEnd) {
    slider_.SetPos(50);
    Press(399);
    Move(-500);
    EXPECT_EQ(slider_.GetPos(), 0);
    Move(5000);
    EXPECT_EQ(slider_.GetPos(), 100);
    const int before = dragging_.count();
    Move(6000);  // still at the end: the thumb pixel does not change, no message
    EXPECT_EQ(dragging_.count(), before);
    Release(6000);
    ASSERT_EQ(released_.count(), 1);
    EXPECT_EQ(released_.at(0).at(1).toInt(), 100);
}

TEST_F(SliderWidgetTest, MovesWithoutAPressAreIgnored) {
    slider_.SetPos(50);
    Move(100);
    EXPECT_EQ(slider_.GetPos(), 50);
    EXPECT_EQ(dragging_.count(), 0);
}

// Arrow keys move by 1 and page keys by 20, held at the ends: 90 plus 20 gives 100. Down and Page
// Down raise the value.
TEST_F(SliderWidgetTest, KeysMoveThePositionAndNotify) {
    const struct {
        int from;
        Qt::Key key;
        int to;
    } rows[] = {
        {90, Qt::Key_PageDown, 100}, {10, Qt::Key_PageUp, 0}, {30, Qt::Key_PageDown, 50},
        {50, Qt::Key_End, 100},      {50, Qt::Key_Home, 0},   {50, Qt::Key_Left, 49},
        {50, Qt::Key_Up, 49},        {50, Qt::Key_Right, 51}, {50, Qt::Key_Down, 51},
        {100, Qt::Key_Right, 100},  // at the end: unchanged, still reported
        {0, Qt::Key_Left, 0},
    };
    for (const auto& r : rows) {
        slider_.SetPos(r.from);
        // Clears the count so that exactly one signal per key can be required.
        released_.clear();
        QTest::keyClick(&slider_, r.key);
        EXPECT_EQ(slider_.GetPos(), r.to) << "from " << r.from << " key " << r.key;
        ASSERT_EQ(released_.count(), 1) << "key " << r.key;
        EXPECT_EQ(released_.at(0).at(1).toInt(), r.to);
    }
    released_.clear();
    QTest::keyClick(&slider_, Qt::Key_A);
    EXPECT_EQ(released_.count(), 0);
}

TEST_F(SliderWidgetTest, DisabledDrawsNoThumbAndIgnoresInput) {
    slider_.SetPos(40);
    // grab() forces a paint, and ThumbDrawn() tells what the latest paint did.
    slider_.grab();
    EXPECT_TRUE(slider_.ThumbDrawn());

    slider_.setEnabled(false);
    slider_.grab();
    EXPECT_FALSE(slider_.ThumbDrawn());
    Press(700);
    Move(750);
    Release(750);
    QTest::keyClick(&slider_, Qt::Key_End);
    EXPECT_EQ(slider_.GetPos(), 40);
    EXPECT_EQ(dragging_.count() + released_.count(), 0);
}

}  // namespace
