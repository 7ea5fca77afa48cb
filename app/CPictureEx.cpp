/*
 * Loads a GIF or another picture and shows it in a widget, playing a GIF with several graphics on
 * a separate thread. Load cuts such a GIF into graphics, wraps them as one-picture GIFs that Qt
 * can decode, and prepares a drawing surface. Draw then paints the still picture into the surface
 * or starts the thread, which composes frames there under surfaceLock_. The thread raises a flag
 * that a timer in the window's thread turns into a repaint. Stop joins the thread, and has to run
 * before the frames or the surface are replaced; UnLoad begins with it for that reason.
 */
#include "app/CPictureEx.h"

#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QtDebug>
#include <algorithm>
#include <chrono>

#include "app/AppPaths.h"

namespace {

constexpr uint32_t kScreenEnd = 13;  // "GIF89a" and the logical screen descriptor
// The loading animation is a few kilobytes; anything far larger is not read into memory.
constexpr qint64 kMaxFileBytes = 32 * 1024 * 1024;
// How long Stop waits for the animation thread before it says so; it joins in any case.
constexpr int kStopWaitMs = 5000;
// How often the window looks for a new animation frame to paint.
constexpr int kRepaintPollMs = 15;
// The largest drawing surface made (64 MiB of pixels); larger screens are refused.
constexpr qint64 kMaxSurfacePixels = 16 * 1024 * 1024;

}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent) {
    repaintTimer_.setInterval(kRepaintPollMs);
    connect(&repaintTimer_, &QTimer::timeout, this, [this] {
        // Reading and clearing the flag in one step keeps a change made just afterwards for the
        // next tick. Several changes between two ticks become one repaint.
        if (surfaceChanged_.exchange(false)) {
            update();
        }
    });
}

CPictureEx::~CPictureEx() {
    // The thread must be joined here, because destroying a joinable std::thread terminates the
    // program.
    UnLoad();
}

// GIF delays count hundredths of a second: 5 gives 50 ms. Values from 0 to 4 become 100 ms, so a
// file with no delay does not spin the thread.
int CPictureEx::FrameWaitMs(int delay) {
    return delay >= 5 ? delay * 10 : 100;
}

bool CPictureEx::LoadFile() {
    return LoadFile(AppPaths::Join(AppPaths::DataDir(), "mplayer/bar.gif"));
}

bool CPictureEx::LoadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
        return false;
    }
    const QByteArray data = file.read(kMaxFileBytes);
    // A short read, or a file whose size changed meanwhile, is refused rather than decoded in
    // part.
    if (data.size() != file.size()) {
        return false;
    }
    return Load(data);
}

// Checks the header and global colour table and leaves the parser at the first block. isGif_
// becomes true only at the end, so after a failure GetNextGraphicBlock refuses to work.
bool CPictureEx::StartParse(const QByteArray& data) {
    data_ = data;
    parsePos_ = 0;
    colorTableSize_ = 0;
    isGif_ = false;
    lastGraphicSize_ = QSize();
    lastGraphicPos_ = QPoint();
    // The header and the screen descriptor must be there before any field is read.
    if (data_.size() < qsizetype(kScreenEnd) || !data_.startsWith("GIF")) {
        return false;
    }
    const uint8_t packed = Byte(10);
    uint32_t table = 0;
    if (packed & 0x80) {
        // The low three bits give the table size as a power of two, with three bytes per colour: 0
        // gives 3 << 1 = 6 bytes (2 colours), 7 gives 3 << 8 = 768 bytes (256 colours).
        table = 3u << ((packed & 7) + 1);
        if (kScreenEnd + table > uint32_t(data_.size())) {
            return false;
        }
        // The background index may point past a small table; then white stays.
        const uint32_t index = Byte(11);
        if (3 * index + 2 < table) {
            const uint32_t at = kScreenEnd + 3 * index;
            background_ = QColor(Byte(at), Byte(at + 1), Byte(at + 2));
        }
    }
    width_ = U16(6);
    height_ = U16(8);
    colorTableSize_ = table;
    isGif_ = true;
    RewindParse();
    return true;
}

