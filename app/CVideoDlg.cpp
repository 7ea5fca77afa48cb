/*
 * Shows the current picture of an engine player in a pane, with zoom, dewarping and text on top. A
 * timer drives it: each Tick() fetches the picture, composes it with the texts into composed_ and
 * schedules a repaint, and paintEvent() only copies that image. Mouse and wheel handlers change
 * the zoom level, the centre or the fisheye state, and the next tick picks the change up.
 * StartDrawing() and StopDrawing() set and clear handle_, and an empty handle makes a tick do
 * nothing.
 */
#include "app/CVideoDlg.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <iterator>
#include <utility>

#include "app/CTransparentStatic.h"
#include "app/Colors.h"
#include "app/DialogFontScaler.h"
#include "app/EngineApi.h"
#include "media/CTarvPlayerImageData.h"

namespace {

constexpr int kTickMs = 33;
// Text over pictures: the overlay colour (red 231, green 177, blue 78).
constexpr COLORREF kOverlayText = 0x4EB1E7;

}  // namespace

// Fits a w x h picture into client with its aspect ratio kept. A 1600 x 800 picture in 800 x 600
// is relatively wider, so it takes the full width, height 400 and top 100. A 640 x 480 picture in
// 1280 x 720 takes the full height, width 960 and left 160.
QRect LetterboxRect(int w, int h, const QRect& client) {
    const int cw = client.width();
    const int ch = client.height();
    if (w <= 0 || h <= 0) {
        return QRect(client.left() + 5, client.top() + 3, cw, ch);
    }
    if (cw <= 0 || ch <= 0) {
        return QRect(client.left(), client.top(), 0, 0);
    }
    const float picture = static_cast<float>(w) / static_cast<float>(h);
    const float window = static_cast<float>(cw) / static_cast<float>(ch);
    if (picture >= window) {
        const int height = static_cast<int>(static_cast<float>(cw) / static_cast<float>(w) *
                                            static_cast<float>(h));
        return QRect(client.left(), client.top() + (ch - height) / 2, cw, height);
    }
    const int width =
        static_cast<int>(static_cast<float>(ch) / static_cast<float>(h) * static_cast<float>(w));
    return QRect(client.left() + (cw - width) / 2, client.top(), width, ch);
}

// Picks the part of the picture to show; each level halves its sides. For 1920 x 1080 at level 2
// the part is 960 x 540. A centre of (100, 100) would put its corner outside, so the corner is
// clamped to (0, 0) and the centre is written back as (480, 270). Writing it back keeps the
// caller's centre matched to what is shown.
QRect ZoomSource(int level, int w, int h, QPoint* centre) {
    if (level < 2 || w <= 0 || h <= 0) {
        *centre = QPoint(w / 2, h / 2);
        return QRect(0, 0, std::max(w, 0), std::max(h, 0));
    }
    const int f = 1 << (std::min(level, kMaxZoomLevel) - 1);
    const int sw = std::max(1, w / f);
    const int sh = std::max(1, h / f);
    // sw and sh never exceed w and h, so the upper bounds of both clamps stay at 0 or above, as
    // std::clamp requires.
    const int sx = std::clamp(centre->x() - sw / 2, 0, w - sw);
    const int sy = std::clamp(centre->y() - sh / 2, 0, h - sh);
    *centre = QPoint(sx + sw / 2, sy + sh / 2);
    return QRect(sx, sy, sw, sh);
}

// The centre moves against the pointer, so the picture follows the hand. With a source centre at x
// 480, a press at 300 and the pointer at 320, the new centre is 460. One pane pixel counts as one
// picture pixel, and the result may lie outside the picture until ZoomSource() clamps it.
QPoint DragCentre(const QRect& src, const QPoint& press, const QPoint& pos) {
    return QPoint(src.x() + src.width() / 2 + press.x() - pos.x(),
                  src.y() + src.height() / 2 + press.y() - pos.y());
}

// Ids 256 to 259 and negative ones stand for states without a picture; Tick() must not ask for
// pixels then.
bool ImageIdHasPicture(int id) {
    return id >= 0 && (id < 256 || id > 259);
}

// Checks that the header describes 24-bit rows which fit the buffer, before the pixels are wrapped
// in an image that reads them directly.
bool BottomUpPictureValid(const CTarvPlayerImageRGBData& picture) {
    const BITMAPINFOHEADER& hd = picture.header;
    const int w = hd.biWidth;
    const int h = hd.biHeight;
    if (hd.biBitCount != 24 || w <= 0 || h <= 0 || picture.pixels == nullptr) {
        return false;
    }
    const int64_t stride = static_cast<int64_t>(w) * 3;  // rows are not padded
    // The engine fills the header and the pixels but not always the length: the allocation is
    // the bound, and a header that claims fewer bytes than the rows need is refused.
    const int64_t bytes = stride * h;
    // A length or biSizeImage of 0 counts as not filled in and refuses nothing; only a positive
    // length or a nonzero biSizeImage is compared with the bytes needed.
    return stride <= INT32_MAX && bytes <= picture.capacity &&
           !(picture.length > 0 && bytes > picture.length) &&
           !(hd.biSizeImage != 0 && bytes > static_cast<int64_t>(hd.biSizeImage));
}

