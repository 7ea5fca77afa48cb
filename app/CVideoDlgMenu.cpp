// The video pane's context menu and its fisheye view: the menu's items and marks, the right
// button's rules, the menu commands, and the dewarped drawing of each tick.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>

#include "app/CMPlayerManager.h"
#include "app/CVideoDlg.h"
#include "app/LanguageCaptions.h"
#include "app/ProfileReader.h"
#include "media/CTarvPlayerImageData.h"

namespace {

// One runner serves every pane. The function-local static is built on first use, and while it is
// empty it tests false, so RightButtonUp pops the menu up itself.
CVideoDlg::MenuRunner& RunnerForTest() {
    static CVideoDlg::MenuRunner runner;
    return runner;
}

// The captions of one menu, read from "Language.ini" once.
class Captions {
  public:
    Captions()
        : reader_(ProfileReader::FromFile(LanguageCaptions::LanguageFilePath())),
          section_(LanguageCaptions::CurrentSection()) {}
    QString operator()(const char* key, const char* defaultText) const {
        return reader_.GetString(section_, QString::fromLatin1(key), QString::fromUtf8(defaultText),
                                 LanguageCaptions::kCaptionBuffer);
    }

  private:
    const ProfileReader reader_;
    const QString section_;
};

}  // namespace

void CVideoDlg::SetMenuRunnerForTest(MenuRunner runner) {
    RunnerForTest() = std::move(runner);
}

void CVideoDlg::BuildMenu() {
    if (menu_ != nullptr) {
        // Later, in case the menu's own command got here.
        menu_->hide();
        menu_->deleteLater();
    }
    // The map holds bare pointers to actions of the old menu, which die with it. Clearing matters
    // most for the search entries: a rebuild after a remote source does not add them again, and
    // they would otherwise dangle.
    menuActions_.clear();
    fisheye_.dewarpChosen = false;
    menu_ = new QMenu(this);
    const Captions Text;
    // Connected to triggered rather than toggled, because setChecked() does not emit triggered:
    // RunMenuCommand can move the marks without running itself again. Each lambda keeps its own
    // copy of command.
    auto add = [this](QMenu* to, int command, const QString& text, bool marked) {
        QAction* action = to->addAction(text);
        action->setCheckable(true);
        action->setChecked(marked);
        connect(action, &QAction::triggered, this, [this, command] { RunMenuCommand(command); });
        menuActions_[command] = action;
    };
    QMenu* panorama = menu_->addMenu(QStringLiteral("Panorama"));
    QMenu* method = panorama->addMenu(Text("Dewarp_Method", "De-warping Method"));
    add(method, kMenuDewarpDisable, Text("De_Disable", "Disable"), true);
    add(method, kMenuTarvDewarp, QStringLiteral("TARV Dewarp"), false);
    QMenu* position = panorama->addMenu(Text("Camera_Position", "Camera Position"));
    add(position, kMenuWall, Text("CP_Wall", "Wall"), false);
    add(position, kMenuCeiling, Text("CP_Ceiling", "Ceiling"), true);
    add(position, kMenuGround, Text("CP_Ground", "Ground"), false);
    QMenu* display = panorama->addMenu(Text("Display_Mode", "Display Mode"));
    add(display, kMenuPtz, Text("DM_PTZ", "PTZ"), false);
    add(display, kMenuPerimeter, Text("DM_Perimeter", "Perimeter"), false);
    add(display, kMenuQuad, Text("DM_QUAD", "QUAD"), true);
    // Asked once per build, so a menu made before a remote source was seen keeps its search items
    // until the next BuildMenu.
    if (owner_ == nullptr || !owner_->RemoteSourceSeen()) {
        QMenu* search = menu_->addMenu(Text("TimeDividedSearch", "Time-Divided Search"));
        for (const auto& [command, text] :
             {std::pair{kMenuSearch2x2, "2x2"}, std::pair{kMenuSearch3x3, "3x3"},
              std::pair{kMenuSearch3x4, "3x4"}}) {
            QAction* action = search->addAction(QString::fromLatin1(text));
            // A structured binding cannot be captured by a lambda in C++17, hence the plain copy.
            // These items carry no mark, so they do not go through the add helper above.
            const int c = command;
            connect(action, &QAction::triggered, this, [this, c] { RunMenuCommand(c); });
            menuActions_[command] = action;
        }
    }
}

QAction* CVideoDlg::MenuAction(int command) const {
    const auto found = menuActions_.find(command);
    return found == menuActions_.end() ? nullptr : found->second;
}

