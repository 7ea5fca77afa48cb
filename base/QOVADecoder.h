// Buffer side of an MPEG-4 picture decoder: sizes a set of work buffers and a 24-bit bitmap
// for a picture size and frees them again. There is no codec inside; decoding is FFmpeg's
// work elsewhere. The NVR channel stream holds one as a member.
//
// Not thread-safe: one owner calls it. Buffer changes are additionally bracketed by one
// process-wide lock, as all decoder shells share the allocator state.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace QOVA {

class QOVADecoder {
  public:
    // The bitmap description that goes with a picture (the Windows BITMAPINFOHEADER fields).
    struct BitmapInfoHeader {
        uint32_t biSize = 40;
        int32_t biWidth = 0;
        int32_t biHeight = 0;
        uint16_t biPlanes = 1;
        uint16_t biBitCount = 24;
        uint32_t biCompression = 0;
        uint32_t biSizeImage = 0;
        int32_t biXPelsPerMeter = 0;
        int32_t biYPelsPerMeter = 0;
        uint32_t biClrUsed = 0;
        uint32_t biClrImportant = 0;
    };

    // One picture slot: header and pixel buffer.
    class QOVABmp {
      public:
        QOVABmp() = default;
        virtual ~QOVABmp() = default;
        QOVABmp(const QOVABmp&) = delete;
        QOVABmp& operator=(const QOVABmp&) = delete;

        BitmapInfoHeader header;
        std::unique_ptr<uint8_t[]> pixels;  // null until a size is set
        int32_t usedSize = 0;
        int32_t capacity = 0;
    };

    static constexpr int kBitmapCount = 1;

    QOVADecoder() = default;
    virtual ~QOVADecoder() = default;
    QOVADecoder(const QOVADecoder&) = delete;
    QOVADecoder& operator=(const QOVADecoder&) = delete;

    virtual bool SetSize(int width, int height, int bitmapIndex) = 0;
    virtual void FreeBuffers() = 0;
    virtual bool Init(int first, int second, int width, int height) = 0;

    const QOVABmp& Bitmap(int index) const { return bitmaps_[index]; }

  protected:
    QOVABmp bitmaps_[kBitmapCount];
};

class QOVADecoderMpeg4 : public QOVADecoder {
  public:
    static constexpr int kWorkBuffers = 7;

    QOVADecoderMpeg4();
    ~QOVADecoderMpeg4() override;

    // Sizes the work buffers and the bitmap slot for three 24-bit pictures with rows padded
    // to 4 bytes. The current size answers true at once. A size of 0 or less, one whose
    // bitmap would not fit a signed 32-bit byte count, or a slot index other than 0 is
    // refused with false and changes nothing.
    bool SetSize(int width, int height, int bitmapIndex) override;
    void FreeBuffers() override;
    // SetSize(width, height, 0); on success keeps the two values and answers true.
    bool Init(int first, int second, int width, int height) override;

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool HasWorkBuffers() const;
    bool SizeSet() const { return sizeSet_; }

  private:
    int32_t workSizes_[kWorkBuffers] = {};
    int32_t width_ = 1280;
    int32_t height_ = 1024;
    int32_t valueA_ = 5;
    int32_t valueB_ = 0;
    std::unique_ptr<uint8_t[]> work_[kWorkBuffers];
    uint8_t* currentPixels_ = nullptr;
    int32_t initFirst_ = 0;
    int32_t initSecond_ = 0;
    bool sizeSet_ = false;
    int32_t currentWidth_ = 0;
    std::vector<uint8_t> extra_;
    bool flag_ = true;
};

}  // namespace QOVA
