// The H.265 assembler: hand-built RTP payloads, with decoding-order numbers, aggregation
// packets, fragmented SEI in front of an IRAP picture, hostile sizes, reserved unit types and
// malformed payloads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "media/CH265Assembler.h"

namespace {

// One RTP payload as AddData gets it. The marker defaults to 0, so a table row names it just where
// the marker matters.
struct Payload {
    int64_t time;
    std::string bytes;
    int32_t marker = 0;
};

// What a test keeps of a frame after the assembler has moved on. The defaulted comparison covers
// the four fields, so a row that leaves out the loss still demands kLossNone.
struct Stored {
    std::string bytes;
    int32_t gop;
    int64_t time;
    uint8_t loss = kLossNone;  // the frame's own loss mark
    bool operator==(const Stored&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show frames when a comparison
// fails. The bytes go out in hex because start codes and unit headers are not printable.
void PrintTo(const Stored& s, std::ostream* os) {
    *os << "{";
    // The mask undoes sign extension where char is signed: byte 0x80 converts to -128, and masking
    // with 0xFF turns that back into 0x80.
    for (const char c : s.bytes) {
        *os << std::hex << (static_cast<int>(c) & 0xFF) << std::dec << ' ';
    }
    *os << "gop " << s.gop << ", time " << s.time << ", loss " << int{s.loss} << "}";
}

// Builds a byte string from numbers. Start codes, sizes and DONL fields hold zero bytes, and a
// string made from a plain literal would stop at the first of them.
std::string B(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// NAL unit headers: type << 1, then layer 0 / temporal id 1.
std::string Unit(int type, const std::string& body) {
    // Type 19 gives the header bytes 0x26 0x01. Even the highest type, 63, gives 0x7E, so the top
    // bit of the header stays clear.
    return B({type << 1, 1}) + body;
}

// The tables expect the three-byte start code in front of a first whole slice and in front of a
// VPS. The four-byte one precedes later units, units rebuilt from fragments, and an IRAP picture
// even when it is the first unit of its frame.
const std::string kSc3 = B({0, 0, 1});
const std::string kSc4 = B({0, 0, 0, 1});
const std::string kVps = Unit(32, "V");
const std::string kSps = Unit(33, "S");
const std::string kPps = Unit(34, "P");
// The block expected in front of an IRAP picture once the three parameter sets are known. Its
// order is fixed: VPS, SPS, PPS.
const std::string kParams = kSc3 + kVps + kSc4 + kSps + kSc4 + kPps;

// The length field in front of each unit in an aggregation packet: two bytes, high byte first,
// counting the unit's own header. A unit of 300 bytes would give 1, 44.
std::string Size(const std::string& unit) {
    return B({static_cast<int>(unit.size() >> 8), static_cast<int>(unit.size() & 0xFF)});
}

// A fragmentation unit of `type`: start and end bits, optional DONL.
std::string Fu(int type, bool start, bool end, const std::string& data, bool donl = false) {
    // The outer header has type 49, and the real type sits in the low six bits of the third byte.
    // For example, Fu(19, true, false, ...) begins 0x62 0x01 0x93, where 0x93 is the start bit
    // 0x80 plus 19. The data must not include the unit's own two-byte header: the assembler
    // rebuilds it, so the expected frames show Unit(19, ...).
    return B({49 << 1, 1, (start ? 0x80 : 0) | (end ? 0x40 : 0) | type}) + (donl ? B({0, 7}) : "") +
           data;
}

// Runs the payloads through one assembler with consecutive sequence numbers from 1, so any loss
// mark in the result comes from the payloads themselves and not from a gap. Frames still open
// after the last payload are not returned, which is why many rows end with a slice that appears in
// no expected frame.
std::vector<Stored> Feed(CH265Assembler& a, const std::vector<Payload>& payloads, int32_t mode) {
    std::vector<Stored> out;
    int64_t sequence = 0;
    for (const auto& p : payloads) {
        // The copy is exactly as long as the payload, so a read past its end leaves the vector's
        // bounds.
        const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
        a.AddData(p.time, ++sequence, bytes.data(), static_cast<uint32_t>(bytes.size()), p.marker,
                  mode, 0);
        // Every frame the payload completed, in order, as the receiver takes them.
        AssembledFrame* f = a.Frame();
        // A null frame means there is nothing to collect yet, which is no failure.
        if (f == nullptr) {
            continue;
        }
        do {
            // Frame() may also return an object with nothing in it, and a length of 0 tells that
            // apart from a completed frame.
            if (f->length > 0) {
                // The bytes are copied with an explicit length, since they contain zeros and since
                // the same frame object is read again after TakeNextFrame.
                out.push_back({std::string(reinterpret_cast<char*>(f->payload), f->length),
                               f->gopIndex, f->time, f->lossMark});
                EXPECT_EQ(f->codec, 3);
                // Clearing the length marks the frame as taken. Without it, a frame still in place
                // at the next payload would be recorded a second time.
                f->length = 0;
            }
        } while (a.TakeNextFrame());
    }
    return out;
}

// When each frame leaves: the index of the payload whose AddData completed it. lostBefore: a
// packet lost on the way took a sequence number that never arrives.
struct Sent {
    int64_t time;
    std::string bytes;
    int32_t marker;
    bool lostBefore = false;
};

// The index counts from 0 over the packets of the case, so a frame that leaves one packet late
// fails even when its bytes are right.
struct Left {
    size_t at;
    Stored frame;
    bool operator==(const Left&) const = default;
};

// Prints the index and then hands the frame to the overload for Stored, so both kinds of failure
// read alike.
void PrintTo(const Left& l, std::ostream* os) {
    *os << "at " << l.at << ' ';
    PrintTo(l.frame, os);
}

// Checks the moment a frame leaves as well as its content, for senders that set the marker but not
// the end bit. Such a fragment may be the last of its unit or a middle one, and its size and the
// sender's earlier behaviour decide whether it is held. Releasing too early cuts a unit, and
// holding too long delays the picture by a packet.
TEST(CH265Assembler, EachFrameLeavesWithItsLastPacket) {
    struct Case {
        const char* name;
        std::vector<Sent> packets;
        std::vector<Left> frames;
    };
    const std::string s1 = Unit(1, "a");
    // In the second case "bb" is as long as "aa", so it is held and leaves at index 2 together
    // with the next slice. That slice shows the unit had ended, so "dd", of the same shape, leaves
    // at its own index 4. The last case teaches the opposite: "c" goes on after a marker, so "e"
    // is held until "f" at index 5, although it is shorter than "dddd". By size alone, 36 bytes
    // after two fragments of 40 leave at once, while 39 after a single 40 wait.
    const Case cases[] = {
        // The last fragment, shorter than those before it, with the marker, no end bit.
        {"the end bit left off, the next picture in one packet",
         {{1, Fu(1, true, false, "aaaa"), 0},
          {1, Fu(1, false, false, "b"), 1},
          {2, s1, 1},
          {3, Fu(1, true, false, "cccc"), 0},
          {3, Fu(1, false, false, "d"), 1},
          {4, s1, 1}},
         {{1, {kSc4 + Unit(1, "aaaab"), 1, 1}},
          {2, {kSc3 + s1, 1, 2}},
          {4, {kSc4 + Unit(1, "ccccd"), 1, 3}},
          {5, {kSc3 + s1, 1, 4}}}},
        // It waits for the next packet once, which shows the sender's habit.
        {"the end bit left off, the last fragment as long as those before",
         {{1, Fu(1, true, false, "aa"), 0},
          {1, Fu(1, false, false, "bb"), 1},
          {2, s1, 1},
          {3, Fu(1, true, false, "cc"), 0},
          {3, Fu(1, false, false, "dd"), 1},
          {4, s1, 1}},
         {{2, {kSc4 + Unit(1, "aabb"), 1, 1}},
          {2, {kSc3 + s1, 1, 2}},
          {4, {kSc4 + Unit(1, "ccdd"), 1, 3}},
          {5, {kSc3 + s1, 1, 4}}}},
        {"the end bit left off, the packet after a picture lost",
         {{1, Fu(1, true, false, "aaaa"), 0}, {1, Fu(1, false, false, "b"), 1}, {3, s1, 1, true}},
         {{1, {kSc4 + Unit(1, "aaaab"), 1, 1}}, {2, {kSc3 + s1, 1, 3}}}},
        // Filled fragments all of one size before it: a few bytes shorter is the last.
        {"the end bit left off, the last fragment a few bytes short of the filled ones",
         {{1, Fu(1, true, false, std::string(40, 'a')), 0},
          {1, Fu(1, false, false, std::string(40, 'b')), 0},
          {1, Fu(1, false, false, std::string(36, 'c')), 1},
          {2, s1, 1}},
         {{2,
           {kSc4 + Unit(1, std::string(40, 'a') + std::string(40, 'b') + std::string(36, 'c')), 1,
            1}},
          {3, {kSc3 + s1, 1, 2}}}},
        // An even split leaves a middle fragment a byte short: with the marker it is held.
        {"the marker on a middle fragment a byte short of the one before it",
         {{1, Fu(1, true, false, std::string(40, 'a')), 0},
          {1, Fu(1, false, false, std::string(39, 'b')), 1},
          {1, Fu(1, false, true, std::string(39, 'c')), 1},
          {2, s1, 1}},
         {{2,
           {kSc4 + Unit(1, std::string(40, 'a') + std::string(39, 'b') + std::string(39, 'c')), 1,
            1}},
          {3, {kSc3 + s1, 1, 2}}}},
        {"the marker on a middle fragment once: later units are held",
         {{1, Fu(1, true, false, "aa"), 0},
          {1, Fu(1, false, false, "bb"), 1},
          {1, Fu(1, false, true, "c"), 1},
          {2, Fu(1, true, false, "dddd"), 0},
          {2, Fu(1, false, false, "e"), 1},
          {2, Fu(1, false, true, "f"), 1}},
         {{2, {kSc4 + Unit(1, "aabbc"), 1, 1}}, {5, {kSc4 + Unit(1, "ddddef"), 1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case keeps the learned sender habit, the parameter sets and any
        // open picture from leaking into the next one.
        CH265Assembler a;
        std::vector<Left> frames;
        int64_t sequence = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const Sent& p = c.packets[i];
            // A lost packet uses up a number: three packets with the third marked give 1, 2, 4.
            // The expected frames on both sides of that gap still carry no loss mark, because
            // neither picture is cut.
            sequence += p.lostBefore ? 2 : 1;
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, sequence, bytes.data(), static_cast<uint32_t>(bytes.size()), p.marker,
                      0, 0);
            AssembledFrame* f = a.Frame();
            if (f == nullptr) {
                continue;
            }
            // One packet can complete two frames, a held one and its own, so the loop drains them
            // all under the same index.
            do {
                if (f->length > 0) {
                    frames.push_back({i,
                                      {std::string(reinterpret_cast<char*>(f->payload), f->length),
                                       f->gopIndex, f->time, f->lossMark}});
                    f->length = 0;
                }
            } while (a.TakeNextFrame());
        }
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(CH265Assembler, FramesFromRtpPayloads) {
    struct Case {
        const char* name;
        // With 1 the payloads carry decoding-order fields that have to be stripped, and with 0
        // they do not. The same bytes would be read differently under the other mode, so it
        // belongs to the case.
        int32_t mode;
        std::vector<Payload> payloads;
        // A frame closed by a new timestamp carries the time of the payload that closed it, so
        // slices sent at 1 and closed by one at 2 are expected with time 2. A frame ended by the
        // marker carries its own time.
        std::vector<Stored> frames;
    };
    // The slices differ in one body byte, so a swapped, missing or doubled slice shows up in the
    // expected bytes.
    const std::string s1 = Unit(1, "a");
    const std::string s2 = Unit(1, "b");
    const std::string s3 = Unit(1, "c");
    const std::string idr = Unit(19, "I");
    // The gop value is 0 for frames with an IRAP picture and 1 for the others. In mode 1 a
    // fragment loses two header bytes, the fragment header and two DONL bytes; an aggregation
    // packet has a DONL after its header and one DOND byte before each later size. Parameter sets
    // are kept aside and written in front of an IRAP picture, so a PPS aggregated with an ordinary
    // slice does not appear in that frame. An SEI is left out of the frame too.
    const Case cases[] = {
        {"three slices of one timestamp leave when the fourth brings a new one",
         0,
         {{1, s1}, {1, s2}, {1, s3}, {2, s1}},
         {{kSc3 + s1 + kSc4 + s2 + kSc4 + s3, 1, 2}}},
        {"an IDR beginning a new timestamp gets the VPS, SPS and PPS",
         0,
         {{1, kVps}, {1, kSps}, {1, kPps}, {1, idr}, {2, s1}},
         {{kParams + kSc4 + idr, 0, 2}}},
        {"with mode 1 fragments lose five bytes of headers",
         1,
         {{1, Fu(1, true, false, "xy", true)},
          {1, Fu(1, false, true, "z", true)},
          {2, B({2, 1, 0, 8}) + "a"}},
         {{kSc4 + Unit(1, "xyz"), 1, 2}}},
        {"with mode 1 a single unit loses its DONL",
         1,
         {{1, B({2, 1, 0, 9}) + "abc"}, {2, B({2, 1, 0, 10}) + "d"}},
         {{kSc3 + Unit(1, "abc"), 1, 2}}},
        {"the marker closes the access unit at once",
         0,
         {{1, s1, 0}, {1, s2, 1}},
         {{kSc3 + s1 + kSc4 + s2, 1, 1}}},
        // A large prefix SEI arrives fragmented in the IDR's access unit.
        {"a fragmented SEI in front of an IDR keeps the parameter sets in front of it",
         0,
         {{1, kVps},
          {1, kSps},
          {1, kPps},
          {1, Fu(39, true, false, "se")},
          {1, Fu(39, false, true, "i")},
          {1, Fu(19, true, false, "I1")},
          {1, Fu(19, false, true, "I2"), 1}},
         {{kParams + kSc4 + Unit(19, "I1I2"), 0, 1}}},
        {"an aggregation packet carries the parameter sets",
         0,
         {{1, B({48 << 1, 1}) + Size(kVps) + kVps + Size(kSps) + kSps + Size(kPps) + kPps},
          {1, idr, 1}},
         {{kParams + kSc4 + idr, 0, 1}}},
        {"an aggregation packet with DONL and DOND",
         1,
         {{1, B({48 << 1, 1, 0, 1}) + Size(kVps) + kVps + B({1}) + Size(kSps) + kSps + B({1}) +
                  Size(kPps) + kPps},
          {1, B({19 << 1, 1, 0, 2}) + "I", 1}},
         {{kParams + kSc4 + idr, 0, 1}}},
        {"a CRA picture is a key picture too",
         0,
         {{1, Unit(21, "C"), 1}},
         {{kSc4 + Unit(21, "C"), 0, 1}}},
        // A picture that ends inside a fragmented unit is cut: it is lost.
        {"a new timestamp closes a picture whose fragment is open: lost",
         0,
         {{1, Fu(19, true, false, "I1")}, {2, s1}},
         {{kSc4 + Unit(19, "I1"), 0, 2, kLossWithin}}},
        {"a slice of its picture after an open fragment: lost",
         0,
         {{1, Fu(1, true, false, "x")}, {1, s2}, {2, s1}},
         {{kSc4 + Unit(1, "x") + kSc4 + s2, 1, 2, kLossWithin}}},
        // The marker ends the access unit, also when the sender left the end bit clear.
        {"the marker on a last fragment without the end bit ends the picture whole",
         0,
         {{1, Fu(19, true, false, "I1")}, {1, Fu(19, false, false, "I2"), 1}, {2, s1}},
         {{kSc4 + Unit(19, "I1I2"), 0, 1}}},
        // A fragment with the marker and no end bit ends its unit only when the next payload
        // does not go on with it.
        {"the marker on a middle fragment without the end bit: the unit goes on, whole",
         0,
         {{1, Fu(19, true, false, "I1")},
          {1, Fu(19, false, false, "I2"), 1},
          {1, Fu(19, false, false, "I3")},
          {1, Fu(19, false, true, "I4"), 1},
          {2, s1}},
         {{kSc4 + Unit(19, "I1I2I3I4"), 0, 1}}},
        {"the marker on a middle fragment without the end bit, with DONL: the unit goes on",
         1,
         {{1, Fu(1, true, false, "x", true)},
          {1, Fu(1, false, false, "y", true), 1},
          {1, Fu(1, false, true, "z", true), 1}},
         {{kSc4 + Unit(1, "xyz"), 1, 1}}},
        {"a fragment without data between a held fragment and its next one changes nothing",
         0,
         {{1, Fu(1, true, false, "x"), 1},
          {1, Fu(1, false, false, ""), 1},
          {1, Fu(1, false, true, "y"), 1}},
         {{kSc4 + Unit(1, "xy"), 1, 1}}},
        // The marker ends a key picture sent in one aggregation packet with its parameter sets.
        {"a key picture aggregated with its parameter sets ends at the marker",
         0,
         {{1,
           B({48 << 1, 1}) + Size(kVps) + kVps + Size(kSps) + kSps + Size(kPps) + kPps + Size(idr) +
               idr,
           1}},
         {{kParams + kSc4 + idr, 0, 1}}},
        {"a slice aggregated behind parameter sets ends at the marker",
         0,
         {{1, idr, 1}, {2, B({48 << 1, 1}) + Size(kPps) + kPps + Size(s1) + s1, 1}},
         {{kSc4 + idr, 0, 1}, {kSc3 + s1, 1, 2}}},
        // Timestamps may begin anywhere, at 0 too.
        {"an IRAP picture at timestamp 0 gets the parameter sets",
         0,
         {{0, kVps}, {0, kSps}, {0, kPps}, {0, idr, 1}},
         {{kParams + kSc4 + idr, 0, 0}}},
        {"a fragmented IRAP picture at timestamp 0 gets the parameter sets",
         0,
         {{0, kVps},
          {0, kSps},
          {0, kPps},
          {0, Fu(20, true, false, "N")},
          {0, Fu(20, false, true, "M"), 1}},
         {{kParams + kSc4 + Unit(20, "NM"), 0, 0}}},
        // Their timestamp and marker are not the picture's, and nothing of them is kept.
        {"reserved unit types, alone, fragmented or aggregated, end nothing",
         0,
         {{1, s1},
          {9, Unit(41, "r"), 1},
          {9, Unit(47, "r"), 0},
          {9, Unit(51, "r"), 1},
          {9, Unit(63, "r"), 1},
          {9, Fu(44, true, false, "r"), 1},
          {9, Unit(10, "r"), 1},
          {9, Unit(15, "r"), 0},
          {9, Unit(22, "r"), 1},
          {9, Unit(23, "r"), 1},
          {9, Unit(24, "r"), 0},
          {9, Unit(31, "r"), 1},
          {9, Fu(22, true, true, "r"), 1},
          {9, Fu(12, false, false, "r"), 1},
          {9,
           B({48 << 1, 1}) + Size(Unit(45, "r")) + Unit(45, "r") + Size(Unit(12, "r")) +
               Unit(12, "r"),
           1},
          {1, B({48 << 1, 1}) + Size(Unit(45, "r")) + Unit(45, "r") + Size(s2) + s2},
          {1, s3, 1}},
         {{kSc3 + s1 + kSc4 + s2 + kSc4 + s3, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH265Assembler a;
        // Comparing whole vectors also catches frames that should not have been made, not just
        // wrong ones.
        EXPECT_EQ(Feed(a, c.payloads, c.mode), c.frames);
    }
}

// Payloads whose length fields or headers promise more than they hold. The bytes lie in vectors of
// the payload's own size, and the checks ask that nothing is kept from such input.
TEST(CH265Assembler, HostilePayloadsReadNothingBeyondThemselves) {
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<Payload> payloads;
    };
    // The size 0xFF 0xFF claims 65535 bytes where three follow. The fragment 0x62 0x01 0x81 0x00
    // has one of its two DONL bytes. The single unit 2, 1, 0, 1 is used up by its header and DONL.
    // In the last row the first unit is complete, but after the DOND byte just one byte of the
    // next size is left.
    const Case cases[] = {
        {"short payloads", 0, {{1, ""}, {1, B({2})}, {1, B({2, 1})}}},
        {"fragments without data", 0, {{1, Fu(1, true, true, "")}}},
        {"fragments without data, mode 1",
         1,
         {{1, B({49 << 1, 1, 0x81, 0})}, {1, Fu(1, true, true, "", true)}}},
        {"single unit too short for its DONL", 1, {{1, B({2, 1, 0, 1})}}},
        {"aggregation size past the payload", 0, {{1, B({48 << 1, 1, 0xFF, 0xFF}) + kVps}}},
        {"aggregation cut inside a size", 0, {{1, B({48 << 1, 1, 0})}}},
        {"aggregation DOND cut off", 1, {{1, B({48 << 1, 1, 0, 1, 0, 3}) + kVps + B({1, 0})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH265Assembler a;
        EXPECT_TRUE(Feed(a, c.payloads, c.mode).empty());
        // An empty frame list is not enough: bytes left inside the assembler would turn up in
        // front of the next picture.
        EXPECT_EQ(a.GatheredBytes(), 0u);
    }
}

// Which payloads the assembler tells malformed ('M'; '.' for the others), and what it stores:
// a malformed payload is still taken as far as it reads.
TEST(CH265Assembler, MalformedPayloadsAreTold) {
    struct Case {
        const char* name;
        std::vector<Payload> payloads;
        // One character for each payload, in order, so the string is as long as the payload list.
        std::string told;
        std::vector<Stored> frames;
    };
    const std::string s1 = Unit(1, "a");
    const std::string s2 = Unit(1, "b");
    // The bare header of an aggregation packet, type 48. The cases append sized units to it.
    const std::string ap = B({48 << 1, 1});
    // In the first case the trailing 0, 9, 2 announces nine bytes with one left, so the packet is
    // malformed, yet its timestamp 2 still closes the picture of timestamp 1. A fragment without
    // its start is told and its data stored as it comes: "yz" is expected with neither start code
    // nor unit header.
    const Case cases[] = {
        {"an aggregation packet whose unit overruns it, with a timestamp of its own, closes the "
         "picture",
         {{1, s1}, {2, ap + Size(s2) + s2 + B({0, 9, 2})}},
         ".M",
         {{kSc3 + s1, 1, 2}}},
        {"an aggregation packet that ends inside a size is not malformed",
         {{1, ap + Size(s1) + s1 + B({0})}},
         ".",
         {}},
        {"fragments after their start are whole",
         {{1, Fu(1, true, false, "x")},
          {1, Fu(1, false, false, "y")},
          {1, Fu(1, false, true, "z"), 1}},
         "...",
         {{kSc4 + Unit(1, "xyz"), 1, 1}}},
        {"a middle fragment without its start",
         {{1, Fu(1, false, false, "y")}, {1, Fu(1, false, true, "z"), 1}},
         "MM",
         {{"yz", 1, 1}}},
        {"a fragment after its unit's end",
         {{1, Fu(1, true, false, "x")},
          {1, Fu(1, false, true, "z")},
          {1, Fu(1, false, false, "y")}},
         "..M",
         {}},
        // Closed inside its fragmented unit: the picture is cut, so it is lost.
        {"a fragment with another timestamp than its start",
         {{1, Fu(1, true, false, "x")}, {2, Fu(1, false, false, "y")}},
         ".M",
         {{kSc4 + Unit(1, "x"), 1, 2, kLossWithin}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH265Assembler a;
        std::string told;
        std::vector<Stored> frames;
        int64_t sequence = 0;
        for (const auto& p : c.payloads) {
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, ++sequence, bytes.data(), static_cast<uint32_t>(bytes.size()),
                      p.marker, 0, 0);
            // The answer belongs to the payload just added, so it has to be read before the next
            // AddData.
            told += a.Malformed() ? 'M' : '.';
            AssembledFrame* f = a.Frame();
            // No case here expects more than one frame, so a single look after each payload is
            // enough and TakeNextFrame is not called.
            if (f != nullptr && f->length > 0) {
                frames.push_back({std::string(reinterpret_cast<char*>(f->payload), f->length),
                                  f->gopIndex, f->time, f->lossMark});
                f->length = 0;
            }
        }
        // The flags and the frames are checked apart, since a malformed payload may still close or
        // fill a picture.
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(frames, c.frames);
    }
}

// Units that are no slice (delimiters, SEI, parameter sets, filler), whole, aggregated or in
// fragments: none makes a frame or a key frame, none ends a frame by a timestamp of its own,
// and each is passed over ('P'; '.' for payloads taken), so a loss seen at it reaches the next
// picture. After a cut picture (a loss), no frame but an IRAP picture is a key frame.
TEST(CH265Assembler, UnitsThatAreNoSliceMakeNoFrame) {
    struct Case {
        // A string here, not a pointer to a literal, because the loop below builds names from the
        // unit and the time.
        std::string name;
        std::vector<Payload> payloads;
        std::string told;
        std::vector<Stored> frames;
    };
    const std::string s1 = Unit(1, "a");
    const std::string s2 = Unit(1, "b");
    const std::string idr = Unit(19, "I");
    const std::string delimiter = Unit(35, B({0x50, 0x80}));
    const std::string sei = Unit(39, B({0x05, 0x01, 0xAA}));
    // A body different from that of kSps shows which copy the assembler holds. Its three letters
    // can also be sent one to a fragment.
    const std::string sps2 = Unit(33, "NEW");
    // A unit in two fragments, neither with the marker.
    const auto inTwo = [](const std::string& unit, int64_t time) {
        const int type = (unit[0] >> 1) & 0x3F;
        const std::string body = unit.substr(2);
        const size_t half = (body.size() + 1) / 2;
        return std::vector<Payload>{{time, Fu(type, true, false, body.substr(0, half))},
                                    {time, Fu(type, false, true, body.substr(half))}};
    };
    std::vector<Case> cases;
    const std::pair<const char*, std::string> units[] = {
        {"a delimiter", delimiter}, {"an SEI", sei}, {"an SPS", sps2}};
    for (const auto& [name, unit] : units) {
        // With the next picture's timestamp, and with one of its own.
        for (const int64_t time : {2, 9}) {
            // The key frame comes first, so the slice after the passed-over fragments would show
            // it if one of them wrongly made the next picture a key frame: it is expected with gop
            // 1.
            std::vector<Payload> p = {{1, idr, 1}};
            for (const Payload& f : inTwo(unit, time)) {
                p.push_back(f);
            }
            p.push_back({2, s1, 1});
            cases.push_back({std::string(name) + " in two fragments after a key frame, time " +
                                 std::to_string(time),
                             p,
                             ".PP.",
                             {{kSc4 + idr, 0, 1}, {kSc3 + s1, 1, 2}}});
        }
        // After a picture cut inside a fragmented unit: the cut picture is lost, the next is
        // not a key frame, the IRAP picture is.
        std::vector<Payload> p = {{3, Fu(1, true, false, "x")}};
        for (const Payload& f : inTwo(unit, 4)) {
            p.push_back(f);
        }
        // This slice does two things: its timestamp closes the cut picture, which therefore gets
        // time 4 and kLossWithin, and its marker ends its own picture at once. Both frames come
        // out of one payload.
        p.push_back({4, s1, 1});
        for (const Payload& f : inTwo(unit, 5)) {
            p.push_back(f);
        }
        p.push_back({5, idr, 1});
        // The new SPS is passed over when it arrives but kept, so it stands in front of the IRAP
        // picture. A delimiter or an SEI leaves no trace there, hence the empty string for them.
        cases.push_back({std::string(name) + " in two fragments after a cut picture",
                         p,
                         ".PP.PP.",
                         {{kSc4 + Unit(1, "x"), 1, 4, kLossWithin},
                          {kSc3 + s1, 1, 4},
                          {(unit == sps2 ? kSc4 + sps2 : std::string()) + kSc4 + idr, 0, 5}}});
        // Inside a picture, between the fragments of a slice: the slice is whole.
        p = {{6, Fu(1, true, false, "x")}};
        for (const Payload& f : inTwo(unit, 6)) {
            p.push_back(f);
        }
        p.push_back({6, Fu(1, false, true, "y"), 1});
        cases.push_back({std::string(name) + " in two fragments inside a fragmented slice",
                         p,
                         ".PP.",
                         {{kSc4 + Unit(1, "xy"), 1, 6}}});
    }
    // The three fragments become one unit, "NEW", which takes the place of the earlier SPS between
    // the VPS and the PPS. The old copy must not appear beside it.
    cases.push_back({"an SPS in fragments replaces the copy in front of the next IRAP picture",
                     {{7, kVps},
                      {7, kSps},
                      {7, kPps},
                      {7, Fu(33, true, false, "N")},
                      {7, Fu(33, false, false, "E")},
                      {7, Fu(33, false, true, "W")},
                      {7, idr, 1}},
                     "PPPPPP.",
                     {{kSc3 + kVps + kSc4 + sps2 + kSc4 + kPps + kSc4 + idr, 0, 7}}});
    // The marker on "E" must neither finish the set as "NE" nor end an access unit, since "W"
    // still belongs to it.
    cases.push_back(
        {"an SPS whose middle fragment carries the marker is whole in front of the IRAP",
         {{7, kVps},
          {7, kSps},
          {7, kPps},
          {7, Fu(33, true, false, "N")},
          {7, Fu(33, false, false, "E"), 1},
          {7, Fu(33, false, true, "W")},
          {7, idr, 1}},
         "PPPPPP.",
         {{kSc3 + kVps + kSc4 + sps2 + kSc4 + kPps + kSc4 + idr, 0, 7}}});
    // Without the start fragment the unit cannot be rebuilt, so the "W" is dropped and the SPS
    // received whole stays in use. As no VPS is known here, the frame begins with the four-byte
    // start code.
    cases.push_back({"an SPS fragment without its start leaves the copy as it was",
                     {{8, kSps}, {8, Fu(33, false, true, "W")}, {8, idr, 1}},
                     "PP.",
                     {{kSc4 + kSps + kSc4 + idr, 0, 8}}});
    // Each of these units carries the marker at the picture's own timestamp, but no slice has
    // arrived yet, so there is nothing to end until the last payload.
    cases.push_back({"single and aggregated units that are no slice are passed over",
                     {{10, delimiter, 1},
                      {10, sei, 1},
                      {10, kVps, 1},
                      {10, kSps, 1},
                      {10, kPps, 1},
                      {10, B({48 << 1, 1}) + Size(delimiter) + delimiter + Size(kSps) + kSps, 1},
                      {10, s1, 1}},
                     "PPPPPP.",
                     {{kSc3 + s1, 1, 10}}});
    // The same unit type is treated by its place: here no picture is open, so the filler is passed
    // over. Behind a slice of its own timestamp it is stored and counts as taken.
    cases.push_back({"filler data with a timestamp of its own is no frame",
                     {{11, idr, 1}, {12, Unit(38, "ff")}, {13, s1, 1}},
                     ".P.",
                     {{kSc4 + idr, 0, 11}, {kSc3 + s1, 1, 13}}});
    cases.push_back({"filler data stays behind the slices of its access unit",
                     {{14, s1}, {14, Unit(38, "ff"), 1}},
                     "..",
                     {{kSc3 + s1 + kSc4 + Unit(38, "ff"), 1, 14}}});
    // The marker ends the access unit: on an SEI of the picture's timestamp it ends the
    // picture; on one of another timestamp it ends nothing.
    cases.push_back({"the marker on an SEI of the picture's timestamp ends the picture",
                     {{15, s1}, {15, sei, 1}},
                     "..",
                     {{kSc3 + s1, 1, 15}}});
    cases.push_back({"the marker on an SEI or a delimiter of another timestamp ends nothing",
                     {{16, s1}, {99, sei, 1}, {99, Fu(35, true, true, "x"), 1}, {16, s2, 1}},
                     ".PP.",
                     {{kSc3 + s1 + kSc4 + s2, 1, 16}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CH265Assembler a;
        std::string told;
        std::vector<Stored> frames;
        int64_t sequence = 0;
        for (const auto& p : c.payloads) {
            const std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.end());
            a.AddData(p.time, ++sequence, bytes.data(), static_cast<uint32_t>(bytes.size()),
                      p.marker, 0, 0);
            // Read after every AddData, before the frames are drained, so each flag lines up with
            // its payload.
            told += a.PassedOver() ? 'P' : '.';
            AssembledFrame* f = a.Frame();
            if (f == nullptr) {
                continue;
            }
            // Draining matters here, because the slice after a cut picture completes two frames in
            // one call.
            do {
                if (f->length > 0) {
                    frames.push_back({std::string(reinterpret_cast<char*>(f->payload), f->length),
                                      f->gopIndex, f->time, f->lossMark});
                    f->length = 0;
                }
            } while (a.TakeNextFrame());
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(frames, c.frames);
    }
}

// Parameter sets can also come from outside the RTP stream. They are passed as whole units, with
// their two-byte header and without a start code, and the last argument selects the set: 0 for
// VPS, 1 for SPS, 2 for PPS.
TEST(CH265Assembler, ParameterSetsFromADescription) {
    CH265Assembler a;
    const std::vector<uint8_t> vps(kVps.begin(), kVps.end());
    const std::vector<uint8_t> sps(kSps.begin(), kSps.end());
    const std::vector<uint8_t> pps(kPps.begin(), kPps.end());
    a.SetH265ParameterSet(vps.data(), static_cast<uint32_t>(vps.size()), 0);
    a.SetH265ParameterSet(sps.data(), static_cast<uint32_t>(sps.size()), 1);
    a.SetH265ParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), 2);
    a.SetH265ParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), 3);  // no such set
    a.SetH265ParameterSet(vps.data(), 0, 0);  // an empty set keeps the copy
    // The IRAP picture is the first payload this assembler sees, so any parameter sets in front of
    // it can have come just from the calls above.
    const auto frames = Feed(a, {{5, Unit(20, "N"), 1}}, 0);
    // A fatal check, because the next line indexes the first frame and would read out of bounds on
    // an empty list.
    ASSERT_EQ(frames.size(), 1u);
    // An exact match also shows that the call with index 3 and the one with length 0 changed none
    // of the three sets.
    EXPECT_EQ(frames[0].bytes, kParams + kSc4 + Unit(20, "N"));
}

}  // namespace
