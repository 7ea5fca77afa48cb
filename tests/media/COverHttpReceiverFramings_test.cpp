// The HTTP receiver's framings fed without a socket: streams built around FFmpeg's encoders
// give back the encoder's units in 1-byte, 1460-byte and random reads; start codes split
// across reads; make 64's audio login; and a hostile table per framing that must stay
// bounded and find the next good unit.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/COverHttpReceiver.h"
#include "media/COverHttpReceiver_Sanyo.h"
#include "media/CodecType.h"
#include "platform/Trace.h"
#include "tests/support/HttpFramings.h"
#include "tests/support/TestEncoder.h"

namespace {

using namespace tarv::test;

// One hand-over as a test sees it: the codec number and a copy of the bytes. Equality needs both
// to match, so the right bytes under the wrong codec still fail.
struct Payload {
    int32_t codec;
    std::string bytes;
    bool operator==(const Payload& o) const { return codec == o.codec && bytes == o.bytes; }
};

// Lets a failed gtest comparison print the codec and the size; the bytes are binary media data and
// are left out of the message.
std::ostream& operator<<(std::ostream& os, const Payload& p) {
    return os << "{codec " << p.codec << ", " << p.bytes.size() << " bytes}";
}

// A receiver without a socket. It overrides the two virtual outlets, SendRequest and HandOver, so
// that what would go to the device or to the sinks lands in two vectors the tests read. Start
// comes first, then Feed plays the part of the network reads.
class FedReceiver : public COverHttpReceiver {
  public:
    explicit FedReceiver(int32_t make) : COverHttpReceiver(make) {}
    // The derived destructor body runs before the base destructor, so the running flag is cleared
    // while this object and its overrides are still whole.
    ~FedReceiver() override { SetRunning(false); }
    // The host is fixed because the make 64 test compares whole request texts, Host header
    // included.
    void Start(const std::string& path) { PrepareForFeed("10.1.2.3", path, "admin", "secret"); }
    void Feed(const std::string& bytes) {
        COverHttpReceiver::Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Runs the real request builder, but the virtual SendRequest leads back into this class, so
    // the text ends up in the requests vector.
    void Request() { SendRequest(BuildRequest()); }
    bool Running() const { return IsRunning(); }

    // Both vectors keep arrival order and only grow unless a test clears them, so an index or a
    // size tells how far the exchange has got.
    std::vector<std::string> requests;
    std::vector<Payload> payloads;

  protected:
    void SendRequest(const std::string& text) override { requests.push_back(text); }
    void HandOver(int32_t codec, const uint8_t* data, size_t length) override {
        // The string copies the bytes out at once, so a recorded payload does not depend on what
        // the receiver later does with its buffer.
        payloads.push_back({codec, std::string(reinterpret_cast<const char*>(data), length)});
    }
};

// The encoder output that the streams are built from. Video is kept packet by packet, because a
// packet is the unit a framing must give back; audio is one run of bytes that the tests cut into
// blocks themselves.
struct Material {
    std::vector<Bytes> jpegs;
    std::vector<Bytes> h264;
    // Runs parallel to h264: entry i tells whether packet i is a key picture, so the two must be
    // filled together.
    std::vector<bool> h264Keys;
    std::vector<Bytes> mpeg4;
    Bytes alaw;
    Bytes pcmu;
    Bytes g726;
};

// Drops the encoder's packet borders, so that the block size in a stream is the test's choice and
// not the codec's.
Bytes Joined(const EncodedAudio& audio) {
    Bytes out;
    for (const auto& p : audio.packets) {
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    return out;
}

const Material& Encoded() {
    // A function-local static: the encoders run once, on the first call, and later calls return
    // the same object. It is const, so one test cannot change the material of another.
    static const Material m = [] {
        Material out;
        VideoSpec spec;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 6;
        spec.gop = 3;
        spec.codec = TestVideoCodec::Mjpeg420;
        for (const auto& p : EncodeVideo(spec).packets) {
            out.jpegs.push_back(p.data);
        }
        // The same spec is used again with only the codec changed, so size, picture count and key
        // distance stay equal over the three video codecs.
        spec.codec = TestVideoCodec::H264;
        for (const auto& p : EncodeVideo(spec).packets) {
            out.h264.push_back(p.data);
            out.h264Keys.push_back(p.key);
        }
        spec.codec = TestVideoCodec::Mpeg4;
        for (const auto& p : EncodeVideo(spec).packets) {
            out.mpeg4.push_back(p.data);
        }
        AudioSpec audio;
        audio.duration_ms = 400;
        audio.codec = TestAudioCodec::Alaw;
        out.alaw = Joined(EncodeAudio(audio));
        audio.codec = TestAudioCodec::Mulaw;
        out.pcmu = Joined(EncodeAudio(audio));
        audio.codec = TestAudioCodec::G726;
        out.g726 = Joined(EncodeAudio(audio));
        return out;
    }();
    return m;
}

// Takes n bytes from offset from and wraps round at the end, so a caller can ask for block i
// without knowing how much audio there is. With 10 bytes, from 8 and n 4 give bytes 8, 9, 0 and 1.
// The buffer must not be empty when n is above zero, because its size is the divisor.
std::string Slice(const Bytes& b, size_t from, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += static_cast<char>(b[(from + i) % b.size()]);
    }
    return out;
}

// The NAL unit types of H.264 payloads.
std::vector<int> NalTypes(const std::vector<Payload>& payloads) {
    std::vector<int> out;
    for (const auto& p : payloads) {
        // The type is the low five bits of the first byte: 0x67 gives 7, 0x68 gives 8, 0x65 gives
        // 5 and 0x41 gives 1. An empty payload or one of another codec becomes -1, which matches
        // no real type and so shows up in the comparison.
        out.push_back(p.codec == CODEC_H264 && !p.bytes.empty() ? (p.bytes[0] & 0x1F) : -1);
    }
    return out;
}

// Feeds a stream in pieces: split 0 means random sizes from 1 to 1460.
std::vector<Payload> FeedAll(int32_t make, const std::string& path, const std::string& bytes,
                             size_t split, int32_t* state = nullptr) {
    FedReceiver r(make);
    r.Start(path);
    // The seed is fixed, so the random read sizes are the same in each run and a failure can be
    // repeated.
    std::mt19937 random(11);
    size_t at = 0;
    while (at < bytes.size()) {
        // The remainder lies between 0 and 1459; the 1 added keeps a read from being empty, which
        // would leave the loop where it was.
        const size_t n = split != 0 ? split : 1 + random() % 1460;
        // substr shortens the last piece to what is left, so n may reach past the end; at is still
        // below the size here, as the loop condition demands.
        r.Feed(bytes.substr(at, n));
        at += n;
    }
    if (state != nullptr) {
        *state = r.ReceiveState();
    }
    return r.payloads;
}

// Puts the HTTP reply in front once and repeats only the units, as one long response body would.
// Repeating the reply too would put a status line in the middle of the stream.
std::string Whole(const FramedStream& s, size_t repeat = 1) {
    std::string out = s.reply;
    for (size_t i = 0; i < repeat; ++i) {
        for (const auto& u : s.units) {
            out += u;
        }
    }
    return out;
}

// One row per framing: the make and path that choose it, a stream built around the
// encoder's units, and the payloads the stream must give.
struct FramingCase {
    const char* name;
    int32_t make;
    std::string path;
    FramedStream stream;
    std::vector<Payload> expect;  // in order; the stream's last unit may still wait
};

// Builds the rows afresh on each call from the shared material. The expected payloads are put
// together here, apart from the stream builders, so block sizes and offsets must agree on both
// sides: 320 bytes for A-law and PCMU, 160 for G.726.
std::vector<FramingCase> FramingCases() {
    const Material& m = Encoded();
    using Case = FramingCase;
    std::vector<Payload> jpegs5;
    std::vector<Payload> jpegs6;
    for (const auto& j : m.jpegs) {
        jpegs5.push_back({CODEC_MJPEG, AsText(j)});
    }
    std::vector<Payload> mxpeg;
    // Each picture is followed by its own sound block, and order counts in the comparison. Block i
    // starts at i * 320, so picture 2 is followed by A-law bytes 640 to 959, before any wrap.
    for (size_t i = 0; i < m.jpegs.size(); ++i) {
        mxpeg.push_back({CODEC_MXPEG, AsText(m.jpegs[i])});
        mxpeg.push_back({CODEC_G711A, Slice(m.alaw, i * 320, 320)});
    }
    std::vector<Payload> rtp;
    for (size_t i = 0; i < m.mpeg4.size(); ++i) {
        rtp.push_back({CODEC_MPEG4, AsText(m.mpeg4[i])});
        rtp.push_back({CODEC_G726_32, Slice(m.g726, i * 160, 160)});
    }
    // Two expectations for the same kind of stream: records holds the bare picture and sound
    // bytes, wholeRecords the same data with the record header still in front, which is what make
    // 29 must hand over.
    std::vector<Payload> records;
    std::vector<Payload> wholeRecords;
    for (size_t i = 0; i < m.h264.size(); ++i) {
        records.push_back({CODEC_H264, AsText(m.h264[i])});
        records.push_back({CODEC_G711U, Slice(m.pcmu, i * 320, 320)});
        const bool key = m.h264Keys[i];
        // The tag and the flag go together: a key picture is "H26I" with 1, another picture "H26P"
        // with 0. Both must fit what the stream builder writes, or the whole-record comparison
        // fails on the header alone.
        wholeRecords.push_back(
            {CODEC_H264, BinaryRecord(key ? "H26I" : "H26P", key ? 1 : 0, AsText(m.h264[i]))});
        // In a sound record eight zero bytes stand between the header and the samples; since make
        // 29 passes records on whole, they belong to the expected payload.
        wholeRecords.push_back(
            {CODEC_G711U,
             BinaryRecord("MP4U", 1, std::string(8, '\0') + Slice(m.pcmu, i * 320, 320))});
    }
    std::vector<Case> cases = {
        {"JPEG scan, make 23", 23, "v", JpegScanStream(m.jpegs), jpegs5},
        {"JPEG scan, make 57", 57, "v", JpegScanStream(m.jpegs), jpegs5},
        {"JPEG scan, make 61", 61, "v", JpegScanStream(m.jpegs), jpegs5},
        {"Content-length :", 45, "v", ContentLengthStream(m.jpegs, "Content-length :"), jpegs5},
        {"Content-Lenght :", 58, "v", ContentLengthStream(m.jpegs, "Content-Lenght :"), jpegs5},
        {"Content-length: ", 66, "v", ContentLengthStream(m.jpegs, "Content-length: "), jpegs5},
        {"Content-Length: ", 45, "v", ContentLengthStream(m.jpegs, "Content-Length: "), jpegs5},
        {"DataLen: ", 66, "v", ContentLengthStream(m.jpegs, "DataLen: "), jpegs5},
        {"MxPEG with A-law blocks", 30, "stream.jpg?stream=MxPEG",
         MxpegStream(m.jpegs, m.alaw, 320), mxpeg},
        {"make 30 full path", 30, "full.jpg", MxpegStream(m.jpegs, m.alaw, 0), {}},
        {"interleaved RTP", 10, "v", InterleavedRtpStream(m.mpeg4, m.g726, 160), rtp},
        {"binary records, octet-stream", 10, "v",
         BinaryRecordStream(m.h264, m.h264Keys, m.pcmu, 320, false, false), records},
        {"binary records, Server: PDR", 8, "v",
         BinaryRecordStream(m.h264, m.h264Keys, m.pcmu, 320, true, false), records},
        {"make 29 gets whole records", 29, "v",
         BinaryRecordStream(m.h264, m.h264Keys, m.pcmu, 320, false, true), wholeRecords},
    };
    // The "full" path: whole Content-Length parts of codec 5, without the audio blocks'
    // samples (the blocks here carry none, so each part is the picture and its empty block).
    for (const auto& u : cases[9].stream.units) {
        // The body starts after the blank line, and the 2 taken off below is the line end that
        // closes the part. In a unit of 162 bytes whose headers end at byte 60, the payload is the
        // 100 bytes from 60 to 159.
        const size_t body = u.find("\r\n\r\n") + 4;
        cases[9].expect.push_back({CODEC_MJPEG, u.substr(body, u.size() - body - 2)});
    }
    return cases;
}

TEST(COverHttpReceiverFramings, EachFramingGivesTheEncodersUnitsInAnyReadSizes) {
    for (const auto& t : FramingCases()) {
        SCOPED_TRACE(t.name);
        // A second round of the stream, so the last unit of the first round is complete
        // whatever the framing waits for.
        const std::string bytes = Whole(t.stream, 2);
        // The three read patterns: single bytes put a read border at every position, 1460 is a
        // fixed larger read, and 0 asks FeedAll for random sizes.
        for (size_t split : {size_t{1}, size_t{1460}, size_t{0}}) {
            SCOPED_TRACE(split);
            int32_t state = 0;
            const auto got = FeedAll(t.make, t.path, bytes, split, &state);
            EXPECT_EQ(state, 8);
            // This must be an ASSERT: the next line steps expect.size() places into got, which
            // would run past its end if fewer payloads had come.
            ASSERT_GE(got.size(), t.expect.size());
            // Only the front of got is compared. What the second round of the stream added after
            // it is there to push out the first round's last unit and is not checked.
            EXPECT_EQ(std::vector<Payload>(got.begin(), got.begin() + t.expect.size()), t.expect);
        }
    }
}

TEST(COverHttpReceiverFramings, H264ByteStreamsAreCutIntoTheirUnitsWhateverTheReads) {
    const Material& m = Encoded();
    struct Case {
        const char* name;
        FramedStream stream;
    };
    const Case cases[] = {
        {"video/h264 with a boundary", H264Stream(m.h264, false)},
        {"video/mp4v-es, started at once", H264Stream(m.h264, true)},
        {"multipart video/h264 parts", H264PartsStream(m.h264)},
    };
    // The encoder's units: parameter sets, its SEI and the key slice (behind 3-byte start
    // codes), then one slice per picture.
    std::vector<int> want;
    // The order of types follows the key flags. Key, other, other, key gives 7 8 6 5, then 1, 1,
    // then 7 8 5: the 6 is expected only in front of the very first key slice.
    for (size_t i = 0; i < m.h264.size(); ++i) {
        if (m.h264Keys[i]) {
            want.insert(want.end(), {7, 8});
            if (i == 0) {
                want.push_back(6);
            }
            want.push_back(5);
        } else {
            want.push_back(1);
        }
    }
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // A second round completes the first round's last unit.
        const std::string bytes = Whole(t.stream, 2);
        std::vector<Payload> first;
        for (size_t split : {size_t{1}, size_t{2}, size_t{3}, size_t{1460}, size_t{0}}) {
            SCOPED_TRACE(split);
            auto got = FeedAll(10, "v", bytes, split);
            ASSERT_GE(got.size(), want.size());
            // Cuts off the units of the second round, which has done its work once the first
            // round's last unit is out.
            got.resize(want.size());
            EXPECT_EQ(NalTypes(got), want);
            // The first read size sets the reference and the others must equal it byte for byte.
            // The type list alone would not notice a unit that is a byte too long or too short.
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(got, first);
            }
        }
    }
}

