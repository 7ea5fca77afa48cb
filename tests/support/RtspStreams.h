// Streams for the RTSP suites: FFmpeg-encoded test pictures turned into the packet lists the
// tests' RTSP server loops, and the check that what a receiver assembled decodes, picture for
// picture, to FFmpeg's own decode of the source.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/RtspTestServer.h"
#include "tests/support/TestEncoder.h"

namespace tarv::test {

using Packet = std::vector<uint8_t>;

inline std::vector<Packet> PacketsOf(const EncodedVideo& video) {
    std::vector<Packet> out;
    for (const auto& p : video.packets) {
        out.push_back(p.data);
    }
    return out;
}

inline std::vector<Packet> PacketsOf(const EncodedAudio& audio) {
    std::vector<Packet> out;
    for (const auto& p : audio.packets) {
        out.push_back(p.data);
    }
    return out;
}

// Splits an Annex B access unit into its NAL units (without start codes).
inline std::vector<Packet> NalUnits(const Packet& au) {
    std::vector<Packet> units;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= au.size()) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && au[end - 1] == 0) {
                    --end;
                }
                units.emplace_back(au.begin() + static_cast<long>(start),
                                   au.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < au.size()) {
        units.emplace_back(au.begin() + static_cast<long>(start), au.end());
    }
    return units;
}

inline std::string Hex(const Packet& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline RtspMount VideoMount(const EncodedVideo& video, const std::string& codec,
                            const std::string& path = "cam") {
    RtspMount m;
    m.path = path;
    m.videoCodec = codec;
    m.video = PacketsOf(video);
    m.fps = video.spec.fps;
    return m;
}

// H.264 in the "avc" form: parameter sets only in the codec data (so only in the session
// description), units length-prefixed.
inline RtspMount AvcMount(const EncodedVideo& video, const std::string& path = "cam") {
    RtspMount m;
    m.path = path;
    m.videoCodec = "h264avc";
    m.fps = video.spec.fps;
    Packet sps;
    Packet pps;
    for (const auto& p : video.packets) {
        Packet out;
        for (const Packet& unit : NalUnits(p.data)) {
            const int type = unit.empty() ? 0 : unit[0] & 0x1F;
            if (type == 7) {
                sps = unit;
            } else if (type == 8) {
                pps = unit;
            } else if (type != 9) {
                const uint32_t n = static_cast<uint32_t>(unit.size());
                out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
                out.insert(out.end(), unit.begin(), unit.end());
            }
        }
        m.video.push_back(out);
    }
    Packet avcc = {1,
                   sps[1],
                   sps[2],
                   sps[3],
                   0xFF,
                   0xE1,
                   static_cast<uint8_t>(sps.size() >> 8),
                   static_cast<uint8_t>(sps.size())};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(),
                {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    m.payloaderOptions = ",codec_data=" + Hex(avcc);
    return m;
}

// A prefix SEI (user data unregistered) of about `size` bytes in front of every key frame,
// large enough to travel in fragments.
inline EncodedVideo WithPrefixSei(EncodedVideo video, size_t size) {
    Packet sei = {0, 0, 0, 1, 39 << 1, 1, 5};
    size_t payload = 16 + size;
    while (payload >= 255) {
        sei.push_back(0xFF);
        payload -= 255;
    }
    sei.push_back(static_cast<uint8_t>(payload));
    for (size_t i = 0; i < 16 + size; ++i) {
        sei.push_back(0x55);
    }
    sei.push_back(0x80);
    for (auto& p : video.packets) {
        if (!p.key) {
            continue;
        }
        // In front of the first slice, behind the parameter sets.
        size_t at = 0;
        for (size_t i = 0; i + 4 < p.data.size(); ++i) {
            if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 1) {
                const int type = (p.data[i + 3] >> 1) & 0x3F;
                if (type < 32) {
                    at = (i > 0 && p.data[i - 1] == 0) ? i - 1 : i;
                    break;
                }
            }
        }
        p.data.insert(p.data.begin() + static_cast<long>(at), sei.begin(), sei.end());
    }
    return video;
}

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

struct ReceivedFrame {
    Packet bytes;
    bool key = false;
};

// Decodes the frames from the first key frame on and compares each picture with FFmpeg's
// decode of the source carrying the same marker. Answers the number of pictures that matched,
// or -1 when one did not (or nothing decoded).
inline int MatchingPictures(const EncodedVideo& source, const std::vector<ReceivedFrame>& frames,
                            std::string* why) {
    std::map<int, std::string> want;
    for (const auto& d : OracleDecode(source)) {
        want[d.marker] = d.md5;
    }
    EncodedVideo got;
    got.spec = source.spec;
    got.codec_type = source.codec_type;
    got.av_codec_id = source.av_codec_id;
    bool started = false;
    for (const auto& f : frames) {
        started = started || f.key;
        if (started) {
            got.packets.push_back({f.bytes, f.key, static_cast<int64_t>(got.packets.size())});
        }
    }
    const auto decoded = OracleDecode(got);
    if (decoded.empty()) {
        *why = "nothing decoded from " + std::to_string(got.packets.size()) + " frames";
        return -1;
    }
    int matched = 0;
    for (const auto& d : decoded) {
        const auto it = want.find(d.marker);
        if (it == want.end() || it->second != d.md5) {
            *why = "picture with marker " + std::to_string(d.marker) + " differs";
            return -1;
        }
        ++matched;
    }
    return matched;
}

}  // namespace tarv::test
