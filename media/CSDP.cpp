/*
 * Turns SDP text into codec numbers, track controls, parameter sets and AAC settings. Two passes
 * read the same text independently: Parse goes line by line and remembers the current media
 * section in media_, format_ and formats_, to which later rtpmap lines are matched, while
 * ParseAudioTracks cuts the text into sections and appends the audio ones to a list.
 * SelectAudioTrack then puts a listed track's codec and control over those Parse found, so it
 * belongs after both. Neither pass clears earlier results, so Reset must come before a new
 * description. The scanning helpers share a position passed by pointer and return views into the
 * caller's text, which must outlive them.
 */
#include "media/CSDP.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/Base64.h"
#include "media/CodecType.h"

namespace {

// Counting "\r" as a space lets Word and ValueAfter stop before the "\r" of a "\r\n" line end,
// which Parse leaves on the line.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// substr clamps its count, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
}

void SkipSpaces(std::string_view s, size_t* at) {
    while (*at < s.size() && IsSpace(s[*at])) {
        ++*at;
    }
}

// A run of non-space characters after optional spaces (what "%s" reads); empty when none.
std::string_view Word(std::string_view s, size_t* at) {
    SkipSpaces(s, at);
    const size_t begin = *at;
    while (*at < s.size() && !IsSpace(s[*at])) {
        ++*at;
    }
    return s.substr(begin, *at - begin);
}

// A decimal number after optional spaces and an optional sign (what "%d" reads); false when
// there is none or it does not fit 32 bits.
bool Number(std::string_view s, size_t* at, int32_t* out) {
    // This moves the caller's position itself, so after a failure the position stands behind the
    // spaces but still before any sign or digits.
    SkipSpaces(s, at);
    size_t p = *at;
    bool negative = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) {
        negative = s[p] == '-';
        ++p;
    }
    int64_t value = 0;
    const size_t digits = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        value = value * 10 + (s[p] - '0');
        // The check after each digit keeps the 64-bit value far from overflow however long the
        // digit run is. It tests the magnitude before the sign is applied, so -2147483648 is
        // refused too.
        if (value > INT32_MAX) {
            return false;
        }
        ++p;
    }
    if (p == digits) {
        return false;
    }
    *out = static_cast<int32_t>(negative ? -value : value);
    *at = p;
    return true;
}

// Matches a literal at the position, where a space in the literal stands for any run of
// spaces (as in a scanf format).
bool Literal(std::string_view s, size_t* at, std::string_view literal) {
    // Works on a copy, so a mismatch leaves the caller's position where it was and another literal
    // can be tried from there.
    size_t p = *at;
    for (char c : literal) {
        if (c == ' ') {
            SkipSpaces(s, &p);
            continue;
        }
        if (p >= s.size() || s[p] != c) {
            return false;
        }
        ++p;
    }
    *at = p;
    return true;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Calls piece(text) for each ";"-separated piece, trimmed.
template <typename Piece>
void ForEachPiece(std::string_view line, Piece&& piece) {
    while (true) {
        const size_t semicolon = line.find(';');
        // When no semicolon is left, the count is npos and the piece is the whole rest. A line
        // ending in ";" therefore gives one last empty piece, which callers must tolerate.
        piece(Trim(line.substr(0, semicolon)));
        if (semicolon == std::string_view::npos) {
            return;
        }
        line.remove_prefix(semicolon + 1);
    }
}

// The value of "key" up to the next ";" or space; empty when the key is absent.
std::string_view ValueAfter(std::string_view line, std::string_view key) {
    // The first occurrence anywhere in the line counts, not only one at the start of a parameter.
    const size_t at = line.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view rest = line.substr(at + key.size());
    size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && !IsSpace(rest[end])) {
        ++end;
    }
    return rest.substr(0, end);
}

