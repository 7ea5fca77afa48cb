// One of the sixteen video panes. It pulls its channel's current picture from the engine on a
// 33 ms timer, composes the picture (aspect ratio kept, optionally zoomed and panned) and the
// centre text into an off-screen image of the pane's size, and paints that image in paintEvent.
// A click selects the pane, the wheel zooms, a drag pans, a double click toggles the one-pane view.
//
// Pictures are the engine's bottom-up 24-bit rows of width x 3 bytes (blue, green, red), not
// padded. The pane draws them through a vertical flip without copying them. Zoom and pan count
// picture rows from the top, as the user sees them.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/CMplayer.h"
#include "app/PaneFisheye.h"
#include "app/PaneOsd.h"

class CMPlayerManager;
class CTarvPlayerImageRGBData;
class CTransparentStatic;
class QAction;
class QMenu;

// Where a w x h picture goes in the client rectangle, aspect ratio kept and centred (letterbox or
// pillarbox). Without a picture size: the client rectangle moved by (5, 3).
QRect LetterboxRect(int w, int h, const QRect& client);

constexpr int kMaxZoomLevel = 7;

// The part of a w x h picture shown at a zoom level (1 = whole picture; level l shows
// 1 / 2^(l-1) of each side) around centre, clamped to the picture; rows count from the top.
// centre is moved to the middle of the result.
QRect ZoomSource(int level, int w, int h, QPoint* centre);

// The zoom centre after a drag from press to pos over the source rectangle src (picture pixels,
// unscaled): the picture follows the pointer.
QPoint DragCentre(const QRect& src, const QPoint& press, const QPoint& pos);

// Engine image ids that carry no picture; 257 marks a period without video.
bool ImageIdHasPicture(int id);
constexpr int kImageIdNoVideo = 257;

// Draws a bottom-up 24-bit picture's rows src (counted from the top) into dest. False when the
// picture's header and buffer do not describe a whole 24-bit picture.
bool DrawBottomUpPicture(QPainter& painter, const CTarvPlayerImageRGBData& picture,
                         const QRect& dest, const QRect& src);
// True when the picture's header and buffer describe a whole bottom-up 24-bit picture.
bool BottomUpPictureValid(const CTarvPlayerImageRGBData& picture);
// Draws rows src (counted from the top) of a bottom-up w x h picture of w x 3 byte rows.
bool DrawBottomUpPixels(QPainter& painter, const uint8_t* pixels, int w, int h, const QRect& dest,
                        const QRect& src);

// What a pane needs of the main window.
class IPaneOwner {
  public:
    virtual ~IPaneOwner() = default;
    // A left click released on the pane.
    virtual void PaneClicked(int pane) = 0;
    virtual void PaneDoubleClicked(int pane) = 0;
    // The channel player of a channel index, or null.
    virtual CMplayer* ChannelPlayer(int channel) = 0;
    // The channel group whose setters the pane's menu commands use, or null.
    virtual CMPlayerManager* ChannelGroup() { return nullptr; }
    // True once the current or an earlier item was a remote ("http:"/"https:") source.
    virtual bool RemoteSourceSeen() const { return false; }
    // Opens the time-divided search of 4, 9 or 12 cells for the channel.
    virtual void OpenTimeSearch(CMplayer& channel, int cells) {
        (void)channel;
        (void)cells;
    }
};

// The pane's context-menu commands.
enum PaneMenuCommand {
    kMenuDewarpDisable = 140,
    kMenuTarvDewarp = 147,
    kMenuWall = 148,
    kMenuCeiling = 149,
    kMenuGround = 150,
    kMenuPtz = 151,
    kMenuPerimeter = 152,
    kMenuQuad = 153,
    kMenuSearch2x2 = 156,
    kMenuSearch3x3 = 157,
    kMenuSearch3x4 = 158,
};

// The centre text of a pane whose fisheye view has nothing to draw.
inline constexpr char kNoPanoramaText[] = "Panorama image not detected";

class CVideoDlg : public QWidget, public IChannelPane {
    Q_OBJECT
  public:
    explicit CVideoDlg(QWidget* parent = nullptr);
    ~CVideoDlg() override;

    void SetOwner(IPaneOwner* owner) { owner_ = owner; }
    int PaneNumber() const { return paneNumber_; }
    void SetPaneNumber(int n) { paneNumber_ = n; }

