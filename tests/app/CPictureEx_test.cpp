/*
 * Builds small GIF files in memory and checks how CPictureEx splits them into graphics, decodes
 * them and plays them on its own thread. The walker tests go through Walk and CountGraphics, which
 * call StartParse first and then pull graphics until none is left, so one input can be compared by
 * content and by count. The animation tests hand Draw a Recorder hook, wait until enough frames
 * were captured, and call Stop before they read the captured list without its lock. Later tests
 * use the same class through CLoadBarDlg and compare its output with pictures decoded by the
 * ffmpeg program, where that is installed.
 */
#include "app/CPictureEx.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/AppPaths.h"
#include "app/CLoadBarDlg.h"
#include "app/art/GifWriter.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

// Registered during static initialisation, so googletest knows the environment before it runs the
// first test. googletest owns the object, so the pointer must not be deleted here.
const auto* const kApp =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

using gifwriter::GifBytes;
using gifwriter::Rgb;

// Four colours of three bytes each make a 12-byte global table. With the 13 bytes of signature and
// screen descriptor the graphics start at byte 25, and the cut positions in the tests below depend
// on that, so adding a colour here shifts them.
const std::vector<Rgb> kColours = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
// Indexes into kColours; the order must match the table above.
enum : uint8_t { kWhite, kRed, kGreen, kBlue };

// QByteArray copies the bytes here, so the result stays valid after a temporary GifBytes passed in
// is gone.
QByteArray Bytes(const GifBytes& gif) {
    return QByteArray(reinterpret_cast<const char*>(gif.Bytes().data()), qsizetype(gif.Size()));
}

std::vector<uint8_t> Fill(int w, int h, uint8_t index) {
    return std::vector<uint8_t>(size_t(w * h), index);
}

// Four frames on a 4 × 4 screen: the top half red (delay 0); a green 2 × 2 square in the
// middle that is put back afterwards (disposal 3, delay 4); a blue corner pixel cleared to the
// background afterwards (disposal 2, delay 25, a comment between control and image); a green
// pixel at (3, 3) without any graphic control.
GifBytes FourFrames() {
    // In a Control call the delay comes first and the disposal second, and it applies to the image
    // that follows it.
    GifBytes gif(4, 4, kColours);
    gif.Loop();
    gif.Control(0, 0).Image(0, 0, 4, 2, Fill(4, 2, kRed));
    gif.Control(4, 3).Image(1, 1, 2, 2, Fill(2, 2, kGreen));
    // The comment has to stay between the control and the image: HandMadeFramesTable checks that
    // it travels with this graphic, and HostileDataTable finds its cut position by searching for
    // the text.
    gif.Control(25, 2).Comment("corner").Image(0, 0, 1, 1, Fill(1, 1, kBlue));
    gif.Image(3, 3, 1, 1, Fill(1, 1, kGreen));
    gif.Trailer();
    return gif;
}

// What the walker should report for one graphic. A delay of -1 stands for an image with no graphic
// control, as opposed to a control whose delay is 0.
struct Expected {
    int delay;
    int disposal;
    QRect rect;
};

// Collects the graphics through GetNextGraphicBlock. A refused header and a file without graphics
// both give an empty list; CountGraphics tells the two apart.
std::vector<CPictureEx::GraphicBlock> Walk(const QByteArray& data) {
    CPictureEx picture;
    std::vector<CPictureEx::GraphicBlock> blocks;
    if (!picture.StartParse(data)) {
        return blocks;
    }
    CPictureEx::GraphicBlock block;
    while (picture.GetNextGraphicBlock(block)) {
        blocks.push_back(block);
    }
    return blocks;
}

// Takes the second route through the walker, SkipNextGraphicBlock, which hands out no data. Both
// routes must agree on where a graphic ends, so the tests compare the two counts. The result is -1
// when the header is refused and 0 when it is accepted but no graphic follows.
int CountGraphics(const QByteArray& data) {
    CPictureEx picture;
    if (!picture.StartParse(data)) {
        return -1;
    }
    int n = 0;
    while (picture.SkipNextGraphicBlock()) {
        ++n;
    }
    return n;
}

