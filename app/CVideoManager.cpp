/*
 * Works out which video panes are visible and where, and keeps the selected pane, its sound and
 * the frame colours. Layout turns the grid size and the selection into a plan, has the host place
 * the panes by it and then redraws the frames. Select moves the sound and the selection and
 * redraws the frames against the existing plan, so showing a pane from another page takes a
 * further Layout. Without a host the state is still updated, over an empty area.
 */
#include "app/CVideoManager.h"

#include <algorithm>

namespace {

// A size other than 4, 9 or 16 falls back to one pane, so 12 gives side 1.
int GridSide(int gridSize) {
    switch (gridSize) {
        case 4:
            return 2;
        case 9:
            return 3;
        case 16:
            return 4;
        default:
            return 1;
    }
}

// The 2-pixel margin on each side leaves room for the two rings of FrameRings. A width of 640
// leaves 636, and tiny areas stop at 0 instead of going negative.
QRect WholeArea(int gridWidth, int gridHeight) {
    return QRect(2, 2, std::max(0, gridWidth - 4), std::max(0, gridHeight - 4));
}

}  // namespace

// Panes are shown in fixed pages: with 4 per page, pane 6 gives (6 / 4) * 4 = 4, so panes 4 to 7
// appear.
int FirstShownPane(int gridSize, int selected) {
    const int s = std::clamp(selected, 0, kPaneCount - 1);
    switch (gridSize) {
        case 4:
            return (s / 4) * 4;
        case 9:
            return s < 9 ? 0 : 9;
        case 16:
            return 0;
        default:
            return s;
    }
}

GridPlan PlanGrid(int gridSize, int selected, int gridWidth, int gridHeight) {
    GridPlan plan;
    const int n = GridSide(gridSize);
    const int size = n * n;
    plan.firstShown = FirstShownPane(size, selected);
    // This can pass the last pane: the second page of nine runs from 9 to 18 although there are
    // sixteen panes, so loops up to endShown also need the kPaneCount bound.
    plan.endShown = plan.firstShown + size;
    if (n == 1) {
        plan.rects[plan.firstShown] = WholeArea(gridWidth, gridHeight);
        plan.shown[plan.firstShown] = true;
        return plan;
    }
    // Integer division leaves spare pixels at the right and bottom: 1000 / 3 gives cells of 333
    // and one unused column.
    const int cellW = gridWidth / n;
    const int cellH = gridHeight / n;
    for (int k = 0; k < size; ++k) {
        const int pane = plan.firstShown + k;
        if (pane >= kPaneCount) {
            break;
        }
        const int c = k % n;
        const int r = k / n;
        plan.rects[pane] =
            QRect(c * cellW + 2, r * cellH + 2, std::max(0, cellW - 4), std::max(0, cellH - 4));
        plan.shown[pane] = true;
    }
    return plan;
}

GridPlan PlanSinglePane(int pane, int gridWidth, int gridHeight) {
    GridPlan plan;
    const int p = std::clamp(pane, 0, kPaneCount - 1);
    plan.firstShown = 0;
    plan.endShown = 1;
    plan.rects[p] = WholeArea(gridWidth, gridHeight);
    plan.shown[p] = true;
    return plan;
}

QRect VideoArea(int clientWidth, int clientHeight, int listPanelWidth, bool listPanelHidden) {
    const int w = clientWidth - (listPanelHidden ? 0 : listPanelWidth);
    const int h = clientHeight - kControllerHeight;
    return QRect(0, 0, std::max(0, w), std::max(0, h));
}

// The outer ring of a pane at (2, 2) starts at (0, 0), so it fills its cell's margin without
// entering the next cell.
std::array<QRect, 2> FrameRings(const QRect& pane) {
    return {pane.adjusted(-1, -1, 1, 1), pane.adjusted(-2, -2, 2, 2)};
}

void CVideoManager::Layout(int gridSize, int pane) {
    const QRect area = host_ ? host_->GridArea() : QRect();
    if (host_ && host_->MultiChannelMode()) {
        plan_ = PlanGrid(gridSize, selected_, area.width(), area.height());
        // Stored in normalised form, and left alone in single-pane mode, so the last grid size
        // survives it.
        gridSize_ = GridSide(gridSize) * GridSide(gridSize);
    } else {
        plan_ = PlanSinglePane(pane, area.width(), area.height());
    }
    firstShown_ = plan_.firstShown;
    endShown_ = plan_.endShown;
    if (host_) {
        // Hidden panes are passed on too, so those of the previous layout can be taken away. The
        // plan counts from the grid area's corner, hence the shift.
        for (int i = 0; i < kPaneCount; ++i) {
            host_->PlacePane(i, plan_.rects[i].translated(area.topLeft()), plan_.shown[i]);
        }
    }
    DrawFrames();
}

void CVideoManager::Select(int pane) {
    const int p = std::clamp(pane, 0, kPaneCount - 1);
    if (host_) {
        if (host_->MultiChannelMode()) {
            // Every bound channel is silenced first, so that at most the selected one is heard in
            // a grid.
            for (int i = 0; i < kPaneCount; ++i) {
                const int ch = host_->PaneChannel(i);
                if (ch >= 0) {
                    host_->SetChannelSound(ch, false);
                }
            }
        }
        const int ch = host_->PaneChannel(p);
        if (!host_->Muted() && ch >= 0) {
            host_->SetChannelSound(ch, true);
        }
    }
    selected_ = p;
    if (host_) {
        host_->PaneSelected(p);
    }
    DrawFrames();
}

void CVideoManager::DrawFrames() {
    // Starting afresh drops colours set through SetFrameColour, which therefore last until the
    // next Layout or Select.
    frameShown_.fill(false);
    frameColour_.fill(0);
    for (int i = firstShown_; i < endShown_ && i < kPaneCount; ++i) {
        if (plan_.shown[static_cast<size_t>(i)]) {
            frameShown_[static_cast<size_t>(i)] = true;
            frameColour_[static_cast<size_t>(i)] = kFrameNormal;
        }
    }
    // Runs after the loop so that the selected colour replaces the normal one.
    if (selected_ >= 0 && selected_ < kPaneCount && plan_.shown[static_cast<size_t>(selected_)]) {
        frameShown_[static_cast<size_t>(selected_)] = true;
        frameColour_[static_cast<size_t>(selected_)] = kFrameSelected;
    }
    if (host_) {
        host_->FramesChanged();
    }
}

bool CVideoManager::FrameShown(int pane) const {
    return pane >= 0 && pane < kPaneCount && frameShown_[static_cast<size_t>(pane)];
}

uint32_t CVideoManager::FrameColour(int pane) const {
    return FrameShown(pane) ? frameColour_[static_cast<size_t>(pane)] : 0;
}

void CVideoManager::SetFrameColour(int pane, uint32_t colour) {
    if (FrameShown(pane)) {
        frameColour_[static_cast<size_t>(pane)] = colour;
        if (host_) {
            host_->FramesChanged();
        }
    }
}
