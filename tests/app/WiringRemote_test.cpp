// labels: dbus
// Remote-control messages sent with gdbus from another process drive the main window: play,
// pause, resume, faster, slower, seek, snapshot and stop on a scripted engine; a message that
// arrives while an open waits for its worker runs after the open; 1123 ends the real program
// without the window's own closing steps. Needs a session bus (run under dbus-run-session).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"
#include "app/ParserMediaFileThread.h"
#include "app/RemoteControl.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/TempDir.h"

namespace {

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

MediaProbeResult AcceptByExtension(const QString& path) {
    MediaProbeResult r;
    const int kind = KindFromExtension(path);
    r.code = kind < 0 ? kProbeBadExtension : kProbeAccepted;
    r.kind = static_cast<MediaKind>(std::max(kind, 0));
    return r;
}

// Starts `gdbus call` for one message in another process.
void StartMessage(QProcess& p, int number, qlonglong argument) {
    p.start("gdbus", {"call", "--session", "--dest", RemoteControl::kService, "--object-path",
                      RemoteControl::kPath, "--method",
                      QString::fromLatin1(RemoteControl::kInterface) + ".Message",
                      QString::number(number), QString::number(argument)});
}

// Sends one message from another process; serves this process's events until it is answered.
bool Send(int number, qlonglong argument = 0) {
    QProcess p;
    StartMessage(p, number, argument);
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool SessionBus() {
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

#define REQUIRE_SESSION_BUS()                                                                   \
    if (!SessionBus())                                                                          \
    GTEST_SKIP() << "no session bus: DBUS_SESSION_BUS_ADDRESS is not set (run the suite under " \
                    "dbus-run-session)"

class RemoteWiring : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::SetRootForTest(Q(root_.path()));
        ParserMediaFileThread::SetProbeForTest(AcceptByExtension);
        LanguageCaptions::SetMessageSinkForTest([](QWidget*, const QString&) {});
    }
    void TearDown() override {
        dlg_.reset();
        SetPumpingWaitHookForTest(nullptr);
        ParserMediaFileThread::SetProbeForTest(nullptr);
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    void MakeWindow() {
        dlg_ = std::make_unique<CBrevantoDlg>();
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->SetAutoLinkQuestionForTest([] { return false; });
        dlg_->Controller()->SetSleeper([](int) {});
        dlg_->Controller()->SetFolderOpener([](const QString&) {});
        dlg_->resize(1280, 800);
        dlg_->show();
        dlg_->Initialise();
    }
    QString File(const std::string& name) {
        const QString p = Q(dir_.File(name));
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return p;
    }
    std::vector<RecordedCommand> Commands(const std::string& handle, int command) const {
        std::vector<RecordedCommand> out;
        for (const RecordedCommand& c : engine_.CommandsFor(handle))
            if (c.command == command)
                out.push_back(c);
        return out;
    }

    FakeEngineApi engine_;
    ScopedEngineApi scoped_{engine_};
    tarv::test::TempDir root_;
    tarv::test::TempDir dir_;
    std::unique_ptr<CBrevantoDlg> dlg_;
};

TEST_F(RemoteWiring, MessagesFromAnotherProcessDriveTheWindow) {
    REQUIRE_SESSION_BUS();
    MakeWindow();
    ASSERT_NE(dlg_->Remote(), nullptr);
    // Two recordings listed; the first one played on arrival and was stopped.
    dlg_->AddMediaFiles({File("a.avi"), File("b.avi")});
    ASSERT_EQ(dlg_->Media().Count(), 2);
    dlg_->Controller()->Stop();
    ASSERT_EQ(engine_.Created().size(), 1u);

    ASSERT_TRUE(Send(RemoteControl::kPlay));
    ASSERT_EQ(engine_.Created().size(), 2u);
    const std::string h = engine_.Created()[1];
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying);
    EXPECT_TRUE(dlg_->Controller()->ProgressTimerActive());

    ASSERT_TRUE(Send(RemoteControl::kPause));
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPaused);
    ASSERT_TRUE(Send(RemoteControl::kPlay));
    EXPECT_EQ(dlg_->Players().GetGroupState(), ChannelPlaying) << "play while paused resumes";
    EXPECT_EQ(engine_.Created().size(), 2u) << "and opens nothing new";

    ASSERT_TRUE(Send(RemoteControl::kFaster));
    EXPECT_EQ(dlg_->SpeedFactor(), 2.0);
    ASSERT_TRUE(Send(RemoteControl::kSlower));
    ASSERT_TRUE(Send(RemoteControl::kSlower));
    EXPECT_EQ(dlg_->SpeedFactor(), 0.5);
    const auto speeds = Commands(h, TarvPlayerCmdSpeed);
    ASSERT_EQ(speeds.size(), 3u);
    EXPECT_EQ(speeds[0].argument, 2);
    EXPECT_EQ(speeds[2].argument, -1);

