// The settings dialog: on-screen name and time, the snapshot and AVI folders, the POS text
// switch and its display time, and auto-linking of a camera's recordings. It edits the main
// window's settings record; OK stores the values, rewrites the settings file and hands the new
// values to the applied handler (the main window passes them on to the channel players and the
// time-divided search); Cancel stores nothing.
//
// Controls keep their numbers so callers and tests can reach them with Control(id).
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <functional>

#include "app/BrevantoSettings.h"

class QCheckBox;
class QLineEdit;

class NVRSettingDlg : public QDialog {
    Q_OBJECT
  public:
    enum ControlId {
        kOk = 1,
        kCancel = 2,
        kSnapshotLabel = 1045,
        kSnapshotBrowse = 1046,
        kAviEdit = 1047,
        kAviBrowse = 1048,
        kAviLabel = 1049,
        kSnapshotEdit = 1050,
        kShowName = 1051,
        kShowTime = 1052,
        kViewGroup = 1053,
        kPathGroup = 1054,
        kAutoLink = 1055,
        kPosEnable = 1056,
        kPosTimeLabel = 1057,
        kPosTimeNote = 1058,
        kPosGroup = 1059,
        kPosTimeEdit = 1060,
        kOpenGl = 1061,
    };

    // What the dialog needs to know about the main window's state.
    struct Context {
        bool remoteSource = false;       // the command line named a remote source
        bool hasCurrentItem = false;     // a media item is current
        bool currentIsPlaylist = false;  // ... and it is a playlist
        bool currentHasCameraName = false;
    };

    // Asks for a folder; an empty answer means the user cancelled.
    using FolderChooser =
        std::function<QString(QWidget* owner, const QString& title, const QString& start)>;
    using AppliedHandler = std::function<void(const BrevantoSettings& settings)>;

    // settings must outlive the dialog; settingsFile empty means AppPaths::SettingsFile().
    NVRSettingDlg(BrevantoSettings& settings, const Context& context, QWidget* parent = nullptr,
                  const QString& settingsFile = QString());

    // Tests (and the main window, if it wants) replace the folder picker.
    void SetFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }
    void SetAppliedHandler(AppliedHandler handler) { applied_ = std::move(handler); }
    void SetWriteRetry(const SettingsWriteRetry& retry) { retry_ = retry; }

    QWidget* Control(int id) const { return controls_.value(id, nullptr); }
    // False when OK could not write the settings file (the values were kept in memory).
    bool LastWriteSucceeded() const { return lastWriteOk_; }

    // The POS time typed into the dialog: its decimal figures brought into 1..60; text
    // without figures keeps the previous time.
    static int PosTimeFromText(const QString& text, int previous);

  public slots:
    void accept() override;

  private:
    void Fill();
    void Browse(QLineEdit* edit);
    template <typename T>
    T* Add(int id, T* widget);

    BrevantoSettings& settings_;
    const Context context_;
    const QString settingsFile_;
    FolderChooser chooser_;
    AppliedHandler applied_;
    SettingsWriteRetry retry_;
    bool lastWriteOk_ = true;
    QMap<int, QWidget*> controls_;
    QLineEdit* snapshotEdit_ = nullptr;
    QLineEdit* aviEdit_ = nullptr;
    QLineEdit* posTimeEdit_ = nullptr;
    QCheckBox* showName_ = nullptr;
    QCheckBox* showTime_ = nullptr;
    QCheckBox* posEnable_ = nullptr;
    QCheckBox* autoLink_ = nullptr;
};
