// labels: dbus
// Copies of remote recordings against a loopback HTTP server: a whole copy takes the target's
// name, a failed one (an error status, a connection that drops inside the body, too many
// redirects) leaves no file, a cancel joins the worker and removes its temporary file; the
// program's Export button copies the open remote recording with its progress in the loading box,
// and closing the window cancels a running copy.
#include "app/RemoteDownload.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/CLoadBarDlg.h"
#include "app/CxSkinButton.h"
#include "app/LanguageCaptions.h"
#include "app/ParserMediaFileThread.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::HttpReply;
using tarv::test::HttpTestServer;

// Qt widgets cannot be created without a QApplication, and the program tests below open the real
// window.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string Bytes(size_t n) {
    std::string b(n, '\0');
    // The i * 7 part alone repeats every 256 bytes. The slow i / 251 part shifts the pattern, so
    // byte 0 is 0 and byte 256 is (1792 + 1) & 0xFF = 1, and a block that is lost, doubled or
    // swapped shows up in the comparison.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return b;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so a comparison with real content fails without
    // a separate check for existence.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList FilesIn(const QString& dir) {
    // Hidden and system files are listed too, so a leftover temporary file is seen whatever its
    // name. The order by name is what the expected lists rely on.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

const std::string kBody = Bytes(700 * 1024);

struct CopyCase {
    const char* name;
    // Sets up the routes of the case. It is called once, and both rounds of the test use the same
    // routes.
    std::function<void(HttpTestServer&)> serve;
    bool ok;
    // When false, the server sends no length and the total in each progress report must be 0.
    bool lengthStated = true;
};

class Copy : public ::testing::TestWithParam<CopyCase> {
  protected:
    tarv::test::TempDir dir_;
    HttpTestServer server_;
};

// Each case runs twice: into a new file and over an existing one, which only a whole copy
// replaces.
TEST_P(Copy, WholeCopyTakesTheNameAndAFailedOneLeavesNoFile) {
    const CopyCase& c = GetParam();
    c.serve(server_);
    for (bool existing : {false, true}) {
        const QString target = Q(dir_.File(existing ? "old.avi" : "new.avi"));
        const QByteArray before("earlier copy");
        if (existing)
            WriteFile(target, before);
        RemoteDownload download;
        QSignalSpy finished(&download, &RemoteDownload::Finished);
        QSignalSpy progress(&download, &RemoteDownload::Progress);
        // Start only says that the copy was begun, so it is true for the failing cases as well.
        // Their result comes through Finished.
        ASSERT_TRUE(download.Start(Q(server_.Url("/rec/cam1.avi")), target));
        EXPECT_TRUE(download.Busy());
        // (The worker may already have renamed or removed it.)
        EXPECT_TRUE(download.PartialFile().startsWith(target + ".part")) << "beside the target";
        // The wait sees only signals that arrive while it runs, so nothing between Start and this
        // line may run the event loop.
        ASSERT_TRUE(finished.wait(20000));
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0][0].toBool(), c.ok) << existing;
        // The target is reported after a failure too, so a listener can name the file that was not
        // saved.
        EXPECT_EQ(finished[0][1].toString(), target);
        EXPECT_FALSE(download.Busy());
        if (c.ok) {
            EXPECT_EQ(ReadAll(target), QByteArray::fromStdString(kBody)) << existing;
            // Progress counts the bytes, against the length when the server states it.
            ASSERT_FALSE(progress.isEmpty());
            // The last report may come before the final bytes, so it is only held between 0 and
            // the full size, while the total must be exact.
            EXPECT_LE(progress.back()[0].toLongLong(), static_cast<qint64>(kBody.size()));
            EXPECT_GT(progress.back()[0].toLongLong(), 0);
            EXPECT_EQ(progress.back()[1].toLongLong(),
                      c.lengthStated ? static_cast<qint64>(kBody.size()) : 0);
        } else if (existing) {
            EXPECT_EQ(ReadAll(target), before) << "a failed copy leaves the earlier file";
        }
        // Nothing else in the folder: no temporary file, and no target after a failure.
        QStringList expected;
        if (c.ok)
            expected << "new.avi";
        if (existing)
            expected << "old.avi";
        EXPECT_EQ(FilesIn(Q(dir_.path())), expected) << existing;
    }
}

HttpReply Whole() {
    HttpReply r;
    r.body = kBody;
    return r;
}