void CPictureEx::RewindParse() {
    // Blocks start right after the colour table: at byte 13 without one, at 13 + 768 = 781 with
    // 256 colours.
    parsePos_ = kScreenEnd + colorTableSize_;
}

// Measures a chain of sub-blocks, each a length byte followed by that many data bytes, up to and
// including the zero length that ends it. The bytes 02 AA BB 00 step from 0 to 3 to 4 and give 4.
// An empty chain gives 1, which leaves 0 free to mean that the data ran out first.
uint32_t CPictureEx::ChainLength(uint32_t pos) const {
    const uint64_t size = uint64_t(data_.size());
    uint64_t p = pos;
    while (p < size) {
        const uint8_t n = Byte(uint32_t(p));
        p += 1u + n;
        if (n == 0) {
            return uint32_t(p - pos);
        }
    }
    return 0;
}

// Names the block at pos and sets length to its full size in bytes. Unknown always comes with
// length 0; the other kinds have a length above 0 that stays inside the data, so callers can add
// it to their position and are sure to advance.
CPictureEx::BlockKind CPictureEx::BlockAt(uint32_t pos, uint32_t& length) const {
    const uint64_t size = uint64_t(data_.size());
    length = 0;
    if (pos >= size) {
        return BlockKind::Unknown;
    }
    // A fixed part of n bytes followed by a sub-block chain; Unknown when it does not fit.
    const auto withChain = [&](uint32_t fixed, BlockKind kind) {
        // At least one byte must follow the fixed part, because the chain needs its first length
        // byte.
        if (pos + uint64_t(fixed) >= size) {
            return BlockKind::Unknown;
        }
        const uint32_t chain = ChainLength(pos + fixed);
        if (chain == 0) {
            return BlockKind::Unknown;
        }
        length = fixed + chain;
        return kind;
    };
    switch (Byte(pos)) {
        case 0x3B:
            length = 1;
            return BlockKind::Trailer;
        case 0x21:
            if (pos + 1 >= size) {
                return BlockKind::Unknown;
            }
            switch (Byte(pos + 1)) {
                case 0xFF:
                    // The fixed part is two introducer bytes, a size byte and 11 bytes of
                    // identifier. Plain text below has 12 bytes in that place, hence 15.
                    return withChain(14, BlockKind::Application);
                case 0xFE:
                    return withChain(2, BlockKind::Comment);
                case 0x01:
                    return withChain(15, BlockKind::PlainText);
                case 0xF9:
                    if (pos + 8 > size) {
                        return BlockKind::Unknown;
                    }
                    length = 8;
                    return BlockKind::Control;
                default:
                    return BlockKind::Unknown;
            }
        case 0x2C: {
            if (pos + 10 > size) {
                return BlockKind::Unknown;
            }
            const uint8_t packed = Byte(pos + 9);
            // A local colour table uses the same size formula as the global one. The 11 added
            // below are the 10 descriptor bytes and the code size byte that precedes the image
            // data.
            const uint32_t local = (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0;
            return withChain(11 + local, BlockKind::Image);
        }
        default:
            return BlockKind::Unknown;
    }
}

// Advances the parser by one graphic without keeping the result. A caller that counts this way has
// to call RewindParse before it reads the graphics.
bool CPictureEx::SkipNextGraphicBlock() {
    GraphicBlock ignored;
    const QSize size = lastGraphicSize_;
    const QPoint position = lastGraphicPos_;
    const bool found = GetNextGraphicBlock(ignored);
    // Counting leaves the plain-text fallbacks as they were.
    lastGraphicSize_ = size;
    lastGraphicPos_ = position;
    return found;
}

// Cuts out the next graphic together with its control block and returns it as a complete small
// GIF. parsePos_ moves only on success, so a call that found no graphic finds none when repeated.
bool CPictureEx::GetNextGraphicBlock(GraphicBlock& out) {
    if (!isGif_ || data_.isEmpty()) {
        return false;
    }
    out = GraphicBlock{};
    uint32_t pos = parsePos_;
    uint32_t length = 0;
    BlockKind kind = BlockAt(pos, length);
    // Extensions ahead of a graphic are dropped, so they do not end up in the cut-out GIF.
    while (kind == BlockKind::Application || kind == BlockKind::Comment) {
        pos += length;
        kind = BlockAt(pos, length);
    }
    if (kind != BlockKind::Control && kind != BlockKind::Image && kind != BlockKind::PlainText) {
        return false;
    }
    const uint32_t start = pos;
    // A graphic control applies to the image or text that follows; extensions between them
    // stay part of the graphic. A repeated control replaces the earlier one.
    while (kind == BlockKind::Control || kind == BlockKind::Application ||
           kind == BlockKind::Comment) {
        if (kind == BlockKind::Control) {
            out.delay = U16(pos + 4);
            // The disposal method sits in bits 2 to 4: a packed byte of 0x09 gives (9 >> 2) & 7 =
            // 2.
            out.disposal = (Byte(pos + 3) >> 2) & 7;
        }
        pos += length;
        kind = BlockAt(pos, length);
    }
    if (kind == BlockKind::Image) {
        lastGraphicPos_ = QPoint(U16(pos + 1), U16(pos + 3));
        lastGraphicSize_ = QSize(U16(pos + 5), U16(pos + 7));
    } else if (kind != BlockKind::PlainText) {
        return false;
    }
    // Plain text carries no image descriptor, so it takes the place and size of the last image
    // read.
    out.position = lastGraphicPos_;
    out.size = lastGraphicSize_;
    pos += length;
    parsePos_ = pos;

    // The small GIF is the original header with its colour table, the blocks of this graphic and a
    // trailer byte. The table must come along, since an image without a local table takes its
    // colours from it.
    const uint32_t head = kScreenEnd + colorTableSize_;
    out.gif.reserve(qsizetype(head + (pos - start) + 1));
    out.gif.append(data_.constData(), qsizetype(head));
    out.gif.append(data_.constData() + start, qsizetype(pos - start));
    out.gif.append(char(0x3B));
    return true;
}

// Replaces the current picture, stopping a running animation first. A failure at a later step ends
// in UnLoad, so the object is then empty instead of holding the old picture or half of the new
// one.
bool CPictureEx::Load(const QByteArray& data) {
    UnLoad();
    bool ok = false;
    if (data.startsWith("GIF")) {
        if (StartParse(data)) {
            int graphics = 0;
            while (SkipNextGraphicBlock()) {
                ++graphics;
            }
            // A single graphic needs no thread, so Qt decodes the whole file and Draw treats it
            // like any other still picture.
            if (graphics == 1) {
                still_ = QImage::fromData(data, "GIF");
                ok = !still_.isNull();
            } else if (graphics > 1 && width_ > 0 && height_ > 0 &&
                       qint64(width_) * height_ <= kMaxSurfacePixels) {
                // A screen too large for a surface is refused before any frame is decoded.
                const QRect screen(0, 0, width_, height_);
                RewindParse();
                GraphicBlock block;
                while (GetNextGraphicBlock(block)) {
                    QImage image = QImage::fromData(block.gif, "GIF");
                    if (image.isNull() || block.size.isEmpty()) {
                        continue;
                    }
                    // With one 32-bit format for frames and surface, pixels can be copied as plain
                    // QRgb values without conversion during playback.
                    image.convertTo(QImage::Format_ARGB32_Premultiplied);
                    // The decoder may give the whole screen with the frame at its place. The
                    // frame's own descriptor may claim far more than the screen (up to 65535 ×
                    // 65535): only its part on the screen is taken, so the copy stays bounded.
                    const QRect rect = QRect(block.position, block.size).intersected(screen);
                    if (image.size() != block.size) {
                        if (rect.isEmpty()) {
                            continue;
                        }
                        image = image.copy(rect);
                        block.position = rect.topLeft();
                        block.size = rect.size();
                    }
                    PictureFrame frame;
                    frame.pixels.width = image.width();
                    frame.pixels.height = image.height();
                    frame.pixels.pixels.resize(size_t(image.width()) * size_t(image.height()));
                    for (int y = 0; y < image.height(); ++y) {
                        std::copy_n(reinterpret_cast<const QRgb*>(image.constScanLine(y)),
                                    image.width(), frame.pixels.Line(y));
                    }
                    frame.width = block.size.width();
                    frame.height = block.size.height();
                    frame.left = block.position.x();
                    frame.top = block.position.y();
                    frame.delay = block.delay;
                    frame.disposal = block.disposal;
                    frames_.push_back(std::move(frame));
                }
                ok = !frames_.empty();
            }
        }
    } else {
        still_ = QImage::fromData(data);
        ok = !still_.isNull();
        if (ok) {
            width_ = still_.width();
            height_ = still_.height();
        }
    }
    // The data is needed only while loading.
    data_.clear();
    parsePos_ = 0;
    // The surface comes last because its size is known only now. This check also bounds still
    // pictures, which have not been measured before.
    if (!ok || !PrepareSurface(width_, height_)) {
        UnLoad();
        return false;
    }
    return true;
}

bool CPictureEx::PrepareSurface(int w, int h) {
    // The product is taken in 64 bits, since 65535 × 65535 does not fit an int. 4096 × 4096 is
    // exactly the limit and passes.
    if (w <= 0 || h <= 0 || qint64(w) * h > kMaxSurfacePixels) {
        return false;
    }
    resize(w, h);
    background_ = palette().color(QPalette::Button);
    const QRgb fill = palette().color(QPalette::Window).rgba();
    {
        std::lock_guard<std::mutex> lock(surfaceLock_);
        surface_.width = w;
        surface_.height = h;
        surface_.pixels.assign(size_t(w) * size_t(h), fill);
    }
    prepared_ = true;
    return true;
}

QColor CPictureEx::BackgroundColor() const {
    return background_;
}

// Returns a deep copy made under the lock, so the caller can keep it while the animation goes on.
// Before a load it is a null image.
QImage CPictureEx::Surface() const {
    std::lock_guard<std::mutex> lock(surfaceLock_);
    if (surface_.pixels.empty()) {
        return QImage();
    }
    QImage image(surface_.width, surface_.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < surface_.height; ++y) {
        std::copy_n(surface_.Line(y), surface_.width, reinterpret_cast<QRgb*>(image.scanLine(y)));
    }
    return image;
}

void CPictureEx::SetFrameHookForTest(FrameHook hook) {
    // The thread reads the hook without a lock, so it must have ended before the hook changes. The
    // animation stays stopped until the next Draw.
    Stop();
    frameHook_ = std::move(hook);
}

// Returns true only when a still picture was painted. Starting an animation, or finding one
// already running, returns false just as an unprepared object does.
bool CPictureEx::Draw() {
    if (!prepared_) {
        return false;
    }
    if (isGif_ && frames_.size() > 1) {
        // One animation at a time: a second Draw while it runs changes nothing.
        if (!thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(stopLock_);
                // Cleared before the thread starts; otherwise Stop could take the end of an
                // earlier run for the end of this one.
                threadEnded_ = false;
            }
            // Set before the thread exists, so it cannot overwrite the false that the thread
            // writes when it ends.
            running_ = true;
            repaintTimer_.start();
            thread_ = std::thread([this] {
                ThreadAnimation();
                running_ = false;
                std::lock_guard<std::mutex> lock(stopLock_);
                threadEnded_ = true;
                stopCv_.notify_all();
            });
        }
        return false;
    }
    if (still_.isNull()) {
        return false;
    }
    // Painted into a separate image first, so that the lock is held just for the copy and not for
    // the scaling.
    QImage drawn(width_, height_, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(palette().color(QPalette::Window));
    {
        QPainter painter(&drawn);
        painter.drawImage(QRect(0, 0, width_, height_), still_);
    }
    {
        std::lock_guard<std::mutex> lock(surfaceLock_);
        for (int y = 0; y < surface_.height && y < drawn.height(); ++y) {
            std::copy_n(reinterpret_cast<const QRgb*>(drawn.constScanLine(y)),
                        std::min(surface_.width, drawn.width()), surface_.Line(y));
        }
    }
    update();
    return true;
}

// Sleeps for up to ms milliseconds and returns true as soon as Stop signals. The condition is
// tested before sleeping, so a signal given earlier is not missed, and a spurious wake-up goes
// back to waiting.
bool CPictureEx::WaitStop(int ms) {
    std::unique_lock<std::mutex> lock(stopLock_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return stopSignalled_.load(); });
}

