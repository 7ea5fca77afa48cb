// Writes a sample recording with the fixture writer: an H.264 test pattern in the recorders'
// layout, for ./run.sh and for trying the program by hand.
//
//   make_sample OUT [SECONDS [WIDTH HEIGHT [PASSWORD]]]
//
// OUT ending in ".nvr" writes a recorder file (with PASSWORD when given); else ".avi".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/RecordingWriter.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [SECONDS [WIDTH HEIGHT [PASSWORD]]]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int width = argc > 4 ? std::atoi(argv[3]) : 640;
    const int height = argc > 4 ? std::atoi(argv[4]) : 360;
    if (seconds < 1 || seconds > 3600 || width < 16 || height < 16 || width > 4096 ||
        height > 4096 || width % 2 != 0 || height % 2 != 0) {
        std::fprintf(stderr, "make_sample: 1-3600 seconds, even sizes from 16 to 4096\n");
        return 2;
    }
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::H264;
    spec.video.width = width;
    spec.video.height = height;
    spec.video.fps = 25;
    spec.video.gop = 25;
    spec.video.frames = seconds * 25;
    const bool nvr = out.size() > 4 && (out.compare(out.size() - 4, 4, ".nvr") == 0 ||
                                        out.compare(out.size() - 4, 4, ".NVR") == 0);
    spec.extension = nvr ? ".nvr" : ".avi";
    if (nvr) {
        spec.nvr_password_field = true;
        if (argc > 5) {
            spec.password = argv[5];
        }
    }
    spec.camera_name = "Sample";
    const tarv::test::WrittenRecording written = tarv::test::WriteRecording(out, spec);
    (void)written;
    std::printf("%s\n", out.c_str());
    return 0;
}