TEST(GifWalker, HandMadeFramesTable) {
    const QByteArray data = Bytes(FourFrames());
    const std::vector<Expected> expected = {
        {0, 0, QRect(0, 0, 4, 2)},
        {4, 3, QRect(1, 1, 2, 2)},
        {25, 2, QRect(0, 0, 1, 1)},
        {-1, 0, QRect(3, 3, 1, 1)},
    };
    const auto blocks = Walk(data);
    // Must be fatal, because the loop below indexes expected with positions taken from blocks.
    ASSERT_EQ(blocks.size(), expected.size());
    EXPECT_EQ(CountGraphics(data), int(expected.size()));
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].delay, expected[i].delay);
        EXPECT_EQ(blocks[i].disposal, expected[i].disposal);
        EXPECT_EQ(QRect(blocks[i].position, blocks[i].size), expected[i].rect);
        // Each block is a GIF of its own: the file's header and colours, the graphic, ";".
        EXPECT_TRUE(blocks[i].gif.startsWith(data.left(13 + 12)));
        EXPECT_TRUE(blocks[i].gif.endsWith(';'));
        // Qt's own decoder has to accept the cut-out graphic, which shows that the pieces join
        // into a complete file and not just that both ends look right.
        EXPECT_FALSE(QImage::fromData(blocks[i].gif, "GIF").isNull());
    }
    // The looping extension before the first control is not part of any frame; the comment
    // between a control and its image is.
    EXPECT_FALSE(blocks[0].gif.contains("NETSCAPE2.0"));
    EXPECT_TRUE(blocks[2].gif.contains("corner"));
    EXPECT_FALSE(blocks[1].gif.contains("corner"));
}