// Takes surfaceLock_ itself, so a caller must not hold it: std::mutex is not recursive.
void CPictureEx::FillBackground(const QRect& rect) {
    std::lock_guard<std::mutex> lock(surfaceLock_);
    const QRect area = rect & surface_.Rect();
    const QRgb colour = background_.rgba();
    // QRect's bottom and right are inclusive, hence the <= here and the + 1 below. A rectangle off
    // the surface gives an empty area with bottom above top, and the loop does not run.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        std::fill(surface_.Line(y) + area.left(), surface_.Line(y) + area.right() + 1, colour);
    }
}

// Copies src to dst at `at`, clipped to dst; with overOpaqueOnly, only the pixels that are not
// transparent (a GIF pixel is either opaque or transparent, so this equals drawing over).
void CPictureEx::CopyPixels(PixelBuffer& dst, const QPoint& at, const PixelBuffer& src,
                            bool overOpaqueOnly) {
    // The callers hold surfaceLock_ when a buffer is the surface. Clipping keeps the offsets
    // valid: with src placed at x = -2, the first column written is 0 and it reads src column 2.
    const QRect area = QRect(at, QSize(src.width, src.height)) & dst.Rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb* from = src.Line(y - at.y());
        QRgb* to = dst.Line(y);
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = from[x - at.x()];
            if (!overOpaqueOnly || qAlpha(pixel) != 0) {
                to[x] = pixel;
            }
        }
    }
}

