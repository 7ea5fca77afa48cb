// What the recording list panel (CNVRListDlg) needs of the main window, which implements it.
//
// The panel shows the host's media list and edits it (Delete removes entries), reads the
// channel that plays in the selected pane to draw the pause mark, asks the controller to stop,
// play an entry or enable Play, and hands the host the width the user dragged the panel to.
//
// Every call comes from the user-interface thread. The panel calls its host from its handlers
// only, never from its destructor: as a child widget of the main window it is destroyed after
// the window's own members.
#pragma once

class CControllerDlg;
class CMPlayerManager;
class CVideoManager;
class MediaItem;
class MediaList;

class IListPanelHost {
  public:
    virtual ~IListPanelHost() = default;

    // The media list the file list shows; the panel removes the entries the user deletes.
    virtual MediaList& Media() = 0;
    // The channel players: the group state before a tick stops playback, and the pause mark.
    virtual CMPlayerManager& Players() = 0;
    // The pane grid, for its selected pane.
    virtual CVideoManager& PaneGrid() = 0;
    // The channel bound to a pane, or -1.
    virtual int PaneChannel(int pane) const = 0;
    // 0 plain recordings, 1 a playlist; camera ticks count only in 1.
    virtual int MultiChannelModeValue() const = 0;
    // Opening an entry while playing backward starts it at normal speed.
    virtual void SetSpeedFactor(double factor) = 0;
    // The controller strip, or null before it exists.
    virtual CControllerDlg* Controller() const = 0;
    // The user dragged the panel's left edge: the host sizes the panel (within its limits) and
    // lays the panes out again.
    virtual void SetListPanelWidth(int width) = 0;
    // A camera's list file named a remote recording.
    virtual void NoteRemoteSource() = 0;
    // The password step of a recording about to be played; false when the user refused it.
    virtual bool CheckItemPassword(MediaItem* item) = 0;
};