TEST(GifWalker, HostileDataTable) {
    const QByteArray good = Bytes(FourFrames());
    // In a GIF the comment text follows an introducer, a label and a length byte. Four bytes
    // before the text is therefore the zero that closes the control, and left(third) ends just
    // short of it, leaving two whole graphics in front.
    const qsizetype third = good.indexOf("corner") - 4;  // inside the third graphic's control
    QByteArray chainPastEnd = Bytes(GifBytes(4, 4, kColours).Comment("x"));
    // Without a trailer the file ends in the length byte, the letter and the closing zero, so the
    // third byte from the end is the length.
    chainPastEnd[chainPastEnd.size() - 3] = char(0xFF);  // the comment's sub-block claims 255
    GifBytes unknown(4, 4, kColours);
    // The raw bytes are an extension with the label 0x77 and an empty data chain. The graphic
    // after it is well formed on purpose: a count of 1 proves that the walk ended at the extension
    // and did not step over it.
    unknown.Control(0, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed)).Raw({0x21, 0x77, 0x00});
    unknown.Control(0, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed)).Trailer();
    // Claims a local table of 256 colours that is not there.
    GifBytes bigLocal(4, 4, kColours);
    // The flags byte 0x87 sets the local table bit and a size field of 7, which means 2^(7+1) =
    // 256 colours or 768 bytes. Just three bytes follow it.
    bigLocal.Raw({0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0x87, 2, 1, 0});
    GifBytes noTrailer(4, 4, kColours);
    noTrailer.Control(0, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed));
    noTrailer.Control(0, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed));
    GifBytes controlOnly(4, 4, kColours);
    controlOnly.Control(7, 0).Trailer();
    // A second frame whose descriptor claims 65280 × 11519 pixels on the 4 × 4 screen, with no
    // image data: cutting it out of the decoded screen must not allocate gigabytes.
    GifBytes hugeFrame(4, 4, kColours);
    hugeFrame.Control(10, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed));
    // The descriptor's numbers are little-endian: 0x00, 0xFF is a width of 0xFF00 = 65280, and
    // 0xFF, 0x2C is a height of 0x2CFF = 11519. At four bytes a pixel that would be about 3 GB.
    // The closing 4 and 0 are the LZW code size and an empty data chain, so the walker still
    // counts a whole graphic.
    hugeFrame.Control(10, 0).Raw({0x2C, 1, 0, 0, 0, 0x00, 0xFF, 0xFF, 0x2C, 0, 4, 0}).Trailer();

    struct Case {
        const char* name;
        QByteArray data;
        int graphics;  // -1: the header is refused
    };
    // The cuts follow the layout: 12 is one byte short of the 13-byte header, 20 ends inside the
    // colour table, and 25 is header plus table exactly. Dropping two bytes at the end takes the
    // trailer and the last image's closing zero, which costs a graphic (3); dropping the trailer
    // alone costs none (4). The PNG case is 18 bytes long, so it is the signature and not the
    // length that gets it refused.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), -1},
        {"only the signature", QByteArray("GIF89a"), -1},
        {"screen descriptor cut", good.left(12), -1},
        {"global colour table cut", good.left(20), -1},
        {"header and table, nothing else", good.left(25), 0},
        {"cut inside the third graphic", good.left(third), 2},
        {"cut one byte before the trailer", good.left(good.size() - 2), 3},
        {"without the trailer", good.left(good.size() - 1), 4},
        {"sub-block running past the end", chainPastEnd, 0},
        {"unknown extension stops the walk", Bytes(unknown), 1},
        {"local colour table past the end", Bytes(bigLocal), 0},
        {"graphics without trailer", Bytes(noTrailer), 2},
        {"a control with no image after it", Bytes(controlOnly), 0},
        {"a frame far larger than its screen", Bytes(hugeFrame), 2},
        {"not a GIF", QByteArray("\x89PNG\r\n\x1a\n0000000000"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CountGraphics(c.data), c.graphics);
        // Cases of 0 and -1 are left out because Walk returns an empty list for both.
        if (c.graphics > 0) {
            EXPECT_EQ(int(Walk(c.data).size()), c.graphics);
        }
        CPictureEx picture;
        // Loading succeeds as soon as one complete graphic was found, even when the data after it
        // is damaged. The case with the unknown extension loads with its single graphic.
        EXPECT_EQ(picture.Load(c.data), c.graphics > 0 && c.name != std::string("not a GIF"));
        // Every frame kept lies on the screen.
        const QRect screen(QPoint(0, 0), picture.PictureSize());
        for (const PictureFrame& f : picture.Frames()) {
            EXPECT_TRUE(screen.contains(QRect(f.left, f.top, f.width, f.height)));
            // The buffer must match the frame's own stored width and height, since code that
            // indexes it by row and column would otherwise run past its end.
            EXPECT_EQ(f.pixels.pixels.size(), size_t(f.pixels.width) * size_t(f.pixels.height));
        }
    }
}

TEST(GifWalker, BackgroundIndexPastTheTableKeepsWhite) {
    // Two colours, background index 200.
    GifBytes gif(2, 2, {{10, 20, 30}, {40, 50, 60}}, 200);
    // One walker parses both files in turn, so the second half also checks that StartParse
    // replaces the background found before.
    CPictureEx picture;
    ASSERT_TRUE(picture.StartParse(Bytes(gif)));
    EXPECT_EQ(picture.BackgroundColor(), QColor(Qt::white));
    GifBytes inTable(2, 2, {{10, 20, 30}, {40, 50, 60}}, 1);
    ASSERT_TRUE(picture.StartParse(Bytes(inTable)));
    EXPECT_EQ(picture.BackgroundColor(), QColor(40, 50, 60));
}

TEST(GifWalker, AHugeScreenIsRefusedWithoutCrashing) {
    // Tiny frames on a 65535 × 65535 screen: the drawing surface would need 16 GiB.
    GifBytes gif(65535, 65535, kColours);
    gif.Control(10, 0).Image(0, 0, 1, 1, Fill(1, 1, kRed));
    gif.Control(10, 0).Image(1, 1, 1, 1, Fill(1, 1, kBlue)).Trailer();
    // Counting needs no drawing surface, so the walker accepts the file. The refusal comes from
    // Load, and the checks after it make sure that a failed load leaves nothing to draw.
    EXPECT_EQ(CountGraphics(Bytes(gif)), 2);
    CPictureEx picture;
    EXPECT_FALSE(picture.Load(Bytes(gif)));
    EXPECT_FALSE(picture.Draw());
    EXPECT_TRUE(picture.Frames().empty());
}