TEST(COverHttpReceiverFramings, AStartCodeSplitBetweenReadsStillEndsTheUnit) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4v-es\r\n\r\n";
    // The lengths 18 and 6 are spelled out because the literals contain zero bytes, at which a
    // plain C string would stop. Start codes of three and four bytes are mixed on purpose: 7 + 5 +
    // 6 bytes make three units, and the last 6 a fourth.
    const std::string stream =
        std::string("\0\0\0\x01\x67\xAA\xBB\0\0\x01\x68\xCC\0\0\0\x01\x65\xDD", 18) +
        std::string("\0\0\0\x01\x41\xEE", 6);
    // The fourth unit (0x41) is not wanted, since no start code follows to end it. The unit 68 CC
    // must come without a zero at its end: the zero after CC belongs to the four-byte start code
    // of the next unit.
    const std::vector<Payload> want = {
        {CODEC_H264, "\x67\xAA\xBB"}, {CODEC_H264, "\x68\xCC"}, {CODEC_H264, "\x65\xDD"}};
    // The stream has 24 bytes, so the cut runs from 1 to 23 and both reads hold at least one byte.
    // Each start code is thus split at each of its inner positions.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        FedReceiver r(10);
        r.Start("v");
        r.Feed(reply);
        r.Feed(stream.substr(0, cut));
        r.Feed(stream.substr(cut));
        EXPECT_EQ(r.payloads, want);
    }
}