// Base64 text into a parameter set; empty when it does not decode or is too long.
std::vector<uint8_t> DecodeParameterSet(std::string_view text) {
    // Four Base64 characters carry three bytes, so the longest accepted text, 511 characters,
    // yields at most 383 bytes and fits the buffer below.
    if (text.empty() || text.size() >= CSDP::kMaxParameterSet) {
        return {};
    }
    // The decoder takes a C string, while a view into the middle of a line has no terminator of
    // its own, hence the copy.
    const std::string zeroTerminated(text);
    std::vector<uint8_t> out(CSDP::kMaxParameterSet);
    const int n = Base64Decode(out.data(), static_cast<int>(out.size()), zeroTerminated.c_str());
    if (n <= 0) {
        return {};
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

int32_t SampleRateOfIndex(uint32_t index) {
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    // Index 4 gives 44100; the four-bit values 13 to 15 have no table entry and give 0.
    return index < 13 ? kRates[index] : 0;
}

// "m=%s %d %s %d": media word and format; false unless all four fields read. `formats`, when
// given, gets every payload type the line lists (the first and those after it, up to the
// first word that is not one).
bool ReadMediaLine(std::string_view line, std::string* media, int32_t* format,
                   std::vector<int32_t>* formats = nullptr) {
    // For "m=audio 0 RTP/AVP 0 8 101" the media is "audio", the format 0 and the list 0, 8, 101.
    // The port must be a number but is then dropped. Outputs are written only after all four
    // fields are read, so a malformed line leaves the caller's previous section in force.
    size_t at = 0;
    if (!Literal(line, &at, "m=")) {
        return false;
    }
    const std::string_view word = Word(line, &at);
    int32_t port = 0;
    int32_t fmt = 0;
    if (word.empty() || !Number(line, &at, &port) || Word(line, &at).empty() ||
        !Number(line, &at, &fmt)) {
        return false;
    }
    *media = std::string(word);
    *format = fmt;
    if (formats != nullptr) {
        formats->assign(1, fmt);
        int32_t next = 0;
        while (Number(line, &at, &next)) {
            formats->push_back(next);
        }
    }
    return true;
}

// "a=rtpmap:%d %s": payload type and encoding word.
bool ReadRtpmap(std::string_view text, int32_t* payloadType, std::string_view* encoding) {
    // The encoding is a view into the text. The payload type may already be written when the
    // result is false, so callers must test the result first.
    size_t at = 0;
    if (!Literal(text, &at, "a=rtpmap:") || !Number(text, &at, payloadType)) {
        return false;
    }
    *encoding = Word(text, &at);
    return !encoding->empty();
}

// H264 wins over the others. The flag matters only for an encoding that names both H265 and
// MP4V-ES: true picks H.265, false MPEG-4. The match is case-sensitive, and 0 means not
// recognised.
int32_t VideoCodecFromEncoding(std::string_view encoding, bool h265BeforeMpeg4) {
    if (Contains(encoding, "H264")) {
        return CODEC_H264;
    }
    if (h265BeforeMpeg4 && Contains(encoding, "H265")) {
        return CODEC_H265;
    }
    if (Contains(encoding, "MP4V-ES")) {
        return CODEC_MPEG4;
    }
    if (Contains(encoding, "H265")) {
        return CODEC_H265;
    }
    return 0;
}

// The G.726 forms without the channel count, checked after every audio payload map.
int32_t G726WithoutChannels(const std::string& upper) {
    // This is a substring test, so "G726-40/8000/1" matches here as well.
    if (Contains(upper, "G726-40/8000")) {
        return CODEC_G726_40;
    }
    if (Contains(upper, "G726-32/8000")) {
        return CODEC_G726_32;
    }
    if (Contains(upper, "G726-24/8000")) {
        return CODEC_G726_24;
    }
    if (Contains(upper, "G726-16/8000")) {
        return CODEC_G726_16;
    }
    return 0;
}

int32_t G726WithChannels(const std::string& upper) {
    if (Contains(upper, "G726-40/8000/1")) {
        return CODEC_G726_40;
    }
    if (Contains(upper, "G726-32/8000/1")) {
        return CODEC_G726_32;
    }
    if (Contains(upper, "G726-24/8000/1")) {
        return CODEC_G726_24;
    }
    if (Contains(upper, "G726-16/8000/1")) {
        return CODEC_G726_16;
    }
    return 0;
}

constexpr int32_t kMakePanasonic = 11;

}  // namespace

int32_t HexTextToBytes(std::string_view text, std::vector<uint8_t>* out) {
    if (out == nullptr) {
        return -1;
    }
    // Clearing first means old content never survives a call: after -1 the output is empty, and
    // after 0 there was no full pair to read.
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // Testing i + 1 rather than size() - 1 avoids unsigned wrap-around on empty text. "1190" gives
    // the bytes 0x11 and 0x90 and the answer 2.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out->clear();
            return -1;
        }
        out->push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return static_cast<int32_t>(out->size());
}

