/*
 * Works out where the playback controls sit, turns clicks and seek bar moves into calls on the
 * host and the player manager, and follows playback with a timer. Play goes through
 * host_.PlayCurrent; when that succeeds the timer starts, and its ticks move the seek bar and
 * notice the end of a recording or playlist. Stopping runs StopAll, host_.StopAll and OnStoppedAll
 * in that order, and stopRequested_ tells a wanted stop from a recording's natural end, after
 * which the next item is started. startTime_ and endTime_ hold the playlist span, in epoch
 * seconds, on which progress, end checks and seeking are based.
 */
#include "app/CControllerDlg.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QSvgRenderer>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/AppPaths.h"
#include "app/CMPlayerManager.h"
#include "app/CTransparentStatic.h"
#include "app/CVideoManager.h"
#include "app/Colors.h"
#include "app/CxSkinButton.h"
#include "app/DialogFontScaler.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/MediaItem.h"

namespace {

constexpr COLORREF kLabelText = 0xFFFFFF;
const char kBlankText[] = "0000-00-00  00:00:00";
const char kTimeFormat[] = "yyyy-MM-dd  HH:mm:ss";
// Dynamic property that marks a picker as blank. A QDateTimeEdit holds some date at any time, so
// the flag is what tells PickerTime that the date is not a real choice.
const char kBlankProperty[] = "blank";

// Engine statuses of a channel that still has something to show: playing, paused, backward,
// ready.
bool Running(int status) {
    return status == 1 || status == 2 || status == 3 || status == 5;
}

}  // namespace

// ---------------------------------------------------------------- pure parts

ControllerLayout ComputeControllerLayout(int panelWidth) {
    ControllerLayout l;
    // The right-hand 200 pixels belong to the start and end labels and pickers; the other controls
    // are placed around the centre of the rest. A panel of 1224 pixels gives w = 1024, C = 512, G
    // = 20, S = 40 and B = 5, so play starts at 491, fast at 538 and step forward at 593, exactly
    // where fast ends.
    const int w = panelWidth - 200;
    const int C = w / 2;
    const int G = w < 1024 ? 5 : 20;
    const int S = w < 1024 ? 35 : 40;
    // B doubles as the mark of a narrow panel: the value 1 also makes the volume and settings
    // buttons stack further down, so changing it here changes that test too.
    const int B = w < 924 ? 1 : 5;
    l.gap = G;
    l.splitStep = S;
    l.border = B;
    l.centre = C;
    l.play = QRect(C - 21, 49, 43, 45);
    l.pause = l.play;
    l.fast = QRect(C + 21 + B, 55, 55, 33);
    l.slow = QRect(C - B - 76, 55, 55, 33);
    l.stepForward = QRect(C + 76 + B, 55, 49, 33);
    l.stepBackward = QRect(C - B - 125, 55, 49, 33);
    l.rewind = QRect(C + 123 + B, 55, 55, 33);
    l.stop = QRect(C - B - 179, 55, 54, 33);
    l.snapshot = QRect(C - G - B - 233, 58, 54, 28);
    l.open = QRect(C - 2 * G - B - 287, 58, 54, 28);
    for (int k = 0; k < 4; ++k)
        l.split[static_cast<size_t>(k)] = QRect(C + B + 187 + k * S, 55, 37, 28);
    // A narrow panel stacks the volume and settings buttons beside the split buttons.
    const int besideSplits = C + 4 * S + G + B + 187;
    l.volume = QRect(besideSplits, B == 1 ? 40 : 55, 52, 27);
    // On a wide panel the settings button stands 2 * S to the right of the volume button; on a
    // narrow one it goes below it, volume taking y 40 to 66 and settings y 70 to 97.
    l.setting =
        B == 1 ? QRect(besideSplits, 70, 54, 28) : QRect(C + 6 * S + G + B + 187, 55, 54, 28);
    // This box overlaps the volume and settings buttons, so it is not the area for the text;
    // TimeLabelTextArea works that out.
    l.timeLabel = QRect(C + B + 357, 65, 104, 30);
    l.speedLabel = QRect(C - 2 * G - B - 387, 65, 100, 30);
    l.seekBar = QRect(C - 400, 10, 800, 17);
    l.startLabel = QRect(panelWidth - 200, 25, 55, 20);
    l.endLabel = QRect(panelWidth - 200, 60, 50, 20);
    l.startPicker = QRect(panelWidth - 138, 22, 130, 18);
    l.endPicker = QRect(panelWidth - 138, 58, 130, 18);
    return l;
}

QFont ControllerTextFont() {
    // The panel's dialog font is 8 points at 96 points per inch; Liberation Sans stands in for
    // the dialog face, as it does for Arial.
    return WindowsFont(QStringLiteral("Arial"), DialogFontScaler::FontHeight(8, 96.0));
}

// Tries sizes downwards from the base font's own and returns the first at which the text fits the
// box on one line. 0 means that nothing from 7 pixels up fits, or that the base is already smaller
// than 7; callers must turn it into a usable size before setting a font.
int FitPixelSize(const QFont& base, const QString& text, QSize box) {
    // Below this a text is no longer readable; eliding serves better.
    constexpr int kSmallest = 7;
    const int flags = Qt::TextSingleLine | Qt::TextShowMnemonic;
    QFont font = base;
    // pixelSize() is -1 for a font given in points; QFontInfo then supplies the size really used.
    for (int px = base.pixelSize() > 0 ? base.pixelSize() : QFontInfo(base).pixelSize();
         px >= kSmallest; --px) {
        font.setPixelSize(px);
        const QFontMetricsF m(font);
        // Whole pixels, rounded up: the text must fit at any device pixel ratio.
        const int width = static_cast<int>(std::ceil(m.size(flags, text).width()));
        const int height = static_cast<int>(std::ceil(m.height()));
        if (width <= box.width() && height <= box.height())
            return px;
    }
    return 0;
}

// Returns the largest rectangle inside box that touches no obstacle, by trying each pair of x
// edges with each pair of y edges. The work grows steeply with the number of obstacles, which is
// fine for the handful passed here. The result is empty when the box is wholly covered.
QRect UncoveredPart(const QRect& box, const std::vector<QRect>& obstacles) {
    std::vector<QRect> over;
    for (const QRect& o : obstacles)
        if (o.intersects(box))
            over.push_back(o.intersected(box));
    if (over.empty())
        return box;
    // Every free rectangle worth having starts and ends at the box's or an obstacle's edges.
    std::vector<int> xs{box.left(), box.right() + 1}, ys{box.top(), box.bottom() + 1};
    // QRect's right() and bottom() name the last pixel inside, so the edges are kept as one past
    // it; the candidate below takes the 1 off again. Mixing the two forms would let neighbours
    // overlap by a pixel.
    for (const QRect& o : over) {
        xs.insert(xs.end(), {o.left(), o.right() + 1});
        ys.insert(ys.end(), {o.top(), o.bottom() + 1});
    }
    // With sorted edges and no duplicates, a later index is a larger coordinate, so each candidate
    // is at least one pixel wide and high.
    for (std::vector<int>* edges : {&xs, &ys}) {
        std::sort(edges->begin(), edges->end());
        edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
    }
    QRect best;
    int64_t bestArea = 0;
    for (size_t x1 = 0; x1 < xs.size(); ++x1)
        for (size_t x2 = x1 + 1; x2 < xs.size(); ++x2)
            for (size_t y1 = 0; y1 < ys.size(); ++y1)
                for (size_t y2 = y1 + 1; y2 < ys.size(); ++y2) {
                    const QRect c(QPoint(xs[x1], ys[y1]), QPoint(xs[x2] - 1, ys[y2] - 1));
                    const int64_t area = int64_t(c.width()) * c.height();
                    // The cheap area test comes before the obstacle test. Because equal areas are
                    // skipped too, the first candidate found wins a tie, which keeps the result
                    // stable.
                    if (area <= bestArea)
                        continue;
                    const bool clear = std::none_of(
                        over.begin(), over.end(), [&](const QRect& o) { return o.intersects(c); });
                    if (clear) {
                        best = c;
                        bestArea = area;
                    }
                }
    return best;
}