TEST(COverHttpReceiverFramings, AnMpeg4StreamNeverCutsAStartCode) {
    const Material& m = Encoded();
    const FramedStream stream = Mpeg4Stream(m.mpeg4);
    const std::string bytes = Whole(stream);
    // What the device sent after the reply headers; the payloads joined together must be a prefix
    // of exactly these bytes, with nothing added, lost or moved.
    const std::string sent = bytes.substr(stream.reply.size());
    const std::string startCode("\0\0\x01", 3);
    for (size_t split : {size_t{1}, size_t{2}, size_t{1460}, size_t{0}}) {
        SCOPED_TRACE(split);
        const auto got = FeedAll(10, "v", bytes, split);
        std::string joined;
        std::vector<size_t> ends;  // where each payload ends in the joined bytes
        for (const auto& p : got) {
            EXPECT_EQ(p.codec, CODEC_MPEG4);
            joined += p.bytes;
            ends.push_back(joined.size());
        }
        // Only a trailing start-code prefix may still wait.
        EXPECT_LE(sent.size() - joined.size(), 3u);
        // Comparing with a prefix of the same length allows for the few bytes still waiting, whose
        // number was checked just above.
        EXPECT_EQ(joined, sent.substr(0, joined.size()));
        // Every start code lies whole inside one payload, so the assembler sees each one.
        for (size_t at = joined.find(startCode); at != std::string::npos;
             at = joined.find(startCode, at + 1)) {
            for (size_t end : ends) {
                // The four bytes are the start code and the type byte behind it. For a code at
                // 100, a payload may end at 100, so that the next one begins with the code, or at
                // 104, but not at 101, 102 or 103.
                EXPECT_FALSE(end > at && end < at + 4)
                    << "start code at " << at << " cut at " << end;
            }
        }
    }
}