// Undoes a frame before the next one is drawn: method 2 clears its rectangle, method 3 puts back
// the pixels saved beneath it, and other values leave it in place.
void CPictureEx::DisposeFrame(const PictureFrame& f) {
    if (f.disposal == 2) {
        FillBackground(QRect(f.left, f.top, f.width, f.height));
    } else if (f.disposal == 3) {
        std::lock_guard<std::mutex> lock(surfaceLock_);
        if (!savedArea_.pixels.empty()) {
            CopyPixels(surface_, savedAt_, savedArea_, false);
            // Emptied after use, so the same pixels are not restored twice.
            savedArea_ = PixelBuffer{};
        }
    }
}

// Runs on the animation thread until stopFlag_ is set. It reads frames_ without a lock, which
// holds because the list changes only while no thread is running.
void CPictureEx::ThreadAnimation() {
    const int count = int(frames_.size());
    if (currentFrame_ >= count) {
        currentFrame_ = 0;
    }
    // A restarted animation goes on cleanly from the frame where it stopped.
    DisposeFrame(frames_[size_t(currentFrame_.load())]);
    while (!stopFlag_) {
        const PictureFrame& f = frames_[size_t(currentFrame_.load())];
        const QRect rect(f.left, f.top, f.width, f.height);
        {
            std::lock_guard<std::mutex> lock(surfaceLock_);
            const QRect inside = rect & surface_.Rect();
            // The pixels underneath must be saved before the frame is copied over them, or
            // DisposeFrame would have nothing to go back to.
            if (f.disposal == 3) {
                savedArea_ = PixelBuffer{inside.width(), inside.height(), {}};
                savedArea_.pixels.resize(size_t(inside.width()) * size_t(inside.height()));
                for (int y = 0; y < inside.height(); ++y) {
                    std::copy_n(surface_.Line(inside.top() + y) + inside.left(), inside.width(),
                                savedArea_.Line(y));
                }
                savedAt_ = inside.topLeft();
            }
            CopyPixels(surface_, rect.topLeft(), f.pixels, true);
        }
        // The window's repaint timer picks the change up on its own thread.
        surfaceChanged_ = true;
        if (stopFlag_) {
            break;
        }
        const int waitMs = FrameWaitMs(f.delay);
        if (frameHook_) {
            // The hook replaces the wait, so it sets the pace. It runs on this thread with no lock
            // held.
            frameHook_(currentFrame_, waitMs, Surface());
        } else {
            WaitStop(waitMs);
        }
        // Leaving before the disposal keeps the frame on the surface and currentFrame_ pointing at
        // it. The next run disposes of it first and then draws it again.
        if (stopFlag_) {
            break;
        }
        DisposeFrame(f);
        int next = currentFrame_ + 1;
        if (next >= count) {
            next = 0;
            // Each round starts from a cleared screen, whatever the last frame's disposal left
            // behind.
            FillBackground(QRect(0, 0, width_, height_));
        }
        currentFrame_ = next;
    }
}

