// The channel group's fisheye setters, which the pane's context menu runs.
#include "app/CMPlayerManager.h"
#include "app/PaneFisheye.h"

// Turns the group's selected pane index into a pane pointer. An index outside 0 to kPanes - 1
// gives null, and an entry may be null too, so the setters below test the pointer before they ask
// for fisheye state.
IChannelPane* CMPlayerManager::SelectedPane() const {
    const int selected = context_.selectedPane;
    if (selected < 0 || selected >= ChannelGroupContext::kPanes)
        return nullptr;
    return context_.panes[static_cast<size_t>(selected)];
}

// With multiChannelMode 0 nothing is refused. Otherwise the bound channel decides: while it plays
// no recording, the view settings stay as they are. A pane without a channel (-1) is not refused.
bool CMPlayerManager::FisheyeRefused(const IChannelPane& pane) {
    if (context_.multiChannelMode == 0)
        return false;
    const int channel = pane.BoundChannel();
    if (channel < 0 || channel >= kChannels)
        return false;
    return channels_[static_cast<size_t>(channel)].PlaysNoData();
}

int CMPlayerManager::SetDewarp(bool on, int method, int mode) {
    IChannelPane* pane = SelectedPane();
    PaneFisheye* fisheye = pane ? pane->Fisheye() : nullptr;
    if (fisheye == nullptr)
        return 0;
    const bool refused = FisheyeRefused(*pane);
    if (on) {
        if (!refused) {
            // The view is switched on by the first choice alone; choosing again while dewarpChosen
            // is set changes just method and mode.
            if (!fisheye->dewarpChosen)
                fisheye->on = true;
            fisheye->method = method;
            fisheye->mode = mode;
        }
        // Recorded even when refused, so the choice is remembered while the view itself stays
        // untouched.
        fisheye->dewarpChosen = true;
    } else if (fisheye->dewarpChosen) {
        fisheye->dewarpChosen = false;
        if (!refused) {
            // Reset comes first, because the mode passed in has to outlast it.
            fisheye->Reset();
            fisheye->mode = mode;
        }
    }
    return 0;
}

int CMPlayerManager::SetCameraPosition(int position) {
    IChannelPane* pane = SelectedPane();
    PaneFisheye* fisheye = pane ? pane->Fisheye() : nullptr;
    if (fisheye != nullptr && !FisheyeRefused(*pane))
        fisheye->cameraPosition = position;
    return 0;
}

int CMPlayerManager::SetDisplayMode(int mode) {
    IChannelPane* pane = SelectedPane();
    PaneFisheye* fisheye = pane ? pane->Fisheye() : nullptr;
    if (fisheye != nullptr && !FisheyeRefused(*pane))
        fisheye->displayMode = mode;
    return 0;
}
