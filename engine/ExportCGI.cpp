/*
 * Asks the NVR to package a time window of one channel and turns its reply into items that can be
 * downloaded. Export keeps the channel's texts in members, from which RequestBody later builds the
 * request; PostExport called on its own therefore reuses the texts of the last Export. Nothing
 * reaches the caller's list until the reply has been read in full and accepted.
 */
#include "engine/ExportCGI.h"

#include "base/DebugTrace.h"
#include "engine/CPBParseXML.h"
#include "engine/NvsmgrRequest.h"

namespace {

// The export's paths count only when there are more than this many.
constexpr size_t kFewestPathsRefused = 2;

// The leading space lets calls be chained straight after the element name or one another.
std::string Attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + value + "\"";
}

}  // namespace

bool ExportCGI::Export(std::vector<RecPathEntry>* out, const std::string& tag, int64_t start,
                       int64_t stop, const std::string& channel, const std::string& siteName,
                       int32_t recordType, const std::string& mac, const std::string& sourceMac) {
    channel_ = channel;
    siteName_ = siteName;
    type_ = std::to_string(recordType);
    mac_ = mac;
    sourceMac_ = sourceMac;
    return PostExport(out, tag, start, stop);
}

std::string ExportCGI::RequestBody(const std::string& threadId, int64_t start, int64_t stop) const {
    const std::string lines =
        "<RPB_PLAY>\r\n<EXPORT_CH" + Attribute("Ch", channel_) + Attribute("SiteName", siteName_) +
        Attribute("MAC", mac_) + Attribute("Type", type_) +
        Attribute("StartTime", std::to_string(start)) +
        Attribute("StopTime", std::to_string(stop)) + Attribute("Username", user_) +
        Attribute("SourceMAC", sourceMac_) + " />\r\n</RPB_PLAY>\r\n";
    return NvsmgrRequest::CgiBody("rpb_play", threadId, lines);
}

bool ExportCGI::PostExport(std::vector<RecPathEntry>* out, const std::string& tag, int64_t start,
                           int64_t stop) {
    if (out == nullptr) {
        return false;
    }
    Reply reply = Post(RequestBody(NvsmgrRequest::NewThreadId(), start, stop), kSmallReplyBytes);
    if (!reply.ok) {
        DebugTrace("ExportCGI: the export failed (error %u, status %d)\n", reply.error,
                   reply.status);
        return false;
    }
    // The reply's text is moved into the parser, so it must not be read from the reply after this
    // line.
    CPBParseXML parser(std::move(reply.text), cancel_);
    if (parser.Cancelled()) {
        DebugTrace("ExportCGI: the export was cancelled while its reply was read\n");
        return false;  // the paths read so far are not the export
    }
    // Two paths or fewer count as a failed export, three are the least that is accepted; the test
    // stands before the loop so that a refusal adds nothing.
    if (parser.recPaths.size() <= kFewestPathsRefused) {
        return false;
    }
    const std::string prefix = "http://" + host_ + ":" + std::to_string(port_);
    for (RecPathEntry& entry : parser.recPaths) {
        entry.url = prefix + entry.path;
        entry.tag = tag;
        // Moving empties the parser's entries, which is fine because the parser ends with this
        // call.
        out->push_back(std::move(entry));
    }
    return true;
}

std::string ExportCGI::ItemFileName(const RecPathEntry& item) {
    if (!item.fileName.empty()) {
        return item.fileName;
    }
    const size_t slash = item.path.rfind('/');
    // A path without a slash is the name itself; one that ends in a slash gives an empty name.
    return slash == std::string::npos ? item.path : item.path.substr(slash + 1);
}

std::string ExportCGI::ItemBaseName(const RecPathEntry& item) {
    std::string name = ItemFileName(item);
    // Only the last extension goes: "a.b.avi" becomes "a.b", and ".avi" becomes empty.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}
