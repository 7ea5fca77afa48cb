/*
 * Fetches a channel's day files one after another and gathers their records in one list, which is
 * emptied and given its channel before the first request. Cancellation and a full list both end
 * the loop over the days, and what was gathered until then stays.
 */
#include "engine/HttpInMetaDataInfoCGI.h"

#include "engine/HttpInMetaDataInfoParseXML.h"
#include "engine/NvrDayRange.h"

HttpInMetaDataInfoCGI::HttpInMetaDataInfoCGI(std::string host, int port, std::string user,
                                             std::string password, int32_t offsetSeconds,
                                             CancelToken* cancel)
    : NvrWebService(std::move(host), port, std::move(user), std::move(password), cancel),
      offsetSeconds_(offsetSeconds) {}

bool HttpInMetaDataInfoCGI::Query(TimedTextList* out, int32_t channel,
                                  const tarv::SystemTime& start, const tarv::SystemTime& end) {
    if (out == nullptr) {
        return false;
    }
    out->Clear();
    out->SetChannel(channel);
    const std::string channelText = std::to_string(channel);
    for (const std::string& date : NvrDayRange::DateTexts(start, end, "metadata")) {
        if (Cancelled()) {
            break;
        }
        Reply reply = Get("/httpin_metadata/" + date + "/metadata_CH" + channelText + ".txt",
                          kDayFileReplyBytes);
        if (!reply.ok) {
            continue;
        }
        // The result is not needed: the next pass checks for cancellation itself, and Full below
        // tells whether the bound was reached.
        HttpInMetaDataInfoParseXML::ParseInto(reply.text, offsetSeconds_, *out, cancel_);
        if (out->Full()) {
            TraceSideListBound("metadata", *out, date);
            break;
        }
    }
    // Also true for a query that was cut short after some records had arrived.
    return !out->empty();
}