// With a panel of 1224 pixels the label covers x 874 to 977 and y 65 to 94. The volume button
// reaches down to y 81 and the settings button to y 82, so the full-width strip from y 83, 104 by
// 12 = 1248, beats the 90 by 13 = 1170 area to the left of the settings button. The start and end
// controls count as obstacles only when they are on show.
QRect TimeLabelTextArea(const ControllerLayout& l, bool timeRange) {
    std::vector<QRect> near{l.volume, l.setting};
    if (timeRange)
        near.insert(near.end(), {l.startLabel, l.endLabel, l.startPicker, l.endPicker});
    return UncoveredPart(l.timeLabel, near);
}

// Built once, on first use. Each item is named by its control number, the same text the
// constructor gives the controls as object names. Play, pause and resume share one rectangle, as
// do open and export and the two sound buttons, because they take turns in one place.
const DialogTemplate& ControllerTemplate() {
    static const DialogTemplate tpl = [] {
        DialogTemplate t;
        t.width = 816;
        t.height = 68;
        t.face = QStringLiteral("Arial");
        t.pointSize = 8;
        t.weight = 400;
        const std::pair<int, QRect> items[] = {
            {kCtlOpen, QRect(120, 36, 36, 17)},        {kCtlPlay, QRect(327, 30, 29, 28)},
            {kCtlPause, QRect(327, 30, 29, 28)},       {kCtlResumePlay, QRect(327, 30, 29, 28)},
            {kCtlStop, QRect(219, 34, 36, 20)},        {kCtlFast, QRect(359, 34, 37, 20)},
            {kCtlSlow, QRect(287, 34, 37, 20)},        {kCtlRewind, QRect(427, 34, 37, 20)},
            {kCtlStepForward, QRect(395, 34, 33, 20)}, {kCtlStepBackward, QRect(255, 34, 33, 20)},
            {kCtlSplit1, QRect(469, 34, 25, 17)},      {kCtlSplit4, QRect(496, 34, 25, 17)},
            {kCtlSplit9, QRect(523, 34, 25, 17)},      {kCtlSplit16, QRect(549, 34, 25, 17)},
            {kCtlVolumeOn, QRect(589, 34, 35, 17)},    {kCtlVolumeOff, QRect(589, 34, 35, 17)},
            {kCtlSnapshot, QRect(169, 36, 36, 17)},    {kCtlExport, QRect(120, 36, 36, 17)},
            {kCtlSetting, QRect(643, 34, 36, 17)},     {kCtlTimeLabel, QRect(583, 40, 69, 18)},
            {kCtlSpeedLabel, QRect(53, 40, 67, 18)},   {kCtlStartLabel, QRect(683, 15, 37, 12)},
            {kCtlEndLabel, QRect(683, 37, 33, 12)},    {kCtlStartPicker, QRect(724, 14, 87, 11)},
            {kCtlEndPicker, QRect(724, 36, 87, 11)},   {kCtlSeekBar, QRect(75, 6, 533, 10)},
        };
        for (const auto& [id, rect] : items)
            t.items.push_back({QString::number(id), rect});
        return t;
    }();
    return tpl;
}

// Open and export exclude each other. A remote source also loses the time range, and its seek bar
// unless showSeekBar asks for it; a local source has the bar whatever the switch says.
ControllerVisibility ComputeControllerVisibility(bool remote, bool showSeekBar) {
    ControllerVisibility v;
    v.open = !remote;
    v.exportButton = remote;
    v.timeRange = !remote;
    v.seekBar = !remote || showSeekBar;
    return v;
}

// Comparing doubles exactly works here because doubling and halving powers of two is exact. A
// factor off this ladder gives an empty text, which UpdateSpeedLabel takes as a sign to change
// nothing.
QString SpeedSuffix(double factor) {
    if (factor == 8)
        return QStringLiteral("x8");
    if (factor == 4)
        return QStringLiteral("x4");
    if (factor == 2)
        return QStringLiteral("x2");
    if (factor == 1)
        return QStringLiteral("x1");
    if (factor == 0.5)
        return QStringLiteral("x1/2");
    if (factor == 0.25)
        return QStringLiteral("x1/4");
    return QString();
}

// The limit is tested before doubling, so it holds exactly only for factors on the ladder: 4
// becomes 8 and stays there, but 3 would go to 6 and then 12.
double FasterFactor(double factor) {
    return factor >= 8 ? factor : factor * 2;
}

double SlowerFactor(double factor) {
    return factor <= 0.25 ? factor : factor * 0.5;
}

bool FastEnabledAt(double factor) {
    return factor < 8;
}

// While playing backward, normal speed is the slowest allowed; faster backward play can still be
// slowed down towards it.
bool SlowEnabledAt(double factor, bool playingBackward) {
    if (factor <= 0.25)
        return false;
    return !(factor == 1 && playingBackward);
}

// Position 30 in a span of 120 gives 25. The division rounds down, so 119 of 120 is still 99, and
// 100 appears only once the span is used up. An empty or negative span gives 0, which also avoids
// dividing by zero.
int ProgressPercent(int64_t position, int64_t span) {
    if (span <= 0 || position <= 0)
        return 0;
    // position * 100 overflows only for positions beyond any recording; saturate them.
    if (position > std::numeric_limits<int64_t>::max() / 100)
        return 100;
    return static_cast<int>(std::clamp<int64_t>(position * 100 / span, 0, 100));
}

// The percentage applies to the length alone and the start offset is added afterwards: length 125,
// offset 10 and 50 percent give 62.5, cut to 62, and a target of 72. It is the inverse of the
// progress shown by ProgressTick, which subtracts the offset first.
int64_t SingleSeekTarget(int64_t fileLength, int64_t startOffset, int percent) {
    const double part = std::trunc(static_cast<double>(fileLength) * percent / 100.0);
    return startOffset + static_cast<int64_t>(part);
}

// Drops everything up to and including the marker, wherever in the path it stands; a path without
// it comes back unchanged.
QString RemoteRecordingSource(const QString& path) {
    const QString marker = QStringLiteral("ffmpeg://");
    const int at = path.indexOf(marker);
    return at < 0 ? path : path.mid(at + marker.size());
}

