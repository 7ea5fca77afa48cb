/*
 * Fetches the bookmarks of a day range from the recorder's web service. Query builds the request
 * body, posts it, and hands the reply text to a CBookmarkParseXML, whose finished list it moves to
 * the caller. The request and the parse are timed separately in the debug trace.
 */
#include "engine/BookmarkCGI.h"

#include <chrono>

#include "base/DebugTrace.h"
#include "engine/CBookmarkParseXML.h"
#include "engine/NvsmgrRequest.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Joins the parts with slashes and adds timeOfDay as it stands: 5 March 2024 with "/23/59/59"
// gives "2024/3/5/23/59/59".
std::string DateText(const tarv::SystemTime& t, const char* timeOfDay) {
    return std::to_string(t.wYear) + "/" + std::to_string(t.wMonth) + "/" + std::to_string(t.wDay) +
           timeOfDay;
}

}  // namespace

std::string BookmarkCGI::RequestBody(const std::string& threadId, const tarv::SystemTime& startDate,
                                     const tarv::SystemTime& endDate) const {
    // Built as text of any length: the user name is the host's.
    std::string line = "<BOOKMARK_DATE Version=\"0.1\" Date=\"" + DateText(startDate, "") +
                       "\" StartTime=\"" + DateText(startDate, "/0/0/0") + "\" EndTime=\"" +
                       DateText(endDate, "/23/59/59") + "\" Username=\"" + user_ + "\"/>\r\n";
    return NvsmgrRequest::CgiBody("bookmark_info", threadId, line);
}

bool BookmarkCGI::Query(std::vector<BookmarkRecord>* out, const tarv::SystemTime& startDate,
                        const tarv::SystemTime& endDate) {
    if (out == nullptr) {
        return false;
    }
    // Emptied before the request, so a failed one leaves an empty list and not the entries of an
    // earlier query.
    out->clear();
    const auto begun = std::chrono::steady_clock::now();
    Reply reply =
        Post(RequestBody(NvsmgrRequest::NewThreadId(), startDate, endDate), kBookmarkReplyBytes);
    if (!reply.ok) {
        return false;
    }
    DebugTrace("BookmarkInfo_CGI[%.4f]\n", SecondsSince(begun));
    const auto parsing = std::chrono::steady_clock::now();
    // The constructor does the whole parse, so the bookmarks are ready to be moved out on the next
    // line. reply.text is given away here and must not be read afterwards.
    CBookmarkParseXML parser(std::move(reply.text), cancel_);
    *out = std::move(parser.bookmarks);
    DebugTrace("BookmarkInfo_Parser[%.4f], Size[%d]\n", SecondsSince(parsing),
               static_cast<int>(out->size()));
    return true;
}
