/*
 * Exercises the helpers around a Media SDK decode session: status names, diagnostic lines, the
 * growable bitstream buffer, the plugin version check, the adapter lookup and the auto-reset
 * event. Diagnostic text is read back through a sink that a test installs for its own scope.
 * Bitstream records are filled by hand so that offsets and lengths can be awkward or inconsistent,
 * and are then released with WipeMfxBitstream. Session calls go to fake functions placed in an
 * MfxApi table, which communicate with the tests through globals, so no driver takes part.
 */
#include "hwdecode/PipelineUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hwdecode/MfxApi.h"

using namespace hwdecode;

namespace {

// Collects diagnostics for as long as it lives. The sink holds this object's address, so the
// object must stay where it was built and must not be copied.
class DiagnosticCapture {
  public:
    DiagnosticCapture() {
        SetDiagnosticSinkForTest([this](const std::string& line) { lines.push_back(line); });
    }
    // Clearing the sink in the destructor body matters because lines is destroyed right after it,
    // and a later diagnostic would otherwise write to a dead vector.
    ~DiagnosticCapture() { SetDiagnosticSinkForTest(nullptr); }
    std::vector<std::string> lines;
};

// Builds a record whose unconsumed bytes start at offset and fills the rest with 'x', so that a
// move copying the wrong range shows up in the text. The copy is unchecked: offset plus the byte
// count must not exceed capacity.
mfxBitstream BitstreamWith(const std::string& bytes, uint32_t offset, uint32_t capacity) {
    mfxBitstream bs{};
    bs.Data = static_cast<mfxU8*>(std::malloc(capacity));
    std::memset(bs.Data, 'x', capacity);
    std::memcpy(bs.Data + offset, bytes.data(), bytes.size());
    bs.DataOffset = offset;
    bs.DataLength = static_cast<mfxU32>(bytes.size());
    bs.MaxLength = capacity;
    return bs;
}

std::string Unconsumed(const mfxBitstream& bs) {
    return std::string(reinterpret_cast<const char*>(bs.Data) + bs.DataOffset, bs.DataLength);
}

}  // namespace

