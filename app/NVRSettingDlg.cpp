/*
 * Shows the settings record in a set of controls and copies it back when OK is pressed. The
 * constructor creates the controls through Add, wires the buttons and ends with Fill, which loads
 * the record and hides or disables what does not fit the current source. Browse changes only the
 * text of a folder field, so nothing reaches the record until accept, which stores the values,
 * writes the file, calls the applied handler and closes the dialog.
 */
#include "app/NVRSettingDlg.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppPaths.h"
#include "app/LanguageCaptions.h"

namespace {

QString PickFolder(QWidget* owner, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
}

}  // namespace

// Registers the widget under its number and returns it with its own type, so creation and
// registration fit in one expression. The map holds plain pointers; the widgets belong to their Qt
// parents. The object name of kOk, for example, is "control1".
template <typename T>
T* NVRSettingDlg::Add(int id, T* widget) {
    widget->setObjectName(QStringLiteral("control%1").arg(id));
    controls_.insert(id, widget);
    return widget;
}

// The record is held by reference but the context is a copy, so a change of the main window's
// state after construction does not reach the open dialog.
NVRSettingDlg::NVRSettingDlg(BrevantoSettings& settings, const Context& context, QWidget* parent,
                             const QString& settingsFile)
    : QDialog(parent),
      settings_(settings),
      context_(context),
      settingsFile_(settingsFile.isEmpty() ? AppPaths::SettingsFile() : settingsFile),
      chooser_(PickFolder) {
    using LanguageCaptions::Caption;
    setWindowTitle(QString());

    auto* view = Add(kViewGroup, new QGroupBox(Caption("ViewSetting", "View Setting"), this));
    showName_ = Add(kShowName, new QCheckBox(Caption("ShowName", "Show Name"), view));
    showTime_ = Add(kShowTime, new QCheckBox(Caption("ShowTime", "Show Time"), view));
    auto* viewLayout = new QHBoxLayout(view);
    viewLayout->addWidget(showName_);
    viewLayout->addWidget(showTime_);

    auto* paths = Add(kPathGroup, new QGroupBox(Caption("FilePath", "File Path"), this));
    auto* snapshotLabel =
        Add(kSnapshotLabel, new QLabel(Caption("SnapshotPath", "Snapshot Path:"), paths));
    snapshotEdit_ = Add(kSnapshotEdit, new QLineEdit(paths));
    auto* snapshotBrowse =
        Add(kSnapshotBrowse, new QPushButton(Caption("Browser", "Browser"), paths));
    auto* aviLabel = Add(kAviLabel, new QLabel(Caption("AVIPath", "AVI Path:"), paths));
    aviEdit_ = Add(kAviEdit, new QLineEdit(paths));
    auto* aviBrowse = Add(kAviBrowse, new QPushButton(Caption("Browser", "Browser"), paths));
    // Folders come from the picker only.
    snapshotEdit_->setReadOnly(true);
    aviEdit_->setReadOnly(true);
    auto* pathLayout = new QGridLayout(paths);
    pathLayout->addWidget(snapshotLabel, 0, 0);
    pathLayout->addWidget(snapshotEdit_, 0, 1);
    pathLayout->addWidget(snapshotBrowse, 0, 2);
    pathLayout->addWidget(aviLabel, 1, 0);
    pathLayout->addWidget(aviEdit_, 1, 1);
    pathLayout->addWidget(aviBrowse, 1, 2);

    auto* pos = Add(kPosGroup, new QGroupBox(Caption("POS_OSD_Setting", "POS OSD Setting"), this));
    posEnable_ = Add(kPosEnable, new QCheckBox(Caption("Enable", "Enable"), pos));
    auto* posLabel = Add(kPosTimeLabel, new QLabel(Caption("Display_Time", "Display time"), pos));
    posTimeEdit_ = Add(kPosTimeEdit, new QLineEdit(pos));
    // The validator limits typing only; an unfinished text such as an empty field can still be
    // there when OK is pressed, so accept parses it through PosTimeFromText.
    posTimeEdit_->setValidator(new QIntValidator(BrevantoSettings::kMinPosTime,
                                                 BrevantoSettings::kMaxPosTime, posTimeEdit_));
    auto* posNote =
        Add(kPosTimeNote, new QLabel(Caption("Display_Time_Note", "(1~60 seconds)"), pos));
    auto* posLayout = new QHBoxLayout(pos);
    posLayout->addWidget(posEnable_);
    posLayout->addWidget(posLabel);
    posLayout->addWidget(posTimeEdit_);
    posLayout->addWidget(posNote);

    autoLink_ = Add(
        kAutoLink,
        new QCheckBox(Caption("AutoLiekFile", "Play all videos from the same camera in the folder"),
                      this));
    // Kept for the layout of the dialog; it has no effect and is never shown.
    auto* openGl = Add(kOpenGl, new QCheckBox(Caption("EnableOpenGL", "Enable OpenGL"), this));

    auto* ok = Add(kOk, new QPushButton(Caption("ButoonOK", "OK"), this));
    auto* cancel = Add(kCancel, new QPushButton(Caption("ButtonCancel", "Cancel"), this));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &NVRSettingDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &NVRSettingDlg::reject);
    connect(snapshotBrowse, &QPushButton::clicked, this, [this] { Browse(snapshotEdit_); });
    connect(aviBrowse, &QPushButton::clicked, this, [this] { Browse(aviEdit_); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view);
    layout->addWidget(paths);
    layout->addWidget(pos);
    layout->addWidget(autoLink_);
    layout->addWidget(openGl);
    layout->addLayout(buttons);

    // Fill comes last because it dereferences the controls created above.
    Fill();
}

