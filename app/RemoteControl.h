// Remote control of a running program over the session bus: another program calls
//
//   service "org.tarv.Brevanto", object "/Brevanto", interface "org.tarv.Brevanto.RemoteControl",
//   method Message(int32 number, int64 argument)
//
// with one of the numbers below. The main window registers the object while it runs. Each
// number drives the controller through a small state machine of its own (idle, playing, paused,
// stopped); what the user does on the controller does not change that state. Numbers outside
// the table, or outside the states that accept them, are ignored; nothing is reported back.
//
// A message that arrives while the user-interface thread waits for an open (the nested event
// loop) is queued and handled once the wait has ended, so it never closes or reopens channels
// that a worker is still opening.
//
// Everything runs on the user-interface thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class CControllerDlg;

// What the remote messages act on.
class IRemoteTarget {
  public:
    virtual ~IRemoteTarget() = default;
    virtual void Play() = 0;
    virtual void ResumePlay() = 0;
    virtual void TogglePause() = 0;
    virtual void Stop() = 0;
    virtual void Snapshot() = 0;
    virtual void Faster() = 0;
    virtual void Slower() = 0;
    // Puts the seek bar at percent (the bar clamps it into 0..100) and seeks there.
    virtual void SeekToPercent(int percent) = 0;
    // The side files (sub, gps, metadata) of the current item when it is remote; else empty.
    virtual QStringList CurrentRemoteSideFiles() = 0;
    // Ends the program at once, without the main window's own closing steps.
    virtual void EndProgram() = 0;
};

// The controller as a target; the main window gives the way to end the program.
class ControllerRemoteTarget : public IRemoteTarget {
  public:
    ControllerRemoteTarget(CControllerDlg& controller, std::function<void()> endProgram);
    void Play() override;
    void ResumePlay() override;
    void TogglePause() override;
    void Stop() override;
    void Snapshot() override;
    void Faster() override;
    void Slower() override;
    void SeekToPercent(int percent) override;
    QStringList CurrentRemoteSideFiles() override;
    void EndProgram() override;

  private:
    CControllerDlg& controller_;
    std::function<void()> endProgram_;
};

class RemoteControl : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tarv.Brevanto.RemoteControl")
  public:
    static constexpr const char* kService = "org.tarv.Brevanto";
    static constexpr const char* kPath = "/Brevanto";
    static constexpr const char* kInterface = "org.tarv.Brevanto.RemoteControl";

    enum Number {
        kPlay = 1026,
        kPause = 1027,
        kStop = 1028,
        kSnapshot = 1029,
        kFaster = 1030,
        kSlower = 1031,
        kSeek = 1032,
        kClose = 1123,
    };

    explicit RemoteControl(IRemoteTarget& target, QObject* parent = nullptr);
    ~RemoteControl() override;

    // Publishes the object and takes the service name on bus; false when either fails (for
    // example another running program holds the name).
    bool Register(QDBusConnection bus = QDBusConnection::sessionBus(),
                  const QString& service = QString::fromLatin1(kService));
    void Unregister();

    // The state: kClose (idle, the start), kPlay, kPause or kStop.
    int State() const { return state_; }

    // Handles one message now (no queueing).
    void Handle(int number, qlonglong argument);

  public slots:
    // The bus method: handled now, or after the open that the program is waiting for.
    Q_SCRIPTABLE void Message(int number, qlonglong argument);

  private:
    IRemoteTarget& target_;
    int state_ = kClose;
    bool registered_ = false;
    QDBusConnection bus_;
    QString service_;
};