// Without a slash lastIndexOf gives -1, so the whole path is the name; a path that ends in a slash
// gives an empty name.
QString RemoteRecordingName(const QString& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// ---------------------------------------------------------------- the panel

CControllerDlg::CControllerDlg(IControllerHost& host, QWidget* parent)
    : QWidget(parent), host_(host) {
    // The waits in Play and TogglePause go through this replaceable function. As set here it
    // blocks the calling thread, so no events are handled meanwhile.
    sleep_ = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };

    AddButton(kCtlOpen, "open", &CControllerDlg::OpenFiles);
    AddButton(kCtlPlay, "play", &CControllerDlg::Play);
    AddButton(kCtlPause, "pause", &CControllerDlg::TogglePause);
    AddButton(kCtlResumePlay, "play", &CControllerDlg::ResumePlay);
    AddButton(kCtlStop, "stop", &CControllerDlg::Stop);
    AddButton(kCtlFast, "faster", &CControllerDlg::Faster);
    AddButton(kCtlSlow, "slower", &CControllerDlg::Slower);
    // A checkable button flips itself when clicked; Rewind then sets the checked state again from
    // the direction the players really have.
    AddButton(kCtlRewind, "reverse", &CControllerDlg::Rewind)->setCheckable(true);
    AddButton(kCtlStepForward, "step_forward", &CControllerDlg::StepForward);
    AddButton(kCtlStepBackward, "step_back", &CControllerDlg::StepBackward);
    const std::array<std::pair<int, int>, 4> splits{
        {{kCtlSplit1, 1}, {kCtlSplit4, 4}, {kCtlSplit9, 9}, {kCtlSplit16, 16}}};
    for (auto [id, n] : splits) {
        auto* b = AddButton(id, QStringLiteral("layout_%1").arg(n), nullptr);
        // The init capture makes a copy of n, since a structured binding cannot be captured by
        // name before C++20.
        connect(b, &QAbstractButton::clicked, this, [this, n = n] { SetSplit(n); });
    }
    // Each sound button is shown during the state its glyph depicts and switches to the other one:
    // the button with the muted glyph is visible while muted and turns the sound on.
    AddButton(kCtlVolumeOn, "sound_off", &CControllerDlg::SoundOn);
    AddButton(kCtlVolumeOff, "sound_on", &CControllerDlg::SoundOff);
    AddButton(kCtlSnapshot, "snapshot", &CControllerDlg::Snapshot);
    AddButton(kCtlExport, "export", &CControllerDlg::SaveRemoteRecording);
    AddButton(kCtlSetting, "settings", &CControllerDlg::OpenSettings);

    timeLabel_ = new CTransparentStatic(this);
    timeLabel_->SetText(QStringLiteral("00:00/00:00"));
    speedLabel_ = new CTransparentStatic(this);
    startLabel_ = new CTransparentStatic(this);
    endLabel_ = new CTransparentStatic(this);
    // One line each; a text longer than its label even at the smallest size is elided.
    for (CTransparentStatic* l : {timeLabel_, speedLabel_, startLabel_, endLabel_}) {
        l->SetTextColor(ColorFromRef(kLabelText));
        l->SetStyle(kSsEndEllipsis);
        l->setFont(ControllerTextFont());
    }

    startPicker_ = new QDateTimeEdit(this);
    endPicker_ = new QDateTimeEdit(this);
    connect(startPicker_, &QDateTimeEdit::dateTimeChanged, this, [this] { OnStartTimeChanged(); });
    connect(endPicker_, &QDateTimeEdit::dateTimeChanged, this, [this] { OnEndTimeChanged(); });

    // The seek bar reports by queued connection, as the bar's posted notifications did.
    seekBar_ = new CBitmapSlider(this, kCtlSeekBar);
    const QString art = CxSkinButton::ArtDir();
    seekBar_->SetBitmapChannel(AppPaths::Join(art, "seek_channel.svg"),
                               AppPaths::Join(art, "seek_channel_active.svg"), QSize(800, 17));
    seekBar_->SetBitmapThumb(AppPaths::Join(art, "seek_thumb.svg"),
                             AppPaths::Join(art, "seek_thumb_active.svg"), QSize(23, 11));
    // The range makes the bar's position a percentage, which ProgressTick writes and Seek reads
    // without any conversion.
    seekBar_->SetRange(0, 100);
    seekBar_->SetPos(0);
    seekBar_->SetMargin(2, 3, 2, 0);
    seekBar_->SetDrawFocusRect(false);
    // With a queued connection the handlers run later from the event loop, so Seek uses the
    // position the bar has then.
    connect(
        seekBar_, &CBitmapSlider::Dragging, this, [this] { OnSeekDragging(); },
        Qt::QueuedConnection);
    connect(
        seekBar_, &CBitmapSlider::Released, this, [this] { OnSeekReleased(); },
        Qt::QueuedConnection);

    // Every control answers to its number, as the template names it.
    for (int id : {kCtlTimeLabel, kCtlSpeedLabel, kCtlStartLabel, kCtlEndLabel, kCtlStartPicker,
                   kCtlEndPicker, kCtlSeekBar})
        Control(id)->setObjectName(QString::number(id));
    fontScaler_.Apply(this, ControllerTemplate(), 96.0);

    progress_.setInterval(kProgressMs);
    connect(&progress_, &QTimer::timeout, this, [this] { ProgressTick(); });

    // A missing or unreadable drawing leaves background_ empty, and paintEvent fills the panel
    // with a flat colour instead.
    const QString backgroundFile = AppPaths::Join(art, "panel_background.svg");
    if (QFileInfo::exists(backgroundFile)) {
        auto bg = std::make_unique<QSvgRenderer>(backgroundFile);
        if (bg->isValid())
            background_ = std::move(bg);
    }

    // Initial state: pickers blank and off, captions, idle buttons, sound on.
    ClearPickers();
    startPicker_->setEnabled(false);
    endPicker_->setEnabled(false);
    LoadCaptions();
    ShowIdleControls();
    SetState(kCtlVolumeOn, false);
    SetShown(kCtlVolumeOn, false);
    SetState(kCtlVolumeOff, true);
    SetShown(kCtlVolumeOff, true);
    // This already asks the host for its players, its media list and its channel mode, so the host
    // must have them ready before it constructs the panel.
    SoundOn();
    muted_ = false;
    host_.SetMutedFlag(false);
}

CControllerDlg::~CControllerDlg() = default;