TEST(COverHttpReceiverFramings, JpegScanningFindsTheEndOneReadLater) {
    const Material& m = Encoded();
    const FramedStream s = JpegScanStream(m.jpegs);
    FedReceiver r(23);
    r.Start("v");
    r.Feed(s.reply);
    r.Feed(s.units[0]);
    EXPECT_TRUE(r.payloads.empty());  // the end marker came with this read
    r.Feed("\r\n");
    ASSERT_EQ(r.payloads.size(), 1u);
    // The line end that set off the hand-over must not be part of the picture: the payload is the
    // encoder's JPEG and stops at its end marker.
    EXPECT_EQ(r.payloads[0].bytes, AsText(m.jpegs[0]));
}

TEST(COverHttpReceiverFramings, Make64LogsInThenAsksForOneBlockPerReply) {
    FedReceiver r(64);
    r.SetMode(COverHttpReceiver::kModeAudio);
    r.Start("ptipaudio.cgi?audio_login=user");
    r.Request();
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0],
              "GET /ptipaudio.cgi?audio_login=user HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\n"
              "Accept: */*\r\nHost: 10.1.2.3\r\nCache-Control: no-cache\r\n\r\n");
    // The id's characters arrive in a later read than the word before them.
    r.Feed("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nLOGIN_SUCCESS:");
    // The success word is complete but the id has not arrived. Asking now would send a request
    // with an empty id, so the count must stay at one.
    EXPECT_EQ(r.requests.size(), 1u);
    r.Feed("4711\r\n");
    ASSERT_EQ(r.requests.size(), 2u);
    const std::string audioRequest =
        "GET /ptipaudio.cgi?get_audio=user&audio_user_id=4711&blocks=1&request_tail=on "
        "HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\nHost: 10.1.2.3\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    EXPECT_EQ(r.requests[1], audioRequest);
    EXPECT_TRUE(r.StreamUp());

    // A block is a 12-byte header and then the samples: eight bytes, the rate character at offset
    // 8 and three more. With 200 samples the Content-Length is therefore 212, while only the 200
    // may be handed over.
    auto reply = [](char rate, const std::string& samples) {
        const std::string block = std::string("HDR0HDR0") + rate + "xyz" + samples;
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(block.size()) + "\r\n\r\n" + block;
    };
    // The characters n, o and p choose the 32, 24 and 16 kbit/s codecs. The fourth reply carries a
    // rate character with no codec in the expected list: it must give no payload, yet still lead
    // to the next request.
    const std::string replies = reply('n', std::string(200, 'a')) +
                                reply('o', std::string(150, 'b')) +
                                reply('p', std::string(100, 'c')) + reply('q', "zz");
    // Fed a byte at a time: one hand-over and one request per reply, never one per read.
    for (char c : replies) {
        r.Feed(std::string(1, c));
    }
    const std::vector<Payload> want = {{CODEC_G726_32_LE, std::string(200, 'a')},
                                       {CODEC_G726_24_LE, std::string(150, 'b')},
                                       {CODEC_G726_16_LE, std::string(100, 'c')}};
    EXPECT_EQ(r.payloads, want);
    // One login, one request after the login and one for each of the four replies make six, so
    // index 5 is the request that follows the reply with the unknown rate.
    ASSERT_EQ(r.requests.size(), 6u);
    EXPECT_EQ(r.requests[5], audioRequest);
}

