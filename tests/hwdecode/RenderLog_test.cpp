// The render log: senders and their manager, and the file beside the program (or in the state
// folder when the program's folder takes no files), written as UTF-16LE lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "hwdecode/CD3D9Render.h"
#include "hwdecode/CD3DLogManager.h"
#include "hwdecode/CLogManager.h"
#include "tests/hwdecode/LinkLeakSuppressions.h"
#include "tests/support/TempDir.h"

using namespace hwdecode;

namespace {

// Stands in for a renderer and counts how often a manager detaches it. It does not take itself off
// a manager's list, so a test controls the registrations alone.
class CountingSender : public CLogSender {
  public:
    void DetachLogManager() override { ++detached; }
    int detached = 0;
};

// Binary mode and stream buffer iterators keep zero bytes and line ends as they are, which a
// UTF-16 comparison needs.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Valid for ASCII only: each character becomes its own byte followed by a zero byte, so "A" gives
// 41 00.
std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace

// An extension is what follows the last dot of the file name, unless that dot begins the name. The
// dot in the folder app.d therefore does not count, .hidden keeps its whole name, and a.b.c loses
// only its last part. An empty program path gives an empty log path.
TEST(RenderLog, TheFileIsTheProgramPathWithItsExtensionReplaced) {
    const struct {
        const char* program;
        const char* log;
    } cases[] = {
        {"/opt/tools/play.exe", "/opt/tools/play.log"},
        {"/usr/bin/brevanto", "/usr/bin/brevanto.log"},
        {"/opt/app.d/viewer", "/opt/app.d/viewer.log"},
        {"/opt/tools/.hidden", "/opt/tools/.hidden.log"},
        {"/opt/tools/a.b.c", "/opt/tools/a.b.log"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CD3DLogManager::LogPathBeside(c.program), c.log) << c.program;
    }
}

TEST(RenderLog, LinesAreAppendedWholeAsUtf16LittleEndian) {
    tarv::test::TempDir dir;
    CD3DLogManager manager(dir.path() + "/play.exe");
    ASSERT_EQ(manager.Path(), dir.path() + "/play.log");
    manager.WriteLog(u"first\r\n");
    manager.WriteLog(u"\u00e9\u4e2d\r\n");
    // U+00E9 is stored as e9 00 and U+4E2D as 2d 4e. The explicit length 4 is needed because the
    // literal holds a zero byte that would otherwise end the string early. Comparing the whole
    // file also shows that no byte order mark precedes the first line.
    const std::string expected =
        Utf16Le("first\r\n") + std::string("\xe9\x00\x2d\x4e", 4) + Utf16Le("\r\n");
    EXPECT_EQ(ReadAll(manager.Path()), expected);
}

TEST(RenderLog, AProgramFolderThatTakesNoFilesLogsUnderTheStateFolder) {
    tarv::test::TempDir state;
    const char* saved = std::getenv("XDG_STATE_HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    {
        // This folder does not exist, so the log cannot go beside the program. The file name is
        // still derived from it: viewer becomes viewer.log.
        CD3DLogManager manager("/nonexistent-folder/bin/viewer");
        EXPECT_EQ(manager.Path(), state.path() + "/tarv/viewer.log");
        struct stat info {};
        EXPECT_NE(stat((state.path() + "/tarv").c_str(), &info), 0);  // nothing made yet
        manager.WriteLog(u"line\r\n");
        EXPECT_EQ(ReadAll(manager.Path()), Utf16Le("line\r\n"));
    }
    // Null means the variable was not set at all, which differs from set but empty, so that case
    // is restored by unsetting it.
    if (saved != nullptr) {
        setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

TEST(RenderLog, ALineThatCannotBeWrittenIsLostSilently) {
    tarv::test::TempDir dir;
    CD3DLogManager manager(dir.path() + "/play.exe");
    // The log path is a folder: the open fails, nothing is reported, nothing thrown.
    ASSERT_EQ(mkdir(manager.Path().c_str(), 0700), 0);
    manager.WriteLog(u"lost\r\n");
    // Getting here is the result: an exception from WriteLog would have failed the test before
    // this line.
    SUCCEED();
}

// Senders are matched by address and may be registered more than once. Removing a from a, b, a
// leaves b, a, so only the earliest entry goes and the others keep their order.
TEST(RenderLog, RemoveSenderTakesTheFirstRegistrationOnly) {
    CountingSender a;
    CountingSender b;
    CountingSender c;
    const struct {
        const char* name;
        std::vector<CLogSender*> added;
        CLogSender* removed;
        std::vector<CLogSender*> left;
    } cases[] = {
        {"a sender after the first", {&a, &b, &c}, &b, {&a, &c}},
        {"the first of two registrations", {&a, &b, &a}, &a, {&b, &a}},
        {"one not registered", {&a, &b}, &c, {&a, &b}},
        {"from an empty list", {}, &a, {}},
    };
    for (const auto& t : cases) {
        CLogManager manager;
        for (CLogSender* s : t.added) {
            manager.AddSender(s);
        }
        manager.RemoveSender(t.removed);
        // Compares the order as well as the content of the list.
        EXPECT_EQ(manager.Senders(), t.left) << t.name;
        // Detach no one when the manager goes.
        for (CLogSender* s : manager.Senders()) {
            manager.RemoveSender(s);
        }
    }
}

// Registrations are not merged: b was added twice and is told twice when the manager ends with the
// inner scope.
TEST(RenderLog, DeletingAManagerDetachesEachRegistrationOnce) {
    CountingSender a;
    CountingSender b;
    {
        CLogManager manager;
        manager.AddSender(&a);
        manager.AddSender(&b);
        manager.AddSender(&b);
    }
    EXPECT_EQ(a.detached, 1);
    EXPECT_EQ(b.detached, 2);
}

// The renderer as a sender: its failures reach the manager's file, a manager that goes first
// detaches it, and a renderer that goes first removes itself.
TEST(RenderLog, TheRendererLogsThroughItsManagerUntilEitherGoes) {
    tarv::test::TempDir dir;
    // Held by pointer so that the second half of the test can end the manager before the renderer.
    auto manager = std::make_unique<CD3DLogManager>(dir.path() + "/host.bin");
    {
        CD3D9Render renderer;
        // The link has two directions. The renderer needs the manager to write its lines, and the
        // manager needs the registration to detach the renderer or to drop it from its list.
        renderer.SetLogManager(manager.get());
        manager->AddSender(&renderer);
        // The switch is static and applies to all renderers, so it is put back after each use or
        // later tests would see the failure too.
        CD3D9Render::SetD3DXMissingForTest(true);
        EXPECT_FALSE(renderer.CheckD3DX());
        CD3D9Render::SetD3DXMissingForTest(false);
        EXPECT_TRUE(renderer.CheckD3DX());
    }
    // The renderer left its scope without an explicit RemoveSender, so its destructor must have
    // taken it off the list.
    EXPECT_TRUE(manager->Senders().empty());
    const std::string log = ReadAll(manager->Path());
    const std::string needle = Utf16Le(
        "\r\nError:D3DX9_43.dll does not Exist. Please install "
        "directx9\r\n\r\n");
    ASSERT_GE(log.size(), needle.size());
    // Five characters make ten bytes in UTF-16. The time that follows varies and is not compared.
    EXPECT_EQ(log.substr(0, 10), Utf16Le("Time:"));
    // The message ends the file, so the successful check that came after the failure wrote
    // nothing.
    EXPECT_EQ(log.substr(log.size() - needle.size()), needle);

    auto renderer = std::make_unique<CD3D9Render>();
    renderer->SetLogManager(manager.get());
    manager->AddSender(renderer.get());
    // The renderer is still registered here. Unless the detach clears its pointer to the manager,
    // the next failure would write through freed memory.
    manager.reset();
    // Detached: the failure goes nowhere, and the renderer's end touches no manager.
    CD3D9Render::SetD3DXMissingForTest(true);
    EXPECT_FALSE(renderer->CheckD3DX());
    CD3D9Render::SetD3DXMissingForTest(false);
    renderer.reset();
}

// The source line number is left out of the comparison because it shifts with edits to the
// renderer; only the text before it is matched. The error code appears as eight hexadecimal
// digits.
TEST(RenderLog, AFailureLineNamesTheFunctionLineAndCode) {
    tarv::test::TempDir dir;
    CD3DLogManager manager(dir.path() + "/host.bin");
    CD3D9Render renderer;
    renderer.SetLogManager(&manager);
    manager.AddSender(&renderer);
    CD3D9Render::InjectDeviceCreationForTest(kEOutOfMemory);
    // The injected code is returned to the caller as well as logged.
    EXPECT_EQ(renderer.Initialize(0, 64, 48), kEOutOfMemory);
    const std::string log = ReadAll(manager.Path());
    EXPECT_NE(log.find(Utf16Le("\r\nFunction:CD3D9Render::Initialize()  Line: ")),
              std::string::npos);
    EXPECT_NE(log.find(Utf16Le("\r\nError ID:0x8007000E\r\n\r\n")), std::string::npos);
    manager.RemoveSender(&renderer);
}