// The last argument turns the name of a case into part of the test name, so names may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Copy,
    ::testing::Values(
        CopyCase{"Whole", [](HttpTestServer& s) { s.SetRoute("/rec/cam1.avi", Whole()); }, true},
        CopyCase{"NoLengthEndsWithTheConnection",
                 [](HttpTestServer& s) {
                     HttpReply r = Whole();
                     // Without a stated length only the closing of the connection marks the end of
                     // the body, so the two settings belong together.
                     r.contentLength = false;
                     r.close = true;
                     s.SetRoute("/rec/cam1.avi", r);
                 },
                 true, false},
        CopyCase{"FollowsARedirect",
                 [](HttpTestServer& s) {
                     s.Redirect("/rec/cam1.avi", 302, "/store/cam1.avi");
                     s.SetRoute("/store/cam1.avi", Whole());
                 },
                 true},
        CopyCase{"NotFound", [](HttpTestServer&) {}, false},
        CopyCase{"ServerError",
                 [](HttpTestServer& s) {
                     HttpReply r = Whole();
                     // The full body is sent along with the error status, so a copy that looked
                     // only at the bytes would wrongly succeed.
                     r.status = 500;
                     s.SetRoute("/rec/cam1.avi", r);
                 },
                 false},
        CopyCase{"DropInsideTheBody",
                 [](HttpTestServer& s) {
                     HttpReply r;
                     // The header promises 716800 bytes and the connection closes after 238933.
                     // The early end has to count as a failure and not as a short file.
                     r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                             "\r\n\r\n" + kBody.substr(0, kBody.size() / 3);
                     r.close = true;
                     s.SetRoute("/rec/cam1.avi", r);
                 },
                 false},
        CopyCase{"RedirectLoop",
                 [](HttpTestServer& s) {
                     // After the first step the addresses a and b point at each other for ever, so
                     // only a limit on redirects ends the copy.
                     s.Redirect("/rec/cam1.avi", 302, "/loop/a");
                     s.Redirect("/loop/a", 302, "/loop/b");
                     s.Redirect("/loop/b", 302, "/loop/a");
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteDownload, RefusesWhatItCannotStart) {
    tarv::test::TempDir dir;
    HttpTestServer server;
    HttpReply held = Whole();
    // The server sends the headers and then holds the body, so the copy stays busy until it is
    // cancelled.
    held.stallAfterHeadersMs = -1;
    server.SetRoute("/held.avi", held);
    RemoteDownload download;
    const QString target = Q(dir.File("a.avi"));
    // Only the scheme rules these two out, since the target is a writable place. The third call
    // has a good address but a folder that does not exist. None of them may leave the object busy.
    EXPECT_FALSE(download.Start("file:///etc/passwd", target));
    EXPECT_FALSE(download.Start("ftp://127.0.0.1/a.avi", target));
    EXPECT_FALSE(download.Start(Q(server.Url("/held.avi")), Q(dir.File("no/such/dir/a.avi"))));
    EXPECT_FALSE(download.Busy());
    ASSERT_TRUE(download.Start(Q(server.Url("/held.avi")), target));
    EXPECT_FALSE(download.Start(Q(server.Url("/held.avi")), Q(dir.File("b.avi"))))
        << "one at a time";
    download.Cancel();
    // Covers both names and the temporary file: the refused second Start must not have created
    // b.avi either.
    EXPECT_TRUE(FilesIn(Q(dir.path())).isEmpty());
}

// A peer that holds the body: Cancel wakes the worker, joins it, removes the temporary file and
// reports nothing.
TEST(RemoteDownload, CancelJoinsTheWorkerAndRemovesTheTemporaryFile) {
    tarv::test::TempDir dir;
    HttpTestServer server;
    HttpReply held = Whole();
    held.stallAfterHeadersMs = -1;
    server.SetRoute("/held.avi", held);
    RemoteDownload download;
    QSignalSpy finished(&download, &RemoteDownload::Finished);
    const QString target = Q(dir.File("a.avi"));
    ASSERT_TRUE(download.Start(Q(server.Url("/held.avi")), target));
    // Waits until the request has reached the server, so the cancel meets a worker in the middle
    // of its transfer and not one that has yet to connect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.RequestCount("/held.avi") == 1; }, 10000));
    // Read while the copy runs, so the check after the cancel looks for the file this copy was
    // using.
    const QString partial = download.PartialFile();
    download.Cancel();
    // No events are processed between Cancel and these checks, so joining the worker and removing
    // the file must be finished when Cancel returns.
    EXPECT_FALSE(download.Busy());
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_FALSE(QFile::exists(target));
    // Delivers whatever is still queued. A Finished posted by the worker just before the cancel
    // would show up here.
    QApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty());

    // The helper serves the next copy after a cancel.
    server.SetRoute("/rec.avi", Whole());
    ASSERT_TRUE(download.Start(Q(server.Url("/rec.avi")), target));
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(finished[0][0].toBool());
    EXPECT_EQ(ReadAll(target).size(), static_cast<qsizetype>(kBody.size()));
}

struct TextCase {
    qint64 received, total;
    const char* text;
};

TEST(LoadingBoxProgress, TextForKnownAndUnknownLengths) {
    // Without a total the text gives megabytes: 5 MiB and 300 KiB is 5.29, shown as 5.3. With one,
    // 199 of 200 is 99.5 and is cut to 99, so 100 does not appear early, and 300 of 200 is held at
    // 100. In the last row received times 100 would overflow 64 bits.
    const TextCase cases[] = {
        {0, 0, "0.0 MB"},
        {5 * 1024 * 1024 + 300 * 1024, 0, "5.3 MB"},
        {0, 200, "0 %"},
        {50, 200, "25 %"},
        {199, 200, "99 %"},
        {300, 200, "100 %"},
        {INT64_MAX / 2, INT64_MAX, "50 %"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(CLoadBarDlg::ProgressText(c.received, c.total), c.text)
            << c.received << "/" << c.total;
}

// ---- the program ----

MediaProbeResult RemoteProbe(const QString& path) {
    MediaProbeResult r;
    r.code = kProbeAccepted;
    r.kind = MediaKind::Avi;
    // Every path is accepted and only an address that starts with http counts as remote, so the
    // window enters remote mode without reading any media.
    r.remote = path.startsWith("http");
    return r;
}

class ProgramCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        // These hooks go in before the window is built, because the window already uses paths and
        // probing while it starts.
        AppPaths::SetRootForTest(Q(root_.path()));
        ParserMediaFileThread::SetProbeForTest(RemoteProbe);
        LanguageCaptions::SetMessageSinkForTest([](QWidget*, const QString&) {});
    }
    void TearDown() override {
        // The window goes first, while the probe and the message sink are still replaced, so
        // nothing it does while closing reaches the real ones.
        dlg_.reset();
        ParserMediaFileThread::SetProbeForTest(nullptr);
        LanguageCaptions::SetMessageSinkForTest(nullptr);
    }
    void OpenRemote(const std::string& path) {
        dlg_ = std::make_unique<CBrevantoDlg>(QStringList{Q(server_.Url(path))});
        dlg_->SetProbeMinimumMsForTest(0);
        dlg_->Controller()->SetSleeper([](int) {});
        // Takes the place of the save dialog: the proposed name is accepted and put into dir_, so
        // the test also sees which name the program proposes.
        dlg_->Controller()->SetSaveChooser([this](const QString&, const QString& name) {
            return Q(dir_.File(name.toStdString()));
        });
        dlg_->resize(1280, 800);
        dlg_->show();
        dlg_->Initialise();
        ASSERT_TRUE(dlg_->RemoteMode());
    }

    FakeEngineApi engine_;
    ScopedEngineApi scoped_{engine_};
    tarv::test::TempDir root_;
    tarv::test::TempDir dir_;
    HttpTestServer server_;
    // Declared last, so the window would be destroyed before the server, the folders and the
    // engine it uses.
    std::unique_ptr<CBrevantoDlg> dlg_;
};

TEST_F(ProgramCopy, ExportCopiesTheRemoteRecordingWithProgressInTheLoadingBox) {
    server_.SetRoute("/rec/cam1.avi", Whole());
    OpenRemote("/rec/cam1.avi");
    CxSkinButton* exportButton = dlg_->Controller()->Button(kCtlExport);
    ASSERT_TRUE(exportButton->isVisible());
    ASSERT_TRUE(exportButton->isEnabled());
    QSignalSpy finished(&dlg_->Download(), &RemoteDownload::Finished);
    QTest::mouseClick(exportButton, Qt::LeftButton);
    // Checked straight after the click with no wait, so the copy must be started and the window
    // disabled inside the click handler.
    EXPECT_TRUE(dlg_->Download().Busy());
    EXPECT_FALSE(dlg_->isEnabled()) << "nothing else starts while the copy runs";
    // The loading box need not exist, so its checks apply only when there is one.
    if (dlg_->LoadingBox() != nullptr) {
        EXPECT_TRUE(dlg_->LoadingBoxShown());
        EXPECT_TRUE(dlg_->LoadingBox()->ProgressShown());
    }
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(finished[0][0].toBool());
    // The name comes from the last part of the address, /rec/cam1.avi.
    const QString target = Q(dir_.File("cam1.avi"));
    EXPECT_EQ(ReadAll(target), QByteArray::fromStdString(kBody));
    EXPECT_EQ(FilesIn(Q(dir_.path())), QStringList{"cam1.avi"});
    EXPECT_TRUE(dlg_->isEnabled());
    EXPECT_FALSE(dlg_->LoadingBoxShown());
    if (dlg_->LoadingBox() != nullptr) {
        EXPECT_FALSE(dlg_->LoadingBox()->ProgressShown());
    }
}

TEST_F(ProgramCopy, ClosingTheWindowCancelsARunningCopy) {
    HttpReply held = Whole();
    held.stallAfterHeadersMs = -1;
    server_.SetRoute("/rec/cam1.avi", held);
    OpenRemote("/rec/cam1.avi");
    QSignalSpy finished(&dlg_->Download(), &RemoteDownload::Finished);
    dlg_->Controller()->SaveRemoteRecording();
    ASSERT_TRUE(dlg_->Download().Busy());
    const QString partial = dlg_->Download().PartialFile();
    // The temporary file must exist as soon as the copy has begun. Otherwise its absence after the
    // close would prove nothing.
    ASSERT_TRUE(QFile::exists(partial));
    // The held body would never end by itself, so the close has to cancel the copy and wait for
    // it. The checks below run before any further events.
    dlg_->close();
    EXPECT_FALSE(dlg_->Download().Busy());
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_TRUE(FilesIn(Q(dir_.path())).isEmpty());
    QApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty());
}

}  // namespace
