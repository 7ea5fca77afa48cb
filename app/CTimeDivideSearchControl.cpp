/*
 * Builds a row of buttons and a text around the middle of a widget and turns clicks into calls on
 * the search window. A click runs Command(), which handles the grid choices here and forwards the
 * other commands to search_. The grid choice lives in gridChoice_: SetGridCount() stores it and
 * Layout() derives the look of the grid buttons from it. The constructor must fill buttons_ and
 * create spanText_ before it calls Layout(), which uses both without a check.
 */
#include "app/CTimeDivideSearchControl.h"

#include <QKeyEvent>
#include <QPainter>
#include <QSvgRenderer>

#include "app/AppPaths.h"
#include "app/CControllerDlg.h"
#include "app/CTimeDivideSearch.h"
#include "app/CTransparentStatic.h"
#include "app/Colors.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"

namespace {

struct Placement {
    int id;
    int dx;  // from the middle of the strip
    int width;
    int height;
};

// Offsets are left edges relative to the middle. Back covers -49 to 0 and so touches Next, which
// starts at 0; the span text ends at -197, ten pixels before Export.
constexpr Placement kPlacements[] = {
    {kSearchBack, -49, 49, 33},    {kSearchSnapshot, -123, 54, 28},
    {kSearchExport, -187, 54, 28}, {kSearchSpanText, -397, 200, 30},
    {kSearchNext, 0, 49, 33},      {kSearchGrid4, 69, 37, 28},
    {kSearchGrid9, 106, 37, 28},   {kSearchGrid12, 143, 37, 28},
};

struct GridButton {
    int id;
    int count;
    const char* glyph;
};

constexpr GridButton kGridButtons[] = {
    {kSearchGrid4, 4, "grid_2x2"}, {kSearchGrid9, 9, "grid_3x3"}, {kSearchGrid12, 12, "grid_3x4"}};

}  // namespace

// In a strip 1200 wide and 100 high the middle is 600, so Back gets left edge 551 and top (100 -
// 33) / 2 = 33. Nothing is clipped to the client: below a width of 794 the span text starts left
// of the strip.
QMap<int, QRect> SearchControlRects(const QRect& client) {
    QMap<int, QRect> out;
    const int cx = client.left() + client.width() / 2;
    for (const Placement& p : kPlacements)
        out[p.id] =
            QRect(cx + p.dx, client.top() + (client.height() - p.height) / 2, p.width, p.height);
    return out;
}

CTimeDivideSearchControl::CTimeDivideSearchControl(CTimeDivideSearch* search, QWidget* parent)
    : QWidget(parent), search_(search) {
    setObjectName(QStringLiteral("timeSearchControl"));
    auto add = [this](int id, const char* glyph, const QString& tip) {
        auto* b = new CxSkinButton(this);
        b->setObjectName(QStringLiteral("search_%1").arg(id));
        b->SetSkinGlyph(QString::fromLatin1(glyph));
        b->SetToolTipText(tip);
        // Connected to clicked rather than toggled, because setChecked() in Layout() emits toggled
        // and would run the command again.
        connect(b, &QAbstractButton::clicked, this, [this, id] { Command(id); });
        buttons_[id] = b;
        return b;
    };
    add(kSearchBack, "search_back", LanguageCaptions::Caption("Back", "Back"));
    add(kSearchNext, "search_next", LanguageCaptions::Caption("Next", "Next"));
    add(kSearchSnapshot, "snapshot", LanguageCaptions::Caption("Snapshot", "Snapshot"));
    add(kSearchExport, "export", LanguageCaptions::Caption("ExportVideo", "Export Video"));
    for (const GridButton& g : kGridButtons) {
        // Checked is the chosen look; the click itself decides the check state (Layout).
        add(g.id, g.glyph, QString())->setCheckable(true);
    }

    // The strip's text at 96 points per inch, as the controller's.
    DialogTemplate tpl = ControllerTemplate();
    tpl.items.clear();
    fontScaler_.Apply(this, tpl, 96.0);

    boldFont_ = WindowsFont(QStringLiteral("Arial"), 25, 700);
    // Centre-image style keeps the text on one line, without wrapping. Since kSsNoPrefix is not
    // set, a single ampersand in the text marks a mnemonic instead of being shown.
    spanText_ = new CTransparentStatic(this, kSsCenter | kSsCenterImage);
    spanText_->setObjectName(QStringLiteral("search_%1").arg(kSearchSpanText));
    spanText_->setFont(boldFont_);
    spanText_->SetTextColor(Qt::white);

    const QString backgroundFile = AppPaths::Join(CxSkinButton::ArtDir(), "search_background.svg");
    auto bg = std::make_unique<QSvgRenderer>(backgroundFile);
    // An invalid or absent picture leaves background_ null, which paintEvent() takes as the sign
    // to fill with a plain colour.
    if (bg->isValid())
        background_ = std::move(bg);

    // The grid buttons stay usable from the start, as they need no opened recording. The disabled
    // state stops clicks only; Command() called directly does not look at it.
    for (int id : {kSearchBack, kSearchNext, kSearchSnapshot, kSearchExport})
        buttons_[id]->setEnabled(false);
    Layout();
}

