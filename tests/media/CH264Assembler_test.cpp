// The H.264 assembler: hand-built RTP payloads, including hostile aggregation sizes, short
// units, SEI fragments in front of an IDR picture, reserved unit types, payloads that carry
// nothing it takes, pictures cut inside a fragmented unit and malformed payloads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "media/CH264Assembler.h"

namespace {

struct Payload {
    int64_t time;
    std::string bytes;
    int32_t marker;
};

struct Stored {
    std::string bytes;
    int32_t gop;
    int64_t time;
    uint8_t loss = kLossNone;  // the frame's own loss mark
    bool operator==(const Stored&) const = default;
};

void PrintTo(const Stored& s, std::ostream* os) {
    *os << "{";
    for (const char c : s.bytes) {
        *os << std::hex << (static_cast<int>(c) & 0xFF) << std::dec << ' ';
    }
    *os << "gop " << s.gop << ", time " << s.time << ", loss " << int{s.loss} << "}";
}

std::string B(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

const std::string kSc = B({0, 0, 0, 1});
const std::string kSps = B({0x67, 'S', 'P', 'S'});
const std::string kPps = B({0x68, 'P', 'P'});
const std::string kIdr = B({0x65, 'I', 'D', 'R'});
const std::string kSlice = B({0x41, 's'});

// Every frame the last payload completed, in order, as the receiver takes them.
std::vector<Stored> Take(CH264Assembler& a) {
    std::vector<Stored> out;
    AssembledFrame* f = a.Frame();
    if (f == nullptr) {
        return out;
    }
    do {
        if (f->length > 0) {
            out.push_back({std::string(reinterpret_cast<char*>(f->payload), f->length), f->gopIndex,
                           f->time, f->lossMark});
            EXPECT_EQ(f->codec, 2);
            f->length = 0;
        }
    } while (a.TakeNextFrame());
    return out;
}

std::vector<Stored> Feed(CH264Assembler& a, const std::vector<Payload>& payloads) {
    std::vector<Stored> out;
    int64_t sequence = 0;
    for (const auto& p : payloads) {
        // A copy of exactly the payload, so a read past it is caught by the sanitizer.
        std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
        a.AddData(p.time, ++sequence, bytes.empty() ? nullptr : bytes.data(),
                  static_cast<uint32_t>(bytes.size()), p.marker, 0, 0);
        if (bytes.empty()) {
            uint8_t none = 0;
            a.AddData(p.time, sequence, &none, 0, p.marker, 0, 0);
        }
        for (const Stored& f : Take(a)) {
            out.push_back(f);
        }
    }
    return out;
}

TEST(CH264Assembler, FramesFromRtpPayloads) {
    struct Case {
        const char* name;
        std::vector<Payload> payloads;
        std::vector<Stored> frames;
    };
    // A payload that carries nothing the assembler takes, with a timestamp of its own (and the
    // marker, the first time), inside an IDR picture in two fragments and between that picture
    // and the next: both pictures are whole.
    const auto takenNothing = [](const char* name, const std::string& payload) {
        return Case{name,
                    {{20, B({0x7C, 0x85, 'a'}), 0},
                     {99, payload, 1},
                     {20, B({0x7C, 0x45, 'b'}), 1},
                     {99, payload, 0},
                     {21, kSlice, 1}},
                    {{kSc + B({0x65, 'a', 'b'}), 0, 20}, {kSc + kSlice, 1, 21}}};
    };
    const std::string fuStart = B({0x7C, 0x81, 'a'});
    const std::string fuMiddle = B({0x7C, 0x01, 'b'});
    const Case cases[] = {
        {"SPS, PPS, IDR with the marker",
         {{1, kSps, 0}, {1, kPps, 0}, {1, kIdr, 1}},
         {{kSc + kSps + kSc + kPps + kSc + kIdr, 0, 1}}},
        {"IDR in three fragments: header byte rebuilt from the indicator and the type",
         {{2, B({0x7C, 0x85, 'a'}), 0}, {2, B({0x7C, 0x05, 'b'}), 0}, {2, B({0x7C, 0x45, 'c'}), 1}},
         {{kSc + B({0x65, 'a', 'b', 'c'}), 0, 2}}},
        {"STAP-A with SPS and PPS completes nothing; the IDR gets both",
         {{3, B({0x18, 0, 4}) + kSps + B({0, 3}) + kPps, 0}, {3, kIdr, 1}},
         {{kSc + kSps + kSc + kPps + kSc + kIdr, 0, 3}}},
        {"a whole Annex B frame of an HTTP stream is a key frame",
         {{4, kSc + kSlice, -1}},
         {{kSc + kSlice, 0, 4}}},
        {"two slices, the second with the marker, make one frame",
         {{5, kSlice, 0}, {5, B({0x41, 't'}), 1}},
         {{kSc + kSlice + kSc + B({0x41, 't'}), 1, 5}}},
        {"a lost first fragment: the rest is still stored at the marker, as no key frame",
         {{6, B({0x7C, 0x01, 'm'}), 0}, {6, B({0x7C, 0x41, 'e'}), 1}},
         {{B({'m', 'e'}), 1, 6}}},
        {"a fragment with both start and end bits ends its frame",
         {{7, B({0x5C, 0xC1, 'x'}), 1}},
         {{kSc + B({0x41, 'x'}), 1, 7}}},
        {"a lost marker packet: the next timestamp ends the frame",
         {{8, kSlice, 0}, {9, B({0x41, 'u'}), 0}, {9, B({0x41, 'v'}), 1}},
         {{kSc + kSlice, 1, 8}, {kSc + B({0x41, 'u'}) + kSc + B({0x41, 'v'}), 1, 9}}},
        {"without a marker (HTTP) every slice is a frame",
         {{10, kSlice, -1}, {10, kSlice, -1}},
         {{kSc + kSlice, 1, 10}, {kSc + kSlice, 1, 10}}},
        // Their timestamp and marker are not the picture's.
        {"reserved unit types between two slices end nothing",
         {{11, kSlice, 0},
          {99, B({0x60, 'r'}), 1},
          {99, B({0x71, 'r'}), 0},
          {99, B({0x72, 'r'}), 1},
          {99, B({0x76, 'r'}), 0},
          {99, B({0x77, 'r'}), 1},
          {99, B({0x7E, 'r'}), 0},
          {99, B({0x7F, 'r'}), 1},
          {11, B({0x41, 't'}), 1}},
         {{kSc + kSlice + kSc + B({0x41, 't'}), 1, 11}}},
        {"reserved unit types fragmented or as every unit of a STAP-A end nothing",
         {{12, kSlice, 0},
          {99, B({0x7C, 0x91, 'r'}), 0},
          {99, B({0x7C, 0x51, 'r'}), 1},
          {99, B({0x7C, 0xC0, 'r'}), 1},
          {99, B({0x7C, 0xDE, 'r'}), 1},
          {99, B({0x78, 0, 2, 0x77, 'r', 0, 2, 0x60, 'r'}), 1},
          {12, B({0x41, 't'}), 1}},
         {{kSc + kSlice + kSc + B({0x41, 't'}), 1, 12}}},
        {"a reserved unit among others of a STAP-A is left out",
         {{13, B({0x78, 0, 2, 0x71, 'r', 0, 2, 0x41, 's'}), 1}},
         {{kSc + kSlice, 1, 13}}},
        {"types H.264 defines are taken as ever: an auxiliary slice ends nothing either",
         {{14, kSlice, 0}, {14, B({0x73, 'x'}), 0}, {14, B({0x41, 't'}), 1}},
         {{kSc + kSlice + kSc + B({0x41, 't'}), 1, 14}}},
        takenNothing("a STAP-A of zero-length units", B({0x78, 0, 0, 0, 0})),
        takenNothing("an FU-A of the indicator alone", B({0x7C})),
        takenNothing("an FU-A of the indicator and a start header alone", B({0x7C, 0x85})),
        takenNothing("an FU-A of the indicator and an end header alone", B({0x7C, 0x41})),
        takenNothing("a STAP-B", B({0x79, 0, 1, 0, 2, 0x41, 'x'})),
        takenNothing("an MTAP16", B({0x7A, 0, 1, 0, 5, 0, 0, 0, 0x41, 'x'})),
        takenNothing("an MTAP24", B({0x7B, 0, 1, 0, 6, 0, 0, 0, 0, 0x41, 'x'})),
        takenNothing("an FU-B", B({0x7D, 0x85, 0, 1, 'x'})),
        // A picture that ends inside a fragmented unit is cut: it is lost, the next is whole.
        {"a new timestamp with data closes a picture whose fragment is open: lost",
         {{30, B({0x7C, 0x85, 'a'}), 0}, {30, B({0x7C, 0x05, 'b'}), 0}, {31, kSlice, 1}},
         {{kSc + B({0x65, 'a', 'b'}), 0, 30, kLossWithin}, {kSc + kSlice, 1, 31}}},
        {"a slice of its picture after an open fragment: lost",
         {{32, fuStart, 0}, {32, fuMiddle, 0}, {32, kSlice, 1}, {33, kSlice, 1}},
         {{kSc + B({0x61, 'a', 'b'}) + kSc + kSlice, 1, 32, kLossWithin}, {kSc + kSlice, 1, 33}}},
        {"the start of a fragmented unit after an open one: lost",
         {{34, fuStart, 0}, {34, B({0x7C, 0x81, 'c'}), 0}, {34, B({0x7C, 0x41, 'd'}), 1}},
         {{kSc + B({0x61, 'a'}) + kSc + B({0x61, 'c', 'd'}), 1, 34, kLossWithin}}},
        // The marker ends the access unit, also when the sender left the end bit clear.
        {"the marker on a last fragment without the end bit ends the picture whole",
         {{35, B({0x7C, 0x85, 'a'}), 0}, {35, B({0x7C, 0x05, 'b'}), 1}, {36, kSlice, 1}},
         {{kSc + B({0x65, 'a', 'b'}), 0, 35}, {kSc + kSlice, 1, 36}}},
        {"the marker on a start fragment without the end bit ends the picture whole",
         {{37, B({0x7C, 0x81, 'a'}), 1}, {38, kSlice, 1}},
         {{kSc + B({0x61, 'a'}), 1, 37}, {kSc + kSlice, 1, 38}}},
        // A fragment with the marker and no end bit ends its unit only when the next payload
        // does not go on with it.
        {"the marker on a middle fragment without the end bit: the unit goes on, whole",
         {{39, B({0x7C, 0x85, 'a'}), 0},
          {39, B({0x7C, 0x05, 'b'}), 1},
          {39, B({0x7C, 0x05, 'c'}), 0},
          {39, B({0x7C, 0x45, 'd'}), 1},
          {40, kSlice, 1}},
         {{kSc + B({0x65, 'a', 'b', 'c', 'd'}), 0, 39}, {kSc + kSlice, 1, 40}}},
        {"the marker on a start fragment without the end bit: the unit goes on, whole",
         {{41, B({0x7C, 0x85, 'a'}), 1}, {41, B({0x7C, 0x45, 'b'}), 1}},
         {{kSc + B({0x65, 'a', 'b'}), 0, 41}}},
        {"a payload passed over between a held fragment and its next one changes nothing",
         {{46, B({0x7C, 0x85, 'a'}), 1}, {99, B({0x60, 'r'}), 1}, {46, B({0x7C, 0x45, 'b'}), 1}},
         {{kSc + B({0x65, 'a', 'b'}), 0, 46}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Assembler a;
        EXPECT_EQ(Feed(a, c.payloads), c.frames);
    }
}

// When each frame leaves: the index of the payload whose AddData completed it. A packet lost
// on the way (lost) takes a sequence number that never arrives.
struct Sent {
    int64_t time;
    std::string bytes;
    int32_t marker;
    bool lostBefore = false;
};

struct Left {
    size_t at;
    Stored frame;
    bool operator==(const Left&) const = default;
};

void PrintTo(const Left& l, std::ostream* os) {
    *os << "at " << l.at << ' ';
    PrintTo(l.frame, os);
}

TEST(CH264Assembler, EachFrameLeavesWithItsLastPacket) {
    struct Case {
        const char* name;
        std::vector<Sent> packets;
        std::vector<Left> frames;
    };
    // The last fragment of a unit, shorter than those before it, with the marker and without
    // the end bit.
    const Case cases[] = {
        {"the end bit left off, the next picture in one packet",
         {{1, B({0x7C, 0x85, 'a', 'a', 'a', 'a'}), 0},
          {1, B({0x7C, 0x05, 'b'}), 1},
          {2, kSlice, 1},
          {3, B({0x7C, 0x81, 'c', 'c', 'c', 'c'}), 0},
          {3, B({0x7C, 0x01, 'd'}), 1},
          {4, kSlice, 1}},
         {{1, {kSc + B({0x65, 'a', 'a', 'a', 'a', 'b'}), 0, 1}},
          {2, {kSc + kSlice, 1, 2}},
          {4, {kSc + B({0x61, 'c', 'c', 'c', 'c', 'd'}), 1, 3}},
          {5, {kSc + kSlice, 1, 4}}}},
        // Nothing tells it from a marked middle fragment: it waits for the next packet once,
        // which shows the sender's habit; from then on the marker ends each unit.
        {"the end bit left off, the last fragment as long as those before",
         {{1, B({0x7C, 0x85, 'a', 'a'}), 0},
          {1, B({0x7C, 0x05, 'b', 'b'}), 1},
          {2, kSlice, 1},
          {3, B({0x7C, 0x81, 'c', 'c'}), 0},
          {3, B({0x7C, 0x01, 'd', 'd'}), 1},
          {4, kSlice, 1}},
         {{2, {kSc + B({0x65, 'a', 'a', 'b', 'b'}), 0, 1}},
          {2, {kSc + kSlice, 1, 2}},
          {4, {kSc + B({0x61, 'c', 'c', 'd', 'd'}), 1, 3}},
          {5, {kSc + kSlice, 1, 4}}}},
        {"the end bit left off, the packet after a picture lost",
         {{1, B({0x7C, 0x85, 'a', 'a', 'a', 'a'}), 0},
          {1, B({0x7C, 0x05, 'b'}), 1},
          {3, kSlice, 1, true}},
         {{1, {kSc + B({0x65, 'a', 'a', 'a', 'a', 'b'}), 0, 1}}, {2, {kSc + kSlice, 1, 3}}}},
        // A sender whose held unit went on marks fragments that are not the last: its units are
        // held from then on, a shorter fragment too.
        {"the marker on a middle fragment once: later units are held",
         {{1, B({0x7C, 0x85, 'a', 'a'}), 0},
          {1, B({0x7C, 0x05, 'b', 'b'}), 1},
          {1, B({0x7C, 0x45, 'c'}), 1},
          {2, B({0x7C, 0x81, 'd', 'd', 'd', 'd'}), 0},
          {2, B({0x7C, 0x01, 'e'}), 1},
          {2, B({0x7C, 0x41, 'f'}), 1}},
         {{2, {kSc + B({0x65, 'a', 'a', 'b', 'b', 'c'}), 0, 1}},
          {5, {kSc + B({0x61, 'd', 'd', 'd', 'd', 'e', 'f'}), 1, 2}}}},
        // Filled fragments all of one size before it: a last fragment a few bytes shorter is
        // no filled one either.
        {"the end bit left off, the last fragment a few bytes short of the filled ones",
         {{1, B({0x7C, 0x85}) + std::string(40, 'a'), 0},
          {1, B({0x7C, 0x05}) + std::string(40, 'b'), 0},
          {1, B({0x7C, 0x05}) + std::string(36, 'c'), 1},
          {2, kSlice, 1}},
         {{2,
           {kSc + B({0x65}) + std::string(40, 'a') + std::string(40, 'b') + std::string(36, 'c'), 0,
            1}},
          {3, {kSc + kSlice, 1, 2}}}},
        // A sender that splits a unit evenly leaves a middle fragment a byte short of those
        // before it: with the marker it is held, and the unit goes on whole.
        {"the marker on a middle fragment a byte short of the one before it",
         {{1, B({0x7C, 0x85}) + std::string(40, 'a'), 0},
          {1, B({0x7C, 0x05}) + std::string(39, 'b'), 1},
          {1, B({0x7C, 0x45}) + std::string(39, 'c'), 1},
          {2, kSlice, 1}},
         {{2,
           {kSc + B({0x65}) + std::string(40, 'a') + std::string(39, 'b') + std::string(39, 'c'), 0,
            1}},
          {3, {kSc + kSlice, 1, 2}}}},
        {"the two slices of a picture aggregated with the marker leave as one frame",
         {{1, B({0x78, 0, 4}) + kSps + B({0, 3}) + kPps + B({0, 4}) + kIdr + B({0, 2, 0x65, 'J'}),
           1},
          {2, B({0x78, 0, 2}) + kSlice + B({0, 2, 0x41, 't'}), 1}},
         {{0, {kSc + kSps + kSc + kPps + kSc + kIdr + kSc + B({0x65, 'J'}), 0, 1}},
          {1, {kSc + kSlice + kSc + B({0x41, 't'}), 1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Assembler a;
        std::vector<Left> frames;
        int64_t sequence = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const Sent& p = c.packets[i];
            sequence += p.lostBefore ? 2 : 1;
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, sequence, bytes.data(), static_cast<uint32_t>(bytes.size()), p.marker,
                      0, 0);
            for (const Stored& f : Take(a)) {
                frames.push_back({i, f});
            }
        }
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(CH264Assembler, HostilePayloadsReadNothingBeyondThemselves) {
    struct Case {
        const char* name;
        std::vector<Payload> payloads;
        std::vector<Stored> frames;
    };
    const Case cases[] = {
        // The second unit claims 65535 bytes: the walk ends, the SPS before it is kept.
        {"STAP-A size past the payload",
         {{1, B({0x18, 0, 4}) + kSps + B({0xFF, 0xFF, 0x68, 'P'}), 0}, {1, kIdr, 1}},
         {{kSc + kSps + kSc + kIdr, 0, 1}}},
        {"STAP-A size of zero ends the walk",
         {{1, B({0x18, 0, 0, 0, 3}) + kPps, 0}, {1, kIdr, 1}},
         {{kSc + kIdr, 0, 1}}},
        {"STAP-A cut inside a size", {{1, B({0x18, 0}), 0}, {1, B({0x18}), 0}}, {}},
        {"empty payload and a one-byte FU-A", {{1, "", 1}, {1, B({0x7C}), 1}}, {}},
        // A large SEI fragmented in front of the IDR must not keep the parameter sets away.
        {"fragmented SEI before an IDR",
         {{2, kSps, 0},
          {2, kPps, 0},
          {2, B({0x7C, 0x86, 'e', 'i'}), 0},
          {2, B({0x7C, 0x46, 'e', 'i'}), 0},
          {2, kIdr, 1}},
         {{kSc + kSps + kSc + kPps + kSc + kIdr, 0, 2}}},
        {"single SEI and delimiter units are left out",
         {{3, B({0x06, 'e'}), 0}, {3, B({0x09, 0x10}), 0}, {3, kSlice, 1}},
         {{kSc + kSlice, 1, 3}}},
        {"reserved and aggregation types other than STAP-A are ignored",
         {{4, B({0x19, 0, 2, 0x41, 'x'}), 1}, {4, B({0x1D, 0x81, 'y'}), 1}, {4, B({0x1F}), 1}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Assembler a;
        EXPECT_EQ(Feed(a, c.payloads), c.frames);
    }
}

// Which payloads the assembler tells malformed ('M'; '.' for the others), and what it stores:
// a malformed payload is still taken as far as it reads.
TEST(CH264Assembler, MalformedPayloadsAreTold) {
    struct Case {
        const char* name;
        std::vector<Payload> payloads;
        std::string told;
        std::vector<Stored> frames;
    };
    const std::string fuStart = B({0x7C, 0x81, 'a'});
    const std::string fuMiddle = B({0x7C, 0x01, 'b'});
    const std::string fuEnd = B({0x7C, 0x41, 'c'});
    const Case cases[] = {
        {"a STAP-A whose unit overruns it, with a timestamp of its own, closes the picture",
         {{1, kSlice, 0}, {2, B({0x78, 0, 4}) + kSps + B({0, 9, 0x41}), 0}},
         ".M",
         {{kSc + kSlice, 1, 1}}},
        {"a STAP-A that ends inside a size or holds a zero size is not malformed",
         {{1, B({0x78, 0, 4}) + kSps + B({0}), 0}, {1, B({0x78, 0, 0, 0, 2, 0x41, 's'}), 1}},
         "..",
         {}},
        {"fragments after their start are whole",
         {{1, fuStart, 0}, {1, fuMiddle, 0}, {1, fuEnd, 1}},
         "...",
         {{kSc + B({0x61, 'a', 'b', 'c'}), 1, 1}}},
        {"a middle fragment without its start",
         {{1, fuMiddle, 0}, {1, fuEnd, 1}},
         "MM",
         {{B({'b', 'c'}), 1, 1}}},
        {"a fragment after its unit's end",
         {{1, fuStart, 0}, {1, fuEnd, 0}, {1, fuMiddle, 0}},
         "..M",
         {}},
        // Closed inside its fragmented unit: the picture is cut, so it is lost.
        {"a fragment with another timestamp than its start",
         {{1, fuStart, 0}, {2, fuMiddle, 0}},
         ".M",
         {{kSc + B({0x61, 'a'}), 1, 1, kLossWithin}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Assembler a;
        std::string told;
        std::vector<Stored> frames;
        int64_t sequence = 0;
        for (const auto& p : c.payloads) {
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, ++sequence, bytes.data(), static_cast<uint32_t>(bytes.size()),
                      p.marker, 0, 0);
            told += a.Malformed() ? 'M' : '.';
            for (const Stored& f : Take(a)) {
                frames.push_back(f);
            }
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(frames, c.frames);
    }
}

// Units that are no slice (delimiters, SEI, parameter sets), whole, aggregated or in fragments:
// none makes a frame or a key frame, none ends a frame by a timestamp of its own, and each is
// passed over ('P'; '.' for payloads taken), so a loss seen at it reaches the next picture.
// After a cut picture (a loss), no frame but an IDR picture is a key frame.
TEST(CH264Assembler, UnitsThatAreNoSliceMakeNoFrame) {
    struct Case {
        std::string name;
        std::vector<Payload> payloads;
        std::string told;
        std::vector<Stored> frames;
    };
    const std::string delimiter = B({0x09, 0xF0, 0x80});
    const std::string sei = B({0x06, 0x05, 0x01, 0xAA});
    const std::string sps2 = B({0x67, 'N', 'E', 'W'});
    // A unit in two fragments (FU-A), neither with the marker.
    const auto inTwo = [](const std::string& unit, int64_t time) {
        const int indicator = (unit[0] & 0xE0) | 28;
        const int type = unit[0] & 0x1F;
        const size_t half = (unit.size() - 1 + 1) / 2;
        return std::vector<Payload>{{time, B({indicator, 0x80 | type}) + unit.substr(1, half), 0},
                                    {time, B({indicator, 0x40 | type}) + unit.substr(1 + half), 0}};
    };
    std::vector<Case> cases;
    const std::pair<const char*, std::string> units[] = {
        {"a delimiter", delimiter}, {"an SEI", sei}, {"an SPS", kSps}};
    for (const auto& [name, unit] : units) {
        // With the next picture's timestamp, and with one of its own.
        for (const int64_t time : {41, 99}) {
            std::vector<Payload> p = {{40, kSlice, 1}};
            for (const Payload& f : inTwo(unit, time)) {
                p.push_back(f);
            }
            p.push_back({41, kSlice, 1});
            cases.push_back({std::string(name) + " in two fragments between two pictures, time " +
                                 std::to_string(time),
                             p,
                             ".PP.",
                             {{kSc + kSlice, 1, 40}, {kSc + kSlice, 1, 41}}});
        }
        // After a picture cut inside a fragmented unit: the cut picture is lost, the next is
        // not a key frame, the IDR is.
        std::vector<Payload> p = {{50, B({0x7C, 0x81, 'a'}), 0}};
        for (const Payload& f : inTwo(unit, 51)) {
            p.push_back(f);
        }
        p.push_back({51, kSlice, 1});
        for (const Payload& f : inTwo(unit, 52)) {
            p.push_back(f);
        }
        p.push_back({52, kIdr, 1});
        cases.push_back({std::string(name) + " in two fragments after a cut picture",
                         p,
                         ".PP.PP.",
                         {{kSc + B({0x61, 'a'}), 1, 50, kLossWithin},
                          {kSc + kSlice, 1, 51},
                          {kSc + (unit == kSps ? kSps + kSc : std::string()) + kIdr, 0, 52}}});
        // Inside a picture, between the fragments of a slice: the slice is whole.
        p = {{60, B({0x7C, 0x81, 'a'}), 0}};
        for (const Payload& f : inTwo(unit, 60)) {
            p.push_back(f);
        }
        p.push_back({60, B({0x7C, 0x41, 'b'}), 1});
        cases.push_back({std::string(name) + " in two fragments inside a fragmented slice",
                         p,
                         ".PP.",
                         {{kSc + B({0x61, 'a', 'b'}), 1, 60}}});
    }
    cases.push_back({"an SPS in fragments replaces the copy in front of the next IDR",
                     {{70, kSps, 0},
                      {70, kPps, 0},
                      {70, B({0x7C, 0x87, 'N'}), 0},
                      {70, B({0x7C, 0x07, 'E'}), 0},
                      {70, B({0x7C, 0x47, 'W'}), 0},
                      {70, kIdr, 1}},
                     "PPPPP.",
                     {{kSc + sps2 + kSc + kPps + kSc + kIdr, 0, 70}}});
    cases.push_back({"an SPS whose middle fragment carries the marker is whole in front of the IDR",
                     {{72, kSps, 0},
                      {72, kPps, 0},
                      {72, B({0x7C, 0x87, 'N'}), 0},
                      {72, B({0x7C, 0x07, 'E'}), 1},
                      {72, B({0x7C, 0x47, 'W'}), 0},
                      {72, kIdr, 1}},
                     "PPPPP.",
                     {{kSc + sps2 + kSc + kPps + kSc + kIdr, 0, 72}}});
    cases.push_back({"an SPS fragment without its start leaves the copy as it was",
                     {{71, kSps, 0}, {71, B({0x7C, 0x47, 'W'}), 0}, {71, kIdr, 1}},
                     "PP.",
                     {{kSc + kSps + kSc + kIdr, 0, 71}}});
    cases.push_back({"single and aggregated units that are no slice are passed over",
                     {{80, delimiter, 1},
                      {80, sei, 1},
                      {80, kSps, 1},
                      {80, kPps, 1},
                      {80, B({0x18, 0, 3}) + delimiter + B({0, 4}) + kSps, 1},
                      {80, kSlice, 1}},
                     "PPPPP.",
                     {{kSc + kSlice, 1, 80}}});
    // The marker ends the access unit: on a delimiter or SEI of the picture's timestamp it ends
    // the picture; on one of another timestamp it ends nothing.
    cases.push_back({"the marker on an SEI of the picture's timestamp ends the picture",
                     {{90, kSlice, 0}, {90, sei, 1}},
                     "..",
                     {{kSc + kSlice, 1, 90}}});
    cases.push_back(
        {"the marker on a delimiter in fragments of the picture's timestamp",
         {{92, kSlice, 0}, {92, B({0x1C, 0x89, 0xF0}), 0}, {92, B({0x1C, 0x49, 0x80}), 1}},
         ".P.",
         {{kSc + kSlice, 1, 92}}});
    cases.push_back({"the marker on an SEI of another timestamp ends nothing",
                     {{94, kSlice, 0}, {99, sei, 1}, {94, B({0x41, 't'}), 1}},
                     ".P.",
                     {{kSc + kSlice + kSc + B({0x41, 't'}), 1, 94}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Assembler a;
        std::string told;
        std::vector<Stored> frames;
        int64_t sequence = 0;
        for (const auto& p : c.payloads) {
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, ++sequence, bytes.data(), static_cast<uint32_t>(bytes.size()),
                      p.marker, 0, 0);
            told += a.PassedOver() ? 'P' : '.';
            for (const Stored& f : Take(a)) {
                frames.push_back(f);
            }
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(CH264Assembler, ParameterSetsFromADescriptionLeadEveryIdr) {
    CH264Assembler a;
    const std::vector<uint8_t> sps(kSps.begin(), kSps.end());
    const std::vector<uint8_t> pps(kPps.begin(), kPps.end());
    a.SetH264ParameterSet(sps.data(), static_cast<uint32_t>(sps.size()), false);
    a.SetH264ParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), true);
    // Empty sets from a description without them change nothing.
    a.SetH264ParameterSet(nullptr, 0, false);
    a.SetH264ParameterSet(pps.data(), 0, true);
    const auto frames = Feed(a, {{1, kIdr, 1}, {2, kSlice, 1}, {3, kIdr, 1}});
    const std::vector<Stored> want = {{kSc + kSps + kSc + kPps + kSc + kIdr, 0, 1},
                                      {kSc + kSlice, 1, 2},
                                      {kSc + kSps + kSc + kPps + kSc + kIdr, 0, 3}};
    EXPECT_EQ(frames, want);
}

TEST(CH264Assembler, AFrameWhoseEndNeverComesIsDroppedAtTheCap) {
    CH264Assembler a;
    const std::string big(64 * 1024, 'z');
    std::vector<uint8_t> start = {0x7C, 0x81};
    start.insert(start.end(), big.begin(), big.end());
    std::vector<uint8_t> middle = {0x7C, 0x01};
    middle.insert(middle.end(), big.begin(), big.end());
    a.AddData(1, 1, start.data(), static_cast<uint32_t>(start.size()), 0, 0, 0);
    for (int i = 0; i < 200; ++i) {
        a.AddData(1, 2 + i, middle.data(), static_cast<uint32_t>(middle.size()), 0, 0, 0);
        ASSERT_LE(a.GatheredBytes(), CAssembler::kMaxGather);
    }
}

}  // namespace
