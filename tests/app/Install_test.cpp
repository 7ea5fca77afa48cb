// labels: dbus
// The program installed with "cmake --install" into a temporary prefix: the program, its data
// folder, the desktop entry and the icon land where a Linux desktop finds them, and the
// installed program, started without any hint, finds its data relative to its own folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include "app/AppPaths.h"
#include "tests/support/TempDir.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Resolves symbolic links and ".." so that two spellings of one folder compare equal; the result
// is empty when the path does not exist.
QString Canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

class Install : public ::testing::Test {
  protected:
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // here. One application object serves both tests, because Qt allows only one at a time.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    // Runs before each test on a new fixture object, so each test installs into its own empty
    // prefix_ and depends on nothing the other one left behind.
    void SetUp() override {
        const QString exe = qEnvironmentVariable("BREVANTO_EXE");
        ASSERT_FALSE(exe.isEmpty()) << "BREVANTO_EXE names the built program";
        // The program is built in <build>/app.
        build_ = QFileInfo(exe).absoluteDir().absoluteFilePath("..");
        QProcess install;
        // With stderr merged into stdout, the readAll() in the failure message below also shows
        // cmake's error text.
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start("cmake", {"--install", build_, "--prefix", Q(prefix_.path())});
        // False after five minutes, and also when cmake could not be started at all.
        ASSERT_TRUE(install.waitForFinished(300000));
        // Checked before the exit code, which means nothing after a crash.
        ASSERT_EQ(install.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
    }
    QString Installed(const QString& relative) const {
        return AppPaths::Join(Q(prefix_.path()), relative);
    }

    static QCoreApplication* app_;
    QString build_;
    tarv::test::TempDir prefix_;
};

QCoreApplication* Install::app_ = nullptr;

TEST_F(Install, FilesLandWhereADesktopFindsThem) {
    const char* const files[] = {
        "share/brevanto/Language.ini",
        "share/brevanto/mplayer/bar.gif",
        "share/brevanto/art/brevanto.svg",
        "share/brevanto/art/play.svg",
        "share/brevanto/art/panel_background.svg",
        "share/applications/brevanto.desktop",
        "share/icons/hicolor/scalable/apps/brevanto.svg",
    };
    for (const char* f : files) {
        const QFileInfo info(Installed(f));
        EXPECT_TRUE(info.isFile()) << f;
        EXPECT_GT(info.size(), 0) << f;
    }
    const QFileInfo program(Installed("bin/brevanto"));
    EXPECT_TRUE(program.isFile());
    EXPECT_TRUE(program.isExecutable());

    // The desktop entry starts the installed program by name with one file and shows the icon.
    QFile entry(Installed("share/applications/brevanto.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList lines;
    QTextStream in(&entry);
    while (!in.atEnd())
        lines << in.readLine().trimmed();
    // value(0) gives an empty string for an empty file, so the check fails instead of reading out
    // of range.
    EXPECT_EQ(lines.value(0), "[Desktop Entry]");
    // contains() compares whole trimmed lines, so extra arguments after "%f" would fail, while the
    // order of the keys is free.
    for (const char* line :
         {"Type=Application", "Name=Brevanto", "Exec=brevanto %f", "Icon=brevanto"})
        EXPECT_TRUE(lines.contains(line)) << line;
}

TEST_F(Install, InstalledProgramFindsItsData) {
    const QString data = Installed("share/brevanto");
    // First the lookup function is called in this process with the installed bin folder; the rest
    // of the test asks the real program.
    EXPECT_EQ(Canonical(AppPaths::DataDirBeside(Installed("bin"))), Canonical(data));

    // The installed program itself, without BREVANTO_DATA_DIR, reports the folder it uses.
    tarv::test::TempDir home;
    // The child inherits this environment except for the two removed variables, which may be set
    // for the test run. HOME and the XDG folders point into a temporary folder, apart from the
    // user's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("BREVANTO_DATA_DIR");
    env.remove("TARV_SOURCE_DIR");
    env.insert("TARV_TRACE", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", Q(home.path()));
    env.insert("XDG_CONFIG_HOME", Q(home.File("config")));
    env.insert("XDG_CACHE_HOME", Q(home.File("cache")));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(Installed("bin/brevanto"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString marker = "brevanto: data folder ";
    QString reported;
    QByteArray errors;
    QElapsedTimer waited;
    waited.start();
    // Ends on the first reported folder, after 60 seconds, or once the program exits.
    while (reported.isEmpty() && waited.elapsed() < 60000 && program.state() == QProcess::Running) {
        // This waits on stdout, the default read channel, while the marker is looked for on
        // stderr. The result is therefore ignored and the 200 ms limit serves as the polling
        // interval.
        program.waitForReadyRead(200);
        // Output is accumulated and searched from the start each time, so a marker split across
        // two reads is still found.
        errors += program.readAllStandardError();
        for (const QString& line : QString::fromUtf8(errors).split('\n'))
            if (line.startsWith(marker))
                reported = line.mid(marker.size()).trimmed();
    }
    // The program is not expected to quit by itself; waiting after the kill lets it end before its
    // temporary home is removed.
    program.kill();
    program.waitForFinished(10000);
    ASSERT_FALSE(reported.isEmpty()) << errors.toStdString();
    EXPECT_EQ(Canonical(reported), Canonical(data));
}

}  // namespace
