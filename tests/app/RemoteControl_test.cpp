// labels: dbus
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <string>
#include <vector>

#include "app/RemoteControl.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "tests/support/TempDir.h"

namespace {

class QtApp : public ::testing::Environment {
  public:
    void SetUp() override {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // both are static and outlast SetUp.
        static int argc = 1;
        static char name[] = "RemoteControl_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

  private:
    QCoreApplication* app_ = nullptr;
};
// The initialiser runs before main, which is early enough for the test run to call SetUp.
// GoogleTest owns the environment and deletes it, so this pointer is never deleted here.
const auto* const kApp = ::testing::AddGlobalTestEnvironment(new QtApp);

// Records what the messages asked for. Stop makes the current item go away, as the
// controller's Stop does in single mode.
class RecordingTarget : public IRemoteTarget {
  public:
    void Play() override { Add("play"); }
    void ResumePlay() override { Add("resume"); }
    void TogglePause() override { Add("pause"); }
    void Stop() override {
        Add("stop");
        // Code that asks for the side files only after the stop gets an empty list, which is how
        // the close test notices a wrong order.
        sideFiles.clear();
    }
    void Snapshot() override { Add("snapshot"); }
    void Faster() override { Add("faster"); }
    void Slower() override { Add("slower"); }
    void SeekToPercent(int percent) override { Add("seek:" + std::to_string(percent)); }
    QStringList CurrentRemoteSideFiles() override { return sideFiles; }
    void EndProgram() override { Add("end"); }

    std::string Calls() const { return calls_; }
    void Clear() { calls_.clear(); }
    QStringList sideFiles;

  private:
    // Puts one space between calls and none in front, so a play and a seek to 40 read "play
    // seek:40" and a whole sequence compares as one string.
    void Add(const std::string& what) { calls_ += (calls_.empty() ? "" : " ") + what; }
    std::string calls_;
};

class RemoteControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so a machine without a
        // session bus reports skipped tests and not failures.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus: DBUS_SESSION_BUS_ADDRESS is not set (run the suite "
                            "under dbus-run-session)";
        ASSERT_TRUE(remote_.Register());
    }

    // Starts `gdbus call` for one message in another process.
    static void Start(QProcess& p, int number, qlonglong argument,
                      const QString& service = QString::fromLatin1(RemoteControl::kService)) {
        // Returns as soon as the process is launched. The call is answered only when this process
        // runs its event loop, so the caller has to do that next.
        p.start("gdbus",
                {"call", "--session", "--dest", service, "--object-path", RemoteControl::kPath,
                 "--method", QString::fromLatin1(RemoteControl::kInterface) + ".Message",
                 QString::number(number), QString::number(argument)});
    }
    // Sends one message from another process and waits for its answer, serving the bus
    // meanwhile.
    static void Send(int number, qlonglong argument = 0,
                     const QString& service = QString::fromLatin1(RemoteControl::kService)) {
        QProcess p;
        Start(p, number, argument, service);
        // The receiver lives in this same thread, so the wait must run the event loop. A blocking
        // wait on the process would keep the message unserved while gdbus waits for its answer.
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000));
        // A call that the bus or the receiver rejects makes gdbus exit with an error. The ASSERT
        // leaves only this helper, so the calling test carries on and is marked failed.
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Declared before remote_, which is built from it and so must be destroyed first.
    RecordingTarget target_;
    RemoteControl remote_{target_};
};