// Ends the animation and returns once the thread is gone; without a thread it just resets the
// flags. It must not be called from the frame hook, which runs on the thread that would be joined.
void CPictureEx::Stop() {
    stopFlag_ = true;
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        // Changed under the lock, so the thread cannot test the condition, miss the notification
        // and then sleep its full delay.
        stopSignalled_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) {
        {
            std::unique_lock<std::mutex> lock(stopLock_);
            if (!stopCv_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                  [this] { return threadEnded_.load(); })) {
                qWarning("CPictureEx: the animation thread is slow to end; waiting for it");
            }
        }
        // The frames and the surface are the thread's until it has ended.
        thread_.join();
    }
    running_ = false;
    repaintTimer_.stop();
    // The timer no longer runs, so a last frame it had not picked up is painted from here.
    if (surfaceChanged_.exchange(false)) {
        update();
    }
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        // Both stop flags are reset after the join. Any earlier, the thread could miss the
        // request; left set, the next animation would end at once.
        stopSignalled_ = false;
    }
    stopFlag_ = false;
}

void CPictureEx::UnLoad() {
    // Has to come first, since the thread uses the frames and the surface released below.
    Stop();
    still_ = QImage();
    frames_.clear();
    {
        std::lock_guard<std::mutex> lock(surfaceLock_);
        surface_ = PixelBuffer{};
        savedArea_ = PixelBuffer{};
    }
    data_.clear();
    prepared_ = false;
    isGif_ = false;
    background_ = Qt::white;
    colorTableSize_ = 0;
    parsePos_ = 0;
    currentFrame_ = 0;
    width_ = 0;
    height_ = 0;
}

void CPictureEx::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    std::lock_guard<std::mutex> lock(surfaceLock_);
    if (!surface_.pixels.empty()) {
        // A view of the pixels, drawn while the lock keeps the animation away from them.
        const QImage view(reinterpret_cast<const uchar*>(surface_.pixels.data()), surface_.width,
                          surface_.height, qsizetype(surface_.width) * 4,
                          QImage::Format_ARGB32_Premultiplied);
        painter.drawImage(0, 0, view);
    }
}