TEST(GifWalker, FrameWaitTable) {
    // Delays are hundredths of a second. Anything below 5, including the -1 of a missing control,
    // becomes 100 ms, and from 5 upwards the delay is multiplied by ten. The wait is thus not
    // monotonic: 4 gives 100 ms but 5 gives 50 ms. The largest 16-bit delay, 65535, gives 655350
    // ms.
    const std::vector<std::pair<int, int>> cases = {
        {-1, 100}, {0, 100}, {4, 100}, {5, 50}, {25, 250}, {1000, 10000}, {65535, 655350}};
    for (const auto& [delay, ms] : cases) {
        EXPECT_EQ(CPictureEx::FrameWaitMs(delay), ms) << "delay " << delay;
    }
}

TEST(GifWalker, LongLzwDataDecodesToTheWrittenPixels) {
    // Enough distinct runs to fill the code table and restart it.
    const int w = 120, h = 90;
    // Sixteen colours whose red parts all differ, from 0 to 240, so a wrong index cannot pass as
    // the right colour.
    std::vector<Rgb> palette;
    for (int i = 0; i < 16; ++i) {
        palette.push_back({uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7)});
    }
    std::vector<uint8_t> px(size_t(w * h));
    // A fixed seed gives the same pixels in each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition.
    uint32_t seed = 12345;
    for (auto& p : px) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 19 are taken because the lowest bits of such a generator repeat after a few
        // steps. The mask keeps the index within the sixteen colours.
        p = uint8_t((seed >> 16) & 15);
    }
    GifBytes gif(w, h, palette);
    gif.Image(0, 0, w, h, px).Trailer();
    // Decoded by Qt and not by CPictureEx, so this checks the GIF writer that the other tests
    // build on.
    const QImage image = QImage::fromData(Bytes(gif), "GIF");
    ASSERT_EQ(image.size(), QSize(w, h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = palette[px[size_t(y * w + x)]];
            // Fatal, so a broken decoding reports its first wrong pixel and not up to 10800 of
            // them.
            ASSERT_EQ(image.pixelColor(x, y), QColor(c.r, c.g, c.b)) << x << "," << y;
        }
    }
}

// Records what the animation thread drew, one entry a frame.
struct Recorder {
    struct Shot {
        int frame;
        int waitMs;
        QImage surface;
    };
    std::mutex lock;  // guards shots
    std::vector<Shot> shots;
    // How many frames to keep. It is set before the animation starts, because the hook reads it
    // from the other thread. With the default of 0 nothing is recorded.
    size_t wanted = 0;

    // The returned function holds a plain pointer to this recorder, so the recorder has to outlive
    // the animation's use of it: stop the picture or give it another hook first.
    CPictureEx::FrameHook Hook() {
        return [this](int frame, int waitMs, const QImage& surface) {
            std::lock_guard<std::mutex> guard(lock);
            if (shots.size() < wanted) {
                shots.push_back({frame, waitMs, surface});
            } else {
                // Frames beyond the wanted number are dropped, so the list keeps exactly the first
                // ones and a looping animation cannot make it grow.
                QThread::msleep(1);
            }
        };
    }
    // Polls until n frames were recorded and gives up after 20 seconds. n must not exceed wanted,
    // or the wait can only time out.
    bool WaitFor(size_t n) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            {
                // The inner block releases the lock before the sleep, so the hook can add a frame
                // meanwhile.
                std::lock_guard<std::mutex> guard(lock);
                if (shots.size() >= n) {
                    return true;
                }
            }
            QThread::msleep(1);
        }
        return false;
    }
};

