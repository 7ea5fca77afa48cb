// Windows on the test's X display (Xvfb under test.sh), made and read back through a libxcb
// connection of the test's own: what a host that gives a player a window does, and what its
// user would see. Every call is synchronous (one round trip), so a window exists on the server
// when Create returns and is gone when Destroy returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace tarv::test {

class XcbWindows {
  public:
    // The pixels of a window: 0x00RRGGBB words from the top row down.
    struct Image {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> pixels;
        uint32_t At(int x, int y) const {
            return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                          static_cast<size_t>(x)];
        }
        bool RowHasInk(int y) const;  // any pixel that is not black
    };

    // Connects to $DISPLAY; Ok() tells whether that worked.
    XcbWindows();
    ~XcbWindows();
    XcbWindows(const XcbWindows&) = delete;
    XcbWindows& operator=(const XcbWindows&) = delete;

    bool Ok() const;
    // A mapped top-level window of the root's visual with a grey background (0x808080), so a
    // window nobody paints is told from a black paint. 0 on failure.
    uint32_t Create(int width, int height, int x = 0, int y = 0);
    void Resize(uint32_t window, int width, int height);
    void Destroy(uint32_t window);
    // Reads the window's pixels (an empty image when the window is gone).
    Image Read(uint32_t window);

  private:
    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    uint32_t visual_ = 0;
    uint8_t depth_ = 0;
};

}  // namespace tarv::test