bool DrawBottomUpPicture(QPainter& painter, const CTarvPlayerImageRGBData& picture,
                         const QRect& dest, const QRect& src) {
    if (!BottomUpPictureValid(picture)) {
        return false;
    }
    return DrawBottomUpPixels(painter, picture.pixels, picture.header.biWidth,
                              picture.header.biHeight, dest, src);
}

// Knows nothing of the buffer's size: the caller must guarantee h unpadded rows of w * 3 bytes.
// The pixels must also stay valid until the call returns.
bool DrawBottomUpPixels(QPainter& painter, const uint8_t* pixels, int w, int h, const QRect& dest,
                        const QRect& src) {
    if (pixels == nullptr || w <= 0 || h <= 0) {
        return false;
    }
    const int64_t stride = static_cast<int64_t>(w) * 3;
    const QRect whole(0, 0, w, h);
    // Only the source is cut to the picture. The destination keeps its size, so a source reaching
    // outside is stretched to fill it.
    const QRect s = src.intersected(whole);
    if (s.isEmpty() || dest.isEmpty()) {
        return false;
    }
    // The engine's memory wrapped without a copy; buffer row 0 is the picture's bottom row.
    const QImage image(pixels, w, h, static_cast<qsizetype>(stride), QImage::Format_BGR888);
    // Picture rows [s.top, s.bottom] counted from the top are buffer rows counted from the bottom.
    const QRect bufferSrc(s.x(), h - s.y() - s.height(), s.width(), s.height());
    // The transform maps y to 2 * dest.y + dest.height - y, which mirrors dest onto itself. For a
    // top of 100 and a height of 400 the shift is 600, so 100 goes to 500 and 500 to 100. This
    // turns the bottom-up rows upright, and save and restore keep the flip away from the texts
    // drawn later.
    painter.save();
    painter.translate(0, 2 * dest.y() + dest.height());
    painter.scale(1, -1);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(dest, image, bufferSrc);
    painter.restore();
    return true;
}

CVideoDlg::CVideoDlg(QWidget* parent) : QWidget(parent) {
    // Qt then does not erase the background, so paintEvent() has to cover the whole pane itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::ClickFocus);
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, &CVideoDlg::Tick);
    // The no-recording display: two texts in Arial at 15 points, hidden until a playlist
    // channel without recordings asks for them.
    const QFont font = WindowsFont(QStringLiteral("Arial"), DialogFontScaler::FontHeight(15, 96.0));
    for (CTransparentStatic** text : {&noVideoText_, &noVideoDetail_}) {
        *text = new CTransparentStatic(this, kSsCenter | kSsCenterImage | kSsNoPrefix);
        (*text)->setFont(font);
        (*text)->SetTextColor(ColorFromRef(kOverlayText));
        (*text)->hide();
    }
    noVideoText_->SetText(QStringLiteral("No video ..."));
    ResetDisplay();
    BuildMenu();
}

CVideoDlg::~CVideoDlg() {
    timer_.stop();
    ResetFisheye();
}

// Zeroing lastW_ and lastH_ makes the next picture count as a new size, so Tick() lays it out
// afresh. The handle, the fisheye state and the composed image are left to the callers.
void CVideoDlg::ResetDisplay() {
    zoomLevel_ = 1;
    src_ = QRect();
    dest_ = QRect();
    centre_ = QPoint();
    press_ = QPoint();
    lastW_ = 0;
    lastH_ = 0;
    centreText_.clear();
    osd_.Reset();
}

// Leaves composed_ black at the pane's size. The minimum of 1 x 1 avoids a null image, which a
// QPainter cannot paint on; the image is reallocated only when the size differs.
void CVideoDlg::ResetComposed() {
    const QSize size = this->size().expandedTo(QSize(1, 1));
    if (composed_.size() != size) {
        composed_ = QImage(size, QImage::Format_RGB32);
    }
    composed_.fill(Qt::black);
}