// Creates a button, registers it under its number and connects its click. A null handler leaves
// the click unconnected, which the split buttons need because they pass a pane count.
CxSkinButton* CControllerDlg::AddButton(int id, const QString& glyph,
                                        void (CControllerDlg::*handler)()) {
    auto* b = new CxSkinButton(this);
    b->setObjectName(QString::number(id));
    // A glyph the artwork lacks leaves the plain button face.
    if (QFileInfo::exists(AppPaths::Join(CxSkinButton::ArtDir(), glyph + ".svg")))
        b->SetSkinGlyph(glyph);
    // A click leaves the keyboard focus where it was, so keys go on reaching the same widget as
    // before.
    b->setFocusPolicy(Qt::NoFocus);
    buttons_.insert(id, b);
    if (handler)
        connect(b, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
    return b;
}

CxSkinButton* CControllerDlg::Button(int id) const {
    return buttons_.value(id, nullptr);
}

// Looks among the buttons first, then among the other controls. An unknown number gives null,
// which SetState and SetShown ignore, while LayoutControls uses the result directly and so must
// list existing numbers.
QWidget* CControllerDlg::Control(int id) const {
    if (CxSkinButton* b = Button(id))
        return b;
    switch (id) {
        case kCtlTimeLabel:
            return timeLabel_;
        case kCtlSpeedLabel:
            return speedLabel_;
        case kCtlStartLabel:
            return startLabel_;
        case kCtlEndLabel:
            return endLabel_;
        case kCtlStartPicker:
            return startPicker_;
        case kCtlEndPicker:
            return endPicker_;
        case kCtlSeekBar:
            return seekBar_;
        default:
            return nullptr;
    }
}

void CControllerDlg::SetState(int id, bool enabled) {
    if (QWidget* w = Control(id))
        w->setEnabled(enabled);
}

void CControllerDlg::SetShown(int id, bool shown) {
    if (QWidget* w = Control(id))
        w->setVisible(shown);
}

void CControllerDlg::LoadCaptions() {
    using LanguageCaptions::Caption;
    // The caption must be set before SetSpeedLabel, which puts it in front of the suffix. It is
    // cut to one character less than the caption buffer size.
    speedCaption_ = Caption("Speed", "Speed").left(LanguageCaptions::kCaptionBuffer - 1);
    SetSpeedLabel(QStringLiteral("x1"));
    startLabel_->SetText(Caption("StartTime", "Start Time:"));
    endLabel_->SetText(Caption("EndTime", "End Time:"));
    FitLabel(startLabel_);
    FitLabel(endLabel_);
    // These buttons must already exist, since the result of Button is used without a check. The
    // tips of the two sound buttons describe the present state, as their glyphs do.
    const struct {
        int id;
        const char* key;
        const char* text;
    } tips[] = {
        {kCtlPlay, "Play", "Play"},
        {kCtlResumePlay, "Play", "Play"},
        {kCtlPause, "Pause", "Pause"},
        {kCtlStop, "Stop", "Stop"},
        {kCtlFast, "FastForward", "Fast Forward"},
        {kCtlSlow, "SlowMotion", "Slow Motion"},
        {kCtlOpen, "OpenFile", "Open File"},
        {kCtlSnapshot, "Snapshot", "Snapshot"},
        {kCtlStepBackward, "PreviousFrame", "Previous Frame"},
        {kCtlStepForward, "NextFrame", "Next Frame"},
        {kCtlRewind, "Rewind", "Rewind"},
        {kCtlSetting, "Setting", "Setting"},
        {kCtlVolumeOff, "Sound", "Sound"},
        {kCtlVolumeOn, "Mute", "Mute"},
    };
    for (const auto& t : tips)
        Button(t.id)->SetToolTipText(Caption(t.key, t.text));
}

QString CControllerDlg::SpeedLabelText() const {
    return speedLabel_->Text();
}

void CControllerDlg::SetSpeedLabel(const QString& suffix) {
    speedLabel_->SetText(QStringLiteral("%1 %2").arg(speedCaption_, suffix));
    FitLabel(speedLabel_);
    speedLabel_->update();
}

// ---------------------------------------------------------------- layout and looks

void CControllerDlg::LayoutControls() {
    // Safe to repeat at any width, as the places are computed afresh from the panel's width and
    // nothing builds on the previous layout.
    const ControllerLayout l = ComputeControllerLayout(width());
    const ControllerVisibility v =
        ComputeControllerVisibility(host_.RemoteMode(), host_.ShowSeekBarSwitch());
    // Buttons that replace one another are given the same place, so showing one and hiding the
    // other needs no new layout.
    const struct {
        int id;
        QRect rect;
    } places[] = {
        {kCtlPlay, l.play},
        {kCtlResumePlay, l.play},
        {kCtlPause, l.pause},
        {kCtlFast, l.fast},
        {kCtlSlow, l.slow},
        {kCtlStepForward, l.stepForward},
        {kCtlStepBackward, l.stepBackward},
        {kCtlRewind, l.rewind},
        {kCtlStop, l.stop},
        {kCtlSnapshot, l.snapshot},
        {kCtlOpen, l.open},
        {kCtlExport, l.open},
        {kCtlSplit1, l.split[0]},
        {kCtlSplit4, l.split[1]},
        {kCtlSplit9, l.split[2]},
        {kCtlSplit16, l.split[3]},
        {kCtlVolumeOn, l.volume},
        {kCtlVolumeOff, l.volume},
        {kCtlSetting, l.setting},
        {kCtlTimeLabel, l.timeLabel},
        {kCtlSpeedLabel, l.speedLabel},
    };
    for (const auto& p : places)
        Control(p.id)->setGeometry(p.rect);

    // The time label lies partly under the volume and settings buttons (and, on a narrow
    // panel, the end time's label); its text keeps to the part they leave free.
    const QRect timeText = TimeLabelTextArea(l, v.timeRange);
    if (timeText.isEmpty()) {
        // A right margin as wide as the label leaves no room for contents, so the time is not
        // drawn across the buttons.
        timeLabel_->setContentsMargins(0, 0, l.timeLabel.width(), 0);
    } else {
        // The margins shrink the label's contents to the free part without moving the label. For
        // the panel of 1224 pixels the free strip starts at y 83 in a label at y 65, so the top
        // margin is 18 and the others are 0.
        timeLabel_->setContentsMargins(
            timeText.left() - l.timeLabel.left(), timeText.top() - l.timeLabel.top(),
            l.timeLabel.right() - timeText.right(), l.timeLabel.bottom() - timeText.bottom());
    }

    SetShown(kCtlOpen, v.open);
    SetShown(kCtlExport, v.exportButton);
    if (v.timeRange) {
        // Only the places are set. Whether the pickers take input depends on the item that is
        // open: the main window turns them on for a playlist and off for a single recording.
        startLabel_->setGeometry(l.startLabel);
        endLabel_->setGeometry(l.endLabel);
        startPicker_->setGeometry(l.startPicker);
        endPicker_->setGeometry(l.endPicker);
    } else {
        for (int id : {kCtlStartLabel, kCtlEndLabel, kCtlStartPicker, kCtlEndPicker}) {
            SetState(id, false);
            SetShown(id, false);
        }
    }
    if (v.seekBar) {
        if (host_.RemoteMode())
            seekBar_->setEnabled(true);  // "-showseekbar" brings it back for a remote source
        seekBar_->setGeometry(l.seekBar);
        seekBar_->show();
    } else {
        seekBar_->setEnabled(false);
        seekBar_->hide();
    }
    // Must follow the new geometry and margins, because the fonts are chosen from the space they
    // leave.
    FitTexts();
    update();
}

void CControllerDlg::FitTexts() {
    for (CTransparentStatic* label : {timeLabel_, speedLabel_, startLabel_, endLabel_})
        FitLabel(label);
    for (QDateTimeEdit* picker : {startPicker_, endPicker_})
        FitPicker(picker);
}

void CControllerDlg::FitLabel(CTransparentStatic* label) {
    // Starting from the full-size font each time lets a text grow back after the label has gained
    // room or the text has become shorter.
    QFont font = ControllerTextFont();
    const int px = FitPixelSize(font, label->Text(), label->contentsRect().size());
    // Nothing fits: the smallest size, and the label elides the rest.
    font.setPixelSize(px > 0 ? px : 7);
    label->setFont(font);
}

void CControllerDlg::FitPicker(QDateTimeEdit* picker) {
    // The picker draws its text in the edit field between its frame and its buttons, inside the
    // line edit's side margins (2 pixels each, one more for the cursor); the line is centred in
    // the field's whole height.
    QStyleOptionSpinBox option;
    // The style is asked for the edit field because the frame and the button widths differ between
    // styles; the option has to describe the picker as it is now.
    option.initFrom(picker);
    option.rect = QRect(QPoint(0, 0), picker->size());
    option.frame = picker->hasFrame();
    option.buttonSymbols = picker->buttonSymbols();
    option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField |
                         QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    const QRect field = picker->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                        QStyle::SC_SpinBoxEditField, picker);
    const QSize box(field.width() - 5, field.height());
    // The widest of the blank text, the current one and a full date and time.
    QString widest = picker->specialValueText();
    const QFont base = ControllerTextFont();
    const QFontMetrics m(base);
    // Measuring a full date even while the picker is blank means the font does not have to shrink
    // when a time is set later.
    for (const QString& t : {picker->text(), QDateTime(QDate(2000, 12, 28), QTime(20, 58, 58))
                                                 .toString(QString::fromLatin1(kTimeFormat))})
        if (m.horizontalAdvance(t) > m.horizontalAdvance(widest))
            widest = t;
    QFont font = base;
    const int px = FitPixelSize(base, widest, box);
    font.setPixelSize(px > 0 ? px : 7);
    picker->setFont(font);
}

void CControllerDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutControls();
}

void CControllerDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (background_)
        background_->render(&p, QRectF(rect()));
    else
        p.fillRect(rect(), ColorFromRef(0x483F36));
}

void CControllerDlg::keyPressEvent(QKeyEvent* event) {
    // Escape deletes the list panel's selected entries; neither Escape nor Enter closes
    // anything here.
    if (event->key() == Qt::Key_Escape) {
        host_.DeleteSelectedListFiles();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Accepting the key ends it here. QWidget's own handler would ignore it, and Qt would then
        // offer it to the parent.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Play stays visible but disabled; OnStoppedAll enables it again where there is something to
// replay. The step buttons are switched off here too, unlike in the opening and ready states.
void CControllerDlg::ShowIdleControls() {
    for (int id : {kCtlFast, kCtlSlow, kCtlPlay, kCtlPause, kCtlResumePlay, kCtlSnapshot, kCtlStop,
                   kCtlRewind, kCtlStepForward, kCtlStepBackward})
        SetState(id, false);
    SetShown(kCtlPlay, true);
    SetShown(kCtlPause, false);
    SetShown(kCtlResumePlay, false);
    if (host_.RemoteMode()) {
        SetState(kCtlOpen, false);
        SetShown(kCtlOpen, false);
    }
}

// Set before the host opens an item. The host handles events while it waits for the open, so a
// button left enabled could start another command in the middle of it.
void CControllerDlg::ShowOpeningControls() {
    for (int id : {kCtlFast, kCtlSlow, kCtlPlay, kCtlPause, kCtlResumePlay, kCtlSnapshot, kCtlStop,
                   kCtlRewind})
        SetState(id, false);
    SetShown(kCtlPlay, true);
    SetShown(kCtlPause, false);
    SetShown(kCtlResumePlay, false);
    SetState(host_.RemoteMode() ? kCtlExport : kCtlOpen, false);
}

// The state after an item could not be played: Play is enabled for another try, and open or export
// is usable again.
void CControllerDlg::ShowReadyControls() {
    for (int id :
         {kCtlFast, kCtlSlow, kCtlPause, kCtlResumePlay, kCtlSnapshot, kCtlStop, kCtlRewind})
        SetState(id, false);
    SetState(kCtlPlay, true);
    SetShown(kCtlPlay, true);
    SetShown(kCtlPause, false);
    SetShown(kCtlResumePlay, false);
    SetState(host_.RemoteMode() ? kCtlExport : kCtlOpen, true);
}

// Resume is enabled although it is hidden, because TogglePause only shows it on pausing and does
// not enable it.
void CControllerDlg::ShowPlayingControls() {
    for (int id :
         {kCtlFast, kCtlSlow, kCtlPause, kCtlResumePlay, kCtlSnapshot, kCtlStop, kCtlRewind})
        SetState(id, true);
    SetState(kCtlPlay, false);
    SetShown(kCtlPlay, false);
    SetShown(kCtlPause, true);
    SetShown(kCtlResumePlay, false);
    SetState(host_.RemoteMode() ? kCtlExport : kCtlOpen, true);
}

// Brings the label and both speed buttons in line with the host's factor. At 8 Fast goes off, at
// 0.25 Slow goes off, and at 1 Slow also goes off while playing backward.
void CControllerDlg::UpdateSpeedLabel() {
    const double f = host_.SpeedFactor();
    const QString suffix = SpeedSuffix(f);
    if (suffix.isEmpty())
        return;
    SetState(kCtlFast, FastEnabledAt(f));
    SetState(kCtlSlow, SlowEnabledAt(f, host_.Players().GetGroupState() == ChannelPlayingBackward));
    SetSpeedLabel(suffix);
}

void CControllerDlg::ResetRewindButton() {
    if (reverse_) {
        Button(kCtlRewind)->setChecked(false);
        Button(kCtlRewind)->update();
    }
    reverse_ = false;
}

// ---------------------------------------------------------------- commands

void CControllerDlg::OpenFiles() {
    // Asked before the chooser appears, so that no names are picked while an earlier intake is
    // still running.
    if (host_.IntakeBusy())
        return;
    QStringList names;
    if (openChooser_) {
        names = openChooser_(this);
    } else {
        names = QFileDialog::getOpenFileNames(
            this, QString(), QString(),
            QStringLiteral("LIST & AVI & NVR (*.list *.avi *.nvr);;LIST (*.list);;AVI (*.avi);;"
                           "NVR (*.nvr)"));
    }
    if (!names.isEmpty())
        host_.OpenChosenFiles(names);
}

void CControllerDlg::Play() {
    // Cleared before anything is opened: the host checks this flag after the open to learn whether
    // a stop came in meanwhile. Clearing it later would lose that stop.
    stopRequested_ = false;
    CMPlayerManager& players = host_.Players();
    MediaList& media = host_.Media();
    if (host_.MultiChannelModeValue() != 0 && players.GetGroupState() != ChannelIdle)
        sleep_(500);
    // After a stop no item is current in single mode, so Play begins again with the first one.
    if (!media.IsEmpty() && media.CurrentIndex() < 0)
        media.SetCurrentIndex(0);
    MediaItem* item = media.GetCurrent();
    if (item == nullptr)
        return;
    ShowOpeningControls();
    const int kind = item->kind;
    if (kind == 2) {
        // The playlist plays the span the pickers show.
        int64_t t = 0;
        // A blank picker leaves the stored time as it was. An edit within the allowed range
        // changes only the picker, so this is where it takes effect.
        if (PickerTime(startPicker_, &t))
            startTime_ = t;
        if (PickerTime(endPicker_, &t))
            endTime_ = t;
    }
    // An item of another kind fails before PlayCurrent is called. A false result also covers a
    // stop that arrived during the open.
    if ((kind != 0 && kind != 1 && kind != 2) || !host_.PlayCurrent()) {
        ShowReadyControls();
        return;
    }
    StartProgressTimer();
    players.Context().sharedClock = startTime_;
    ShowPlayingControls();
    if (kind == 2)
        sleep_(500);
    // Stepping works only while paused, so both step buttons go off as soon as playback runs.
    SetState(kCtlStepBackward, false);
    SetState(kCtlStepForward, false);
    SetState(kCtlVolumeOff, !muted_);
    SetShown(kCtlVolumeOff, !muted_);
    SetState(kCtlVolumeOn, muted_);
    SetShown(kCtlVolumeOn, muted_);
    // A speed carried over from the previous recording was already applied to the channel during
    // the open; this makes the label and buttons agree with it.
    if (host_.SpeedFactor() != 1)
        UpdateSpeedLabel();
}

void CControllerDlg::TogglePause() {
    CMPlayerManager& players = host_.Players();
    if (host_.Media().GetCurrent() == nullptr)
        return;
    ResetRewindButton();
    // ReverseAll switches direction, so calling it while playing backward returns to forward play
    // before the pause.
    if (players.GetGroupState() == ChannelPlayingBackward)
        players.ReverseAll();
    // The engine needs a moment between leaving backward play and pausing.
    sleep_(300);
    host_.SetSpeedFactor(1);
    players.TogglePauseAll();
    // The buttons follow the state the players report after the toggle, not the one expected. If
    // it is neither paused nor playing, they stay as they are.
    const ChannelPlayState state = players.GetGroupState();
    if (state == ChannelPaused) {
        SetState(kCtlStepForward, true);
        SetState(kCtlStepBackward, true);
        SetState(kCtlFast, false);
        SetState(kCtlSlow, false);
        SetShown(kCtlPause, false);
        SetShown(kCtlResumePlay, true);
    } else if (state == ChannelPlaying) {
        SetState(kCtlStepForward, false);
        SetState(kCtlStepBackward, false);
        SetState(kCtlFast, true);
        SetState(kCtlSlow, true);
        SetShown(kCtlPause, true);
        SetShown(kCtlResumePlay, false);
    }
    host_.RefreshFileList(false);
}

// While paused this goes through TogglePause, which itself puts the factor back to 1. When already
// playing at another speed it returns the channels to normal speed instead.
void CControllerDlg::ResumePlay() {
    CMPlayerManager& players = host_.Players();
    const ChannelPlayState state = players.GetGroupState();
    if (state != ChannelPaused && host_.SpeedFactor() != 1) {
        host_.SetSpeedFactor(1);
        players.SetSpeedAll(1.0f);
    }
    if (state == ChannelPaused)
        TogglePause();
    StartProgressTimer();
    SetSpeedLabel(QStringLiteral("x1"));
    SetState(kCtlPause, true);
    SetState(kCtlSlow, true);
    SetState(kCtlFast, true);
    host_.RefreshFileList(false);
}

void CControllerDlg::Stop() {
    // Set before the channels close, so that neither TickSingle nor a still running PlayCurrent
    // carries on with playback after the stop.
    stopRequested_ = true;
    // In single mode nothing remains current after a stop. A playlist stays current, so Play can
    // start it again.
    if (host_.MultiChannelModeValue() == 0)
        host_.Media().SetCurrentIndex(-1);
    StopAll();
}

// Leaves stopRequested_ alone on purpose: TickSingle uses this same path between two recordings
// and tests the flag afterwards.
void CControllerDlg::StopAll() {
    StopProgressTimer();
    ResetRewindButton();
    host_.StopAll();
    OnStoppedAll();
}

// Puts the panel back to its resting state once the channels are closed. The speed factor returns
// to 1 here, so a caller that wants to keep the speed must read it beforehand.
void CControllerDlg::OnStoppedAll() {
    StopProgressTimer();
    ResetRewindButton();
    ShowIdleControls();
    if (host_.MultiChannelModeValue() != 0) {
        // A playlist can be replayed only if its last run put at least one channel in use.
        if (host_.Players().Context().channelsInUse > 0)
            SetState(kCtlPlay, true);
    } else {
        ClearPickers();
    }
    if (host_.RemoteMode())
        SetState(kCtlPlay, true);
    host_.SetSpeedFactor(1);
    SetSpeedLabel(QStringLiteral("x1"));
    host_.Players().Context().sharedClock = 0;
    seekBar_->SetPos(0);
    host_.RefreshFileList(false);
    SetShown(kCtlPlay, true);
    SetShown(kCtlPause, false);
    SetShown(kCtlResumePlay, false);
}

// A negative index stands for the item after the current one. The host starts the timer again,
// through Play or directly, if something is playing afterwards.
void CControllerDlg::PlayItemAt(int index) {
    StopProgressTimer();
    host_.PlayItemAt(index);
}

// The factor is stored with the host first and then sent to the channels, so both hold the same
// value: from 2 the next click gives 4. UpdateSpeedLabel then switches the button off at 8.
void CControllerDlg::Faster() {
    const double f = host_.SpeedFactor();
    if (f >= 8)
        return;
    host_.SetSpeedFactor(FasterFactor(f));
    host_.Players().SetSpeedAll(static_cast<float>(host_.SpeedFactor()));
    UpdateSpeedLabel();
}

void CControllerDlg::Slower() {
    const double f = host_.SpeedFactor();
    if (f <= 0.25)
        return;
    host_.SetSpeedFactor(SlowerFactor(f));
    host_.Players().SetSpeedAll(static_cast<float>(host_.SpeedFactor()));
    UpdateSpeedLabel();
}

void CControllerDlg::Rewind() {
    CMPlayerManager& players = host_.Players();
    host_.SetSpeedFactor(1);
    UpdateSpeedLabel();
    players.ReverseAll();
    SetShown(kCtlPause, true);
    SetShown(kCtlResumePlay, false);
    SetState(kCtlFast, true);
    // ReverseAll may have turned backward play on or off, so the direction is read afterwards and
    // the button, Slow and reverse_ are set from it. Slow needs setting here because
    // UpdateSpeedLabel above still saw the old direction.
    const bool backward = players.GetGroupState() == ChannelPlayingBackward;
    Button(kCtlRewind)->setChecked(backward);  // looks pressed while playing backward
    SetState(kCtlSlow, !backward);
    reverse_ = backward;
    Button(kCtlRewind)->update();
    SetState(kCtlStepBackward, false);
    SetState(kCtlStepForward, false);
}

void CControllerDlg::StepForward() {
    if (host_.Players().GetGroupState() == ChannelPaused)
        host_.Players().StepForwardAll();
}

void CControllerDlg::StepBackward() {
    if (host_.Players().GetGroupState() == ChannelPaused)
        host_.Players().StepBackwardAll();
}

void CControllerDlg::SetSplit(int panes) {
    host_.PaneGrid().Layout(panes, 0);
}

void CControllerDlg::SendSound(int channel, bool on) {
    // A pane without a channel and a player without a current one both report -1, which ends here.
    if (channel < 0 || channel >= CMPlayerManager::kChannels)
        return;
    const std::string handle = host_.Players().Channel(channel).Handle();
    if (handle.empty())
        return;
    uint8_t value = on ? 1 : 0;
    Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdAudio, &value);
}

// For a playlist each addressed channel is silenced, not just the selected one, so that choosing
// another pane does not bring a sound back.
void CControllerDlg::SoundOff() {
    muted_ = true;
    host_.SetMutedFlag(true);
    CMPlayerManager& players = host_.Players();
    const MediaItem* item = host_.Media().GetCurrent();
    if (host_.MultiChannelModeValue() != 0) {
        if (item && item->kind == 2)
            for (int channel : players.AddressedChannels())
                SendSound(channel, false);
    } else {
        SendSound(players.CurrentChannel(), false);
    }
    SetState(kCtlVolumeOff, false);
    SetShown(kCtlVolumeOff, false);
    SetState(kCtlVolumeOn, true);
    SetShown(kCtlVolumeOn, true);
}

void CControllerDlg::SoundOn() {
    muted_ = false;
    host_.SetMutedFlag(false);
    CMPlayerManager& players = host_.Players();
    const MediaItem* item = host_.Media().GetCurrent();
    if (host_.MultiChannelModeValue() != 0) {
        // Only the selected pane is heard; selecting another pane moves the sound.
        if (item && item->kind == 2) {
            // The selected pane's number is not used as a channel number; the channel is looked up
            // through the pane's binding.
            const int pane = host_.PaneGrid().Selected();
            IChannelPane* p = pane >= 0 && pane < ChannelGroupContext::kPanes
                                  ? players.Context().panes[static_cast<size_t>(pane)]
                                  : nullptr;
            if (p)
                SendSound(p->BoundChannel(), true);
        }
    } else {
        SendSound(players.CurrentChannel(), true);
    }
    SetState(kCtlVolumeOn, false);
    SetShown(kCtlVolumeOn, false);
    SetState(kCtlVolumeOff, true);
    SetShown(kCtlVolumeOff, true);
}

void CControllerDlg::Snapshot() {
    CMPlayerManager& players = host_.Players();
    const QString folder = AppPaths::Join(host_.SnapshotFolder(), players.GetSnapshotSubfolder());
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);  // a failure shows when the snapshot cannot be written
    // Every snapshot also shows its folder.
    if (QFileInfo(folder).isDir()) {
        if (folderOpener_)
            folderOpener_(folder);
        else
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
    // The channels are given the base folder without the subfolder, and it must be set before
    // SnapshotAll runs.
    players.Context().snapshotFolder = host_.SnapshotFolder();
    players.SnapshotAll();
}

void CControllerDlg::SaveRemoteRecording() {
    if (!host_.RemoteMode())
        return;
    const MediaItem* first = host_.Media().At(0);
    if (first == nullptr || !first->remote || first->GetPath().isEmpty())
        return;
    const QString path = first->GetPath();
    const QString name = RemoteRecordingName(path);
    QString target;
    if (saveChooser_) {
        target = saveChooser_(host_.AviFolder(), name);
    } else {
        target = QFileDialog::getSaveFileName(nullptr, QString(),
                                              AppPaths::Join(host_.AviFolder(), name),
                                              QStringLiteral("AVI (*.avi)"));
        // The extension is added only to a name without one: "clip" becomes "clip.avi", while
        // "clip.mp4" is kept.
        if (!target.isEmpty() && QFileInfo(target).suffix().isEmpty())
            target += QStringLiteral(".avi");
    }
    // An empty target means the user cancelled; without a downloader there is nothing to hand the
    // recording to.
    if (target.isEmpty() || !downloader_)
        return;
    downloader_(RemoteRecordingSource(path), target);
}

void CControllerDlg::OpenSettings() {
    host_.OpenSettings();
}

// ---------------------------------------------------------------- progress and seeking

void CControllerDlg::StartProgressTimer() {
    // Starting a running timer begins a full interval again, so repeated calls are harmless but
    // put off the next tick.
    progress_.start(kProgressMs);
}

void CControllerDlg::StopProgressTimer() {
    progress_.stop();
}

void CControllerDlg::ProgressTick() {
    // Set by Seek. Skipping one tick keeps the thumb where the user left it instead of drawing it
    // from a play time that may not have caught up with the seek.
    if (skipNextTick_) {
        skipNextTick_ = false;
        return;
    }
    const int mode = host_.MultiChannelModeValue();
    if (mode != 0 && mode != 1)
        return;
    CMPlayerManager& players = host_.Players();
    if (mode == 1)
        host_.FlashEvents();

    // In a playlist the bar follows the channel of the selected pane, so selecting another pane
    // changes what it shows.
    int watched = -1;
    if (mode == 1) {
        const int pane = host_.PaneGrid().Selected();
        if (pane >= 0 && pane < ChannelGroupContext::kPanes)
            if (IChannelPane* p = players.Context().panes[static_cast<size_t>(pane)])
                watched = p->BoundChannel();
    } else {
        watched = players.CurrentChannel();
    }
    if (watched < 0 || watched >= CMPlayerManager::kChannels)
        return;

    CMplayer& channel = players.Channel(watched);
    if (channel.GetState() != ChannelIdle) {
        // A playlist is measured against the chosen time span, a single recording against its own
        // length. With play time 90, offset 30 and a span of 240 the position is 60 and the bar
        // stands at 25. A negative position, before the start offset is reached, leaves the bar
        // unmoved.
        const int64_t span = mode == 1 ? endTime_ - startTime_ : channel.FileLength();
        const int64_t position = channel.GetFilePlayTime() - channel.StartOffset();
        if (position >= 0)
            seekBar_->SetPos(ProgressPercent(position, span));
    } else {
        seekBar_->SetPos(0);
    }

    if (mode == 1)
        TickPlaylist();
    else
        TickSingle();
}

void CControllerDlg::TickPlaylist() {
    CMPlayerManager& players = host_.Players();
    ChannelGroupContext& ctx = players.Context();
    // The count is held to the number of panes, since it is used as the limit for indexing the
    // pane array below.
    const int n = std::clamp(ctx.channelsInUse, 0, ChannelGroupContext::kPanes);
    auto channelOf = [&](int k) -> CMplayer* {
        IChannelPane* p = ctx.panes[static_cast<size_t>(k)];
        const int c = p ? p->BoundChannel() : -1;
        return c >= 0 && c < CMPlayerManager::kChannels ? &players.Channel(c) : nullptr;
    };

    // Channels that ran past the chosen end are closed.
    for (int k = 0; k < n; ++k) {
        CMplayer* c = channelOf(k);
        if (!c)
            continue;
        const int64_t played = c->HasHandle() ? c->GetFilePlayTime() : 0;
        const int64_t position = std::max<int64_t>(played - c->StartOffset(), 0);
        // Compares wall-clock times: with start 1000, end 1600, offset 50 and play time 700 the
        // channel is at 1000 + 650 = 1650, so it is closed.
        if (startTime_ + position > endTime_ && c->GetState() != ChannelIdle)
            c->Close();
    }

    std::array<bool, ChannelGroupContext::kPanes> ended{};
    int endedCount = 0;
    for (int k = 0; k < n; ++k) {
        CMplayer* c = channelOf(k);
        // Comes after the closing loop, so a channel closed just above is counted as ended in the
        // same tick.
        if (!c || !c->HasHandle() || !Running(c->GetStatus())) {
            host_.SetPaneShown(k, false);
            ended[static_cast<size_t>(k)] = true;
            ++endedCount;
        }
    }
    // The whole playlist is over only when each of its channels has ended. The panes hidden along
    // the way are shown again first, and the stop flag keeps anything from following on. The
    // return matters because StopAll has closed the channels.
    if (n > 0 && endedCount == n) {
        StopProgressTimer();
        for (int k = 0; k < n; ++k)
            host_.SetPaneShown(k, true);
        stopRequested_ = true;
        StopAll();
        return;
    }

    for (int k = 0; k < n; ++k) {
        IChannelPane* p = ctx.panes[static_cast<size_t>(k)];
        CMplayer* c = channelOf(k);
        if (!p || !c)
            continue;
        // The notice is touched only when the state changes, so it is not shown again on each
        // tick.
        const bool noData = c->PlaysNoData();
        if (noData && !p->NoRecordingShown())
            host_.ShowNoRecording(k);
        else if (!noData && p->NoRecordingShown())
            p->HideNoRecording();
    }
}

void CControllerDlg::TickSingle() {
    // Everything to be carried over has to be read before StopAll, which puts the speed factor
    // back to 1 and clears reverse_.
    CMPlayerManager& players = host_.Players();
    // The user's speed carries over to the next recording; reverse play does not.
    const double carried = reverse_ ? 1.0 : host_.SpeedFactor();
    const int current = players.CurrentChannel();
    const bool ended = current < 0 || current >= CMPlayerManager::kChannels ||
                       players.Channel(current).GetState() == ChannelIdle;
    if (!ended)
        return;
    StopProgressTimer();
    StopAll();
    // Only a recording that ended by itself leads to the next one. The speed is restored before
    // PlayItemAt because the host applies it to the channel while opening.
    if (!stopRequested_) {
        host_.SetSpeedFactor(carried);
        PlayItemAt(-1);
    }
}

void CControllerDlg::Seek() {
    const int percent = seekBar_->GetPos();
    CMPlayerManager& players = host_.Players();
    const ChannelPlayState state = players.GetGroupState();
    // In these states no seek is sent and the bar goes back to the start.
    if (state == ChannelPaused || state == ChannelIdle || static_cast<int>(state) == 1) {
        seekBar_->SetPos(0);
        return;
    }
    const MediaItem* item = host_.Media().GetCurrent();
    if (item == nullptr)
        return;
    if (item->kind == 2) {
        // With start 1000, end 1600 and the bar at 25, delta is 150 and the call is SeekAll(1150,
        // 150): the point in time and the distance from the start.
        const int64_t delta = (endTime_ - startTime_) * percent / 100;
        players.SeekAll(startTime_ + delta, delta);
    } else if (item->kind == 0 || item->kind == 1) {
        const int current = players.CurrentChannel();
        if (current >= 0 && current < CMPlayerManager::kChannels) {
            CMplayer& channel = players.Channel(current);
            const std::string handle = channel.Handle();
            if (!handle.empty()) {
                // The bar counts from the start offset; so does the seek.
                int64_t target =
                    SingleSeekTarget(channel.FileLength(), channel.StartOffset(), percent);
                Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdSeek, &target);
            }
        }
    }
    // After a seek to the very end the next tick is not skipped, so the end is noticed without
    // waiting another interval.
    if (percent != 100)
        skipNextTick_ = true;
}