void NVRSettingDlg::Fill() {
    snapshotEdit_->setText(settings_.snapShotPath);
    aviEdit_->setText(settings_.aviPath);
    showName_->setChecked(settings_.showName);
    showTime_->setChecked(settings_.showTime);
    posEnable_->setChecked(settings_.showPOS);
    posTimeEdit_->setText(QString::number(settings_.posTime));
    autoLink_->setChecked(settings_.autoLinkFile);
    showName_->setEnabled(true);

    const bool remote = context_.remoteSource;
    for (int id : {kAviLabel, kAviEdit, kAviBrowse}) {
        controls_[id]->setVisible(remote);
    }
    autoLink_->setVisible(!remote);
    if (remote) {
        // A remote source names no camera of its own to show.
        if (context_.hasCurrentItem && !context_.currentHasCameraName) {
            // This clears only the box on screen: accept leaves the stored showName alone for a
            // remote source.
            showName_->setChecked(false);
        }
        showName_->setEnabled(false);
    }
    controls_[kOpenGl]->setVisible(false);
}

void NVRSettingDlg::Browse(QLineEdit* edit) {
    const QString chosen = chooser_ ? chooser_(this, "Select Folder : ", edit->text()) : QString();
    // Cancelling the picker keeps the folder that was there; so does a folder whose name the
    // settings file cannot hold.
    if (!chosen.isEmpty() && FitsOneLine(chosen)) {
        edit->setText(chosen);
    }
}

// Reads an optional sign and the leading digits and ignores what follows: " 12s" gives 12, "-5"
// gives -5 and is clamped to 1, "75" becomes 60. Without a digit after the sign the previous value
// comes back as it was, unclamped.
int NVRSettingDlg::PosTimeFromText(const QString& text, int previous) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    const qsizetype firstDigit = i;
    long long value = 0;
    // isDigit also accepts digits of other scripts, for which subtracting '0' would give wrong
    // values, hence the ASCII test.
    while (i < t.size() && t[i].isDigit() && t[i].unicode() < 128) {
        // The cap keeps a long row of digits from overflowing and lets the result fit an int. It
        // lies far above the allowed range, so such input still ends at the upper limit.
        value = std::min<long long>(value * 10 + (t[i].unicode() - u'0'), 1000000);
        ++i;
    }
    if (i == firstDigit) {
        return previous;
    }
    return ClampPosTime(int(negative ? -value : value));
}

void NVRSettingDlg::accept() {
    settings_.snapShotPath = snapshotEdit_->text();
    // The AVI field is hidden for a local source but still holds what Fill put there, so the
    // stored path comes back unchanged.
    settings_.aviPath = aviEdit_->text();
    // Show Name counts only where there is a name to show: a playlist or a named camera.
    const bool nameApplies = !context_.remoteSource && context_.hasCurrentItem &&
                             (context_.currentIsPlaylist || context_.currentHasCameraName);
    // Otherwise the stored choice stays as it was, whatever the box shows.
    if (nameApplies) {
        settings_.showName = showName_->isChecked();
    }
    settings_.showTime = showTime_->isChecked();
    settings_.showPOS = posEnable_->isChecked();
    settings_.posTime = PosTimeFromText(posTimeEdit_->text(), settings_.posTime);
    // Turning auto-linking off brings its question back.
    if (settings_.autoLinkFile && !autoLink_->isChecked()) {
        // This must be decided before autoLinkFile is overwritten below, since only a change from
        // on to off counts.
        settings_.showAutoLinkFileMsg = true;
    }
    settings_.autoLinkFile = autoLink_->isChecked();

    // A failed write is only remembered for LastWriteSucceeded; the handler still runs and the
    // dialog still closes, with the new values in memory.
    lastWriteOk_ = WriteSettings(settingsFile_, settings_, false, retry_);
    if (applied_) {
        applied_(settings_);
    }
    QDialog::accept();
}