TEST_F(RemoteControlTest, MessagesDriveTheStateMachine) {
    struct Msg {
        int number;
        qlonglong argument;
    };
    // The state is the number of the last message that changed it, and 1123 before the first play.
    // In the seek row the first 1032 is dropped, 1026 plays, 1032 seeks to 40, 1027 pauses and the
    // last 1032 is dropped, which leaves state 1027. Snapshot, faster, slower and seek never
    // change the state.
    const struct {
        const char* name;
        std::vector<Msg> messages;
        const char* calls;
        int state;
    } rows[] = {
        {"pause before any play is ignored", {{1027, 0}}, "", 1123},
        {"stop before any play is ignored", {{1028, 0}}, "", 1123},
        {"play twice: play, then resume", {{1026, 0}, {1026, 0}}, "play resume", 1026},
        {"pause, then play resumes", {{1026, 0}, {1027, 0}, {1026, 0}}, "play pause resume", 1026},
        {"pause while paused is ignored", {{1026, 0}, {1027, 0}, {1027, 0}}, "play pause", 1027},
        {"stop while paused is ignored", {{1026, 0}, {1027, 0}, {1028, 0}}, "play pause", 1027},
        {"stop, then play plays again", {{1026, 0}, {1028, 0}, {1026, 0}}, "play stop play", 1026},
        {"snapshot, faster, slower before play and after stop are ignored",
         {{1029, 0}, {1030, 0}, {1031, 0}, {1026, 0}, {1028, 0}, {1029, 0}, {1030, 0}, {1031, 0}},
         "play stop",
         1028},
        {"snapshot, faster, slower while playing and paused",
         {{1026, 0}, {1029, 0}, {1030, 0}, {1031, 0}, {1027, 0}, {1029, 0}, {1030, 0}, {1031, 0}},
         "play snapshot faster slower pause snapshot faster slower",
         1027},
        {"seek only while playing",
         {{1032, 40}, {1026, 0}, {1032, 40}, {1027, 0}, {1032, 60}},
         "play seek:40 pause",
         1027},
        {"seek hands 150 on for the bar to clamp", {{1026, 0}, {1032, 150}}, "play seek:150", 1026},
        // 2^40 would wrap to 0 in a plain int; it is brought to the largest int instead.
        {"a huge seek argument does not wrap",
         {{1026, 0}, {1032, 1099511627776LL}},
         "play seek:2147483647",
         1026},
        {"unknown numbers are ignored", {{1025, 0}, {1033, 0}, {1124, 0}, {1026, 0}}, "play", 1026},
    };
    // The fixture's remote_ holds the default name during the whole test, so the rows need a name
    // of their own.
    const QString service = QStringLiteral("org.tarv.Brevanto.Table");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingTarget target;
        {
            // A fresh program for each row, on its own connection.
            RemoteControl remote(target);
            ASSERT_TRUE(remote.Register(
                QDBusConnection::connectToBus(QDBusConnection::SessionBus, "table"), service));
            for (const Msg& m : r.messages)
                Send(m.number, m.argument, service);
            // Each Send has waited for its answer, so the messages arrive in the order of the row
            // and none is still on its way here.
            EXPECT_EQ(target.Calls(), r.calls);
            EXPECT_EQ(remote.State(), r.state);
        }
        // Qt hands out the existing connection when a name is reused, so it is dropped after every
        // row to give the next one a new connection. This comes after the inner block, when remote
        // is already gone.
        QDBusConnection::disconnectFromBus("table");
    }
}

TEST_F(RemoteControlTest, CloseStopsDeletesTheRemoteSideFilesAndEndsInAnyState) {
    tarv::test::TempDir dir;
    const QString sub = QString::fromStdString(dir.path()) + "/cam.sub";
    const QString gps = QString::fromStdString(dir.path()) + "/cam.gps";
    const QString other = QString::fromStdString(dir.path()) + "/keep.metadata";
    for (const QString& f : {sub, gps, other}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The side files are those of the item that is current before the stop clears it.
    target_.sideFiles = {sub, gps};
    Send(1026);
    Send(1027);
    Send(1123);
    // The program is paused here, a state in which message 1028 is ignored, yet closing still
    // calls Stop before it ends.
    EXPECT_EQ(target_.Calls(), "play pause stop end");
    EXPECT_FALSE(QFile::exists(sub));
    EXPECT_FALSE(QFile::exists(gps));
    EXPECT_TRUE(QFile::exists(other));
}

TEST_F(RemoteControlTest, CloseBeforeAnyPlayStillEnds) {
    // The state before any play is 1123 as well, so a close must not be dropped as a repeat of the
    // current state.
    Send(1123);
    EXPECT_EQ(target_.Calls(), "stop end");
    EXPECT_EQ(remote_.State(), 1123);
}

TEST_F(RemoteControlTest, AMessageDuringAnOpenWaitsForTheOpenToEnd) {
    CompletionEvent openDone;
    QProcess p;
    // The marker tells a caller that never got its answer from one that got it before any call was
    // made, which leaves an empty string.
    std::string callsWhenAnswered = "<not answered>";
    // The message is sent while the wait runs; the open ends once the caller has its answer.
    QObject::connect(&p, &QProcess::finished, [&] {
        // Runs inside the wait when gdbus exits, so it captures what had been carried out at the
        // moment the caller was answered.
        callsWhenAnswered = target_.Calls();
        openDone.Signal();
    });
    SetPumpingWaitHookForTest([&] { Start(p, 1026, 0); });
    WaitForObjectsPumpingMessages({&openDone});
    // The hook refers to p, a local of this test, so it must not stay installed after the test
    // returns.
    SetPumpingWaitHookForTest(nullptr);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(callsWhenAnswered, "");
    // No event loop runs between the end of the wait and this check, so the held message must be
    // carried out before the wait returns.
    EXPECT_EQ(target_.Calls(), "play");
    EXPECT_EQ(remote_.State(), 1026);
}

TEST_F(RemoteControlTest, ASecondProgramCannotTakeTheName) {
    // A bus name belongs to a connection, so only a connection of its own can stand for another
    // program here.
    QDBusConnection other =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-program");
    ASSERT_TRUE(other.isConnected());
    RecordingTarget target;
    RemoteControl second(target);
    EXPECT_FALSE(second.Register(other));
    // Unregistering after a refused Register must leave the name with its owner. The Send below
    // goes to that name and has to reach the first target.
    second.Unregister();
    QDBusConnection::disconnectFromBus("second-program");
    // The first program still answers.
    Send(1026);
    EXPECT_EQ(target_.Calls(), "play");
    EXPECT_EQ(target.Calls(), "");
}

}  // namespace