// Ticks would pull the thumb back to the play position while the user is dragging it.
void CControllerDlg::OnSeekDragging() {
    StopProgressTimer();
}

void CControllerDlg::OnSeekReleased() {
    // Even when Seek returns early, for instance because there is no current item, the timer that
    // dragging stopped is running again.
    StartProgressTimer();
    Seek();
}

void CControllerDlg::ClearPickers() {
    // A picker at its lowest time shows the blank text instead.
    for (QDateTimeEdit* p : {startPicker_, endPicker_}) {
        // Without the blocker, setting the date would run OnStartTimeChanged or OnEndTimeChanged
        // as if the user had edited the picker.
        const QSignalBlocker block(p);
        p->setSpecialValueText(QString::fromLatin1(kBlankText));
        p->setDateTime(p->minimumDateTime());
        p->setProperty(kBlankProperty, true);
    }
}

// Signals are blocked because the change handlers correct a picker through this method and would
// otherwise be called again from within themselves.
void CControllerDlg::SetPickerTime(QDateTimeEdit* picker, int64_t t) {
    const QSignalBlocker block(picker);
    picker->setDisplayFormat(QString::fromLatin1(kTimeFormat));
    picker->setDateTime(QDateTime::fromSecsSinceEpoch(t));
    picker->setProperty(kBlankProperty, false);
}