int32_t AudioCodecFromEncoding(int32_t payloadType, const std::string& upper,
                               AudioStreamConfig* config) {
    // Payload types 0 and 8 decide first, whatever the name says except for the 16 kHz variant.
    // For other types the name decides, and the G.726 check at the end can still replace the
    // result.
    int32_t codec = 0;
    if (payloadType == 0) {
        codec = Contains(upper, "PCMU/16000") ? CODEC_G711U_16K : CODEC_G711U;
    } else if (payloadType == 8) {
        codec = Contains(upper, "PCMA/16000") ? CODEC_G711A_16K : CODEC_G711A;
    } else if ((codec = G726WithChannels(upper)) != 0) {
    } else if (Contains(upper, "MPEG4-GENERIC")) {
        codec = CODEC_AAC;
        size_t at = 0;
        int32_t clock = 0;
        int32_t channels = 0;
        // For "MPEG4-GENERIC/48000/2" this stores clock rate 48000 and channels 2. Without the
        // "/2" the channels field keeps what it held before, because the configuration is not
        // cleared here.
        if (config != nullptr && Literal(upper, &at, "MPEG4-GENERIC/") &&
            Number(upper, &at, &clock)) {
            config->clockRate = clock;
            if (Literal(upper, &at, "/") && Number(upper, &at, &channels)) {
                config->channels = channels;
            }
        }
    } else if (payloadType == 97 && Contains(upper, "PCMA/8000/1")) {
        codec = CODEC_G711A;
    }
    // Runs for each payload type, so a G.726 name overrides even the codec chosen for type 0 or 8.
    if (const int32_t g726 = G726WithoutChannels(upper)) {
        codec = g726;
    }
    return codec;
}

void CSDP::Reset() {
    videoControl_.clear();
    audioControl_.clear();
    thirdControl_.clear();
    sdpVideoCodec_ = 0;
    sdpAudioCodec_ = 0;
    audioTracks_.clear();
    h264Sps_.clear();
    h264Pps_.clear();
    h265Vps_.clear();
    h265Sps_.clear();
    h265Pps_.clear();
    mpeg4Config_.clear();
    donl_ = 0;
    videoPayloadTypes_.clear();
    media_.clear();
    // -1 stands for no section read yet, since 0 is a real payload type.
    format_ = -1;
    formats_.clear();
    haveMedia_ = false;
}

size_t CSDP::ParseAudioTracks(std::string_view text) {
    size_t start = text.find("m=");
    while (start != std::string_view::npos) {
        const size_t next = text.find("\nm=", start);
        // The section ends with the "\n" before the next "m=", so the next round starts exactly on
        // that "m=". The last section runs to the end of the text, and unlike in Parse its final
        // line is read even without a line end.
        const std::string_view section = text.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next + 1 - start);
        start = next == std::string_view::npos ? next : next + 1;
        std::string media;
        int32_t format = 0;
        // start has already moved on, so skipping a section here cannot loop on it.
        if (!ReadMediaLine(section, &media, &format) || media != "audio") {
            continue;
        }
        AudioTrack track;
        std::string_view rest = section;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view line = Trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!StartsWith(line, "a=")) {
                continue;
            }
            size_t at = 0;
            int32_t payloadType = 0;
            std::string_view encoding;
            if (Literal(line, &at, "a=control:")) {
                const std::string_view control = Word(line, &at);
                if (!control.empty()) {
                    track.control = std::string(control);
                }
            } else if (ReadRtpmap(line, &payloadType, &encoding) && payloadType == format) {
                track.codec =
                    AudioCodecFromEncoding(payloadType, Upper(encoding), &sdpAudioConfig_);
            }
            if (Contains(line, "sendonly")) {
                track.sendOnly = true;
            }
        }
        audioTracks_.push_back(std::move(track));
    }
    return audioTracks_.size();
}