// Hostile bytes after an accepted reply: memory stays bounded, nothing handed over is larger
// than a unit may be, and the next good unit is still found.
TEST(COverHttpReceiverFramings, HostileBytesPerFramingStayBoundedAndResynchronise) {
    const Material& m = Encoded();
    const std::string jpeg = AsText(m.jpegs[0]);
    // The length is passed as text and not taken from the body, so a part can claim anything, even
    // something that is no number.
    auto clPart = [&](const std::string& length, const std::string& body) {
        return "--camboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + length +
               "\r\n\r\n" + body + "\r\n";
    };
    const std::string goodCl = clPart(std::to_string(jpeg.size()), jpeg);
    const std::string goodMx = MxpegStream(m.jpegs, m.alaw, 320).units[1];
    const std::string goodRtp = InterleavedPacket(0xE0, AsText(m.mpeg4[0]), 1);
    const std::string goodRecord = BinaryRecord("H26I", 1, AsText(m.h264[0]));
    // The rows with repeat 300 send at least this much each time, more than 19 million bytes in
    // all, so a buffer that is never emptied shows up in the bound below.
    const std::string junk64k(64 * 1024, '\x5A');
    struct Case {
        const char* name;
        int32_t make;
        std::string path;
        std::string reply;
        std::string hostile;
        size_t repeat;
        std::string good;  // fed twice after the hostile bytes
        int32_t goodCodec;
    };
    const std::string clReply = ContentLengthStream(m.jpegs, "Content-Length: ").reply;
    const std::string mxReply = MxpegStream(m.jpegs, m.alaw, 0).reply;
    const std::string rtpReply = InterleavedRtpStream(m.mpeg4, {}, 0).reply;
    const std::string recReply = BinaryRecordStream({}, {}, {}, 0, false, false).reply;
    const std::string scanReply = JpegScanStream(m.jpegs).reply;
    // The outer Content-Length is right: FF ED, two length bytes and 16 more make the 20 added to
    // the picture. Only the inner block length, 5, is wrong, so the test reaches the block parser
    // and not the length check of the part.
    const std::string mxBlockShort =
        clPart(std::to_string(jpeg.size() + 20),
               jpeg + std::string("\xFF\xED\x00\x05", 4) + std::string(16, '\x01'));
    // The same part with an inner length of 0xFFF0, 65520 bytes, where 16 follow. A parser that
    // trusted it would read far past the end of the part.
    const std::string mxBlockLong =
        clPart(std::to_string(jpeg.size() + 20),
               jpeg + std::string("\xFF\xED\xFF\xF0", 4) + std::string(16, '\x01'));
    // The numbers aim at different limits: 99999999999999999999 does not fit in 64 bits, and
    // 4294967295 is the largest 32-bit value, so adding anything wraps it. The two record length
    // rows keep the first 52 bytes of a real record and write their own length behind them; 00 00
    // 00 01 is a large number only when read low byte first.
    std::vector<Case> cases = {
        {"scan: a picture that never ends", 23, "v", scanReply, "\xFF\xD8" + junk64k, 300,
         JpegScanStream(m.jpegs).units[1], CODEC_MJPEG},
        {"length negative", 45, "v", clReply, clPart("-5", jpeg), 1, goodCl, CODEC_MJPEG},
        {"length huge", 45, "v", clReply, clPart("99999999999999999999", jpeg), 1, goodCl,
         CODEC_MJPEG},
        {"length that overflows 32 bits with the boundary", 58, "v", clReply,
         clPart("4294967295", jpeg), 1, goodCl, CODEC_MJPEG},
        {"length below a picture", 66, "v", clReply, clPart("0", jpeg) + clPart("3", jpeg), 1,
         goodCl, CODEC_MJPEG},
        {"length not a number", 45, "v", clReply, clPart("12abc", jpeg), 1, goodCl, CODEC_MJPEG},
        {"a length line that never ends", 45, "v", clReply,
         "--camboundary\r\nContent-Length: 1" + junk64k, 300, goodCl, CODEC_MJPEG},
        {"parts without a length header", 45, "v", clReply, junk64k, 300, goodCl, CODEC_MJPEG},
        {"MxPEG block length below 22", 30, "MxPEG", mxReply, mxBlockShort, 1, goodMx, CODEC_MXPEG},
        {"MxPEG block longer than what follows", 30, "MxPEG", mxReply, mxBlockLong, 1,
         goodMx + junk64k, CODEC_MXPEG},
        {"MxPEG picture without an end marker", 30, "MxPEG", mxReply,
         clPart("5000", "\xFF\xD8" + std::string(6000, 'q')), 1, goodMx, CODEC_MXPEG},
        {"interleaved length 0", 10, "v", rtpReply,
         std::string("$\0\0\0\x80\xE0", 6) + std::string(20, 'r'), 1, goodRtp, CODEC_MPEG4},
        {"interleaved length below 12", 10, "v", rtpReply,
         std::string("$\0\0\x0B\x80\xE3", 6) + std::string(20, 'r'), 1, goodRtp, CODEC_MPEG4},
        {"interleaved garbage", 10, "v", rtpReply, junk64k, 300, goodRtp, CODEC_MPEG4},
        {"record length huge", 10, "v", recReply,
         BinaryRecord("H26I", 1, "").substr(0, 52) + "\xFF\xFF\xFF\xFF" + junk64k, 1, goodRecord,
         CODEC_H264},
        {"record length past the cap", 10, "v", recReply,
         BinaryRecord("H26P", 0, "").substr(0, 52) + std::string("\x00\x00\x00\x01", 4) + junk64k,
         1, goodRecord, CODEC_H264},
        {"records of garbage", 10, "v", recReply, junk64k, 300, goodRecord, CODEC_H264},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(t.make);
        r.Start(t.path);
        r.Feed(t.reply);
        // The reply must have been accepted first; otherwise the hostile bytes would meet the
        // header parser, and the row would say nothing about its framing.
        ASSERT_EQ(r.ReceiveState(), 8);
        for (size_t i = 0; i < t.repeat; ++i) {
            r.Feed(t.hostile);
            // The check comes after a feed, so the buffer may hold the limit plus the one read
            // just added. It is inside the loop to catch growth at the step where it happens and
            // not only at the end.
            ASSERT_LE(r.BufferedBytes(), COverHttpReceiver::kMaxPartBytes + t.hostile.size());
        }
        for (const auto& p : r.payloads) {
            EXPECT_LE(p.bytes.size(), COverHttpReceiver::kMaxPartBytes);
        }
        // Payloads that came out of the hostile bytes must not count as the good unit that is
        // looked for next.
        r.payloads.clear();
        // Three copies leave room on both sides: the first may be used up while the framing finds
        // its place again, and the last may still wait for the bytes after it.
        r.Feed(t.good);
        r.Feed(t.good);
        r.Feed(t.good);
        bool found = false;
        for (const auto& p : r.payloads) {
            // One payload of the expected codec is enough. Its bytes are not compared, because
            // leftovers of the hostile data may come out under the same codec.
            found = found || p.codec == t.goodCodec;
        }
        EXPECT_TRUE(found);
    }
}

// --- Chunked transfer coding ---

// Payloads as the sinks see them, whatever the reads: a picture handed over in pieces is
// joined (a JPEG piece that does not start with FF D8), and so are sound bytes and an MPEG-4
// byte stream, which the assemblers take as a stream.
std::vector<Payload> Normalised(const std::vector<Payload>& in) {
    std::vector<Payload> out;
    for (const auto& p : in) {
        // rfind with position 0 looks only at the very start, so this asks whether the piece
        // begins with FF D8. If it does, it is a new picture and must not be glued to the one
        // before.
        const bool picturePiece =
            (p.codec == CODEC_MJPEG || p.codec == CODEC_MXPEG) && p.bytes.rfind("\xFF\xD8", 0) != 0;
        // The sound test is a numeric comparison, so it relies on the sound codecs being numbered
        // from CODEC_G711U upwards; a codec placed elsewhere in the list would change what is
        // joined.
        const bool stream = p.codec == CODEC_MPEG4 || p.codec >= CODEC_G711U;
        // Joins only with the direct predecessor of the same codec. MPEG-4 pieces of 10 and 20
        // bytes become one of 30, but with a sound payload between them they stay two, so the
        // order of picture and sound is still checked.
        if (!out.empty() && out.back().codec == p.codec && (picturePiece || stream)) {
            out.back().bytes += p.bytes;
        } else {
            out.push_back(p);
        }
    }
    return out;
}

