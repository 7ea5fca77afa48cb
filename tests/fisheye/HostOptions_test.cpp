// What the option block's mask takes and what the library refuses, through its four functions:
// a refused call answers non-zero and neither changes the view nor writes a pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/fisheye/DirectionWorld.h"

namespace fisheye_test {
namespace {

// The reference view. Its numbers differ from the values that the one-field cases give zoom, tilt
// and pan (400, 70 and 200), so a change that the library drops cannot match the expected picture
// by coincidence of equal settings.
const View kBaseline{FISHEYE_POSITION_CEILING, FISHEYE_VIEW_RECTILINEAR, 0, 30, 40, 150, 0};

// A block in which every field holds something other than the baseline, much of it not
// acceptable: whatever the mask does not name must be ignored.
FisheyeOptionBlock Garbage() {
    // The mask is filled with 0xEE as well, so a caller must assign it after this returns and
    // before handing the block over. Strides, formats and the lens centre also keep that pattern,
    // as nothing below sets them.
    FisheyeOptionBlock b;
    std::memset(&b, 0xEE, sizeof b);
    b.inputWidth = -7;
    b.outputHeight = 0;
    b.inputBuffer = nullptr;
    b.outputBuffer = nullptr;
    b.lensRadius = -1;
    b.cameraPosition = 9;
    b.viewType = 9;
    // NaN and infinity are refused when their bits are named, so a library that checks unnamed
    // fields fails the call itself. The finite values for wall pan, zoom and rotation below would
    // instead have to be noticed in the picture.
    b.tilt = std::numeric_limits<float>::quiet_NaN();
    b.pan = std::numeric_limits<float>::infinity();
    b.wallPan = 77;
    b.zoom = 640;
    b.rotation = 55;
    b.regionLeft = 5;
    b.regionRight = 2;
    return b;
}

// A dewarper with its two pictures, ready for Frame. The pictures are declared before d and so
// destroyed after it, which keeps the buffers it was given alive for as long as it exists. The
// output starts as a known fill, so a test can tell whether a pixel was written.
struct Rendered {
    Picture input = MakeFisheyeWorld(400, 300);
    Picture output{96, 64, 0x01020304};
    Dewarper d;
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow. Frame succeeds after these two calls, so between them they must also supply the lens
    // and region that OneFrame waits for.
    Rendered(const View& view) {
        EXPECT_EQ(d.SetPictures(input, output), 0);
        EXPECT_EQ(d.SetView(view), 0);
    }
};

// A block with one field changed and the mask naming only that field changes that field
// alone: the picture equals the one of a view set up with the new value from the start.
TEST(HostOptions, AMaskedBlockChangesOnlyItsField) {
    // One field change told twice: set writes it into an option block, expect writes the same
    // value into a View. An empty expect means that the block is accepted but the picture must
    // stay that of the baseline.
    struct Case {
        const char* name;
        uint32_t mask;
        std::function<void(FisheyeOptionBlock&)> set;
        std::function<void(View&)> expect;
    };
    const Case cases[] = {
        {"zoom on a zeroed block", FISHEYE_SET_ZOOM, [](auto& b) { b.zoom = 400; },
         [](View& v) { v.zoom = 400; }},
        {"tilt", FISHEYE_SET_TILT, [](auto& b) { b.tilt = 70; }, [](View& v) { v.tilt = 70; }},
        {"pan", FISHEYE_SET_PAN, [](auto& b) { b.pan = 200; }, [](View& v) { v.pan = 200; }},
        {"position", FISHEYE_SET_POSITION, [](auto& b) { b.cameraPosition = 2; },
         [](View& v) { v.position = 2; }},
        {"view type", FISHEYE_SET_VIEW_TYPE, [](auto& b) { b.viewType = 1; },
         [](View& v) { v.viewType = 1; }},
        {"wall pan, unused on the ceiling", FISHEYE_SET_WALL_PAN, [](auto& b) { b.wallPan = 50; },
         [](View&) {}},
        {"rotation, unused by a flat view", FISHEYE_SET_ROTATION, [](auto& b) { b.rotation = 100; },
         [](View&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference takes the other route: for the zoom row the baseline's 150 is already 400
        // when the view is first set, and no masked block follows.
        Rendered expected([&] {
            View v = kBaseline;
            c.expect(v);
            return v;
        }());
        ASSERT_EQ(expected.d.Frame(), 0);

        // The two fillings catch different mistakes. Zeros show up a library that copies unnamed
        // fields as 0, garbage one that validates or takes them although their bits are clear.
        for (bool zeroed : {true, false}) {
            Rendered changed(kBaseline);
            FisheyeOptionBlock b{};
            if (!zeroed)
                b = Garbage();
            c.set(b);
            // Assigned last because Garbage leaves a meaningless pattern in the mask.
            b.mask = c.mask;
            ASSERT_EQ(changed.d.Set(b), 0);
            ASSERT_EQ(changed.d.Frame(), 0);
            EXPECT_EQ(changed.output.bytes, expected.output.bytes) << "zeroed " << zeroed;
        }
    }
}

// Buffers and region changed by their bits alone: the next frame goes to the new output, the
// old one stays as it was.
TEST(HostOptions, BufferAndRegionBitsMoveTheRendering) {
    Rendered r(kBaseline);
    // Same size as the first output, since the block names only the buffer and the library goes on
    // using the width, height and stride it already has.
    Picture other(96, 64, 0x01020304);
    FisheyeOptionBlock b = Garbage();
    b.mask = FISHEYE_SET_OUTPUT_BUFFER;
    b.outputBuffer = other.bytes.data();
    ASSERT_EQ(r.d.Set(b), 0);
    // Starting from garbage again puts a null output buffer into the second block. The buffer from
    // the first call must survive it, because only the region bit is named.
    b = Garbage();
    b.mask = FISHEYE_SET_REGION;
    b.regionLeft = 0;
    b.regionTop = 0;
    b.regionRight = 48;
    b.regionBottom = 64;
    ASSERT_EQ(r.d.Set(b), 0);
    ASSERT_EQ(r.d.Frame(), 0);
    // A newly made picture with the same fill stands for an untouched output. No frame was
    // rendered before the switch, so the old output must still equal it.
    EXPECT_EQ(r.output.bytes, Picture(96, 64, 0x01020304).bytes);
    // The region covers columns 0 to 47 of 96, so column 95 keeps the fill while column 0 is
    // drawn.
    EXPECT_EQ(other.Word(95, 0), 0x01020304u);
    EXPECT_NE(other.Word(0, 0), 0x01020304u);
}

TEST(HostOptions, InitialRefusesAnotherCodeAndWritesNoHandle) {
    // A marker value that is only compared, never used as a handle. It shows whether a refused
    // call wrote to h, and so it must not be released.
    FisheyeHandle h = reinterpret_cast<FisheyeHandle>(0x1234);
    EXPECT_NE(Fisheye_Initial(&h, 0x41438372), 0);
    EXPECT_NE(Fisheye_Initial(&h, 0), 0);
    EXPECT_EQ(h, reinterpret_cast<FisheyeHandle>(0x1234));
    // The code is the right one here, which leaves the null pointer as the only reason to refuse.
    EXPECT_NE(Fisheye_Initial(nullptr, FISHEYE_INTERFACE_CODE), 0);
}

TEST(HostOptions, NullHandlesAndBlocksAreRefused) {
    FisheyeOptionBlock b{};
    EXPECT_NE(Fisheye_SetOption(nullptr, &b), 0);
    EXPECT_NE(Fisheye_OneFrame(nullptr), 0);
    EXPECT_NE(Fisheye_Release(nullptr), 0);
    // Supplies a real handle, so the next call can fail only because of its null block.
    Dewarper d;
    EXPECT_NE(Fisheye_SetOption(d.handle, nullptr), 0);
    FisheyeHandle none = nullptr;
    EXPECT_EQ(Fisheye_Release(&none), 0);  // releasing no handle is harmless
    FisheyeHandle h = nullptr;
    ASSERT_EQ(Fisheye_Initial(&h, FISHEYE_INTERFACE_CODE), 0);
    ASSERT_NE(h, nullptr);
    // Release takes the address of the handle so that it can set the caller's copy to null.
    Fisheye_Release(&h);
    EXPECT_EQ(h, nullptr);
}

// OneFrame refuses, writing nothing, until every one of these has been set.
TEST(HostOptions, FrameWaitsForPicturesLensAndRegion) {
    // Each row is left out once while everything else is set, which proves that each bit is needed
    // on its own and not just some of them together.
    const struct {
        const char* name;
        uint32_t bit;
    } needed[] = {{"input", FISHEYE_SET_INPUT},
                  {"input buffer", FISHEYE_SET_INPUT_BUFFER},
                  {"output", FISHEYE_SET_OUTPUT},
                  {"output buffer", FISHEYE_SET_OUTPUT_BUFFER},
                  {"lens centre", FISHEYE_SET_LENS_CENTRE},
                  {"lens radius", FISHEYE_SET_LENS_RADIUS},
                  {"region", FISHEYE_SET_REGION}};
    for (const auto& n : needed) {
        SCOPED_TRACE(n.name);
        Picture input = MakeFisheyeWorld(400, 300);
        Picture output(96, 64, 0x01020304);
        Dewarper d;
        FisheyeOptionBlock b{};
        // All fourteen low bits but one: for a bit of 0x20 the mask is 0x3FDF. The block still
        // holds a good value for the field left out, so a library that ignores the mask would
        // render and fail the test.
        b.mask = 0x3FFF & ~n.bit;
        b.inputWidth = 400;
        b.inputHeight = 300;
        b.inputStride = 1600;
        b.inputFormat = 1;
        b.inputBuffer = input.bytes.data();
        b.outputWidth = 96;
        b.outputHeight = 64;
        b.outputStride = 384;
        b.outputFormat = 1;
        b.outputBuffer = output.bytes.data();
        b.lensCentreX = 200;
        b.lensCentreY = 150;
        b.lensRadius = 150;
        b.cameraPosition = 1;
        b.tilt = 30;
        b.zoom = 100;
        // Left and top stay 0 from the initialiser, giving a region that covers the whole 96 x 64
        // output.
        b.regionRight = 96;
        b.regionBottom = 64;
        ASSERT_EQ(d.Set(b), 0);
        EXPECT_NE(d.Frame(), 0);
        EXPECT_EQ(output.bytes, Picture(96, 64, 0x01020304).bytes);
        // The same block again, naming only the part left out before. The earlier settings must
        // have been kept for the frame to succeed now, and the changed output proves that the
        // frame really drew.
        b.mask = n.bit;
        ASSERT_EQ(d.Set(b), 0);
        EXPECT_EQ(d.Frame(), 0);
        EXPECT_NE(output.bytes, Picture(96, 64, 0x01020304).bytes);
    }
}

// Each row makes one field not acceptable in a block that names it. The call is refused, and
// the view renders afterwards exactly as before it.
TEST(HostOptions, RefusedBlocksChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // mask names the group that the spoilt field belongs to, and spoil overwrites that field in an
    // otherwise acceptable block.
    struct Case {
        const char* name;
        uint32_t mask;
        std::function<void(FisheyeOptionBlock&)> spoil;
    };
    // Rows near a limit miss it by little: strides of 1599 and 383 where 1600 and 384 are needed.
    // The row over the largest side also raises the stride to 4 x width, so that the width alone
    // is at fault. The 2 GiB row has 16384 rows of 524288 bytes, which is 8 GiB and does not fit
    // 32 bits. The last row pairs a good tilt with a NaN pan, to catch angles being stored one by
    // one before all are checked.
    const Case cases[] = {
        {"input width 0", 0x1, [](auto& b) { b.inputWidth = 0; }},
        {"input height -1", 0x1, [](auto& b) { b.inputHeight = -1; }},
        {"input width over the largest side", 0x1,
         [](auto& b) { b.inputWidth = FISHEYE_MAX_SIDE + 1, b.inputStride = 4 * b.inputWidth; }},
        {"input stride below 4 x width", 0x1, [](auto& b) { b.inputStride = 4 * 400 - 1; }},
        {"input stride negative", 0x1, [](auto& b) { b.inputStride = -1600; }},
        {"input over 2 GiB", 0x1,
         [](auto& b) { b.inputHeight = 16384, b.inputStride = 16384 * 4 * 8; }},
        {"input format 2", 0x1, [](auto& b) { b.inputFormat = 2; }},
        {"input format 0", 0x1, [](auto& b) { b.inputFormat = 0; }},
        {"output width 0", 0x4, [](auto& b) { b.outputWidth = 0; }},
        {"output height 0", 0x4, [](auto& b) { b.outputHeight = 0; }},
        {"output height over the largest side", 0x4,
         [](auto& b) { b.outputHeight = FISHEYE_MAX_SIDE + 1; }},
        {"output stride below 4 x width", 0x4, [](auto& b) { b.outputStride = 383; }},
        {"output format 3", 0x4, [](auto& b) { b.outputFormat = 3; }},
        {"null input buffer", 0x2, [](auto& b) { b.inputBuffer = nullptr; }},
        {"null output buffer", 0x8, [](auto& b) { b.outputBuffer = nullptr; }},
        {"radius 0", 0x20, [](auto& b) { b.lensRadius = 0; }},
        {"radius -150", 0x20, [](auto& b) { b.lensRadius = -150; }},
        {"position 3", 0x40, [](auto& b) { b.cameraPosition = 3; }},
        {"position -1", 0x40, [](auto& b) { b.cameraPosition = -1; }},
        {"view type 3", 0x80, [](auto& b) { b.viewType = 3; }},
        {"view type -1", 0x80, [](auto& b) { b.viewType = -1; }},
        {"NaN tilt", 0x200, [nan](auto& b) { b.tilt = nan; }},
        {"infinite pan", 0x400, [inf](auto& b) { b.pan = inf; }},
        {"NaN wall pan", 0x100, [nan](auto& b) { b.wallPan = nan; }},
        {"infinite rotation", 0x1000, [inf](auto& b) { b.rotation = -inf; }},
        {"good angles with a NaN", 0x1F00, [nan](auto& b) { b.tilt = 80, b.pan = nan; }},
    };
    // Rendered once without any refused call; each case below must end with these same bytes.
    Rendered reference(kBaseline);
    ASSERT_EQ(reference.d.Frame(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rendered r(kBaseline);
        FisheyeOptionBlock b{};
        b.inputWidth = 400;
        b.inputHeight = 300;
        b.inputStride = 1600;
        b.inputFormat = 1;
        b.inputBuffer = r.input.bytes.data();
        b.outputWidth = 96;
        b.outputHeight = 64;
        b.outputStride = 384;
        b.outputFormat = 1;
        b.outputBuffer = r.output.bytes.data();
        b.lensCentreX = 100;  // a different lens and view, should any of it be taken
        b.lensCentreY = 100;
        b.lensRadius = 150;
        b.cameraPosition = 2;
        b.viewType = 2;
        b.tilt = 10;
        b.pan = 300;
        b.zoom = 700;
        b.regionRight = 10;
        b.regionBottom = 10;
        // Applied after the good values, or they would overwrite the fault.
        c.spoil(b);
        // Every group is named, so the one bad field must also hold back the good but different
        // lens, view and region. Taking any of them would alter the frame compared below.
        b.mask = c.mask | 0x3FFF;
        EXPECT_NE(r.d.Set(b), 0) << "with everything";
        // Naming only the faulty group shows that the refusal comes from it and not from another
        // field in the block.
        b.mask = c.mask;
        EXPECT_NE(r.d.Set(b), 0) << "alone";
        // Compared before Frame runs, so a pixel written by the refused Set calls themselves would
        // be seen.
        EXPECT_EQ(r.output.bytes, Picture(96, 64, 0x01020304).bytes);
        ASSERT_EQ(r.d.Frame(), 0);
        EXPECT_EQ(r.output.bytes, reference.output.bytes);
    }
}

// Regions that OneFrame refuses, and the views a wall does not have; nothing is written.
TEST(HostOptions, FrameRefusesRegionsOutsideTheOutputAndAWallPerimeter) {
    struct Case {
        const char* name;
        int left, top, right, bottom;
        View view;
    };
    const View wallPerimeter{FISHEYE_POSITION_WALL, FISHEYE_VIEW_PERIMETER, 0, 0, 0, 100, 0};
    // Right and bottom are exclusive: on the 96 x 64 output 96 and 64 are still inside, so 97 and
    // 65 are the first values past the edge. The last row has a good region, which leaves its view
    // as the reason to refuse.
    const Case cases[] = {
        {"empty width", 10, 10, 10, 20, kBaseline},
        {"empty height", 10, 20, 30, 20, kBaseline},
        {"reversed", 30, 10, 10, 20, kBaseline},
        {"left of the output", -1, 0, 10, 10, kBaseline},
        {"above the output", 0, -1, 10, 10, kBaseline},
        {"past the right edge", 90, 0, 97, 10, kBaseline},
        {"past the bottom", 0, 60, 10, 65, kBaseline},
        {"all zero", 0, 0, 0, 0, kBaseline},
        {"perimeter on a wall", 0, 0, 96, 64, wallPerimeter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rendered r(c.view);
        // Setting the region succeeds even when it cannot be drawn. The check belongs to Frame, as
        // the output it must fit can still change in between.
        ASSERT_EQ(r.d.SetRegion(c.left, c.top, c.right, c.bottom), 0);
        EXPECT_NE(r.d.Frame(), 0);
        EXPECT_EQ(r.output.bytes, Picture(96, 64, 0x01020304).bytes);
    }
}

// A smaller output set later makes an earlier region refused rather than written past the
// buffer's end.
TEST(HostOptions, ARegionIsCheckedAgainstTheOutputAsLastSet) {
    Rendered r(kBaseline);
    Picture small(32, 16, 0x01020304);
    FisheyeOptionBlock b{};
    // Size and buffer go in one block, so the library never holds the new buffer with the old,
    // larger size.
    b.mask = FISHEYE_SET_OUTPUT | FISHEYE_SET_OUTPUT_BUFFER;
    b.outputWidth = 32;
    b.outputHeight = 16;
    b.outputStride = 128;
    b.outputFormat = 1;
    b.outputBuffer = small.bytes.data();
    ASSERT_EQ(r.d.Set(b), 0);
    EXPECT_NE(r.d.Frame(), 0);
    EXPECT_EQ(small.bytes, Picture(32, 16, 0x01020304).bytes);
    // Only the region changes before the frame succeeds, which shows that the region was what
    // Frame refused.
    ASSERT_EQ(r.d.SetRegion(0, 0, 32, 16), 0);
    EXPECT_EQ(r.d.Frame(), 0);
}

// Strides beyond the width: rows are found by the stride, and padding is neither read as
// picture nor written.
TEST(HostOptions, PaddedRowsAreHonoured) {
    const View view{FISHEYE_POSITION_CEILING, 0, 0, 50, 20, 120, 0};
    Rendered plain(view);
    ASSERT_EQ(plain.d.Frame(), 0);

    Picture input = MakeFisheyeWorld(400, 300);
    // 1636 bytes a row, of which 1600 are picture. A reader that stepped by the width would drift
    // 36 bytes further off with each row.
    const int inStride = 400 * 4 + 36;
    // The padding is 0xFF, so padding taken for pixels would bring white into the output and break
    // the comparison with the plain rendering.
    std::vector<uint8_t> paddedIn(static_cast<size_t>(inStride) * 300, 0xFF);
    for (int y = 0; y < 300; ++y)
        std::memcpy(&paddedIn[static_cast<size_t>(y) * inStride], input.At(0, y), 1600);
    const int outStride = 96 * 4 + 20;
    std::vector<uint8_t> paddedOut(static_cast<size_t>(outStride) * 64, 0x77);
    Dewarper d;
    FisheyeOptionBlock b{};
    // The low six bits cover the pictures and the lens. View and region are left out here and set
    // by the two calls further down.
    b.mask = 0x3F;
    b.inputWidth = 400;
    b.inputHeight = 300;
    b.inputStride = inStride;
    b.inputFormat = 1;
    b.inputBuffer = paddedIn.data();
    b.outputWidth = 96;
    b.outputHeight = 64;
    b.outputStride = outStride;
    b.outputFormat = 1;
    b.outputBuffer = paddedOut.data();
    b.lensCentreX = 200;
    b.lensCentreY = 150;
    b.lensRadius = 150;
    ASSERT_EQ(d.Set(b), 0);
    ASSERT_EQ(d.SetRegion(0, 0, 96, 64), 0);
    ASSERT_EQ(d.SetView(view), 0);
    ASSERT_EQ(d.Frame(), 0);
    for (int y = 0; y < 64; ++y) {
        const uint8_t* row = &paddedOut[static_cast<size_t>(y) * outStride];
        // Only the 384 picture bytes are compared, as the plain output has no padding. The loop
        // after it checks bytes 384 to 403 of the row for the 0x77 fill.
        ASSERT_EQ(std::memcmp(row, plain.output.At(0, y), 96 * 4), 0) << "row " << y;
        for (int i = 96 * 4; i < outStride; ++i)
            ASSERT_EQ(row[i], 0x77) << "padding of row " << y;
    }
}

// Pictures of one row or one column, and a lens centre far off the picture: black where the
// lens sees nothing, no read outside the picture.
TEST(HostOptions, DegeneratePicturesAreReadInsideTheirBytes) {
    struct Case {
        int width, height, cx, cy, radius;
    };
    // Besides the tiny pictures, a lens of radius 1 makes most of the circle's detail collapse, a
    // centre at -5000, 9000 puts it wholly off the picture, and a radius of 1000000 makes it far
    // larger than the picture.
    const Case cases[] = {{1, 1, 0, 0, 1},          {1, 50, 0, 25, 25},  {50, 1, 25, 0, 25},
                          {2, 2, 1, 1, 1},          {64, 48, 32, 24, 1}, {64, 48, -5000, 9000, 30},
                          {64, 48, 32, 24, 1000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Exactly as many bytes as the picture needs, so a memory checker can notice a read past
        // the end. Every byte is 200, which leaves only two legal colours in the output.
        std::vector<uint8_t> input(static_cast<size_t>(c.width) * c.height * 4, 200);
        Picture output(40, 30, 0x01020304);
        Dewarper d;
        FisheyeOptionBlock b{};
        b.mask = 0x3F;
        b.inputWidth = c.width;
        b.inputHeight = c.height;
        b.inputStride = c.width * 4;
        b.inputFormat = 1;
        b.inputBuffer = input.data();
        b.outputWidth = 40;
        b.outputHeight = 30;
        b.outputStride = 160;
        b.outputFormat = 1;
        b.outputBuffer = output.bytes.data();
        b.lensCentreX = c.cx;
        b.lensCentreY = c.cy;
        b.lensRadius = c.radius;
        ASSERT_EQ(d.Set(b), 0);
        ASSERT_EQ(d.SetRegion(0, 0, 40, 30), 0);
        // The three view types the library accepts; 3 and -1 are refused in the table further up.
        for (int type = 0; type < 3; ++type) {
            ASSERT_EQ(d.SetView({FISHEYE_POSITION_CEILING, type, 0, 45, 10, 100, 0}), 0);
            ASSERT_EQ(d.Frame(), 0);
            for (int y = 0; y < 30; ++y) {
                for (int x = 0; x < 40; ++x) {
                    const uint8_t* p = output.At(x, y);
                    // Grey 200 or black and nothing between, so samples may not be blended with
                    // black at the picture's edge. Alpha must be 255 although the input holds 200
                    // there, which means it is set and not copied.
                    ASSERT_TRUE((p[0] == 200 || p[0] == 0) && p[0] == p[1] && p[1] == p[2] &&
                                p[3] == 255)
                        << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
}  // namespace fisheye_test
