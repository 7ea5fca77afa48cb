/*
 * Shows a recording as a grid of time slices, each with a preview picture taken at its start, and
 * narrows the search by zooming into one slice. Opening creates the player and the first level;
 * SliceLevel cuts a level into cells and fetches their pictures on worker threads while the event
 * loop keeps running. The levels form a stack, and painting, snapshot and export work on the
 * current one and its selected cell. Since events arrive during the waits, busy_ keeps opens and
 * zooms from nesting and delays deletion until WorkEnded. Painting also records the cell
 * rectangles that mouse selection tests.
 */
#include "app/CTimeDivideSearch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <ctime>
#include <thread>

#include "app/AppPaths.h"
#include "app/CAboutDlg.h"
#include "app/CControllerDlg.h"
#include "app/CTimeDivideSearchControl.h"
#include "app/Colors.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/PaneOsd.h"
#include "app/PreviewWorkerParam.h"
#include "app/RemoteDownload.h"
#include "app/TextTime.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "media/CTarvPlayerImageData.h"

namespace {

const QColor kFrameGrey(100, 100, 100);
const QColor kSelectedLabel(0, 140, 255);

// Standard-time offset west of UTC in seconds, as the system reports it (no daylight bias).
int64_t ZoneBiasSeconds() {
    // tzset() sets the C library's global timezone, which is positive west of Greenwich: a zone
    // one hour east gives -3600, so subtracting the bias adds that hour.
    tzset();
    return static_cast<int64_t>(timezone);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    // An addition can overflow only when both operands have the same sign, so the sign of b alone
    // tells which limit was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
    int64_t r = 0;
    // Subtracting overflows upwards only for a negative b, hence the reversed test compared with
    // SaturatingAdd.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

bool IsHttpAddress(const QString& s) {
    return s.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           s.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A rectangle given by Windows edges (right and bottom exclusive); empty when they cross.
QRect FromEdges(int left, int top, int right, int bottom) {
    // Built from width and height because QRect::right() is inclusive: edges 0 and 10 give a width
    // of 10 but a right() of 9.
    return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// r less one pixel on every side; empty (never negative) when r is too small.
QRect Shrunk(const QRect& r) {
    return QRect(r.left() + 1, r.top() + 1, std::max(0, r.width() - 2),
                 std::max(0, r.height() - 2));
}

}  // namespace

// ---------------------------------------------------------------- pure parts

SearchGridShape SearchGridFor(uint32_t cells) {
    switch (cells) {
        case 4:
            return {2, 2};
        case 9:
            return {3, 3};
        case 12:
            return {4, 3};
        default:
            return {};
    }
}

SearchGeometry ComputeSearchGeometry(const QSize& client, uint32_t cells) {
    SearchGeometry g;
    // The control bar takes the bottom strip; a window lower than the bar gives an area of height
    // 0, not a negative one.
    g.area = QRect(0, 0, std::max(0, client.width()),
                   std::max(0, client.height() - CTimeDivideSearchControl::kHeight));
    const SearchGridShape shape = SearchGridFor(cells);
    // paintEvent passes 0 cells when there is no level and then needs just the area. Leaving here
    // also keeps the divisions below from dividing by zero.
    if (shape.columns == 0)
        return g;
    // Whole pixels only: an area 1000 wide with 3 columns gives cells of 333 and leaves one pixel
    // over at the right edge.
    g.cellWidth = g.area.width() / shape.columns;
    g.cellHeight = g.area.height() / shape.rows;
    g.overlayFontHeight = std::max(1, g.cellHeight / 15);
    for (int row = 0; row < shape.rows; ++row) {
        for (int col = 0; col < shape.columns; ++col) {
            const int x = col * g.cellWidth;
            const int y = row * g.cellHeight;
            // The pixel taken off each side is where paintEvent draws the grey frames. Labels and
            // pictures are pushed in the same row-by-row order as the cells, so one index serves
            // all three lists.
            g.labels.push_back(Shrunk(QRect(x, y, g.cellWidth, kSearchLabelHeight)));
            g.pictures.push_back(Shrunk(
                FromEdges(x, y + kSearchLabelHeight, x + g.cellWidth, (row + 1) * g.cellHeight)));
        }
    }
    return g;
}

// Fits a picture of w × h into r with its proportions kept, centred in the direction that has room
// left. An empty picture or target gives an empty rectangle, which also rules out division by zero
// below.
QRect SearchPictureRect(int w, int h, const QRect& r) {
    if (w <= 0 || h <= 0 || r.width() <= 0 || r.height() <= 0)
        return QRect();
    // A picture relatively wider than the target takes the full width: 1920 × 1080 in 400 × 300
    // becomes 400 × 225, moved down by 37. The product is formed in 64 bits so that large sizes do
    // not overflow.
    if (float(w) / float(h) >= float(r.width()) / float(r.height())) {
        const int dh = static_cast<int>(int64_t(r.width()) * h / w);
        return QRect(r.left(), r.top() + (r.height() - dh) / 2, r.width(), dh);
    }
    // A relatively taller picture takes the full height: 600 × 800 in 400 × 300 becomes 225 × 300,
    // moved right by 87.
    const int dw = static_cast<int>(float(w) / float(h) * float(r.height()));
    return QRect(r.left() + (r.width() - dw) / 2, r.top(), dw, r.height());
}

void SearchExportNames(const QString& path, QString* name, QString* source) {
    // Any forward slash makes the path count as remote, and its source address is then derived
    // from it; other paths are split at the last backslash and are their own source. Without any
    // separator lastIndexOf gives -1, so the name is the whole path.
    if (path.contains(u'/')) {
        *name = path.mid(path.lastIndexOf(u'/') + 1);
        *source = RemoteRecordingSource(path);
    } else {
        *name = path.mid(path.lastIndexOf(u'\\') + 1);
        *source = path;
    }
}

// Chooses the text lines of a snapshot from the same switches as the on-screen overlay. A line
// that is switched off stays empty, and an unnamed camera is called "Shot" here, unlike on screen.
SnapshotTexts SearchSnapshotTexts(const QString& serverName, const QString& cameraName,
                                  bool showServer, bool showCamera, bool showTime, bool spanMode,
                                  int64_t baseTime, int64_t cellStart, const QLocale& locale) {
    SnapshotTexts texts;
    texts.color = ColorFromRef(kOsdLineColor);
    const QString camera = cameraName.isEmpty() ? QStringLiteral("Shot") : cameraName;
    if (showServer || showCamera)
        texts.line1 = BuildNameLine(serverName, camera, showServer, showCamera);
    // In span mode the line shows a clock time, base plus cell start; for a single file it shows
    // the position within the file.
    if (showTime) {
        texts.line2 = spanMode ? FormatOsdTime(SaturatingAdd(baseTime, cellStart), true, locale)
                               : SearchPositionText(cellStart, false, 0);
    }
    return texts;
}

// ---------------------------------------------------------------- the window

CTimeDivideSearch::CTimeDivideSearch(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("timeDivideSearch"));
    // Tells Qt not to erase the background first: paintEvent fills the whole grid area itself and
    // the control bar covers the rest.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowIcon(BrevantoIcon());
    resize(kDefaultWidth, kDefaultHeight);
    control_ = new CTimeDivideSearchControl(this, this);
    control_->setGeometry(0, height() - CTimeDivideSearchControl::kHeight, width(),
                          CTimeDivideSearchControl::kHeight);
    control_->Layout();
    download_ = new RemoteDownload(this);
    connect(download_, &RemoteDownload::Finished, this, [this](bool ok, const QString& target) {
        if (!ok)
            ShowLanguageMessage(this, QStringLiteral("ExportVideo"),
                                QStringLiteral("The recording could not be copied."));
        emit ExportFinished(ok, target);
    });
    // There is no level yet, so this disables the grid and back buttons and sets the plain title.
    UpdateControls(false);
}

CTimeDivideSearch::~CTimeDivideSearch() {
    // Never reached while busy: an open or a division joins its workers before it returns, and
    // a search asked to go away meanwhile is deleted only afterwards (DeleteWhenIdle).
    download_->Cancel();
    Close();
}

void CTimeDivideSearch::SetDisplaySwitches(bool showServer, bool showCamera, bool showTime) {
    showServer_ = showServer;
    showCamera_ = showCamera;
    showTime_ = showTime;
    update();
}

void CTimeDivideSearch::SetFolders(const QString& snapshotFolder, const QString& aviFolder) {
    snapshotFolder_ = snapshotFolder;
    aviFolder_ = aviFolder;
}

// Creates a player, registers the recording and polls until it is ready. On success handle_ holds
// the player; on failure it is destroyed and handle_ is left empty, which the other methods read
// as "no player". The info holds raw character pointers, so the caller's strings must live until
// this returns.
bool CTimeDivideSearch::OpenPlayer(const TarvPlayerInfo& info) {
    IEngineApi& engine = Engine();
    handle_ = engine.CreateTarvPlayer();
    bool ready = false;
    if (!handle_.empty() && engine.RegisterTarvPlayerInfo(handle_, info, 0) == 0) {
        // The event loop keeps running between the reads, so the program stays live; a
        // player that answers neither ready nor failed is given up after the time limit.
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // The status is read before the clock is tested, so a player that became ready during
            // the last pause still counts.
            const int status = engine.GetTarvPlayerStatus(handle_);
            if (status == TarvPlayerStatusReady) {
                ready = true;
                break;
            }
            // A search that is going away stops waiting for its player.
            if (status == TarvPlayerStatusFailed || clock.elapsed() >= openTimeLimitMs_ ||
                deleteWhenIdle_)
                break;
            // A local loop ended by a timer makes the pause without blocking the window. Any event
            // can be handled in here, which is why callers raise busy_ beforehand.
            QEventLoop loop;
            QTimer::singleShot(kStatusPollMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    if (!ready && !handle_.empty()) {
        engine.DestoryTarvPlayer(handle_);
        handle_.clear();
    }
    return ready;
}

// Opens a stretch of recordings given by clock times. Cells count in player positions from
// startPosition, and baseTime_ turns a position back into local clock time. With start 10000, end
// 13600, startPosition 500 and a bias of -3600, baseTime_ is 13100 and the level runs from 500 to
// 4100; its first cell shows 13100 + 500 = 13600, the start moved by one hour.
void CTimeDivideSearch::OpenSpan(uint32_t cells, int64_t start, int64_t end,
                                 const QString& mediaPath, uint32_t startPosition,
                                 const QString& serverName, const QString& cameraName) {
    if (Busy())
        return;
    // Raised before anything runs the event loop, so an open or zoom delivered meanwhile returns
    // at once. WorkEnded must balance it on the way out.
    ++busy_;
    {
        // Closes and reopens that the event loop delivers meanwhile wait for the end.
        PumpingWaitScope scope;
        Close();
        spanMode_ = true;
        baseTime_ = SaturatingSub(SaturatingSub(start, ZoneBiasSeconds()), startPosition);
        // These strings own the bytes that info points to, so they must stay in scope until
        // OpenPlayer has returned.
        const std::string server = CStringToUtf8(serverName);
        const std::string camera = CStringToUtf8(cameraName);
        const std::string path = CStringToUtf8(mediaPath);
        TarvPlayerInfo info{};
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.playerKind = 2;
        if (!serverName.isEmpty()) {
            info.serverName = server.c_str();
            serverName_ = serverName;
        }
        if (!cameraName.isEmpty()) {
            info.cameraName = camera.c_str();
            cameraName_ = cameraName;
        }
        info.mediaPath = path.c_str();
        info.startPosition = static_cast<int32_t>(startPosition);
        if (OpenPlayer(info)) {
            std::string text;
            // The engine is asked only for a name that is still empty; if it cannot answer yet,
            // ComposeNameLine tries again when painting.
            if (serverName_.isEmpty() && Engine().GetTarvPlayerServerName(handle_, &text) == 0)
                serverName_ = Utf8ToCString(text);
            text.clear();
            if (cameraName_.isEmpty() && Engine().GetTarvPlayerCameraName(handle_, &text) == 0)
                cameraName_ = Utf8ToCString(text);
            auto level = std::make_shared<TimeSearchLevel>(
                cells, startPosition, SaturatingAdd(startPosition, SaturatingSub(end, start)));
            // The first cell starts out selected, so zoom, snapshot and export have a target
            // before any click.
            level->selected = 0;
            levels_.push_back(level);
        }
        if (!levels_.empty()) {
            // The level becomes current before it is sliced, so the cells show at once and fill
            // with pictures as these arrive. If the player did not open, there is no level and the
            // grid stays empty.
            current_ = levels_.back();
            SliceLevel(current_);
        }
        UpdateControls(true);
        update();
    }
    // Comes last, after the waiting scope has closed, because it may schedule the deletion of this
    // window.
    WorkEnded();
}

// Opens one recording file. Positions run from 0 to the length the player reports, and the labels
// show them as positions, not as clock times.
void CTimeDivideSearch::OpenFile(uint32_t cells, const QString& mediaPath) {
    if (Busy())
        return;
    ++busy_;
    {
        PumpingWaitScope scope;
        Close();
        spanMode_ = false;
        baseTime_ = 0;
        const std::string path = CStringToUtf8(mediaPath);
        TarvPlayerInfo info{};
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.playerKind = 2;
        info.mediaPath = path.c_str();
        if (OpenPlayer(info)) {
            std::string text;
            if (cameraName_.isEmpty() && Engine().GetTarvPlayerCameraName(handle_, &text) == 0)
                cameraName_ = Utf8ToCString(text);
            auto level = std::make_shared<TimeSearchLevel>(
                cells, 0, Engine().GetTarvPlayerFileTimeLength(handle_));
            level->selected = 0;
            levels_.push_back(level);
        }
        if (!levels_.empty()) {
            current_ = levels_.back();
            SliceLevel(current_);
        }
        UpdateControls(true);
        update();
    }
    WorkEnded();
}

// Destroys the player and drops all levels. Repeating the call is harmless, since the handle is
// emptied the first time.
void CTimeDivideSearch::Close() {
    if (!handle_.empty()) {
        Engine().DestoryTarvPlayer(handle_);
        handle_.clear();
    }
    current_.reset();
    levels_.clear();
}

// Runs on a worker thread and touches only the engine and its own param. The picture must be
// stored before Signal(), as the window's thread may read it right after. A fetch without a
// picture signals too, otherwise the wait would not end.
void CTimeDivideSearch::FetchPreview(PreviewWorkerParam* param) {
    std::unique_ptr<CTarvPlayerImageRGBData> picture =
        Engine().GetTarvPlayerPreviewImageByThread(param->handle, param->time);
    if (picture)
        param->picture = PictureFromEngine(*picture);  // checked against its buffer
    param->done->Signal();
}

// Cuts the level's span into cells and fetches one picture per cell, each on its own thread.
// Returns when all workers are joined, but handles events while it waits, so callers must hold
// busy_.
void CTimeDivideSearch::SliceLevel(const std::shared_ptr<TimeSearchLevel>& level) {
    if (handle_.empty() || !level || deleteWhenIdle_)
        return;
    // Owns the params until the workers are joined; the threads, the events list and the handlers
    // hold plain pointers into them.
    std::vector<std::shared_ptr<PreviewWorkerParam>> params;
    std::vector<CompletionEvent*> events;
    std::vector<std::thread> workers;
    for (const CellSpan& span : SliceSpan(level->start, level->end, level->cellCount)) {
        auto cell = std::make_shared<TimeSearchCell>();
        cell->start = span.start;
        cell->end = span.end;
        // The cell enters the level with its times but no picture, so it can already be painted,
        // with a red cross.
        level->cells.push_back(cell);
        auto param = std::make_shared<PreviewWorkerParam>();
        param->handle = handle_;
        param->time = span.start;
        param->done = std::make_unique<CompletionEvent>();
        // The picture reaches its cell here, on this thread, when the worker's signal arrives.
        connect(param->done.get(), &CompletionEvent::signalled, this,
                [this, cell, p = param.get()] {
                    if (cell->picture.isNull())
                        cell->picture = p->picture;
                    UpdateControls(false);
                    update();
                });
        // Params and cells grow in step in this loop, so for a newly made level index i means the
        // same cell in both lists.
        events.push_back(param->done.get());
        params.push_back(param);
        workers.emplace_back(&CTimeDivideSearch::FetchPreview, param.get());
    }
    if (workers.empty())
        return;  // nothing to wait for
    // The signal handlers above run inside this wait, which is how pictures show up one by one.
    WaitForObjectsPumpingMessages(events);
    // Needed even after all signals: destroying a std::thread that has not been joined ends the
    // program, and the params must outlive their workers.
    for (std::thread& w : workers)
        w.join();
    // A wait that ended early (the program is quitting) leaves pictures undelivered.
    for (size_t i = 0; i < params.size(); ++i) {
        if (!params[i]->done->IsSignalled() && level->cells[i]->picture.isNull())
            level->cells[i]->picture = params[i]->picture;
    }
}

void CTimeDivideSearch::WorkEnded() {
    // Only the end of the outermost work deletes the window, and deleteLater is used because the
    // caller's frames are still on the stack.
    if (--busy_ == 0 && deleteWhenIdle_)
        deleteLater();
}

void CTimeDivideSearch::DeleteWhenIdle() {
    // The window disappears at once, even if the object must live on. The flag also makes
    // OpenPlayer stop polling and SliceLevel return without starting workers.
    hide();
    if (Busy())
        deleteWhenIdle_ = true;
    else
        deleteLater();
}

// Puts a new level on the stack that spans just the selected cell: a cell from 900 to 1800 becomes
// a level from 900 to 1800, cut into the given number of slices.
void CTimeDivideSearch::ZoomIn(int cells) {
    if (Busy() || !current_ || current_->selected < 0 || !current_->CanZoom())
        return;
    // The counts SearchGridFor has a shape for; any other would give a level that cannot be laid
    // out.
    if (cells != 4 && cells != 9 && cells != 12)
        return;
    const TimeSearchCell* selected = current_->SelectedCell();
    if (selected == nullptr)
        return;
    ++busy_;
    auto level = std::make_shared<TimeSearchLevel>(static_cast<uint32_t>(cells), selected->start,
                                                   selected->end);
    level->selected = 0;
    levels_.push_back(level);
    SliceLevel(level);
    // Set only after slicing, so the old level stays on screen until the fetching is over.
    current_ = level;
    UpdateControls(false);
    update();
    WorkEnded();
}

// Drops the current level and returns to the one below it, whose cells still hold their pictures,
// so nothing is fetched again.
void CTimeDivideSearch::ZoomOut() {
    if (Busy() || !current_)
        return;
    levels_.erase(std::remove(levels_.begin(), levels_.end(), current_), levels_.end());
    current_ = levels_.empty() ? nullptr : levels_.back();
    UpdateControls(true);
    update();
}

// Brings buttons, time text and title in line with the current level and selection. syncGrid also
// sets the grid choice to the level's cell count; calls after a mere selection pass false, so that
// a count picked for the next zoom is kept.
void CTimeDivideSearch::UpdateControls(bool syncGrid) {
    QString title = LanguageCaptions::Caption(QStringLiteral("TimeDividedSearch"),
                                              QStringLiteral("Time-Divided Search"));
    auto enable = [this](int id, bool on) {
        if (CxSkinButton* b = control_->Button(id))
            b->setEnabled(on);
    };
    if (current_) {
        if (const TimeSearchCell* cell = current_->SelectedCell()) {
            control_->SetTimeText(SearchSpanText(cell->start, cell->end, spanMode_, baseTime_));
        }
        const TimeSearchCell* cell = current_->SelectedCell();
        // A snapshot needs the fetched picture, while an export needs only the cell's start time.
        enable(kSearchSnapshot, cell != nullptr && !cell->picture.isNull());
        enable(kSearchExport, cell != nullptr);
        enable(kSearchNext, current_->CanZoom());
        if (syncGrid)
            control_->SetGridCount(static_cast<int>(current_->cellCount));
        for (int id : {kSearchGrid4, kSearchGrid9, kSearchGrid12})
            enable(id, true);
        title += QStringLiteral(" [%1]").arg(
            SearchSpanText(current_->start, current_->end, spanMode_, baseTime_));
    } else {
        for (int id : {kSearchGrid4, kSearchGrid9, kSearchGrid12})
            enable(id, false);
    }
    // The first level has nothing to go back to.
    enable(kSearchBack, levels_.size() > 1);
    setWindowTitle(title);
}

// ---------------------------------------------------------------- input

bool CTimeDivideSearch::SelectAt(const QPoint& pos) {
    // The rectangles come from the last paint, so nothing can be hit before the window has been
    // painted with a level.
    if (!current_ || labelRects_.empty() || labelRects_.size() != pictureRects_.size())
        return false;
    // Also bounded by the cell count, as the current level may have changed since the rectangles
    // were recorded.
    for (size_t i = 0; i < labelRects_.size() && i < current_->cells.size(); ++i) {
        if (labelRects_[i].contains(pos) || pictureRects_[i].contains(pos)) {
            current_->selected = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

void CTimeDivideSearch::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    if (SelectAt(event->position().toPoint())) {
        UpdateControls(false);
        update();
    }
}

void CTimeDivideSearch::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // A miss keeps the earlier selection, and ZoomIn then uses that cell.
    SelectAt(event->position().toPoint());
    update();
    ZoomIn(control_->GridCount());
}

void CTimeDivideSearch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();  // hides the window; the object and its player stay
        return;
    }
    QWidget::keyPressEvent(event);
}

// Only the bar is moved here; the grid is laid out anew from the window size at the next paint.
void CTimeDivideSearch::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    control_->setGeometry(0, height() - CTimeDivideSearchControl::kHeight, width(),
                          CTimeDivideSearchControl::kHeight);
    control_->Layout();
    update();
}

// ---------------------------------------------------------------- drawing

QString CTimeDivideSearch::ComposeNameLine() {
    // Names still missing are fetched and remembered, so the engine is asked at each paint only
    // until it has answered.
    if (!handle_.empty()) {
        std::string text;
        if (serverName_.isEmpty() && Engine().GetTarvPlayerServerName(handle_, &text) == 0)
            serverName_ = Utf8ToCString(text);
        text.clear();
        if (cameraName_.isEmpty() && Engine().GetTarvPlayerCameraName(handle_, &text) == 0)
            cameraName_ = Utf8ToCString(text);
    }
    return BuildNameLine(serverName_, cameraName_, showServer_, showCamera_);
}

// Gives the time at which the cell's picture was taken, or an empty line when the time is switched
// off or no player is open.
QString CTimeDivideSearch::ComposeTimeLine(const TimeSearchCell& cell) const {
    if (!showTime_ || handle_.empty())
        return QString();
    if (spanMode_)
        return FormatOsdTime(SaturatingAdd(baseTime_, cell.start), true);
    return SearchPositionText(cell.start, false, 0);
}

void CTimeDivideSearch::DrawCellOverlay(QPainter& painter, const QRect& r, const QString& line1,
                                        const QString& line2) {
    if (line1.isEmpty() && line2.isEmpty())
        return;
    painter.setPen(ColorFromRef(kOsdLineColor));
    QFont font = WindowsFont(QStringLiteral("Arial"), overlayFontHeight_, 400);
    font.setStyleStrategy(QFont::PreferAntialias);
    painter.setFont(font);
    const int flags = Qt::AlignLeft | Qt::AlignTop;
    const int l = r.left();
    const int t = r.top();
    const int right = r.left() + r.width();
    const int bottom = r.top() + r.height();
    // A single line takes the top place, whichever of the two it is, so no gap shows above a lone
    // time.
    if (line1.isEmpty() || line2.isEmpty()) {
        painter.drawText(FromEdges(l + 3, t + 3, right - 3, bottom - 3), flags,
                         line1.isEmpty() ? line2 : line1);
        return;
    }
    const int fh = overlayFontHeight_;
    painter.drawText(FromEdges(l + 3, t + 3, right - 6, bottom - 3), flags, line1);
    // The second line starts one font height lower: with a height of 20 the lines begin 3 and 23
    // pixels below the picture's top.
    painter.drawText(FromEdges(l + 3, t + 3 + fh, right - 6, bottom - 3 - fh), flags, line2);
}

void CTimeDivideSearch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const SearchGeometry g = ComputeSearchGeometry(size(), current_ ? current_->cellCount : 0);
    painter.fillRect(g.area, Qt::black);
    // Cleared before the early return, so that without a level no old rectangle can be clicked.
    labelRects_.clear();
    pictureRects_.clear();
    if (!current_)
        return;
    painter.setPen(kFrameGrey);
    // A one-pixel outline reaches one pixel past the rectangle's width and height, hence the -1 to
    // keep it inside the area.
    painter.drawRect(g.area.adjusted(0, 0, -1, -1));
    overlayFontHeight_ = g.overlayFontHeight;
    const QString nameLine = ComposeNameLine();
    QFont labelFont = WindowsFont(QStringLiteral("Arial"), 20, 400);
    labelFont.setStyleStrategy(QFont::PreferAntialias);
    // Stops at the shorter list: a level that was never sliced has no cells and shows only the
    // outer frame.
    for (size_t i = 0; i < g.labels.size() && i < current_->cells.size(); ++i) {
        const TimeSearchCell& cell = *current_->cells[i];
        const QRect label = g.labels[i];
        const QRect picture = g.pictures[i];
        painter.setPen(kFrameGrey);
        painter.setBrush(Qt::NoBrush);
        // Moves the outline into the pixel that Shrunk left free at the left and top; the
        // outline's extra pixel fills the one at the right and bottom.
        painter.drawRect(label.adjusted(-1, -1, 0, 0));
        painter.drawRect(picture.adjusted(-1, -1, 0, 0));
        labelRects_.push_back(label);
        pictureRects_.push_back(picture);
        // Filled before the text is drawn, which would otherwise be covered.
        if (static_cast<int32_t>(i) == current_->selected)
            painter.fillRect(label, kSelectedLabel);
        painter.setPen(Qt::white);
        painter.setFont(labelFont);
        painter.drawText(label, Qt::AlignCenter | Qt::TextSingleLine,
                         SearchSpanText(cell.start, cell.end, spanMode_, baseTime_));
        if (!cell.picture.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(
                SearchPictureRect(cell.picture.width(), cell.picture.height(), picture),
                cell.picture);
        } else {
            painter.setPen(QPen(QColor(255, 0, 0), 1));
            // The cross marks a picture that is still on its way or could not be fetched. Its arms
            // reach a third of the shorter side from the centre: in 300 × 200 that is 66 pixels
            // each way.
            const int side = std::min(picture.width(), picture.height()) / 3;
            const int cx = picture.left() + picture.width() / 2;
            const int cy = picture.top() + picture.height() / 2;
            painter.drawLine(cx - side, cy - side, cx + side, cy + side);
            painter.drawLine(cx + side, cy - side, cx - side, cy + side);
        }
        // Drawn last so that the texts lie on top of the picture.
        DrawCellOverlay(painter, picture, nameLine, ComposeTimeLine(cell));
    }
}

// ---------------------------------------------------------------- snapshot and export

QString CTimeDivideSearch::TakeSnapshot() {
    // Without a level, a selected cell or its picture there is nothing to save, and the result is
    // an empty string.
    if (!current_)
        return QString();
    const TimeSearchCell* cell = current_->SelectedCell();
    if (cell == nullptr || cell->picture.isNull())
        return QString();
    QDir().mkpath(snapshotFolder_);
    const QString base = SnapshotBasePath(snapshotFolder_, serverName_, cameraName_,
                                          MakeSnapshotStamp(), QStringLiteral("TDS_Snapshot_"));
    const SnapshotTexts texts =
        SearchSnapshotTexts(serverName_, cameraName_, showServer_, showCamera_, showTime_,
                            spanMode_, baseTime_, cell->start);
    // Passes on the picture as it was fetched, not the scaled copy seen in the grid.
    return WriteSnapshot(cell->picture, texts, base);
}

// Copies the recording that the engine names for the selected cell's start; the cell's end plays
// no part, so the copy is not cut to the slice. Does nothing while another copy runs.
void CTimeDivideSearch::ExportVideo() {
    if (handle_.empty() || !current_)
        return;
    const TimeSearchCell* cell = current_->SelectedCell();
    if (cell == nullptr || download_->Busy())
        return;
    std::string text;
    if (Engine().GetTarvPlayerFileTimeMediaPath(handle_, cell->start, &text) != 0 || text.empty())
        return;
    const QString path = Utf8ToCString(text);
    QString name, source;
    SearchExportNames(path, &name, &source);
    QString target;
    // A chooser that has been set replaces the file dialog, and its answer is used as it is,
    // without an added suffix.
    if (saveChooser_) {
        target = saveChooser_(aviFolder_, name);
    } else {
        target = QFileDialog::getSaveFileName(this, QString(), AppPaths::Join(aviFolder_, name),
                                              QStringLiteral("AVI (*.avi)"));
        // "clip" becomes "clip.avi", while a name that already has a suffix is kept.
        if (!target.isEmpty() && QFileInfo(target).suffix().isEmpty())
            target += QStringLiteral(".avi");
    }
    // An empty target means the choice was cancelled, which ends the export without a message or
    // signal.
    if (target.isEmpty())
        return;
    // Web addresses are downloaded, anything else is copied as a local file.
    const bool started = IsHttpAddress(source) ? download_->Start(source, target)
                                               : download_->StartLocalCopy(source, target);
    if (!started) {
        ShowLanguageMessage(this, QStringLiteral("ExportVideo"),
                            QStringLiteral("The recording could not be copied."));
        emit ExportFinished(false, target);
    }
}