void CSDP::SelectAudioTrack() {
    // There is no break, so a later receiving track replaces an earlier one. When all tracks are
    // sendonly, or the list is empty, the codec and control found by Parse stay. Parse writes the
    // same two fields for any audio section, so calling it afterwards would undo this choice.
    for (const AudioTrack& track : audioTracks_) {
        if (!track.sendOnly) {
            sdpAudioCodec_ = track.codec;
            audioControl_ = track.control;
        }
    }
}

std::string CSDP::BackChannelControl() const {
    for (const AudioTrack& track : audioTracks_) {
        // A sendonly track without a control is passed over, and the search goes on to the next
        // one.
        if (track.sendOnly && !track.control.empty()) {
            return track.control;
        }
    }
    return {};
}

void CSDP::Parse(std::string_view text, int32_t cameraMake) {
    // Only the section state is cleared, so attributes at the top of this text are not matched to
    // the last section of an earlier one. Codecs, controls and parameter sets from before remain
    // until overwritten.
    media_.clear();
    format_ = -1;
    formats_.clear();
    haveMedia_ = false;
    while (true) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return;  // text after the last line end is not read
        }
        ParseLine(text.substr(0, end), cameraMake);
        text.remove_prefix(end + 1);
    }
}

// The tests below are mostly independent rather than exclusive, so one line can feed several of
// them. Order between lines matters too: the MPEG-4 and AAC steps look at the codec that an
// earlier line has set.
void CSDP::ParseLine(std::string_view line, int32_t cameraMake) {
    size_t at = 0;
    if (Literal(line, &at, "s=")) {
        const std::string_view name = Word(line, &at);
        if (!name.empty()) {
            sessionName_ = std::string(name);
        }
    }
    if (ReadMediaLine(line, &media_, &format_, &formats_)) {
        haveMedia_ = true;
        // Payload types 0, 8 and 26 have fixed meanings in the RTP audio/video profile, so they
        // give a codec even when no rtpmap line follows. A matching rtpmap can still replace it.
        if (format_ == 0) {
            sdpAudioCodec_ = CODEC_G711U;
        } else if (format_ == 8) {
            sdpAudioCodec_ = CODEC_G711A;
        } else if (format_ == 26) {
            sdpVideoCodec_ = CODEC_MJPEG;
        }
        // Attributes that follow on the media line itself.
        const size_t inline_ = line.find("a=rtpmap");
        int32_t payloadType = 0;
        std::string_view encoding;
        // The substring starts at the attribute because ReadRtpmap accepts it only at the
        // beginning of its text. For the same reason the general rtpmap step further down does not
        // match a media line.
        if (inline_ != std::string_view::npos &&
            ReadRtpmap(line.substr(inline_), &payloadType, &encoding) && payloadType == format_) {
            if (media_ == "video") {
                if (const int32_t codec = VideoCodecFromEncoding(encoding, true)) {
                    sdpVideoCodec_ = codec;
                }
            } else if (media_ == "audio") {
                const std::string upper(encoding);
                int32_t codec = payloadType == 0   ? CODEC_G711U
                                : payloadType == 8 ? CODEC_G711A
                                                   : G726WithChannels(upper);
                // The G.726 forms without a channel count are accepted at this place for one
                // camera make only.
                if (codec == 0 && cameraMake == kMakePanasonic) {
                    codec = G726WithoutChannels(upper);
                }
                if (codec != 0) {
                    sdpAudioCodec_ = codec;
                }
            }
        }
    }
    // Attributes before the first media line describe the whole session; leaving here keeps a
    // session-level control from being taken for a track's.
    if (!haveMedia_) {
        return;
    }
    int32_t payloadType = 0;
    std::string_view encoding;
    if (ReadRtpmap(line, &payloadType, &encoding) && payloadType == format_) {
        if (media_ == "video") {
            if (const int32_t codec = VideoCodecFromEncoding(encoding, false)) {
                sdpVideoCodec_ = codec;
            }
        } else if (media_ == "audio") {
            // An unrecognised encoding gives 0 and leaves the codec set from the media line.
            if (const int32_t codec =
                    AudioCodecFromEncoding(payloadType, Upper(encoding), &sdpAudioConfig_)) {
                sdpAudioCodec_ = codec;
            }
        }
    }
    // A matched "s=" has moved the position, so it goes back to the start of the line.
    at = 0;
    if (Literal(line, &at, "a=control:")) {
        const std::string_view control = Word(line, &at);
        // With several video sections, the last control read wins, and the payload types are
        // copied along with it so both describe the same section.
        if (media_ == "video") {
            videoControl_ = std::string(control);
            videoPayloadTypes_ = formats_;  // the section the video SETUP takes
        } else if (media_ == "audio") {
            audioControl_ = std::string(control);
        }
    }
    // Searched for anywhere in the line, so parameters written on the media line itself are found
    // too.
    const bool fmtp = Contains(line, "a=fmtp:");
    int32_t fmtpType = -1;
    if (fmtp) {
        size_t p = line.find("a=fmtp:") + std::strlen("a=fmtp:");
        if (!Number(line, &p, &fmtpType)) {
            fmtpType = -1;
        }
    }
    // H.264 parameter sets: the first set is the SPS, the second the PPS; a value without a
    // comma is taken for both.
    if (fmtp && fmtpType == format_ && Contains(line, "sprop-parameter-sets=")) {
        // The value ends at ";" or a space and not at "=", which keeps Base64 padding intact.
        const std::string_view sets = ValueAfter(line, "sprop-parameter-sets=");
        const size_t comma = sets.find(',');
        if (comma == std::string_view::npos) {
            h264Sps_ = DecodeParameterSet(sets);
            h264Pps_ = h264Sps_;
        } else {
            // For "A,B,C" the SPS comes from A and the PPS from B; further sets are ignored.
            std::string_view second = sets.substr(comma + 1);
            second = second.substr(0, second.find(','));
            h264Sps_ = DecodeParameterSet(sets.substr(0, comma));
            h264Pps_ = DecodeParameterSet(second);
        }
    }
    // All three keys must be present, otherwise none of the H.265 sets is touched.
    if (fmtp && fmtpType == format_ && Contains(line, "sprop-vps=") &&
        Contains(line, "sprop-sps=") && Contains(line, "sprop-pps=")) {
        const std::pair<std::string_view, std::vector<uint8_t>*> sets[] = {
            {"sprop-vps=", &h265Vps_}, {"sprop-sps=", &h265Sps_}, {"sprop-pps=", &h265Pps_}};
        for (const auto& [key, buffer] : sets) {
            const std::string_view value = ValueAfter(line, key);
            // An empty value keeps the set already held, while one that does not decode replaces
            // it with an empty set.
            if (!value.empty()) {
                *buffer = DecodeParameterSet(value);
            }
        }
    }
    // Takes effect only when the MPEG-4 codec is already known, so the rtpmap line has to come
    // before this one.
    if (fmtp && fmtpType == format_ && media_ == "video" && sdpVideoCodec_ == CODEC_MPEG4) {
        const std::string_view config = ValueAfter(line, "config=");
        std::vector<uint8_t> bytes;
        // Two digits make one byte, so 1024 digits, or 512 bytes, still pass. Bad or missing
        // digits leave the earlier configuration unchanged.
        if (config.size() / 2 <= kMaxParameterSet && HexTextToBytes(config, &bytes) > 0) {
            mpeg4Config_ = std::move(bytes);
        }
    }
    // Once set, the flag stays 1 until Reset, and later lines skip this search.
    if (donl_ == 0 &&
        (Contains(line, "sprop-max-don-diff=") || Contains(line, "sprop-depack-buf-nalus="))) {
        ForEachPiece(line, [&](std::string_view piece) {
            for (std::string_view key : {"sprop-max-don-diff=", "sprop-depack-buf-nalus="}) {
                const size_t k = piece.find(key);
                if (k == std::string_view::npos) {
                    continue;
                }
                size_t p = k + key.size();
                int32_t value = 0;
                // The explicit digit test rules out the spaces and sign that Number would accept.
                // A value of 0 leaves the flag at 0.
                if (p < piece.size() && piece[p] >= '0' && piece[p] <= '9' &&
                    Number(piece, &p, &value) && value > 0) {
                    donl_ = 1;
                }
            }
        });
    }
    if (sdpAudioCodec_ == CODEC_AAC && Contains(line, "profile-level-id=")) {
        // For "a=fmtp:97 streamtype=5; mode=AAC-hbr; sizelength=13" the first piece gives payload
        // type 97 and stream type 5, the next the mode and the last the size length. Numeric keys
        // are matched in upper case; mode and config are read from the original piece, which
        // preserves the case of the mode.
        ForEachPiece(line, [&](std::string_view piece) {
            const std::string upper = Upper(piece);
            size_t p = 0;
            int32_t value = 0;
            if (Literal(upper, &p, "A=FMTP:") && Number(upper, &p, &value)) {
                sdpAudioConfig_.payloadType = value;
                if (Literal(upper, &p, " STREAMTYPE=") && Number(upper, &p, &value)) {
                    sdpAudioConfig_.streamType = value;
                }
                return;
            }
            // A key that matched without a number after it leaves the position moved, so it is
            // reset before each new key.
            p = 0;
            if (Literal(upper, &p, "PROFILE-LEVEL-ID=") && Number(upper, &p, &value)) {
                sdpAudioConfig_.profileLevelId = value;
                return;
            }
            p = 0;
            if (Literal(piece, &p, "mode=")) {
                const std::string_view mode = Word(piece, &p);
                if (!mode.empty()) {
                    // One byte is held back so the stored mode stays zero-terminated; a longer
                    // word is cut. Clearing the array first removes the tail of a longer earlier
                    // mode.
                    const size_t n = std::min(mode.size(), sizeof sdpAudioConfig_.mode - 1);
                    std::memset(sdpAudioConfig_.mode, 0, sizeof sdpAudioConfig_.mode);
                    std::memcpy(sdpAudioConfig_.mode, mode.data(), n);
                    return;
                }
            }
            p = 0;
            if (Literal(piece, &p, "config=")) {
                const std::string_view config = Word(piece, &p);
                std::vector<uint8_t> bytes;
                // The first two bytes hold five bits of object type, four of frequency index and
                // four of channels. "1190" gives 0x11 >> 3 = 2, index (1 << 1) | 1 = 3, which is
                // 48000 Hz, and (0x90 >> 3) & 15 = 2 channels. Further digits are ignored.
                if (config.size() >= 4 && HexTextToBytes(config.substr(0, 4), &bytes) == 2) {
                    const uint8_t b0 = bytes[0];
                    const uint8_t b1 = bytes[1];
                    sdpAudioConfig_.audioObjectType = b0 >> 3;
                    sdpAudioConfig_.samplingFrequencyIndex =
                        static_cast<uint8_t>(((b0 & 7) << 1) | (b1 >> 7));
                    sdpAudioConfig_.channelConfiguration = (b1 >> 3) & 15;
                    sdpAudioConfig_.sampleRate =
                        SampleRateOfIndex(sdpAudioConfig_.samplingFrequencyIndex);
                }
                return;
            }
            p = 0;
            if (Literal(upper, &p, "SIZELENGTH=") && Number(upper, &p, &value)) {
                sdpAudioConfig_.sizeLength = value;
                return;
            }
            p = 0;
            if (Literal(upper, &p, "INDEXLENGTH=") && Number(upper, &p, &value)) {
                sdpAudioConfig_.indexLength = value;
            }
        });
    }
}
