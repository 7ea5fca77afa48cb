/*
 * Turns a bookmark reply into records while the object is being constructed. ParseText scans the
 * first REC block and has ParseBookmark append one record for each complete element, then stamps
 * the reply's time zone offset on all of them.
 */
#include "engine/CBookmarkParseXML.h"

CBookmarkParseXML::CBookmarkParseXML(std::string text, const CancelToken* cancel)
    : CParseXML(std::move(text), cancel) {
    // Called from this constructor's body because a virtual call made in the base constructor
    // would not reach this class's ParseText.
    Load();
}

bool CBookmarkParseXML::ParseText(const std::string& text) {
    const std::string_view all(text);
    const size_t b = all.find("<REC");
    // Without a closing tag after the opening one, no element is scanned and the list stays empty.
    const size_t c = b == std::string_view::npos ? b : all.find("</REC>", b);
    if (b != std::string_view::npos && c != std::string_view::npos) {
        ScanElements(
            all.substr(b, c - b), "<BOOKMARK_INFO", "/>",
            [this](std::string_view piece) { ParseBookmark(piece); }, &progress_);
    }
    if (ReadTimeZone(all, zone)) {
        // The sign is turned round and the fraction cut off: an offset of 19800 seconds gives -5.
        zoneHours = zone.offsetSeconds / -3600;
        // Has to follow the scan, since it stamps only records already in the list.
        for (BookmarkRecord& bookmark : bookmarks) {
            bookmark.offsetSeconds = zone.offsetSeconds;
        }
    }
    return true;
}

void CBookmarkParseXML::ParseBookmark(std::string_view piece) {
    BookmarkRecord r;
    std::string start;
    std::string end;
    if (!Attribute(piece, "CameraIndex", &r.cameraIndex) ||
        !Attribute(piece, "ServerName", &r.serverName) ||
        !Attribute(piece, "ServerMAC", &r.serverMac) ||
        !Attribute(piece, "ServerIP", &r.serverIp) || !Attribute(piece, "StartTime", &start) ||
        !Attribute(piece, "EndTime", &end) || !Attribute(piece, "CameraName", &r.cameraName) ||
        !Attribute(piece, "Title", &r.title) || !Attribute(piece, "Description", &r.description) ||
        !Attribute(piece, "AddBy", &r.addedBy)) {
        return;
    }
    r.start = TextToInt64(start);
    r.end = TextToInt64(end);
    for (char& ch : r.serverMac) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    r.parsed = 1;
    bookmarks.push_back(std::move(r));
}