// `got` gives what `want` gave: every payload but the last equal, the last a prefix (a stream
// that goes on may have grown it).
::testing::AssertionResult SamePayloads(const std::vector<Payload>& got,
                                        const std::vector<Payload>& want) {
    // An empty want counts as a failure: otherwise a reference run that gave nothing would let the
    // comparison pass without checking anything, and want.back() below needs an element.
    if (want.empty() || got.size() < want.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " payloads where " << want.size() << " were wanted";
    }
    for (size_t i = 0; i + 1 < want.size(); ++i) {
        if (!(got[i] == want[i])) {
            return ::testing::AssertionFailure()
                   << "payload " << i << ": " << got[i] << " where " << want[i] << " was wanted";
        }
    }
    // Takes the payload at the last wanted position, not got.back(), since got may hold more than
    // was asked for. If 100 bytes are wanted, 160 that start with them pass, while 90 fail because
    // substr then returns a shorter string.
    const Payload& last = got[want.size() - 1];
    if (last.codec != want.back().codec ||
        last.bytes.substr(0, want.back().bytes.size()) != want.back().bytes) {
        return ::testing::AssertionFailure()
               << "last payload " << last << " where " << want.back() << " was wanted";
    }
    return ::testing::AssertionSuccess();
}

std::vector<Payload> FeedStream(int32_t make, const std::string& path, int32_t mode,
                                const std::string& bytes, size_t split) {
    FedReceiver r(make);
    r.SetMode(mode);
    r.Start(path);
    std::mt19937 random(5);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = split != 0 ? split : 1 + random() % 1460;
        r.Feed(bytes.substr(at, n));
        at += n;
    }
    // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and cannot be used in
    // a function that returns one. The caller still gets the payloads and the failure is still
    // recorded.
    EXPECT_EQ(r.ReceiveState(), 8);
    EXPECT_TRUE(r.StreamUp());
    return Normalised(r.payloads);
}

