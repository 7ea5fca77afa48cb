// The export service against the loopback NVR: which reply paths count, the download addresses
// they become, and the list the caller passes in; and the names a host is given for an item.
#include "engine/ExportCGI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/CParseXML.h"
#include "engine/CancelToken.h"
#include "tests/support/LoopbackNvr.h"

namespace {

using tarv::test::LoopbackNvr;

// Builds one item of a reply. The path goes into the attribute unescaped, so it must hold no quote
// or ampersand, and further attributes in the second argument must begin with a blank.
std::string RecInfo(const std::string& path, const std::string& more = "") {
    return "<RECINFO RecPath=\"" + path + "\" Size=\"10\"" + more + " />";
}

TEST(ExportCGI, RepliesAndTheirAddresses) {
    LoopbackNvr nvr;
    // The port is asked of the running loopback server, so the expected addresses can only be put
    // together at run time.
    const std::string base = "http://127.0.0.1:" + std::to_string(nvr.Port());
    // Three counted paths make an export succeed and two do not. An item with a site is left out
    // of the count unless its path holds a tool word, which is why that row ends at two and fails.
    // A failing row appends nothing, not even the paths that did count.
    const struct {
        const char* name;
        std::string reply;
        bool result;
        std::vector<std::string> urls;  // of the items appended
    } rows[] = {
        {"two paths", "<REC>" + RecInfo("/e/a.avi") + RecInfo("/e/b.avi") + "</REC>", false, {}},
        {"three paths",
         "<REC>" + RecInfo("/e/a.avi") + RecInfo("/e/b.avi") + RecInfo("/e/c.avi") + "</REC>",
         true,
         {base + "/e/a.avi", base + "/e/b.avi", base + "/e/c.avi"}},
        {"a site without a tool word does not count",
         "<REC>" + RecInfo("/e/a.avi") + RecInfo("/e/b.avi") + RecInfo("/e/c.avi", " site=\"2\"") +
             "</REC>",
         false,
         {}},
        {"a site with a tool word counts",
         "<REC>" + RecInfo("/e/a.avi") + RecInfo("/e/b.avi") +
             RecInfo("/e/Quillmar_c.avi", " site=\"2\"") + "</REC>",
         true,
         {base + "/e/a.avi", base + "/e/b.avi", base + "/e/Quillmar_c.avi"}},
        {"a path without a slash follows the port",
         "<REC>" + RecInfo("a.avi") + RecInfo("/b.avi") + RecInfo("/c.avi") + "</REC>",
         true,
         {base + "a.avi", base + "/b.avi", base + "/c.avi"}},
        {"no REC block", "<NVSMGRRESPONSE/>", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nvr.SetExportReply(row.reply);
        ExportCGI service(nvr.Host(), nvr.Port(), "admin", "secret");
        RecPathEntry earlier;
        earlier.path = "/earlier.avi";
        std::vector<RecPathEntry> list = {earlier};
        EXPECT_EQ(service.Export(&list, "tag", 100, 700, "3", "Door", 1, "00:11", ""), row.result);
        // The list is appended to: what the caller had stays first.
        ASSERT_EQ(list.size(), row.urls.size() + 1);
        EXPECT_EQ(list[0].path, "/earlier.avi");
        // Addresses are made only for the items of this reply; the entry the caller brought along
        // keeps its empty one.
        EXPECT_EQ(list[0].url, "");
        for (size_t i = 0; i < row.urls.size(); ++i) {
            EXPECT_EQ(list[i + 1].url, row.urls[i]);
            EXPECT_EQ(list[i + 1].tag, "tag");
        }
    }
}

TEST(ExportCGI, FailedRequestsAddNothing) {
    LoopbackNvr nvr;
    // Three paths would be enough for success, so the failures below can only come from the status
    // of the answer.
    nvr.SetExportReply("<REC>" + RecInfo("/a") + RecInfo("/b") + RecInfo("/c") + "</REC>");
    for (const int status : {401, 500}) {
        SCOPED_TRACE(status);
        nvr.SetFault(LoopbackNvr::Service::Export, LoopbackNvr::Fault::Answer(status));
        ExportCGI service(nvr.Host(), nvr.Port(), "admin", "secret");
        std::vector<RecPathEntry> list;
        EXPECT_FALSE(service.Export(&list, "", 0, 600, "1", "S", 0, "M", ""));
        EXPECT_TRUE(list.empty());
    }
}

// An export cancelled while its reply is read fails and adds nothing, however many paths were
// read before the cancel; an export not cancelled takes every path of the same reply.
TEST(ExportCGI, ACancelDuringTheReplysParseFails) {
    LoopbackNvr nvr;
    // Five times the check interval puts several checks inside the parse, so a cancel at the first
    // one comes while most of the paths are still unread.
    constexpr size_t kPaths = 5 * ParseProgress::kItemsPerCheck;
    std::string reply = "<REC>";
    for (size_t i = 0; i < kPaths; ++i) {
        reply += RecInfo("/e/" + std::to_string(i) + ".avi");
    }
    reply += "</REC>";
    nvr.SetExportReply(reply);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled at the parse's first check" : "not cancelled");
        CancelToken token;
        if (cancel) {
            // The hook is global to the process and captures this round's token by reference. It
            // has to be removed after the export, before the token goes out of scope, or a later
            // parse would call into a dead object.
            ParseProgress::SetHookForTest([&token](const CancelToken*) { token.Cancel(); });
        }
        ExportCGI service(nvr.Host(), nvr.Port(), "admin", "secret", &token);
        // One entry is there from the start, so a cancelled export must leave a size of 1 and a
        // full one kPaths + 1.
        std::vector<RecPathEntry> list(1);
        list[0].path = "/earlier.avi";
        const bool exported = service.Export(&list, "tag", 100, 700, "3", "Door", 1, "00:11", "");
        ParseProgress::SetHookForTest(nullptr);
        EXPECT_EQ(exported, !cancel);
        EXPECT_EQ(list.size(), cancel ? 1 : kPaths + 1);
        EXPECT_EQ(list[0].path, "/earlier.avi");
    }
}

TEST(ExportCGI, ItemNames) {
    // Only the last dot after the last slash starts an extension: Door.0100.avi keeps Door.0100,
    // and the dot in dir.d does not count. A given file name wins over the path and loses its own
    // extension in the same way. A path that ends in a slash gives an empty name.
    const struct {
        const char* path;
        const char* fileName;
        const char* base;
    } rows[] = {
        {"/export/Door_0100.avi", "", "Door_0100"},
        {"/export/Door.0100.avi", "", "Door.0100"},
        {"/export/Door_0100", "", "Door_0100"},
        {"Door.avi", "", "Door"},
        {"/export/dir.d/Door", "", "Door"},
        {"/export/x.avi", "Given.name.mp4", "Given.name"},
        {"/export/", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        RecPathEntry item;
        item.path = row.path;
        item.fileName = row.fileName;
        EXPECT_EQ(ExportCGI::ItemBaseName(item), row.base);
    }
}

}  // namespace