QColor At(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

TEST(PictureAnimation, DrawsDisposesAndLoops) {
    CPictureEx picture;
    ASSERT_TRUE(picture.Load(Bytes(FourFrames())));
    ASSERT_EQ(picture.Frames().size(), 4u);
    EXPECT_EQ(picture.PictureSize(), QSize(4, 4));
    EXPECT_EQ(picture.size(), QSize(4, 4));
    Recorder rec;
    // Four frames plus frame 0 of the second round, which is needed to see the clearing between
    // two rounds.
    rec.wanted = 5;
    picture.SetFrameHookForTest(rec.Hook());
    EXPECT_FALSE(picture.Draw());  // an animation reports false, as it is not drawn yet
    ASSERT_TRUE(rec.WaitFor(5));
    // From here on the thread is gone, so the shots can be read without taking the lock.
    picture.Stop();
    EXPECT_FALSE(picture.IsRunning());

    const QColor background = picture.BackgroundColor();
    const auto& s = rec.shots;
    // The waits are the file's delays 0, 4, 25 and none after FrameWaitMs: just the 25 exceeds the
    // lower bound and gives 250 ms.
    const std::vector<std::pair<int, int>> frameAndWait = {
        {0, 100}, {1, 100}, {2, 250}, {3, 100}, {0, 100}};
    for (size_t i = 0; i < frameAndWait.size(); ++i) {
        EXPECT_EQ(s[i].frame, frameAndWait[i].first) << i;
        EXPECT_EQ(s[i].waitMs, frameAndWait[i].second) << i;
    }
    // Pixel (1, 1) lies in both the red half and the green square, so it shows the square arriving
    // and leaving. Pixel (2, 2) lies in the square but below the red half, so it was not red
    // before.
    EXPECT_EQ(At(s[0].surface, 1, 1), QColor(Qt::red));
    EXPECT_EQ(At(s[1].surface, 1, 1), QColor(Qt::green));
    EXPECT_EQ(At(s[1].surface, 2, 2), QColor(Qt::green));
    // Disposal 3 put back what was under the square.
    EXPECT_EQ(At(s[2].surface, 1, 1), QColor(Qt::red));
    EXPECT_NE(At(s[2].surface, 2, 2), QColor(Qt::green));
    EXPECT_EQ(At(s[2].surface, 0, 0), QColor(Qt::blue));
    // Disposal 2 cleared the corner to the background.
    EXPECT_EQ(At(s[3].surface, 0, 0), background);
    EXPECT_EQ(At(s[3].surface, 3, 3), QColor(Qt::green));
    // After the last frame the whole picture is cleared before frame 0 again.
    EXPECT_EQ(At(s[4].surface, 3, 3), background);
    EXPECT_EQ(At(s[4].surface, 0, 0), QColor(Qt::red));
}

TEST(PictureAnimation, StopKeepsTheFrameAndDrawGoesOnFromIt) {
    CPictureEx picture;
    ASSERT_TRUE(picture.Load(Bytes(FourFrames())));
    Recorder rec;
    rec.wanted = 3;
    picture.SetFrameHookForTest(rec.Hook());
    picture.Draw();
    ASSERT_TRUE(rec.WaitFor(3));
    picture.Stop();
    // Read after Stop, because a running animation could move on between this line and the next
    // start.
    const int stoppedAt = picture.CurrentFrame();

    Recorder again;
    again.wanted = 1;
    // The hook is exchanged while the picture is stopped, so the first shot in the new recorder
    // belongs to the second run. It has to be the very frame the first run stopped at, not the one
    // after it.
    picture.SetFrameHookForTest(again.Hook());
    picture.Draw();
    ASSERT_TRUE(again.WaitFor(1));
    picture.Stop();
    EXPECT_EQ(again.shots[0].frame, stoppedAt);
}

TEST(PictureAnimation, StopEndsALongFrameWait) {
    // Five minutes a frame: a stop that sat the wait out would take minutes; one that wakes it
    // takes milliseconds, far below the 20 s bound on any machine.
    GifBytes gif(2, 2, kColours);
    gif.Control(30000, 0).Image(0, 0, 2, 2, Fill(2, 2, kRed));
    gif.Control(30000, 0).Image(0, 0, 2, 2, Fill(2, 2, kBlue));
    gif.Trailer();
    CPictureEx picture;
    ASSERT_TRUE(picture.Load(Bytes(gif)));
    picture.Draw();
    QElapsedTimer shown;
    shown.start();
    // No hook is set in this test, so the surface itself is polled. Seeing red means that frame 0
    // has been drawn.
    while (At(picture.Surface(), 0, 0) != QColor(Qt::red) && shown.elapsed() < 20000) {
        QThread::msleep(1);
    }
    ASSERT_EQ(At(picture.Surface(), 0, 0), QColor(Qt::red));
    QElapsedTimer timer;
    timer.start();
    picture.Stop();
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_FALSE(picture.IsRunning());
    // The interrupted wait must not count as elapsed: the animation stays on frame 0 and does not
    // step to the blue one.
    EXPECT_EQ(picture.CurrentFrame(), 0);
}

TEST(PictureAnimation, ReloadingAndDestroyingWhileAnimatingIsSafe) {
    const QByteArray data = Bytes(FourFrames());
    // Several rounds give the two threads different timings, which makes an ordering mistake more
    // likely to show.
    for (int round = 0; round < 5; ++round) {
        CPictureEx picture;
        ASSERT_TRUE(picture.Load(data));
        picture.Draw();
        picture.Draw();  // a second start while running changes nothing
        QThread::msleep(2);
        ASSERT_TRUE(picture.Load(data));  // frees the frames only after the thread ended
        picture.Draw();
        QThread::msleep(2);
    }  // destroyed while animating
}

TEST(PictureLoad, OneFrameGifAndOtherPicturesAreStill) {
    GifBytes one(3, 2, kColours);
    one.Control(50, 0).Image(0, 0, 3, 2, Fill(3, 2, kBlue)).Trailer();
    // The second input is a plain PNG, so the same expectations cover the path for formats other
    // than GIF.
    QImage png(5, 4, QImage::Format_RGB32);
    png.fill(Qt::green);
    QByteArray pngBytes;
    QBuffer buffer(&pngBytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");

    struct Case {
        const char* name;
        QByteArray data;
        QSize size;
        QColor colour;
    };
    for (const Case& c : {Case{"one-frame GIF", Bytes(one), QSize(3, 2), QColor(Qt::blue)},
                          Case{"PNG", pngBytes, QSize(5, 4), QColor(Qt::green)}}) {
        SCOPED_TRACE(c.name);
        CPictureEx picture;
        ASSERT_TRUE(picture.Load(c.data));
        // A still keeps no frame list and starts no thread: Draw finishes the picture at once and
        // returns true, where an animation returns false.
        EXPECT_TRUE(picture.Frames().empty());
        EXPECT_TRUE(picture.Draw());
        EXPECT_FALSE(picture.IsRunning());
        EXPECT_EQ(picture.PictureSize(), c.size);
        // The bottom right pixel is the last one written, so this also shows that the surface
        // covers the picture's full size.
        EXPECT_EQ(At(picture.Surface(), c.size.width() - 1, c.size.height() - 1), c.colour);
    }
    CPictureEx picture;
    EXPECT_FALSE(picture.Load(QByteArray("not a picture at all")));
    EXPECT_FALSE(picture.Draw());
}

// The source tree: from ctest's environment, else from this file's own path (which a build that
// rewrites paths, a compiler cache's or -ffile-prefix-map's, may leave relative).
QString SourceRoot() {
    // section() returns what stands before the first "/tests/app/": "/src/p/tests/app/x.cpp" gives
    // "/src/p". If that text is absent, the whole path comes back.
    const QString fromCtest = qEnvironmentVariable("TARV_SOURCE_DIR");
    return !fromCtest.isEmpty() ? fromCtest
                                : QString::fromUtf8(__FILE__).section("/tests/app/", 0, 0);
}

TEST(PictureLoad, TheProgramsAnimationLoads) {
    const QString source = SourceRoot();
    CPictureEx picture;
    ASSERT_TRUE(picture.LoadFile(source + "/app/data/mplayer/bar.gif"));
    EXPECT_GT(picture.Frames().size(), 1u);
    EXPECT_FALSE(picture.LoadFile(source + "/app/data/mplayer/missing.gif"));
}

TEST(LoadingBox, CenteredRectTable) {
    struct Case {
        QRect parent;
        QSize picture;
        QRect expected;
    };
    // Each coordinate is the parent's origin plus half the parent's size minus half the picture's.
    // In the first row x is 0 + 320 - 80 = 240 and y is 0 + 240 - 10 = 230. In the third, x is
    // -300 + 100 - 80 = -280, so negative screen positions need no special handling.
    const std::vector<Case> cases = {
        {QRect(0, 0, 640, 480), QSize(160, 20), QRect(240, 230, 160, 20)},
        // Odd sizes: each half is truncated on its own.
        {QRect(10, 20, 101, 51), QSize(21, 11), QRect(10 + 50 - 10, 20 + 25 - 5, 21, 11)},
        {QRect(-300, -200, 200, 100), QSize(160, 20), QRect(-280, -160, 160, 20)},
        // A parent smaller than the picture: the box sticks out on both sides.
        {QRect(0, 0, 100, 10), QSize(160, 20), QRect(-30, -5, 160, 20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLoadBarDlg::CenteredRect(c.parent, c.picture), c.expected);
    }
}

TEST(LoadingBox, NeverBlocksTheWindowWhileItAnimates) {
    const QString source = SourceRoot();
    QWidget window;
    window.setGeometry(100, 100, 640, 480);
    window.show();
    auto* box = new CLoadBarDlg(&window);
    ASSERT_TRUE(box->Init(source + "/app/data/mplayer/bar.gif"));
    box->show();
    EXPECT_FALSE(box->isModal());
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const QSize picture = box->Picture()->PictureSize();
    // The expected rectangle uses the window's client origin in screen coordinates, because the
    // box is placed on the screen and not inside its parent.
    EXPECT_EQ(
        box->geometry(),
        CLoadBarDlg::CenteredRect(QRect(window.mapToGlobal(QPoint(0, 0)), window.size()), picture));

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    std::set<int> framesSeen;
    QElapsedTimer waited;
    waited.start();
    // Ends once both goals are met, 20 ticks and three different frames, or after 20 seconds. The
    // checks below tell which of them was missed.
    while (waited.elapsed() < 20000 && (ticks < 20 || framesSeen.size() < 3)) {
        // qWait runs the event loop; a plain sleep would keep the timer from firing and the test
        // would blame the box for it.
        QTest::qWait(10);
        framesSeen.insert(box->Picture()->CurrentFrame());
    }
    // The window's own timer kept firing while the animation moved on.
    EXPECT_GE(ticks, 20);
    EXPECT_GE(framesSeen.size(), 3u);
    EXPECT_TRUE(box->Picture()->IsRunning());

    // Moving the window and centring again follows it.
    window.move(300, 200);
    // The test asks for the centring explicitly after the move, then compares with the window's
    // new position.
    box->CenterOverParent();
    EXPECT_EQ(
        box->geometry(),
        CLoadBarDlg::CenteredRect(QRect(window.mapToGlobal(QPoint(0, 0)), window.size()), picture));
    delete box;  // stops the animation before the picture goes
}

TEST(LoadingBox, WithoutTheAnimationFileInitFails) {
    QWidget window;
    CLoadBarDlg box(&window);
    // With no picture loaded there is no size to centre, so CenterOverParent has to leave the
    // geometry as it was.
    EXPECT_FALSE(box.Init("/nonexistent/mplayer/bar.gif"));
    const QRect before = box.geometry();
    box.CenterOverParent();
    EXPECT_EQ(box.geometry(), before);
}

// FFmpeg's own GIF writer: optimised sub-rectangles with transparency after the first frame.
class FfmpegGif : public ::testing::Test {
  protected:
    // Runs ffmpeg through the shell's fork and exec (sanitizers follow those; arguments are
    // our own, quoted).
    bool Run(const QStringList& args) {
        std::string command = Quote(ffmpegPath_) + " -v error -y";
        for (const QString& a : args) {
            command += " " + Quote(a);
        }
        // The shell's result is 0 only when ffmpeg ran and succeeded, so a program that cannot be
        // started counts as a failure too.
        return std::system(command.c_str()) == 0;
    }
    // Inside single quotes the shell treats only the quote itself specially. Each one is replaced
    // by a closing quote, an escaped quote and an opening quote: it's becomes 'it'\''s'.
    static std::string Quote(const QString& text) {
        QString quoted = text;
        quoted.replace("'", "'\\''");
        return "'" + quoted.toStdString() + "'";
    }
    // Appends the output path last, where ffmpeg expects it. On failure it records a non-fatal
    // error and returns an empty string, so callers must assert on the result before they use it.
    QString Make(const QString& name, const QStringList& args) {
        const QString out = QString::fromStdString(dir_.File(name.toStdString()));
        if (!Run(QStringList(args) << out)) {
            ADD_FAILURE() << "ffmpeg failed";
            return QString();
        }
        return out;
    }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void SetUp() override {
        ffmpegPath_ = QStandardPaths::findExecutable("ffmpeg");
        if (ffmpegPath_.isEmpty()) {
            // A skip in SetUp also keeps the test body from running, so the bodies can rely on a
            // found program.
            GTEST_SKIP() << "ffmpeg is not installed";
        }
    }
    QString ffmpegPath_;
    tarv::test::TempDir dir_;
};

TEST_F(FfmpegGif, WalkerAndAnimationMatchFfmpegsDecoding) {
    const QString gif =
        Make("moving.gif", {"-f", "lavfi", "-i", "testsrc=size=48x32:rate=10", "-frames:v", "4"});
    ASSERT_FALSE(gif.isEmpty());
    const QByteArray data = Read(gif);
    const auto blocks = Walk(data);
    ASSERT_EQ(blocks.size(), 4u);
    for (const auto& b : blocks) {
        EXPECT_EQ(b.delay, 10);
    }

    // FFmpeg's decoding of every frame, composed, as reference pictures.
    const QString pattern = QString::fromStdString(dir_.File("ref%d.png"));
    // ffmpeg numbers these pictures from 1 while the recorded shots count from 0, hence the i + 1
    // below.
    ASSERT_TRUE(Run({"-i", gif, "-pix_fmt", "rgb24", pattern}));

    CPictureEx picture;
    ASSERT_TRUE(picture.Load(data));
    Recorder rec;
    rec.wanted = 4;
    picture.SetFrameHookForTest(rec.Hook());
    picture.Draw();
    ASSERT_TRUE(rec.WaitFor(4));
    picture.Stop();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QImage ref(QString::fromStdString(dir_.File("ref" + std::to_string(i + 1) + ".png")));
        ASSERT_EQ(ref.size(), QSize(48, 32));
        // Both sides are brought to one format without alpha, so pixel() compares colours and not
        // differences in storage.
        const QImage ours = rec.shots[size_t(i)].surface.convertToFormat(QImage::Format_RGB32);
        const QImage theirs = ref.convertToFormat(QImage::Format_RGB32);
        // Counting first gives one failure per frame with the extent of the damage. The limit is
        // 0, since GIF and PNG both store the palette colours without loss.
        int differing = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 48; ++x) {
                differing += ours.pixel(x, y) != theirs.pixel(x, y);
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(FfmpegGif, ShortDelaysStayATenthOfASecond) {
    const QString gif =
        Make("fast.gif", {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=50", "-frames:v", "3"});
    ASSERT_FALSE(gif.isEmpty());
    const auto blocks = Walk(Read(gif));
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& b : blocks) {
        // At 50 frames a second a frame lasts 2 hundredths, below the bound of 5, so the player
        // slows such files to 100 ms a frame.
        EXPECT_LT(b.delay, 5);
        EXPECT_EQ(CPictureEx::FrameWaitMs(b.delay), 100);
    }
}

}  // namespace
