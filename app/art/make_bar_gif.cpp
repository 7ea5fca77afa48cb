// Writes the loading animation "bar.gif": a framed strip of cells in which a bright run of
// cells travels from left to right and starts again. Build and run by hand:
//   g++ -std=c++20 -O2 -I. app/art/make_bar_gif.cpp -o /tmp/make_bar_gif
//   /tmp/make_bar_gif app/data/mplayer/bar.gif
#include <cstdio>
#include <vector>

#include "app/art/GifWriter.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 20;
constexpr int kCells = 12;
constexpr int kRun = 3;
constexpr int kDelay = 8;  // hundredths of a second per frame

enum : uint8_t { kFace, kFrame, kCell, kLit, kGlow };

std::vector<uint8_t> Picture(int step) {
    std::vector<uint8_t> px(size_t(kWidth * kHeight), kFace);
    auto set = [&](int x, int y, uint8_t c) { px[size_t(y * kWidth + x)] = c; };
    for (int x = 0; x < kWidth; ++x) {
        set(x, 0, kFrame);
        set(x, kHeight - 1, kFrame);
    }
    for (int y = 0; y < kHeight; ++y) {
        set(0, y, kFrame);
        set(kWidth - 1, y, kFrame);
    }
    const int cellWidth = (kWidth - 4) / kCells;
    for (int cell = 0; cell < kCells; ++cell) {
        // The run enters from the left edge and leaves at the right one.
        const int fromHead = step - cell;
        const uint8_t colour = fromHead == 0                     ? kLit
                               : fromHead > 0 && fromHead < kRun ? kGlow
                                                                 : kCell;
        const int x0 = 3 + cell * cellWidth;
        for (int x = x0; x < x0 + cellWidth - 2; ++x) {
            for (int y = 4; y < kHeight - 4; ++y) {
                set(x, y, colour);
            }
        }
    }
    return px;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.gif\n", argv[0]);
        return 2;
    }
    const std::vector<gifwriter::Rgb> colours = {
        {0xF0, 0xF0, 0xF0},  // face, as the box around it
        {0x80, 0x80, 0x80},  // frame
        {0xC8, 0xD4, 0xE4},  // resting cell
        {0x1E, 0x64, 0xC8},  // head of the run
        {0x6E, 0x9C, 0xDC},  // tail of the run
    };
    gifwriter::GifBytes gif(kWidth, kHeight, colours, kFace);
    gif.Loop();
    for (int step = 0; step < kCells + kRun; ++step) {
        gif.Control(kDelay, 1).Image(0, 0, kWidth, kHeight, Picture(step));
    }
    gif.Trailer();
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(gif.Bytes().data(), 1, gif.Size(), out) == gif.Size();
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
