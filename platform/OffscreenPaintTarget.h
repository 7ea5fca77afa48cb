// A paint target without a display, for tests: windows are ids the test declares with a size,
// and every Present keeps a copy of the pixels for the test to read. Its calls take its own
// lock, so a test may read while a paint thread presents.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/PaintTarget.h"

namespace tarv {

class OffscreenPaintTarget : public PaintTarget {
  public:
    // One presented picture: 0x00RRGGBB words, row by row from the top.
    struct Picture {
        uintptr_t window = 0;
        int width = 0;
        int height = 0;
        std::vector<uint32_t> pixels;
        uint32_t At(int x, int y) const {
            return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                          static_cast<size_t>(x)];
        }
    };

    // Declares (or resizes) a window; size 0 x 0 removes it.
    void SetWindow(uintptr_t window, int width, int height);

    bool WindowSize(uintptr_t window, int* width, int* height) override;
    bool Present(uintptr_t window, cairo_surface_t* image) override;
    bool TakeExposed(uintptr_t window) override;
    // Marks the window as having lost its paint, as a display server reports it.
    void Expose(uintptr_t window);

    // The last picture presented into the window (empty when none), and how many were.
    Picture Last(uintptr_t window);
    uint64_t Presents(uintptr_t window);

  private:
    std::mutex lock_;  // guards windows_, last_, presents_, exposed_
    std::map<uintptr_t, std::pair<int, int>> windows_;
    std::map<uintptr_t, Picture> last_;
    std::map<uintptr_t, uint64_t> presents_;
    std::map<uintptr_t, bool> exposed_;
};

}  // namespace tarv
