/*
 * Carries numbered messages from the session bus to the playback controller. A bus call enters
 * through Message(), which may hold it back during a pumping wait, and Handle() then checks it
 * against state_ and calls the target. ControllerRemoteTarget passes those calls on to the
 * controller dialog. Only Handle() changes state_, while Register() and Unregister() own the bus
 * side.
 */
#include "app/RemoteControl.h"

#include <QFile>
#include <algorithm>
#include <limits>

#include "app/CControllerDlg.h"
#include "app/MediaItem.h"
#include "app/WaitForObjectsPumpingMessages.h"

ControllerRemoteTarget::ControllerRemoteTarget(CControllerDlg& controller,
                                               std::function<void()> endProgram)
    : controller_(controller), endProgram_(std::move(endProgram)) {}

void ControllerRemoteTarget::Play() {
    controller_.Play();
}
void ControllerRemoteTarget::ResumePlay() {
    controller_.ResumePlay();
}
void ControllerRemoteTarget::TogglePause() {
    controller_.TogglePause();
}
void ControllerRemoteTarget::Stop() {
    controller_.Stop();
}
void ControllerRemoteTarget::Snapshot() {
    controller_.Snapshot();
}
void ControllerRemoteTarget::Faster() {
    controller_.Faster();
}
void ControllerRemoteTarget::Slower() {
    controller_.Slower();
}

// Seek() takes no position, so the bar has to be set first.
void ControllerRemoteTarget::SeekToPercent(int percent) {
    controller_.SeekBar().SetPos(percent);
    controller_.Seek();
}

// Returns nothing for a local item, which matters because Handle() deletes each file listed here
// on kClose.
QStringList ControllerRemoteTarget::CurrentRemoteSideFiles() {
    QStringList files;
    const MediaItem* item = controller_.Host().Media().GetCurrent();
    if (item == nullptr || !item->remote)
        return files;
    for (const QString& f : {item->GetSubPath(), item->GetGpsPath(), item->GetMetadataPath()})
        if (!f.isEmpty())
            files << f;
    return files;
}

void ControllerRemoteTarget::EndProgram() {
    if (endProgram_)
        endProgram_();
}

// QDBusConnection has no default constructor, so bus_ holds a placeholder until Register()
// succeeds. The target is kept by reference and must outlive this object.
RemoteControl::RemoteControl(IRemoteTarget& target, QObject* parent)
    : QObject(parent), target_(target), bus_(QString()) {}

RemoteControl::~RemoteControl() {
    Unregister();
}

// The object is published before the name is taken, so a caller that finds the name also finds the
// object. When the name cannot be had, the object is withdrawn again. The members are set only on
// full success, and an earlier registration is gone even if this one fails.
bool RemoteControl::Register(QDBusConnection bus, const QString& service) {
    Unregister();
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(QString::fromLatin1(kPath), this,
                            QDBusConnection::ExportScriptableSlots))
        return false;
    if (!bus.registerService(service)) {
        bus.unregisterObject(QString::fromLatin1(kPath));
        return false;
    }
    bus_ = bus;
    service_ = service;
    registered_ = true;
    return true;
}

// Does nothing unless registered, so the destructor and Register() can call it at any time.
void RemoteControl::Unregister() {
    if (!registered_)
        return;
    bus_.unregisterService(service_);
    bus_.unregisterObject(QString::fromLatin1(kPath));
    registered_ = false;
}

void RemoteControl::Message(int number, qlonglong argument) {
    // During an open's wait the message waits for the open to end.
    RunAfterPumpingWait([this, number, argument] { Handle(number, argument); });
}

void RemoteControl::Handle(int number, qlonglong argument) {
    const bool playing = state_ == kPlay;
    const bool playingOrPaused = state_ == kPlay || state_ == kPause;
    switch (number) {
        case kPlay:
            // From idle or stopped a play message starts playback; while playing or paused it
            // resumes. So 1026, 1027, 1026 calls Play(), TogglePause() and ResumePlay().
            if (state_ == kClose || state_ == kStop)
                target_.Play();
            else
                target_.ResumePlay();
            state_ = kPlay;
            break;
        case kPause:
            // The target only offers a toggle, so a second pause message must be ignored or it
            // would start playback again.
            if (playing) {
                target_.TogglePause();
                state_ = kPause;
            }
            break;
        case kStop:
            if (playing) {
                target_.Stop();
                state_ = kStop;
            }
            break;
        case kSnapshot:
            if (playingOrPaused)
                target_.Snapshot();
            break;
        case kFaster:
            if (playingOrPaused)
                target_.Faster();
            break;
        case kSlower:
            if (playingOrPaused)
                target_.Slower();
            break;
        case kSeek:
            if (playing) {
                // The bar clamps into 0..100; bring a 64-bit argument into int first so that a
                // huge value cannot wrap to a small one.
                const qlonglong bounded = std::clamp<qlonglong>(
                    argument, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
                // An argument of 2^32 + 50 arrives here as 2147483647, not as 50.
                target_.SeekToPercent(static_cast<int>(bounded));
            }
            break;
        // Accepted in every state. EndProgram() comes last, so the removals have been tried before
        // the program ends; a file that cannot be removed is passed over.
        case kClose: {
            // The side files belong to the item that is current before the stop clears it.
            const QStringList sideFiles = target_.CurrentRemoteSideFiles();
            target_.Stop();
            for (const QString& f : sideFiles)
                QFile::remove(f);
            target_.EndProgram();
            break;
        }
        default:
            break;
    }
}
