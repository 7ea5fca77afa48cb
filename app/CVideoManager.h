// The grid of the sixteen video panes: which panes a grid of 1, 4, 9 or 16 shows and where,
// which pane is selected, the colour of the frame around each shown pane, and which channel gets
// the sound.
//
// The arithmetic is pure (PlanGrid, VideoArea) so that tables test it without a window; the
// manager keeps the state and hands the results to its host (the main window), which moves the
// panes and paints the frames in the gaps between them.
#pragma once

#include <QRect>
#include <array>
#include <cstdint>

constexpr int kPaneCount = 16;
constexpr int kControllerHeight = 110;  // the controller strip below the grid

// Frame colours (COLORREF 0x00BBGGRR).
constexpr uint32_t kFrameSelected = 0xFF0000;  // blue
constexpr uint32_t kFrameNormal = 0xFFFFFF;    // white
constexpr uint32_t kFrameEvent = 0x0000FF;     // red

// Where each pane goes for one layout.
struct GridPlan {
    int firstShown = 0;
    int endShown = 1;                       // one past the last pane of the page
    std::array<QRect, kPaneCount> rects{};  // empty for hidden panes
    std::array<bool, kPaneCount> shown{};
};

// The page of a grid: the first pane shown when pane `selected` is selected (1: the pane itself;
// 4: its group of four; 9: 0 or 9; 16: 0). A grid size other than 4, 9 or 16 counts as 1.
int FirstShownPane(int gridSize, int selected);

// Multi-channel layout: the panes of selected's page in n x n cells of the grid area
// (gridWidth x gridHeight at the origin), each cell inset by 2 pixels on every side so that the
// frames fit in the gaps. Panes past 15 are left out (the second page of nine shows 9-15).
GridPlan PlanGrid(int gridSize, int selected, int gridWidth, int gridHeight);

// Single-pane layout: only `pane` (below 0 counts as 0) over the whole grid area.
GridPlan PlanSinglePane(int pane, int gridWidth, int gridHeight);

// The grid area of a main window client of clientWidth x clientHeight: less the controller strip,
// and less the list panel unless it is hidden. Never negative.
QRect VideoArea(int clientWidth, int clientHeight, int listPanelWidth, bool listPanelHidden);

// The two one-pixel rings of a pane's frame: the pane rectangle grown by 1 and by 2 pixels.
std::array<QRect, 2> FrameRings(const QRect& pane);

// What the manager needs of the main window.
class IPaneGridHost {
  public:
    virtual ~IPaneGridHost() = default;
    virtual bool MultiChannelMode() const = 0;
    virtual bool Muted() const = 0;
    // The area the panes share, in the main window's coordinates.
    virtual QRect GridArea() const = 0;
    // Moves and shows or hides pane i.
    virtual void PlacePane(int pane, const QRect& rect, bool shown) = 0;
    // The channel bound to pane i, -1 for none.
    virtual int PaneChannel(int pane) const = 0;
    // Turns the sound of a channel with an engine player on or off; false without a player.
    virtual bool SetChannelSound(int channel, bool on) = 0;
    // The frame colours changed: repaint the gaps.
    virtual void FramesChanged() = 0;
    // Pane i is now the selected one.
    virtual void PaneSelected(int) {}
};

class CVideoManager {
  public:
    explicit CVideoManager(IPaneGridHost* host = nullptr) : host_(host) {}
    virtual ~CVideoManager() = default;
    void SetHost(IPaneGridHost* host) { host_ = host; }

    // Positions the panes (multi-channel mode: the grid of gridSize around the selected pane;
    // single mode: `pane` alone), then recomputes the frames.
    void Layout(int gridSize, int pane);
    // Selects a pane and moves the sound to its channel.
    void Select(int pane);
    // White frames around the shown panes, blue around the selected one.
    void DrawFrames();

    int Selected() const { return selected_; }
    int FirstShown() const { return firstShown_; }
    int EndShown() const { return endShown_; }
    int GridSize() const { return gridSize_; }
    int RememberedGridSize() const { return rememberedGridSize_; }
    void SetRememberedGridSize(int size) { rememberedGridSize_ = size; }
    bool IsSelected(int pane) const { return pane == selected_; }
    // Shown with a frame, and its colour; colour 0 with shown false means no frame.
    bool FrameShown(int pane) const;
    uint32_t FrameColour(int pane) const;
    // Overrides the frame colour of a shown pane until the next DrawFrames (events blink).
    void SetFrameColour(int pane, uint32_t colour);
    const GridPlan& Plan() const { return plan_; }

  private:
    IPaneGridHost* host_;
    int selected_ = 0;
    int firstShown_ = 0;
    int endShown_ = 1;
    int gridSize_ = 1;
    int rememberedGridSize_ = 1;
    GridPlan plan_;
    std::array<uint32_t, kPaneCount> frameColour_{};
    std::array<bool, kPaneCount> frameShown_{};
};
