// A picture control that shows the loading animation: it splits an animated GIF into one-frame
// GIFs, decodes each, and plays them on a thread of its own into an off-screen surface that
// paintEvent copies to the window. Data that is not an animated GIF is shown as one still
// picture. Every GIF block is walked through a bounded cursor: no length from the file is used
// before it is checked against the data.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Plain pixel rows (premultiplied ARGB): the animation thread works on these without any Qt
// image or painter, whose shared caches are not meant for other threads.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    std::vector<QRgb> pixels;
    QRect Rect() const { return {0, 0, width, height}; }
    QRgb* Line(int y) { return pixels.data() + size_t(y) * size_t(width); }
    const QRgb* Line(int y) const { return pixels.data() + size_t(y) * size_t(width); }
};

struct PictureFrame {
    PixelBuffer pixels;  // the frame's own pixels, width × height
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    int delay = -1;    // hundredths of a second; -1 when the frame has no graphic control
    int disposal = 0;  // 0..7 from the graphic control; 0 when none
};

class CPictureEx : public QWidget {
    Q_OBJECT
  public:
    // One graphic found by GetNextGraphicBlock, as a GIF of its own.
    struct GraphicBlock {
        QByteArray gif;  // header, screen descriptor, global colours, the graphic, trailer
        int delay = -1;
        int disposal = 0;
        QSize size;  // from the image descriptor (kept from before for plain text)
        QPoint position;
    };

    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    // Reads "mplayer/bar.gif" from the data folder.
    bool LoadFile();
    bool LoadFile(const QString& path);
    bool Load(const QByteArray& data);
    // Starts the animation (false then), or draws the still picture (true when drawn).
    bool Draw();
    // Ends the animation thread and joins it; the current frame is kept, so Draw continues.
    void Stop();
    void UnLoad();

    // How long a frame stays: delays below 5 hundredths (also a frame without graphic
    // control) stay 100 ms, others delay × 10 ms.
    static int FrameWaitMs(int delay);

    // The GIF walker over the data given to StartParse (Load uses the same calls).
    // StartParse checks the header and the global colour table against the data's size.
    bool StartParse(const QByteArray& data);
    bool SkipNextGraphicBlock();
    bool GetNextGraphicBlock(GraphicBlock& out);
    // Back to the first block after the global colour table.
    void RewindParse();

    bool IsGif() const { return isGif_; }
    bool IsRunning() const { return running_.load(); }
    QSize PictureSize() const { return {width_, height_}; }
    QColor BackgroundColor() const;
    int CurrentFrame() const { return currentFrame_.load(); }
    const std::vector<PictureFrame>& Frames() const { return frames_; }
    // A copy of the off-screen surface.
    QImage Surface() const;

    // Tests replace the frame wait: the hook runs on the animation thread after each frame is
    // drawn, with the frame index, its wait and the surface; the real wait is skipped then.
    using FrameHook = std::function<void(int frame, int waitMs, const QImage& surface)>;
    void SetFrameHookForTest(FrameHook hook);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    enum class BlockKind { Application, Comment, Control, PlainText, Image, Trailer, Unknown };
    // The kind of the block at pos and its length; Unknown when it does not fit the data.
    BlockKind BlockAt(uint32_t pos, uint32_t& length) const;
    // Length of the sub-block chain at pos, or 0 when it runs past the data.
    uint32_t ChainLength(uint32_t pos) const;
    uint8_t Byte(uint32_t pos) const { return uint8_t(data_[qsizetype(pos)]); }
    uint16_t U16(uint32_t pos) const { return uint16_t(Byte(pos) | Byte(pos + 1) << 8); }

    bool PrepareSurface(int w, int h);
    void ThreadAnimation();
    void DisposeFrame(const PictureFrame& f);
    void FillBackground(const QRect& rect);
    // Waits on the stop event; true when stopped.
    bool WaitStop(int ms);

    // Parse state (user-interface thread, during a load).
    QByteArray data_;
    uint32_t parsePos_ = 0;
    uint32_t colorTableSize_ = 0;
    bool isGif_ = false;
    QSize lastGraphicSize_;
    QPoint lastGraphicPos_;

    // Picture state: set on the user-interface thread while no animation runs.
    int width_ = 0;
    int height_ = 0;
    QColor background_ = Qt::white;
    bool prepared_ = false;
    QImage still_;
    std::vector<PictureFrame> frames_;
    std::atomic<int> currentFrame_{0};

    static void CopyPixels(PixelBuffer& dst, const QPoint& at, const PixelBuffer& src,
                           bool overOpaqueOnly);

    mutable std::mutex surfaceLock_;  // guards surface_, savedArea_, savedAt_ (animation, paint)
    PixelBuffer surface_;
    PixelBuffer savedArea_;
    QPoint savedAt_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopFlag_{false};
    // Pairs with stopCv_: stopSignalled_ and threadEnded_ change under it, so no wake-up is lost.
    std::mutex stopLock_;
    std::condition_variable stopCv_;
    std::atomic<bool> stopSignalled_{false};
    std::atomic<bool> threadEnded_{true};
    FrameHook frameHook_;  // set before Draw, read by the animation thread
    // The animation thread only marks the surface as changed; this timer on the window's own
    // thread repaints it, so no Qt object is touched from the animation thread.
    std::atomic<bool> surfaceChanged_{false};
    QTimer repaintTimer_;
};