void CVideoDlg::StartDrawing(const std::string& handle) {
    timer_.stop();
    handle_.clear();
    ResetDisplay();
    ResetFisheye();
    handle_ = handle;
    everHandle_ = handle;
    // Comes after ResetDisplay(), which resets osd_. The exchange empties the pending records so
    // that the next start does not show them again.
    osd_.TakeRecords(std::exchange(pendingRecords_, SideFileRecords{}));
    osd_.Resize(height());
    ResetComposed();
    StartTimer();
}

// Starting a running QTimer restarts it with the new interval, so this also serves to change the
// period.
void CVideoDlg::StartTimer() {
    timer_.start(noRecording_ ? kNoRecordingTickMs : kTickMs);
}

// Also drops records still pending, so side files for the next drawing must be handed in after
// this call and before StartDrawing().
void CVideoDlg::StopDrawing() {
    timer_.stop();
    handle_.clear();
    ResetDisplay();
    ResetFisheye();
    pendingRecords_ = SideFileRecords{};
    ResetComposed();
    // No tick follows to schedule a repaint, so the blackened image is requested here.
    update();
}

// While no handle is set, records from several calls add up in pendingRecords_; during a drawing
// they go straight to the overlay.
void CVideoDlg::TakeSideFileRecords(SideFileRecords records) {
    if (handle_.empty()) {
        // Kept for the drawing about to start (see StartDrawing).
        auto append = [](SubtitleList& to, SubtitleList& from) {
            to.insert(to.end(), std::make_move_iterator(from.begin()),
                      std::make_move_iterator(from.end()));
        };
        append(pendingRecords_.pos, records.pos);
        append(pendingRecords_.gps, records.gps);
        append(pendingRecords_.metadata, records.metadata);
        return;
    }
    osd_.TakeRecords(std::move(records));
}

void CVideoDlg::SetOsdSwitches(bool showName, bool showTime, int32_t posSeconds) {
    osd_.SetSwitches(showName, showTime, posSeconds);
}

void CVideoDlg::ShowNoRecording() {
    // Set before StartTimer(), which chooses the period by this flag.
    noRecording_ = true;
    PlaceNoRecordingTexts();
    noVideoText_->show();
    noVideoDetail_->show();
    StartTimer();
}

void CVideoDlg::HideNoRecording() {
    noVideoText_->hide();
    noVideoDetail_->hide();
    noRecording_ = false;
    // A channel that was opened again meanwhile is drawn at the picture period again.
    if (handle_.empty()) {
        timer_.stop();
    } else {
        StartTimer();
    }
}

void CVideoDlg::PlaceNoRecordingTexts() {
    // Two lines one above the other, in the middle of the pane.
    const int line = QFontMetrics(noVideoText_->font()).height() + 4;
    // With a pane height of 600 and a line of 24, the first text covers 276 to 300 and the second
    // 300 to 324.
    const QRect middle(0, height() / 2 - line, width(), line);
    noVideoText_->setGeometry(middle);
    noVideoDetail_->setGeometry(middle.translated(0, line));
}

// Looked up at each use instead of being stored. It is null for an unbound pane or one without an
// owner, so callers have to check.
CMplayer* CVideoDlg::Player() const {
    return (owner_ && boundChannel_ >= 0) ? owner_->ChannelPlayer(boundChannel_) : nullptr;
}

void CVideoDlg::Layout(int w, int h) {
    dest_ = LetterboxRect(w, h, rect());
}

void CVideoDlg::Tick() {
    if (handle_.empty()) {
        return;
    }
    IEngineApi& engine = Engine();
    // Starts as an id without a picture, so a call that leaves it unset leads to a black frame.
    int id = -1;
    engine.GetTarvPlayerImageID(handle_, &id);
    // Must precede the painter, because it may replace the image being painted on. The black fill
    // also removes the last picture from the bars beside the new one.
    ResetComposed();
    QPainter painter(&composed_);
    centreText_.clear();
    if (!ImageIdHasPicture(id)) {
        if (id == kImageIdNoVideo) {
            centreText_ = QStringLiteral("No Video...");
        }
    } else if (CTarvPlayerImageRGBData* picture = engine.GetTarvPlayerCImageRGBData(handle_, 24)) {
        const int w = picture->header.biWidth;
        const int h = picture->header.biHeight;
        if (w > 0 && h > 0) {
            // The destination depends on picture and pane size alone: a new picture size is
            // handled here, a new pane size in resizeEvent().
            if (w != lastW_ || h != lastH_) {
                lastW_ = w;
                lastH_ = h;
                Layout(w, h);
            }
            if (fisheye_.on) {
                // Drawn whole, without zoom levels.
                if (!DrawDewarped(painter, *picture)) {
                    centreText_ = QString::fromLatin1(kNoPanoramaText);
                }
            } else {
                if (zoomLevel_ < 2) {
                    centre_ = QPoint(w / 2, h / 2);
                }
                // Clamps whatever centre a drag has left since the last tick. The resulting src_
                // is also the rectangle from which DragCentre() works out the next centre.
                src_ = ZoomSource(zoomLevel_, w, h, &centre_);
                DrawBottomUpPicture(painter, *picture, dest_, src_);
            }
        }
    }
    // Until a picture has given its size, the pane's own size is used, which makes dest_ the whole
    // pane for the overlay.
    if (lastW_ == 0 || lastH_ == 0) {
        Layout(width(), height());
    }
    // The text goes over the picture: names, time and side files, then the status text.
    osd_.Update(engine, handle_);
    osd_.Draw(painter, dest_);
    osd_.DrawCenter(painter, rect(), centreText_);
    // Painting on composed_ ends before paintEvent() can read it; update() only schedules that
    // repaint.
    painter.end();
    update();
}

void CVideoDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (composed_.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.drawImage(0, 0, composed_);
    // Any part of the pane not yet composed (just grown) stays black.
    if (composed_.width() < width()) {
        painter.fillRect(QRect(composed_.width(), 0, width() - composed_.width(), height()),
                         Qt::black);
    }
    if (composed_.height() < height()) {
        painter.fillRect(QRect(0, composed_.height(), width(), height() - composed_.height()),
                         Qt::black);
    }
}

void CVideoDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    CMplayer* player = Player();
    if (player && player->HasHandle()) {
        Engine().ResizeTarvPlayer(player->Handle());
    }
    osd_.Resize(height());
    ResetComposed();
    if (!handle_.empty()) {
        StartTimer();
    }
    PlaceNoRecordingTexts();
    // Needed because Tick() lays out again only when the picture size changes. With no size known
    // yet, the next tick replaces this result by the whole pane.
    Layout(lastW_, lastH_);
}

void CVideoDlg::mousePressEvent(QMouseEvent* event) {
    if (boundChannel_ < 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton) {
        LeftButtonDown(event->position().toPoint());
    }
    QWidget::mousePressEvent(event);
}

void CVideoDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (boundChannel_ < 0) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton) {
        LeftButtonUp();
    } else if (event->button() == Qt::RightButton) {
        RightButtonUp(event->position().toPoint());
    }
    QWidget::mouseReleaseEvent(event);
}

// A drag needs the held flag that LeftButtonDown() sets on the player, so without a player nothing
// moves. Only centre_ or the fisheye state changes here; the picture follows at the next tick.
void CVideoDlg::mouseMoveEvent(QMouseEvent* event) {
    CMplayer* player = Player();
    if (boundChannel_ >= 0 && player && player->PointerHeld()) {
        const QPoint pos = event->position().toPoint();
        if (fisheye_.on) {
            fisheye_.Move(pos.x(), pos.y());
        } else {
            centre_ = DragCentre(src_, press_, pos);
        }
    }
    QWidget::mouseMoveEvent(event);
}

void CVideoDlg::mouseDoubleClickEvent(QMouseEvent* event) {
    if (boundChannel_ >= 0 && owner_) {
        owner_->PaneDoubleClicked(paneNumber_);
    }
    QWidget::mouseDoubleClickEvent(event);
}

// Zoom stays between 1, the whole picture, and kMaxZoomLevel. An unbound pane, or a player without
// data, passes the event to the base class instead of accepting it.
void CVideoDlg::wheelEvent(QWheelEvent* event) {
    CMplayer* player = Player();
    if (boundChannel_ < 0 || (player && player->PlaysNoData())) {
        QWidget::wheelEvent(event);
        return;
    }
    if (fisheye_.on) {
        fisheye_.Wheel(event->angleDelta().y() > 0);
    } else if (event->angleDelta().y() > 0) {
        zoomLevel_ = std::min(zoomLevel_ + 1, kMaxZoomLevel);
    } else {
        zoomLevel_ = std::max(zoomLevel_ - 1, 1);
    }
    event->accept();
}

// press_ is kept in pane coordinates as the fixed point of the drag.
void CVideoDlg::LeftButtonDown(const QPoint& pos) {
    press_ = pos;
    if (CMplayer* player = Player()) {
        player->SetPointerHeld(true);
    }
    if (fisheye_.on) {
        fisheye_.Press(pos.x(), pos.y(), width(), height());
    }
}

void CVideoDlg::LeftButtonUp() {
    setFocus(Qt::MouseFocusReason);
    if (owner_) {
        owner_->PaneClicked(paneNumber_);
    }
    // The player is looked up after PaneClicked() has run, so the flag is cleared on the channel
    // bound at that moment.
    if (CMplayer* player = Player()) {
        player->SetPointerHeld(false);
    }
    if (fisheye_.on) {
        fisheye_.Release();
    }
}