    // IChannelPane
    void StartDrawing(const std::string& handle) override;
    void StopDrawing() override;
    void TakeSideFileRecords(SideFileRecords records) override;
    void SetOsdSwitches(bool showName, bool showTime, int32_t posSeconds) override;
    int BoundChannel() const override { return boundChannel_; }
    void SetBoundChannel(int channel) override { boundChannel_ = channel; }
    void RebuildMenu() override { BuildMenu(); }
    PaneFisheye* Fisheye() override { return &fisheye_; }
    bool NoRecordingShown() const override { return noRecording_; }
    // The "no recording" display of a playlist pane whose channel has no recordings: its two
    // texts over the pane, and the picture timer slowed to 500 ms. Hiding it takes the texts
    // away and stops the timer, or returns it to the picture period while the pane draws.
    void ShowNoRecording();
    void HideNoRecording() override;
    static constexpr int kNoRecordingTickMs = 500;

    bool IsDrawing() const { return !handle_.empty(); }
    // The picture timer's period, 0 while it is stopped.
    int TickPeriodMs() const { return timer_.isActive() ? timer_.interval() : 0; }
    // The texts of the no-recording display: "No video ..." and a second, empty line.
    CTransparentStatic* NoRecordingText(int line) const {
        return line == 0 ? noVideoText_ : noVideoDetail_;
    }
    // One tick of the picture timer (public so tests can drive it).
    void Tick();
    // The composed picture of the last tick.
    const QImage& Composed() const { return composed_; }
    QRect PictureRect() const { return dest_; }
    QRect SourceRect() const { return src_; }
    int ZoomLevel() const { return zoomLevel_; }
    QString CentreText() const { return centreText_; }
    // The text drawn over the picture (names, time, side files).
    const PaneOsd& Osd() const { return osd_; }
    void ResetDisplay();

    // ---- context menu and fisheye view (CVideoDlgMenu.cpp) ----
    // A new menu with the default marks (Disable, Ceiling, QUAD); clears "dewarp chosen".
    void BuildMenu();
    QMenu* Menu() const { return menu_; }
    // The menu item of a command, or null (no search items after a remote source).
    QAction* MenuAction(int command) const;
    // Marks the command's item and runs it.
    void RunMenuCommand(int command);
    // Fisheye off and the view deleted.
    void ResetFisheye();
    // This tick's dewarp of a picture drawn in the pane's picture rectangle: true when *picture
    // (the view's output, or the picture itself on the tick that sets the view up) may be drawn.
    bool Dewarp(PaneFisheye::Picture* picture);
    void OpenTimeSearch(int cells);
    // Shows the menu at a screen position (default: QMenu::popup); tests look instead.
    using MenuRunner = std::function<void(QMenu& menu, const QPoint& globalPos)>;
    static void SetMenuRunnerForTest(MenuRunner runner);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    // A pane with a channel has its own menu (on the right button's release): the request
    // for a context menu stops here rather than reaching the main window's.
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    CMplayer* Player() const;
    void LeftButtonDown(const QPoint& pos);
    void LeftButtonUp();
    void RightButtonUp(const QPoint& pos);
    // Draws the picture through the fisheye view; false when the view had nothing to draw.
    bool DrawDewarped(QPainter& painter, const CTarvPlayerImageRGBData& picture);
    void Layout(int w, int h);
    void ResetComposed();
    void StartTimer();
    void PlaceNoRecordingTexts();

    IPaneOwner* owner_ = nullptr;
    int paneNumber_ = 0;
    int boundChannel_ = -1;
    std::string handle_;      // the engine player drawn; empty = not drawing
    std::string everHandle_;  // the last handle drawn (a resize restarts the timer for it)
    QTimer timer_;
    QImage composed_;  // the pane's picture, composed off screen each tick
    int lastW_ = 0;
    int lastH_ = 0;
    QRect dest_;
    int zoomLevel_ = 1;
    QRect src_;
    QPoint centre_;
    QPoint press_;
    QString centreText_;
    bool noRecording_ = false;
    CTransparentStatic* noVideoText_ = nullptr;
    CTransparentStatic* noVideoDetail_ = nullptr;
    PaneOsd osd_;
    PaneFisheye fisheye_;
    QMenu* menu_ = nullptr;  // a child of the pane
    std::map<int, QAction*> menuActions_;
    // Records handed over while the pane is not drawing: the channel hands them over right
    // before drawing starts, and starting resets the display, so they join it after the reset.
    SideFileRecords pendingRecords_;
};