void CVideoDlg::RunMenuCommand(int command) {
    // One mark in each group; the marks follow the choice even when the setter refuses it.
    auto mark = [this](std::initializer_list<int> group, int chosen) {
        // Qt flips a checkable action before it emits triggered, so choosing the item that is
        // already marked would unmark it; setting each item of the group here puts the mark back.
        for (int c : group) {
            if (QAction* action = MenuAction(c))
                action->setChecked(c == chosen);
        }
    };
    // Without an owner or a channel group the marks still move, but no setter is called.
    CMPlayerManager* group = owner_ ? owner_->ChannelGroup() : nullptr;
    switch (command) {
        case kMenuDewarpDisable:
        case kMenuTarvDewarp:
            mark({kMenuDewarpDisable, kMenuTarvDewarp}, command);
            if (group) {
                if (command == kMenuDewarpDisable)
                    group->SetDewarp(false, 1, 0);
                else
                    group->SetDewarp(true, 3, 1);
            }
            break;
        case kMenuWall:
        case kMenuCeiling:
        case kMenuGround:
            mark({kMenuWall, kMenuCeiling, kMenuGround}, command);
            if (group) {
                group->SetCameraPosition(command == kMenuWall      ? kPositionWall
                                         : command == kMenuCeiling ? kPositionCeiling
                                                                   : kPositionGround);
            }
            break;
        case kMenuPtz:
        case kMenuPerimeter:
        case kMenuQuad:
            mark({kMenuPtz, kMenuPerimeter, kMenuQuad}, command);
            if (group) {
                group->SetDisplayMode(command == kMenuPtz         ? kDisplayPtz
                                      : command == kMenuPerimeter ? kDisplayPerimeter
                                                                  : kDisplayQuad);
            }
            break;
        // The argument is the number of cells: 2x2 gives 4, 3x3 gives 9 and 3x4 gives 12.
        // OpenTimeSearch turns other counts away.
        case kMenuSearch2x2:
            OpenTimeSearch(4);
            break;
        case kMenuSearch3x3:
            OpenTimeSearch(9);
            break;
        case kMenuSearch3x4:
            OpenTimeSearch(12);
            break;
        default:
            break;
    }
}

void CVideoDlg::ResetFisheye() {
    fisheye_.Reset();
}

void CVideoDlg::OpenTimeSearch(int cells) {
    if (cells != 4 && cells != 9 && cells != 12)
        return;
    CMplayer* player = Player();
    // The player is handed on by reference, so null is turned away first; a player with an empty
    // handle is refused as well.
    if (player == nullptr || player->Handle().empty() || owner_ == nullptr)
        return;
    owner_->OpenTimeSearch(*player, cells);
}

void CVideoDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (boundChannel_ >= 0) {
        event->accept();
    } else {
        // An unbound pane (boundChannel_ starts at -1) ignores the event, and Qt then offers it to
        // the parent widget.
        event->ignore();
    }
}

void CVideoDlg::RightButtonUp(const QPoint& pos) {
    // The pane becomes the selected one first, as a left click would make it.
    LeftButtonDown(pos);
    LeftButtonUp();
    const CMplayer* player = Player();
    if (player == nullptr || menu_ == nullptr)
        return;
    // Either reading lets the menu through: a paused or backward-playing channel gets one even
    // when its status is not Playing. The selection above has already happened, so a right click
    // on a pane without a menu still goes through it.
    const ChannelPlayState state = player->GetState();
    if (player->GetStatus() != TarvPlayerStatusPlaying && state != ChannelPaused &&
        state != ChannelPlayingBackward) {
        return;  // ready, idle and failed channels have no menu
    }
    // Wall and Perimeter exclude each other: while one is in force the other is greyed out. The
    // MenuAction results are used without a null test because BuildMenu adds these items
    // unconditionally and menu_ was checked above.
    if (fisheye_.mode == 1) {
        MenuAction(kMenuWall)->setEnabled(fisheye_.displayMode != kDisplayPerimeter);
        MenuAction(kMenuPerimeter)->setEnabled(fisheye_.cameraPosition != kPositionWall);
    }
    // Evaluated whatever the mode is. Wall together with Perimeter blocks this method; either one
    // alone leaves it enabled, for instance Wall with QUAD.
    MenuAction(kMenuTarvDewarp)
        ->setEnabled(!(fisheye_.displayMode == kDisplayPerimeter &&
                       fisheye_.cameraPosition == kPositionWall));
    const QPoint at = mapToGlobal(pos);
    // popup() returns at once instead of waiting for a choice, so the command arrives later
    // through the action's triggered signal.
    if (RunnerForTest())
        RunnerForTest()(*menu_, at);
    else
        menu_->popup(at);
}

// The size of dest_ is passed to the view, so the picture rectangle must be laid out before this
// is called.
bool CVideoDlg::Dewarp(PaneFisheye::Picture* picture) {
    return fisheye_.Dewarp(picture, dest_.width(), dest_.height());
}

// Validation comes first because the header's width and height and the pixels are then used as
// they stand. shown begins as the engine's picture and Dewarp may swap in the view's output, whose
// size can differ, so everything after that call must use shown and not picture. When this fails
// before drawing, src_ and centre_ keep their earlier values.
bool CVideoDlg::DrawDewarped(QPainter& painter, const CTarvPlayerImageRGBData& picture) {
    if (!BottomUpPictureValid(picture))
        return false;
    PaneFisheye::Picture shown{picture.pixels, picture.header.biWidth, picture.header.biHeight};
    if (!Dewarp(&shown))
        return false;
    // The whole output is the source, so the pane's zoom level has no effect here. An output of
    // 1280 x 960 gives the centre (640, 480).
    src_ = QRect(0, 0, shown.width, shown.height);
    centre_ = QPoint(shown.width / 2, shown.height / 2);
    return DrawBottomUpPixels(painter, shown.pixels, shown.width, shown.height, dest_, src_);
}