    ASSERT_TRUE(Send(RemoteControl::kSeek, 50));
    const auto seeks = Commands(h, TarvPlayerCmdSeek);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].argument, 300);  // half of the scripted 600 seconds
    EXPECT_EQ(dlg_->Controller()->SeekBar().GetPos(), 50);

    ASSERT_TRUE(Send(RemoteControl::kSnapshot));
    EXPECT_EQ(QDir(dlg_->SnapshotFolder()).entryList({"Snapshot_*.jpg"}, QDir::Files).size(), 1);

    ASSERT_TRUE(Send(RemoteControl::kStop));
    EXPECT_FALSE(engine_.Alive(h));
    EXPECT_FALSE(dlg_->Pane(0)->IsDrawing());
    EXPECT_EQ(dlg_->Remote()->State(), RemoteControl::kStop);
    EXPECT_EQ(engine_.Created().size(), 2u);
}

TEST_F(RemoteWiring, MessageDuringAnOpensWaitRunsAfterTheOpen) {
    REQUIRE_SESSION_BUS();
    MakeWindow();
    dlg_->AddMediaFiles({File("a.avi"), File("b.avi")});
    dlg_->Controller()->Stop();
    ASSERT_TRUE(Send(RemoteControl::kPlay));
    ASSERT_EQ(engine_.Created().size(), 2u);

    // The next open is held at its first status read; once it is held, the stop message is sent
    // and answered while the window waits; then the open goes on.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;  // guarded by m
    std::atomic<bool> held{false};
    engine_.SetDefaultScript(PlayerScript::WithStatuses({0, 5}));
    engine_.onStatusRead = [&](const std::string& handle, int reads) {
        if (handle == engine_.Created().back() && reads == 1) {
            held = true;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
        }
    };
    QProcess stop;
    bool answeredDuringWait = false;
    size_t destroyedWhenAnswered = 99;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!held)
            return;
        if (stop.state() == QProcess::NotRunning && stop.exitStatus() == QProcess::NormalExit &&
            stop.processId() == 0 && !answeredDuringWait && stop.program().isEmpty()) {
            StartMessage(stop, RemoteControl::kStop, 0);
            return;
        }
        if (stop.state() != QProcess::NotRunning)
            return;
        poll.stop();
        answeredDuringWait = PumpingWaitActive();
        destroyedWhenAnswered = engine_.Destroyed().size();
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    });
    // The timer runs inside the window's waits.
    SetPumpingWaitHookForTest([&] {
        if (!poll.isActive() && !release)
            poll.start(5);
    });
    dlg_->Controller()->PlayItemAt(1);
    SetPumpingWaitHookForTest(nullptr);
    engine_.onStatusRead = nullptr;
    QApplication::processEvents();

    ASSERT_TRUE(answeredDuringWait);
    EXPECT_EQ(stop.exitCode(), 0);
    ASSERT_EQ(engine_.Created().size(), 3u);
    const std::string second = engine_.Created()[2];
    EXPECT_EQ(destroyedWhenAnswered, 2u) << "only the earlier players were closed, by the open";
    // The open completed (play was sent), then the stop closed it.
    EXPECT_EQ(Commands(second, TarvPlayerCmdStart).size(), 1u);
    EXPECT_FALSE(engine_.Alive(second));
    EXPECT_EQ(dlg_->Remote()->State(), RemoteControl::kStop);
    // The play that was under way does not show the closed channel as playing.
    EXPECT_FALSE(dlg_->Controller()->ProgressTimerActive());
    EXPECT_FALSE(dlg_->Controller()->Button(kCtlPause)->isVisible());
    EXPECT_TRUE(dlg_->Controller()->Button(kCtlPlay)->isEnabled());
    dlg_->Controller()->ProgressTick();
    EXPECT_EQ(engine_.Created().size(), 3u) << "no next recording after a stop";
}

// The real program in a process of its own, with its folders in a temporary root.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = qEnvironmentVariable("BREVANTO_EXE");
        if (exe_.isEmpty())
            GTEST_SKIP() << "BREVANTO_EXE is not set (ctest sets it to the built program)";
        REQUIRE_SESSION_BUS();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Q(root_.File("config")));
        env.insert("XDG_CACHE_HOME", Q(root_.File("cache")));
        env.insert("HOME", Q(root_.path()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    void TearDown() override {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
    }
    // True once the program answers a message (an unknown number, which it ignores).
    bool WaitUntilServing() {
        return QTest::qWaitFor([&] { return program_.state() == QProcess::Running && Send(0, 0); },
                               20000);
    }

    tarv::test::TempDir root_;
    QString exe_;
    QProcess program_;
};

TEST_F(Program, FirstStartCreatesTheSettingsFileAndCloseMessageEndsWithoutClosingSteps) {
    const QString settings = Q(root_.File("config")) + "/Brevanto/BrevantoInfo.ini";
    // The window's own close empties and removes the temporary playlist folder; 1123 does not.
    const QString tempFolder = Q(root_.File("cache")) + "/Brevanto/NvrPlayListTmp";
    ASSERT_TRUE(QDir().mkpath(tempFolder));
    const QString kept = tempFolder + "/kept.da";
    {
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    program_.start(exe_, {});
    ASSERT_TRUE(program_.waitForStarted(10000));
    ASSERT_TRUE(WaitUntilServing()) << "the program never answered on the session bus";
    EXPECT_TRUE(QFile::exists(settings));

    ASSERT_TRUE(Send(RemoteControl::kClose));
    ASSERT_TRUE(QTest::qWaitFor([&] { return program_.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(kept)) << "the window's closing steps ran";
}

}  // namespace