// Multipart parts of every kind the default parser cuts: pictures with PCMU parts between
// them (with or without lengths), or sound parts of a separate audio request.
FramedStream PartsStream(const std::vector<std::pair<std::string, std::string>>& parts,
                         bool lengths) {
    FramedStream s;
    // The boundary parameter already contains the two dashes, and the parts use it as it stands
    // without two more in front.
    s.reply =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n";
    for (const auto& [type, body] : parts) {
        // Without lengths the part has nothing but the next boundary to mark its end, and the line
        // end after the body belongs to that boundary, not to the body.
        s.units.push_back(
            "--myboundary\r\nContent-Type: " + type + "\r\n" +
            (lengths ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
            "\r\n" + body + "\r\n");
    }
    return s;
}

// A part without a length runs to the next boundary: a read that ends inside that boundary
// (or inside the line end before it) must neither lose the boundary nor add its bytes to the
// part.
TEST(COverHttpReceiverFramings, PartsWithoutLengthsKeepABoundaryCutBetweenReads) {
    const Material& m = Encoded();
    std::vector<std::pair<std::string, std::string>> av;
    for (size_t i = 0; i < 3; ++i) {
        av.emplace_back("image/jpeg", AsText(m.jpegs[i]));
        av.emplace_back("audio/PCMU", Slice(m.pcmu, i * 320, 320));
    }
    const FramedStream s = PartsStream(av, false);
    std::string bytes = s.reply;
    for (const auto& u : s.units) {
        bytes += u;
    }
    bytes += s.units[0];  // the next part starts, so the last one is complete
    std::vector<Payload> want;
    for (const auto& [type, body] : av) {
        want.push_back({type == "image/jpeg" ? CODEC_MJPEG : CODEC_G711U, body});
    }
    // Every cut from a little before each boundary's line end to the end of the boundary.
    std::vector<size_t> cuts;
    // The search starts after the reply, so the first boundary, whose line end belongs to the
    // reply headers, is not cut. The six that follow a body are, including the one of the repeated
    // first part.
    for (size_t at = bytes.find("\r\n--myboundary", s.reply.size()); at != std::string::npos;
         at = bytes.find("\r\n--myboundary", at + 1)) {
        // Line end and boundary are 14 bytes, so at + 14 is a cut right behind them and at + 16
        // one behind the next line end. With the two bytes before, this gives 19 cuts per
        // boundary.
        for (size_t cut = at - 2; cut <= at + 16; ++cut) {
            cuts.push_back(cut);
        }
    }
    for (int32_t make : {10, 8, 25}) {
        SCOPED_TRACE(make);
        for (size_t cut : cuts) {
            SCOPED_TRACE(cut);
            FedReceiver r(make);
            r.Start("v");
            r.Feed(bytes.substr(0, cut));
            r.Feed(bytes.substr(cut));
            const auto got = Normalised(r.payloads);
            ASSERT_TRUE(SamePayloads(got, want));
        }
    }
}

TEST(COverHttpReceiverChunked, EachFramingServedChunkedGivesWhatItGivesUnchunked) {
    const Material& m = Encoded();
    struct Row {
        std::string name;
        int32_t make;
        std::string path;
        int32_t mode;
        FramedStream stream;
    };
    std::vector<Row> rows;
    // Only the streams are taken over. The expected payloads are not needed, because each row is
    // compared with its own run without chunks.
    for (auto& c : FramingCases()) {
        rows.push_back({c.name, c.make, c.path, COverHttpReceiver::kModeVideo, c.stream});
    }
    std::vector<std::pair<std::string, std::string>> av;
    std::vector<std::pair<std::string, std::string>> g726;
    std::vector<std::pair<std::string, std::string>> pcmu;
    for (size_t i = 0; i < m.jpegs.size(); ++i) {
        av.emplace_back("image/jpeg", AsText(m.jpegs[i]));
        av.emplace_back("audio/PCMU", Slice(m.pcmu, i * 320, 320));
        g726.emplace_back("audio/32kadpcm", Slice(m.g726, i * 160, 160));
        pcmu.emplace_back("audio/PCMU", Slice(m.pcmu, i * 320, 320));
    }
    const int32_t video = COverHttpReceiver::kModeVideo;
    const int32_t audio = COverHttpReceiver::kModeAudio;
    const std::vector<Row> more = {
        {"H.264 with a boundary", 10, "v", video, H264Stream(m.h264, false)},
        {"H.264 behind mp4v-es", 10, "v", video, H264Stream(m.h264, true)},
        {"H.264 parts", 10, "v", video, H264PartsStream(m.h264)},
        {"MPEG-4 byte stream", 10, "v", video, Mpeg4Stream(m.mpeg4)},
        {"pictures and PCMU parts", 10, "v", video, PartsStream(av, true)},
        {"pictures and PCMU parts, make 8", 8, "v", video, PartsStream(av, true)},
        {"pictures and PCMU parts, make 25", 25, "v", video, PartsStream(av, true)},
        {"parts without lengths", 10, "v", video, PartsStream(av, false)},
        {"parts without lengths, make 8", 8, "v", video, PartsStream(av, false)},
        {"separate sound request, G.726", 10, "track3", audio, PartsStream(g726, false)},
        {"separate sound request, PCMU", 11, "nphAudio", audio, PartsStream(pcmu, false)},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two rounds, so every unit of the first is complete whatever the framing waits for.
        std::vector<std::string> units = row.stream.units;
        units.insert(units.end(), row.stream.units.begin(), row.stream.units.end());
        std::string plain = row.stream.reply;
        // The longest head of all units in the row; the edges below run up to it, so that the unit
        // with the longest header is covered as well.
        size_t span = 0;
        for (const auto& u : units) {
            plain += u;
            span = std::max(span, UnitHeadSpan(u));
        }
        // The reference is the receiver's own output for the plain stream, so this test shows that
        // chunking changes nothing; whether the plain output is right is the matter of the framing
        // tests above.
        std::vector<Payload> want = FeedStream(row.make, row.path, row.mode, plain, 1460);
        ASSERT_FALSE(want.empty());
        // The stream's last unit may still wait.
        if (want.size() > 1) {
            want.pop_back();
        } else {
            // A byte stream is joined into a single payload, so there is no last entry to drop and
            // its tail is cut instead. If 1000 bytes came and the last unit has 120, the first 880
            // are compared, which leaves room for bytes still held back.
            want[0].bytes.resize(want[0].bytes.size() - units.back().size());
        }
        // A chunk edge at every offset of each unit's boundary and part header (its record
        // or packet header in the other framings), in both styles of size line.
        bool same = true;  // one failure per row is enough
        for (int style : {0, 1}) {
            for (size_t edge = 0; edge <= span && same; ++edge) {
                SCOPED_TRACE("style " + std::to_string(style) + ", edge " + std::to_string(edge));
                std::string chunked = ChunkedReply(row.stream.reply);
                // Each unit is chunked by itself with the same edge, so besides the moving edge
                // there is also a chunk border between one unit and the next.
                for (const auto& u : units) {
                    chunked += Chunks(u, {edge}, style);
                }
                const auto got = FeedStream(row.make, row.path, row.mode, chunked, 1460);
                same = SamePayloads(got, want);
                EXPECT_TRUE(same) << SamePayloads(got, want).message();
            }
        }
        // Chunks of one byte over every head, in reads of any size.
        std::vector<size_t> everyOffset;
        // An edge at each offset from 1 to span makes every chunk there one byte long, so size
        // lines stand between all the bytes of a header or boundary.
        for (size_t i = 1; i <= span; ++i) {
            everyOffset.push_back(i);
        }
        std::string chunked = ChunkedReply(row.stream.reply);
        for (const auto& u : units) {
            chunked += Chunks(u, everyOffset);
        }
        for (size_t split : {size_t{1}, size_t{0}}) {
            SCOPED_TRACE(split);
            EXPECT_TRUE(
                SamePayloads(FeedStream(row.make, row.path, row.mode, chunked, split), want));
        }
    }
}

TEST(COverHttpReceiverChunked, Make64LoginAndBlocksServedChunked) {
    auto block = [](char rate, const std::string& samples) {
        return std::string("HDR0HDR0") + rate + "xyz" + samples;
    };
    const std::string blocks[] = {block('n', std::string(200, 'a')),
                                  block('o', std::string(150, 'b')),
                                  block('p', std::string(100, 'c'))};
    const std::vector<Payload> want = {{CODEC_G726_32_LE, std::string(200, 'a')},
                                       {CODEC_G726_24_LE, std::string(150, 'b')},
                                       {CODEC_G726_16_LE, std::string(100, 'c')}};
    const std::string login = "LOGIN_SUCCESS:4711\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // No Content-Length here, unlike in the unchunked test: the end of a block can only be told
    // from the last chunk.
    const std::string blockReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    // An edge at every offset of the login text and of the block header; the replies end
    // with a last chunk, some with trailer lines.
    for (size_t edge = 0; edge <= login.size(); ++edge) {
        SCOPED_TRACE(edge);
        FedReceiver r(64);
        r.SetMode(COverHttpReceiver::kModeAudio);
        r.Start("ptipaudio.cgi?audio_login=user");
        r.Request();
        // Login reply, id and last chunk arrive in a single read, and the request for sound must
        // still go out exactly once.
        r.Feed(ChunkedReply(reply) + Chunks(login, {edge}) + LastChunk());
        ASSERT_EQ(r.requests.size(), 2u);
        EXPECT_NE(r.requests[1].find("audio_user_id=4711&"), std::string::npos);
        std::string replies;
        for (size_t i = 0; i < 3; ++i) {
            // The block header has 12 bytes, so edge % 13 runs over its offsets 0 to 12 while edge
            // itself goes on to 20. For edge 15 the chunks break at 2 and 15. The second block
            // uses the other style of size line and the third ends with trailer lines.
            replies += ChunkedReply(blockReply) + Chunks(blocks[i], {edge % 13, edge}, i == 1) +
                       LastChunk(i == 2 ? "X-Checksum: 1f\r\nX-More: y\r\n" : "");
        }
        for (char c : replies) {
            r.Feed(std::string(1, c));
        }
        EXPECT_EQ(r.payloads, want);
        // Login, first sound request and one after each of the three blocks.
        EXPECT_EQ(r.requests.size(), 5u);  // one more request per block
        // A last chunk ends one reply here and not the connection, so the receiver goes on; in a
        // framing with an endless body the same bytes stop it, as the hostile cases below show.
        EXPECT_TRUE(r.Running());
    }
}

// The same recording harness for the Sanyo receiver, which is a class of its own. It is prepared
// in the constructor, so a test can feed it right away, and requests are dropped since only the
// payloads matter here.
class FedSanyo : public COverHttpReceiver_Sanyo {
  public:
    FedSanyo() : COverHttpReceiver_Sanyo(38) { PrepareForFeed("10.1.2.3", "video.mjpg", "", ""); }
    ~FedSanyo() override { SetRunning(false); }
    void Feed(const std::string& bytes) {
        COverHttpReceiver_Sanyo::Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::vector<Payload> payloads;

  protected:
    void SendRequest(const std::string&) override {}
    void HandOver(int32_t codec, const uint8_t* data, size_t length) override {
        payloads.push_back({codec, std::string(reinterpret_cast<const char*>(data), length)});
    }
};

TEST(COverHttpReceiverChunked, SanyoStreamServedChunkedAlsoWhilePaused) {
    const Material& m = Encoded();
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& j : m.jpegs) {
        parts.emplace_back("image/jpeg", AsText(j));
    }
    const FramedStream s = PartsStream(parts, true);
    auto run = [&](bool chunked, size_t edge) {
        FedSanyo r;
        r.Feed(chunked ? ChunkedReply(s.reply) : s.reply);
        EXPECT_EQ(r.ReceiveState(), 8);
        for (size_t i = 0; i < s.units.size() * 2; ++i) {
            const std::string& u = s.units[i % s.units.size()];
            // The middle units arrive while paused: buffered, and parsed after the resume.
            r.SetPause(i >= 4 && i < 8);
            r.Feed(chunked ? Chunks(u, {edge}) : u);
        }
        return Normalised(r.payloads);
    };
    // The reference run goes through the same pause without chunks, so a difference can only come
    // from the chunked coding.
    std::vector<Payload> want = run(false, 0);
    ASSERT_GE(want.size(), s.units.size());
    want.pop_back();
    for (size_t edge = 0; edge <= UnitHeadSpan(s.units[0]); ++edge) {
        SCOPED_TRACE(edge);
        EXPECT_TRUE(SamePayloads(run(true, edge), want));
    }
}

// Chunked codings that cannot be undone end the stream with a trace line; nothing of them
// reaches the framing.
TEST(COverHttpReceiverChunked, HostileChunkingEndsTheStreamWithATraceLine) {
    const Material& m = Encoded();
    const FramedStream s = ContentLengthStream(m.jpegs, "Content-Length: ");
    // Three whole pictures in well-formed chunks come first, so the bad coding hits a stream that
    // is already running.
    const std::string good = Chunks(s.units[0] + s.units[1] + s.units[2], {});
    struct Case {
        const char* name;
        std::string bytes;
        size_t repeat;
        // A word that must stand in the same trace line as "chunked", so that the stream is seen
        // to end for the expected reason and not for some other one.
        const char* trace;
    };
    // Some rows need a closer look: 1000001 is hexadecimal, 16777217 in decimal. A run of zeros
    // keeps the value at 0 however long it gets, so only a limit on the line length can stop it.
    // The final row is well formed, but it still ends a stream that should go on.
    const Case cases[] = {
        {"a size above the bound", "1000001\r\n" + std::string(4096, 'x'), 1, "chunk size"},
        {"a size of twenty digits", "FFFFFFFFFFFFFFFFFFFF\r\n", 1, "chunk size"},
        {"a size that is no number", "zz\r\nab\r\n", 1, "chunk size"},
        {"a signed size", "-5\r\nabcde\r\n", 1, "chunk size"},
        {"a size with 0x", "0x10\r\n", 1, "chunk size"},
        {"an empty size line", "\r\nab\r\n", 1, "chunk size"},
        {"a size line that never ends", "10;" + std::string(1000, 'e'), 10, "line"},
        {"an endless run of zeros", std::string(1000, '0'), 10, "line"},
        {"data without its line end", "4\r\nabcdXY", 1, "chunk data"},
        {"trailers that never end", "0\r\nX-T: " + std::string(1000, 't'), 100, "trailer"},
        {"the last chunk", "0\r\n\r\n", 1, "ended"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Created before the receiver, so that it is already listening when the receiver writes
        // its first line.
        tarv::TraceCapture trace;
        FedReceiver r(45);
        r.Start("v");
        r.Feed(ChunkedReply(s.reply) + good);
        ASSERT_EQ(r.ReceiveState(), 8);
        // A copy, taken before the bad bytes, of what the good part gave; its size marks where
        // later hand-overs begin.
        const auto before = r.payloads;
        EXPECT_FALSE(before.empty());
        // Stops as soon as the receiver gives up, because the repeats are only an upper limit for
        // the rows that have to grow past a bound.
        for (size_t i = 0; i < t.repeat && r.Running(); ++i) {
            r.Feed(t.bytes);
            EXPECT_LE(r.BufferedBytes(), COverHttpReceiver::kMaxPartBytes);
        }
        EXPECT_FALSE(r.Running());
        EXPECT_FALSE(r.StreamUp());
        // Ending the stream must also empty the buffer, so that no rest of the bad coding is left
        // to be parsed later.
        EXPECT_EQ(r.BufferedBytes(), 0u);
        bool traced = false;
        for (const auto& line : trace.Lines()) {
            traced = traced || (line.find("chunked") != std::string::npos &&
                                line.find(t.trace) != std::string::npos);
        }
        EXPECT_TRUE(traced);
        // Only the good pictures, each whole: nothing of the bad coding was handed over.
        for (size_t i = before.size(); i < r.payloads.size(); ++i) {
            // A good picture may still be handed over late, for example when its end is found one
            // read later, so new payloads are allowed as long as they begin with FF D8.
            EXPECT_EQ(r.payloads[i].bytes.rfind("\xFF\xD8", 0), 0u);
        }
    }
}

}  // namespace
