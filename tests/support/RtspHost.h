// What the RTSP host suites share: encoded test streams of each codec, a kind-1 registration
// against the tests' RTSP server, and the check that the picture a player shows is FFmpeg's
// own decode of the served frame it carries the marker of.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/LiveHost.h"
#include "tests/support/RtspStreams.h"

namespace tarv::test {

struct RtspStream {
    EncodedVideo video;
    std::map<int, DecodedPicture> oracle;  // by marker
    int64_t bytesPerSecond = 0;
};

// One group of pictures of `frames` unless `gop` (frames between key frames) is given.
inline RtspStream MakeRtspStream(TestVideoCodec codec, int width, int height, int frames = 25,
                                 int gop = 0) {
    RtspStream s;
    VideoSpec spec;
    spec.codec = codec;
    spec.width = width;
    spec.height = height;
    spec.frames = frames;
    spec.gop = gop > 0 ? gop : frames;
    spec.mjpeg_standard_huffman = codec == TestVideoCodec::Mjpeg420;
    s.video = EncodeVideo(spec);
    for (auto& d : OracleDecode(s.video)) {
        s.oracle[d.marker] = d;
    }
    for (const auto& p : s.video.packets) {
        s.bytesPerSecond += static_cast<int64_t>(p.data.size());
    }
    s.bytesPerSecond = s.bytesPerSecond * spec.fps / std::max(1, frames);
    return s;
}

inline LiveRegistration RtspRegistration(uint16_t port, const std::string& make = "GENERIC_RTSP",
                                         const std::string& path = "cam") {
    LiveRegistration r;
    r.make = make;
    r.protocol = "RTSP";
    r.path1 = path;
    r.port1 = std::to_string(port);
    r.user = "";
    r.password = "";
    return r;
}

// True when the player's picture equals FFmpeg's decode of the served frame with its marker.
inline bool ShowsServedPicture(const LivePlayer& player, const RtspStream& stream,
                               int* marker = nullptr) {
    const CTarvPlayerImageData* image = LiveApi().Image(player.handle());
    if (image == nullptr || image->plane[0] == nullptr) {
        return false;
    }
    const int m = ReadFrameMarker(image->plane[0], image->pitch[0], image->width, image->height);
    if (marker != nullptr) {
        *marker = m;
    }
    const auto it = stream.oracle.find(m);
    if (it == stream.oracle.end()) {
        return false;
    }
    const DecodedPicture& want = it->second;
    if (image->width != want.width || image->height != want.height) {
        return false;
    }
    return PlanesMd5(image->plane[0], image->pitch[0], image->plane[1], image->pitch[1],
                     image->plane[2], image->pitch[2], image->width, image->height,
                     want.chroma_width, want.chroma_height) == want.md5;
}

}  // namespace tarv::test