CTimeDivideSearchControl::~CTimeDivideSearchControl() = default;

void CTimeDivideSearchControl::Layout() {
    const QMap<int, QRect> rects = SearchControlRects(rect());
    for (auto it = buttons_.begin(); it != buttons_.end(); ++it) {
        it.value()->setText(QString());
        it.value()->setGeometry(rects.value(it.key()));
    }
    // Qt has already flipped a checkable button when its click arrives. Setting all three from
    // gridChoice_ undoes that, so a second click on the chosen grid leaves it checked. While the
    // choice is still 0 none is checked.
    for (const GridButton& g : kGridButtons)
        buttons_[g.id]->setChecked(gridChoice_ == g.count);
    spanText_->setFont(boldFont_);
    spanText_->SetTextColor(Qt::white);
    spanText_->setGeometry(rects.value(kSearchSpanText));
    update();
}

void CTimeDivideSearchControl::SetGridCount(int count) {
    if (count != 4 && count != 9 && count != 12)
        return;
    gridChoice_ = count;
    Layout();
}

void CTimeDivideSearchControl::SetTimeText(const QString& text) {
    spanText_->SetText(text);
}

QString CTimeDivideSearchControl::TimeText() const {
    return spanText_->Text();
}

// Grid ids are handled first because they need no search window; they only store the choice for
// the next zoom and divide nothing themselves. Unknown ids are ignored.
void CTimeDivideSearchControl::Command(int id) {
    switch (id) {
        case kSearchGrid4:
            SetGridCount(4);
            return;
        case kSearchGrid9:
            SetGridCount(9);
            return;
        case kSearchGrid12:
            SetGridCount(12);
            return;
        default:
            break;
    }
    if (search_ == nullptr)
        return;
    switch (id) {
        case kSearchNext:
            search_->ZoomIn(gridChoice_);
            break;
        case kSearchBack:
            search_->ZoomOut();
            break;
        case kSearchSnapshot:
            search_->TakeSnapshot();
            break;
        case kSearchExport:
            search_->ExportVideo();
            break;
        default:
            break;
    }
}

void CTimeDivideSearchControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (background_)
        background_->render(&p, QRectF(rect()));
    else
        p.fillRect(rect(), ColorFromRef(MakeColorRef(54, 63, 72)));
}

void CTimeDivideSearchControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

// An accepted key goes no further, whereas the base class lets other keys travel on to the parent
// widget.
void CTimeDivideSearchControl::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        event->accept();  // the strip and its window stay open
        return;
    }
    QWidget::keyPressEvent(event);
}
