// Drives libfisheyesw with option blocks made of the input's bytes: a sequence of SetOption,
// OneFrame and handle renewals over small pictures. Sizes and strides are folded into what the
// pictures hold (or left far beyond any picture, where the library must refuse them); every
// other field, the mask, the lens, the region, the position, the view type and the angles
// (NaN and infinities included), is taken as it comes.
//
// Input: one byte of flags (bit 0: the next four bytes are the interface code), then
// operations: a byte whose low two bits choose SetOption (followed by the block's 23 numbers in
// field order and a byte choosing the two buffers), OneFrame, Release and Initial again, or a
// zeroed block naming the zoom only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fisheye/fisheyesw.h"

namespace {

constexpr int32_t kSide = 48;
constexpr int32_t kStride = kSide * 4 + 64;

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w |= uint32_t{Byte()} << (8 * i);
        return w;
    }
    int32_t Int() { return static_cast<int32_t>(Word()); }
    float Float() {
        const uint32_t w = Word();
        float f;
        std::memcpy(&f, &w, sizeof f);
        return f;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A side: small ones as they are, huge ones kept (refused), the rest folded into the pictures.
int32_t Side(int32_t v) {
    if ((v >= -4 && v <= kSide) || v > FISHEYE_MAX_SIDE)
        return v;
    const int64_t folded = static_cast<int64_t>(v) % (kSide + 5);
    return static_cast<int32_t>(folded < 0 ? -folded : folded) - 4;
}

int32_t Stride(int32_t v) {
    if (v >= -8 && v <= kStride)
        return v;
    const int64_t folded = static_cast<int64_t>(v) % (kStride + 9);
    return static_cast<int32_t>(folded < 0 ? -folded : folded) - 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    // Exactly as large as the largest picture the folded sizes describe, so that any access
    // past them is caught.
    std::vector<uint8_t> input(static_cast<size_t>(kStride) * kSide);
    std::vector<uint8_t> output(static_cast<size_t>(kStride) * kSide, 0x5A);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 31);

    const uint8_t flags = in.Byte();
    const uint32_t code = (flags & 1) ? in.Word() : FISHEYE_INTERFACE_CODE;
    FisheyeHandle handle = nullptr;
    Fisheye_Initial(&handle, code);
    for (int operations = 0; !in.Empty() && operations < 256; ++operations) {
        switch (in.Byte() & 3) {
            case 0: {
                FisheyeOptionBlock b;
                std::memset(&b, 0, sizeof b);
                b.mask = in.Word();
                b.inputWidth = Side(in.Int());
                b.inputHeight = Side(in.Int());
                b.inputStride = Stride(in.Int());
                b.inputFormat = in.Int();
                b.outputWidth = Side(in.Int());
                b.outputHeight = Side(in.Int());
                b.outputStride = Stride(in.Int());
                b.outputFormat = in.Int();
                b.lensCentreX = in.Int();
                b.lensCentreY = in.Int();
                b.lensRadius = in.Int();
                b.cameraPosition = in.Int();
                b.viewType = in.Int();
                b.wallPan = in.Float();
                b.tilt = in.Float();
                b.pan = in.Float();
                b.zoom = in.Int();
                b.rotation = in.Float();
                b.regionLeft = in.Int();
                b.regionTop = in.Int();
                b.regionRight = in.Int();
                b.regionBottom = in.Int();
                const uint8_t buffers = in.Byte();
                uint8_t* choices[3] = {nullptr, input.data(), output.data()};
                b.inputBuffer = choices[buffers % 3];
                b.outputBuffer = choices[(buffers / 3) % 3];
                Fisheye_SetOption(handle, &b);
                break;
            }
            case 1:
                Fisheye_OneFrame(handle);
                break;
            case 2:
                Fisheye_Release(&handle);
                Fisheye_Initial(&handle, FISHEYE_INTERFACE_CODE);
                break;
            default: {
                FisheyeOptionBlock b;
                std::memset(&b, 0, sizeof b);
                b.mask = FISHEYE_SET_ZOOM;
                b.zoom = in.Int();
                Fisheye_SetOption(handle, &b);
                break;
            }
        }
    }
    Fisheye_Release(&handle);
    return 0;
}