// Returns false for a blank or invalid picker and leaves *t untouched, so callers can keep their
// previous value.
bool CControllerDlg::PickerTime(const QDateTimeEdit* picker, int64_t* t) {
    if (picker->property(kBlankProperty).toBool())
        return false;
    const QDateTime dt = picker->dateTime();
    if (!dt.isValid())
        return false;
    *t = dt.toSecsSinceEpoch();
    return true;
}

void CControllerDlg::SetStartTime(int64_t t) {
    SetPickerTime(startPicker_, t);
    startTime_ = t;
}

void CControllerDlg::SetEndTime(int64_t t) {
    SetPickerTime(endPicker_, t);
    endTime_ = t;
}

// Holds an edited start inside the playlist and not after the end. In a playlist from 1000 to 2000
// with the end at 1500, an entry of 900 becomes 1000, while 1800 lies within the playlist but
// becomes 1500. A valid entry stays in the picker alone until Play reads it; a corrected one
// reaches startTime_ at once.
void CControllerDlg::OnStartTimeChanged() {
    int64_t s = 0;
    if (!PickerTime(startPicker_, &s))
        return;
    if (s <= host_.PlaylistStartTime())
        SetStartTime(host_.PlaylistStartTime());
    else if (s > host_.PlaylistEndTime())
        SetStartTime(host_.PlaylistEndTime());
    int64_t e = 0;
    if (PickerTime(endPicker_, &e) && s > e)
        SetStartTime(e);
}

// The mirror of the start check: the end is held inside the playlist and not before the start.
// With the start at 1200, an entry of 1100 becomes 1200, which leaves an empty span rather than a
// negative one. A blank start picker sets no lower limit beyond the playlist's own.
void CControllerDlg::OnEndTimeChanged() {
    int64_t e = 0;
    if (!PickerTime(endPicker_, &e))
        return;
    if (e > host_.PlaylistEndTime())
        SetEndTime(host_.PlaylistEndTime());
    else if (e < host_.PlaylistStartTime())
        SetEndTime(host_.PlaylistStartTime());
    int64_t s = 0;
    if (PickerTime(startPicker_, &s) && e < s)
        SetEndTime(s);
}
