// labels: slow
// Every HTTP camera framing through the shared library: a kind-1 player of the make that
// uses it, against the fake camera serving FFmpeg's encodings in that framing, shows
// pictures equal to FFmpeg's decode and keeps them moving, served plain and with chunked
// transfer coding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HttpFramings.h"
#include "tests/support/LiveHost.h"

namespace {

using namespace tarv::test;

// One encoded clip with its reference. `packets` and `keys` run in parallel, so `keys[i]` tells
// whether `packets[i]` is a key frame; only the binary record streams need the flags. `decoded` is
// what the player's pictures are compared with.
struct Encoding {
    std::vector<Bytes> packets;
    std::vector<bool> keys;
    std::vector<DecodedPicture> decoded;
};

// The first call encodes both clips, whichever codec it asks for; later calls only choose between
// them. The clips are static, so the returned reference and pointers to its `decoded` stay valid
// for the whole run. Any codec other than H264 gets the MPEG-4 clip.
const Encoding& Encoded(TestVideoCodec codec) {
    static const auto make = [](TestVideoCodec c) {
        Encoding e;
        VideoSpec spec;
        spec.codec = c;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 25;
        // As long as the clip, so no second key frame falls due within the 25 frames.
        spec.gop = 25;
        const EncodedVideo video = EncodeVideo(spec);
        for (const auto& p : video.packets) {
            e.packets.push_back(p.data);
            e.keys.push_back(p.key);
        }
        // Decoded from the same packets that are served, so the encoder's losses are in the
        // reference too and don't count as differences.
        e.decoded = OracleDecode(video);
        return e;
    };
    static const Encoding h264 = make(TestVideoCodec::H264);
    static const Encoding mpeg4 = make(TestVideoCodec::Mpeg4);
    return codec == TestVideoCodec::H264 ? h264 : mpeg4;
}

// Joins the packets of one second of sound into a single run of bytes, dropping the packet edges:
// the stream builders take the bytes whole, with a block size such as 320 beside them.
Bytes Audio(TestAudioCodec codec) {
    AudioSpec spec;
    spec.codec = codec;
    spec.duration_ms = 1000;
    Bytes out;
    for (const auto& p : EncodeAudio(spec).packets) {
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    return out;
}

TEST(LiveHostFramings, EachFramingShowsFfmpegsDecodeOfWhatWasServed) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    const auto& jpegs = Pictures().jpegs;
    const auto& jpegDecoded = Pictures().decoded;
    const Encoding& h264 = Encoded(TestVideoCodec::H264);
    const Encoding& mpeg4 = Encoded(TestVideoCodec::Mpeg4);
    // With an empty reference no picture could match, and each row would fail only after its
    // time-out.
    ASSERT_FALSE(jpegDecoded.empty());
    ASSERT_FALSE(h264.decoded.empty());
    ASSERT_FALSE(mpeg4.decoded.empty());
    const Bytes alaw = Audio(TestAudioCodec::Alaw);
    const Bytes pcmu = Audio(TestAudioCodec::Mulaw);
    const Bytes g726 = Audio(TestAudioCodec::G726);
    // `make` and `path` go into the player's registration, `stream` into the fake camera.
    // `decoded` is borrowed and must outlive the rows.
    struct Row {
        const char* name;
        std::string make;
        std::string path;
        FramedStream stream;
        const std::vector<DecodedPicture>* decoded;
    };
    // The same few clips are wrapped again and again, so rows differ in framing and make, not in
    // picture content. SAMSUNG and TOA come twice, each time with another spelling of the length
    // header.
    const Row rows[] = {
        {"JPEG scan, SONY", "SONY", "image", JpegScanStream(jpegs), &jpegDecoded},
        {"JPEG scan, ARECONT VISION", "ARECONT VISION", "image", JpegScanStream(jpegs),
         &jpegDecoded},
        {"JPEG scan, NAKAYO", "NAKAYO", "image", JpegScanStream(jpegs), &jpegDecoded},
        {"Content-length :, SAMSUNG", "SAMSUNG", "video",
         ContentLengthStream(jpegs, "Content-length :"), &jpegDecoded},
        {"Content-Lenght :, FORENIX", "FORENIX", "video",
         ContentLengthStream(jpegs, "Content-Lenght :"), &jpegDecoded},
        {"Content-length: , TOA", "TOA", "video", ContentLengthStream(jpegs, "Content-length: "),
         &jpegDecoded},
        {"Content-Length: , SAMSUNG", "SAMSUNG", "video",
         ContentLengthStream(jpegs, "Content-Length: "), &jpegDecoded},
        {"DataLen: , TOA", "TOA", "video", ContentLengthStream(jpegs, "DataLen: "), &jpegDecoded},
        {"MxPEG with A-law blocks, MOBOTIX", "MOBOTIX", "stream.jpg?MxPEG",
         MxpegStream(jpegs, alaw, 320), &jpegDecoded},
        {"the full path, MOBOTIX", "MOBOTIX", "full.jpg", MxpegStream(jpegs, alaw, 0),
         &jpegDecoded},
        {"H.264 with a boundary", "AXIS", "h264", H264Stream(h264.packets, false), &h264.decoded},
        {"H.264 behind mp4v-es", "", "h264", H264Stream(h264.packets, true), &h264.decoded},
        {"H.264 parts", "ACTI", "h264", H264PartsStream(h264.packets), &h264.decoded},
        {"MPEG-4 byte stream", "VIVOTEK", "mpeg4", Mpeg4Stream(mpeg4.packets), &mpeg4.decoded},
        {"interleaved RTP", "", "rtp", InterleavedRtpStream(mpeg4.packets, g726, 320),
         &mpeg4.decoded},
        {"binary records, octet-stream", "", "records",
         BinaryRecordStream(h264.packets, h264.keys, pcmu, 320, false, false), &h264.decoded},
        {"binary records, Server: PDR", "GEOVISION", "records",
         BinaryRecordStream(h264.packets, h264.keys, pcmu, 320, true, false), &h264.decoded},
        {"QNVR's records", "QNVR", "records",
         BinaryRecordStream(h264.packets, h264.keys, pcmu, 320, false, true), &h264.decoded},
    };
    // Each framing plain, and served with chunked transfer coding (a chunk edge on every
    // offset of a unit's head over the units).
    for (bool chunked : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(chunked ? "chunked" : "plain");
            FakeCameraRow fake;
            fake.replyHeader = row.stream.reply;
            fake.units = row.stream.units;
            fake.chunked = chunked;
            fake.writeSplit = 1000;  // every unit crosses reads
            // A new camera and player for each of the 36 runs (18 rows, twice). The camera is
            // declared before the player, so it is still there when the player is destroyed at the
            // end of the run.
            FakeHttpCamera camera(fake, {});
            LiveRegistration r;
            r.make = row.make;
            r.path1 = row.path;
            r.port1 = std::to_string(camera.Port());
            LivePlayer player;
            ASSERT_EQ(player.Register(r), 0);
            // The start is sent only after status 5 has been seen. A failed ASSERT leaves the
            // whole test, so the remaining rows don't run; the two traces name the row at fault.
            ASSERT_TRUE(player.WaitStatus(5, 2000));
            ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
            ASSERT_TRUE(player.WaitStatus(1, 8000)) << player.Status();
            // Status 1 alone doesn't prove a correct picture. Which one is showing at a given poll
            // isn't known, so it is compared with the whole reference set.
            ASSERT_TRUE(WaitFor([&] { return player.PictureMatches(*row.decoded); }, 8000))
                << "marker " << player.Marker();
            EXPECT_TRUE(player.PicturesMove());
            // Later pictures too, not only the first.
            const int first = player.Marker();
            // Both conditions are tested in one poll: if `first` is 7, a match counts only while
            // the marker is something other than 7.
            ASSERT_TRUE(WaitFor(
                [&] { return player.Marker() != first && player.PictureMatches(*row.decoded); },
                8000));
        }
    }
}

}  // namespace