// The statuses are plain ints cast to the enum so that values without a name can be passed too. 12
// and -23 sit one step past the named 11 and -22, which catches a lookup that is off by one.
TEST(StatusName, NamesTheStatusesAndNothingElse) {
    const struct {
        int status;
        const char* name;
    } cases[] = {
        {0, "MFX_ERR_NONE"},
        {-10, "MFX_ERR_MORE_DATA"},
        {-22, "MFX_ERR_REALLOC_SURFACE"},
        {4, "MFX_WRN_PARTIAL_ACCELERATION"},
        {11, "MFX_WRN_INCOMPATIBLE_AUDIO_PARAM"},
        {-10000, "MFX_ERR_MORE_DATA_SUBMIT_TASK"},
        {12, "[Unknown status]"},
        {-23, "[Unknown status]"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(StatusName(static_cast<mfxStatus>(c.status)), c.name) << c.status;
    }
}

TEST(DiagnosticLine, HasTheFixedShape) {
    EXPECT_EQ(DiagnosticLine(MFX_ERR_NULL_PTR, "CDecodingPipeline::Init",
                             NullPointerMessage("pParams"), kSourcePipeline, 12),
              "\n[ERROR], sts=MFX_ERR_NULL_PTR(-2), CDecodingPipeline::Init, pParams pointer is "
              "NULL at MediaSDK\\decoder\\mfx_pipeline_decvpp:12\n");
    EXPECT_EQ(FailedConditionMessage("true", "nSize <= pBitstream->MaxLength"),
              "true==nSize <= pBitstream->MaxLength error");
}

TEST(MfxBitstream, ExtendKeepsExactlyTheUnconsumedBytesAtOffsetZero) {
    DiagnosticCapture capture;
    // The six bytes occupy 10 to 15 of 32, so a correct result needs both the larger buffer and
    // the move to offset 0.
    mfxBitstream bs = BitstreamWith("abcdef", 10, 32);
    EXPECT_EQ(ExtendMfxBitstream(&bs, 64), MFX_ERR_NONE);
    EXPECT_EQ(bs.DataOffset, 0u);
    EXPECT_EQ(bs.MaxLength, 64u);
    EXPECT_EQ(Unconsumed(bs), "abcdef");
    EXPECT_TRUE(capture.lines.empty());
    WipeMfxBitstream(&bs);
    EXPECT_EQ(bs.Data, nullptr);
}

// A request must be strictly larger than the present capacity, fit a 32-bit MaxLength and start
// from a consistent record. Asking for 32 when the buffer has 32 is therefore refused.
TEST(MfxBitstream, ExtendRefusalsLeaveTheBufferAsItWas) {
    const struct {
        const char* name;
        uint64_t size;
        uint32_t offset;
        uint32_t length;  // overrides the bytes' length: an inconsistent record
    } cases[] = {
        {"the current capacity", 32, 4, 6},
        {"below the capacity", 8, 4, 6},
        {"beyond 32 bits", (uint64_t{1} << 32) + 16, 4, 6},
        {"offset and length past the buffer", 64, 30, 6},
    };
    for (const auto& c : cases) {
        DiagnosticCapture capture;
        mfxBitstream bs = BitstreamWith("abcdef", 4, 32);
        // The record is altered only after a valid buffer was built. With offset 30 and length 6
        // it claims bytes up to 36 of a 32-byte buffer, and moving those would read past the end.
        bs.DataOffset = c.offset;
        bs.DataLength = c.length;
        mfxU8* before = bs.Data;
        EXPECT_EQ(ExtendMfxBitstream(&bs, c.size), MFX_ERR_UNSUPPORTED) << c.name;
        // The same pointer shows that the refusal came before any reallocation.
        EXPECT_EQ(bs.Data, before) << c.name;
        EXPECT_EQ(bs.MaxLength, 32u) << c.name;
        EXPECT_EQ(bs.DataOffset, c.offset) << c.name;
        ASSERT_EQ(capture.lines.size(), 1u) << c.name;
        EXPECT_NE(capture.lines[0].find("MFX_ERR_UNSUPPORTED(-3), ExtendMfxBitstream"),
                  std::string::npos)
            << c.name;
        WipeMfxBitstream(&bs);
    }
}

TEST(MfxBitstream, NullBitstreamsAreReported) {
    DiagnosticCapture capture;
    EXPECT_EQ(InitMfxBitstream(nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(ExtendMfxBitstream(nullptr, 10), MFX_ERR_NULL_PTR);
    WipeMfxBitstream(nullptr);
    // One line per call, including the wipe, which has no status to return and can report only
    // this way.
    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_NE(capture.lines[0].find("InitMfxBitstream, pBitstream pointer is NULL"),
              std::string::npos);
    EXPECT_NE(capture.lines[2].find("WipeMfxBitstream, pBitstream pointer is NULL"),
              std::string::npos);
}

TEST(MfxBitstream, InitGivesOneMebibyteAndKeepsACountThatFits) {
    mfxBitstream bs{};
    bs.DataOffset = 0;
    bs.DataLength = 0;
    ASSERT_EQ(InitMfxBitstream(&bs), MFX_ERR_NONE);
    // 1024 * 1024 bytes, allocated for a record that had no buffer.
    EXPECT_EQ(bs.MaxLength, 1048576u);
    WipeMfxBitstream(&bs);
}

TEST(MfxBitstream, AppendMovesTheRestDownAndRefusesWhatDoesNotFit) {
    // The two bytes end exactly at the capacity of 8, so nothing can be added behind them. Six
    // more fit only once the two have moved to offset 0: 2 + 6 = 8.
    mfxBitstream bs = BitstreamWith("ab", 6, 8);
    // Holds six bytes only, so the call below with the huge length has to be refused before
    // anything is read from here.
    const uint8_t more[] = {'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_TRUE(AppendToMfxBitstream(&bs, more, 6));
    EXPECT_EQ(bs.DataOffset, 0u);
    EXPECT_EQ(Unconsumed(bs), "abcdefgh");
    // The buffer is now full, and a refused append must leave the earlier bytes alone.
    EXPECT_FALSE(AppendToMfxBitstream(&bs, more, 1));
    EXPECT_EQ(Unconsumed(bs), "abcdefgh");
    // A length so large that 32-bit arithmetic would wrap is refused too.
    EXPECT_FALSE(AppendToMfxBitstream(&bs, more, UINT64_MAX - 2));
    WipeMfxBitstream(&bs);
}

// The minor number counts only within major 1: 2.9 is refused although its minor is above 8.
TEST(SupportsPlugins, OnlyFromOnePointEightInMajorOne) {
    const struct {
        mfxU16 major, minor;
        bool expected;
    } cases[] = {{1, 7, false}, {1, 8, true}, {1, 35, true}, {2, 0, false}, {2, 9, false}};
    for (const auto& c : cases) {
        mfxVersion v{};
        v.Major = c.major;
        v.Minor = c.minor;
        EXPECT_EQ(SupportsPlugins(v), c.expected) << c.major << "." << c.minor;
    }
}

namespace {
// The API table takes plain function pointers, which cannot carry state, so the fakes read their
// answer from and leave their traces in these globals.
mfxIMPL g_impl = 0;
bool g_initCalled = false;
bool g_closeCalled = false;
mfxStatus FakeQueryImpl(mfxSession, mfxIMPL* impl) {
    *impl = g_impl;
    return MFX_ERR_NONE;
}
// Hands out a non-null handle that the fakes do not dereference.
mfxStatus FakeInit(mfxIMPL, mfxVersion*, mfxSession* session) {
    g_initCalled = true;
    *session = reinterpret_cast<mfxSession>(0x10);
    return MFX_ERR_NONE;
}
mfxStatus FakeClose(mfxSession) {
    g_closeCalled = true;
    return MFX_ERR_NONE;
}
}  // namespace

// The third argument is the answer for an implementation without a known adapter, so the software
// and any-hardware rows return -1 or 0 as asked. 0x302 and 0x402 carry flag bits above the low
// byte; the low byte 2 is MFX_IMPL_HARDWARE, and both map to adapter 0.
TEST(AdapterNumberForSession, MapsTheImplementationThroughTheTable) {
    MfxApi api{};
    api.QueryIMPL = FakeQueryImpl;
    api.Init = FakeInit;
    api.Close = FakeClose;
    const struct {
        mfxIMPL impl;
        int capabilityTest;  // fallback -1
        int device;          // fallback 0
    } cases[] = {
        {MFX_IMPL_HARDWARE, 0, 0},
        {0x302, 0, 0},
        {0x402, 0, 0},
        {MFX_IMPL_HARDWARE2, 1, 1},
        {MFX_IMPL_HARDWARE3 | 0x400, 2, 2},
        {MFX_IMPL_HARDWARE4, 3, 3},
        {MFX_IMPL_SOFTWARE, -1, 0},
        {MFX_IMPL_HARDWARE_ANY, -1, 0},
    };
    auto* session = reinterpret_cast<mfxSession>(0x20);
    for (const auto& c : cases) {
        g_impl = c.impl;
        EXPECT_EQ(AdapterNumberForSession(api, session, -1), c.capabilityTest) << c.impl;
        EXPECT_EQ(AdapterNumberForSession(api, session, 0), c.device) << c.impl;
    }
    g_impl = MFX_IMPL_HARDWARE2;
    // Cleared so that the flags can only come from the call with the null session. That call must
    // open a session of its own to query, then close it again.
    g_initCalled = g_closeCalled = false;
    // The expected 1 comes from MFX_IMPL_HARDWARE2; the fallback -1 would mean the query was not
    // made.
    EXPECT_EQ(AdapterNumberForSession(api, nullptr, -1), 1);
    EXPECT_TRUE(g_initCalled);
    EXPECT_TRUE(g_closeCalled);
}

TEST(AutoEvent, AnswersWithTheSdkWaitStatuses) {
    AutoEvent event;
    // A new event starts unsignalled, and a wait of 0 polls it without blocking.
    EXPECT_EQ(event.TimedWait(0), MFX_TASK_WORKING);
    event.Signal();
    EXPECT_EQ(event.TimedWait(0), MFX_ERR_NONE);
    EXPECT_EQ(event.TimedWait(8), MFX_TASK_WORKING);  // auto-reset: the signal was consumed
}
