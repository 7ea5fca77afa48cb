// The decoder factory and the hardware probe as they reach the hardware path: only through
// the installed IHardwareVideo. A fake one says what its decoder objects answer; without one,
// type 3 decodes in software and the probe finds nothing.
#include "media/CreateVideoDecoder.h"

#include <gtest/gtest.h>

#include <memory>

#include "media/IHardwareVideo.h"
#include "tests/support/ScopedPlugIn.h"

namespace {

using tarv::test::ScopedHardwareVideo;

// The counts live outside the decoder objects because the tests read them after those objects are
// deleted.
struct HardwareLog {
    int made = 0;
    int closed = 0;
    int deleted = 0;
};

// Answers with the values fixed at construction and counts its own creation, closing and deletion.
// It keeps a reference to the log, so the FakeHardwareVideo that owns the log must outlive each
// decoder it makes.
class FakeHardwareDecoder : public CDecoderObj {
  public:
    FakeHardwareDecoder(HardwareLog& log, bool supported, bool d3d11, bool hevc)
        : log_(log), supported_(supported), d3d11_(d3d11), hevc_(hevc) {
        ++log_.made;
    }
    ~FakeHardwareDecoder() override { ++log_.deleted; }
    bool IsHardwareDecodeSupported() override { return supported_; }
    bool IsD3D11Used() override { return d3d11_; }
    bool IsHEVCHardwareDecodeSupported() override { return hevc_; }
    int GetDecoderType() override { return DECODER_HARDWARE; }
    // Counted apart from the destructor, so a test can tell an object that was closed and then
    // deleted from one that was only deleted.
    void Close() override { ++log_.closed; }

  private:
    HardwareLog& log_;
    const bool supported_;
    const bool d3d11_;
    const bool hevc_;
};

class FakeHardwareVideo : public IHardwareVideo {
  public:
    FakeHardwareVideo(bool supported, bool d3d11, bool hevc)
        : supported_(supported), d3d11_(d3d11), hevc_(hevc) {}
    // The object is handed over as a raw pointer and the fake keeps no copy, so whoever asked for
    // it must delete it. The tests check this by comparing deleted with made.
    CDecoderObj* NewHardwareDecoder() override {
        return new FakeHardwareDecoder(log, supported_, d3d11_, hevc_);
    }
    int32_t PaintThroughPool(uintptr_t, int, int, const OsdSettings&,
                             CTarvPlayerImageData&) override {
        return -1;
    }
    void ClearPool() override {}
    HardwareLog log;

  private:
    const bool supported_;
    const bool d3d11_;
    const bool hevc_;
};

TEST(CreateVideoDecoderHardware, OnlyTypeThreeAsksTheHardwarePathAndKeepsWhatAnswers) {
    struct Case {
        int type;
        bool installed;
        bool supported;
        int decoderType;  // of the object handed out; -1 for none
        int made;
        int closed;
        // Read while the test still holds the returned object, so it counts only objects the
        // factory itself discarded.
        int deletedBeforeHandOut;
    };
    // In the second row the fake makes one decoder that answers "not supported": made, closed and
    // deleted all reach 1 before a software decoder comes back. In the first row the hardware
    // object is the one returned, so closed and deleted are still 0.
    const Case cases[] = {
        {DECODER_HARDWARE, true, true, DECODER_HARDWARE, 1, 0, 0},
        {DECODER_HARDWARE, true, false, DECODER_FFMPEG_SW, 1, 1, 1},
        {DECODER_HARDWARE, false, false, DECODER_FFMPEG_SW, 0, 0, 0},
        {DECODER_FFMPEG_SW, true, true, DECODER_FFMPEG_SW, 0, 0, 0},
        {DECODER_NONE, true, true, DECODER_FFMPEG_SW, 0, 0, 0},
        {DECODER_NO_DECODER, true, true, -1, 0, 0, 0},
        {7, true, true, DECODER_FFMPEG_SW, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " installed " << c.installed
                                        << " supported " << c.supported);
        // Declared before the returned object, and so destroyed after it: a hardware decoder's
        // destructor still writes to this fake's log.
        FakeHardwareVideo fake(c.supported, false, false);
        ScopedHardwareVideo installed(c.installed ? &fake : nullptr);
        std::unique_ptr<CDecoderObj> object(CreateVideoDecoder(c.type));
        EXPECT_EQ(object ? object->GetDecoderType() : -1, c.decoderType);
        EXPECT_EQ(fake.log.made, c.made);
        EXPECT_EQ(fake.log.closed, c.closed);
        EXPECT_EQ(fake.log.deleted, c.deletedBeforeHandOut);
        // A hardware object that was handed out is deleted only here: in the first row deleted
        // goes from 0 to 1 and matches made.
        object.reset();
        EXPECT_EQ(fake.log.deleted, fake.log.made);
    }
}

TEST(CreateVideoDecoderHardware, TheProbeReportsOneHardwareObjectsAnswers) {
    struct Case {
        bool installed;
        bool supported;
        bool d3d11;
        bool hevc;
    };
    // The answers differ within a row so that a mixed-up output shows: the third row has D3D11
    // without decode support, the first HEVC without D3D11.
    const Case cases[] = {
        {true, true, false, true},
        {true, true, false, false},
        {true, false, true, false},
        {false, true, true, true},  // nothing installed: nothing found
    };
    for (const Case& c : cases) {
        FakeHardwareVideo fake(c.supported, c.d3d11, c.hevc);
        ScopedHardwareVideo installed(c.installed ? &fake : nullptr);
        const bool wantD3d11 = c.installed && c.d3d11;
        const bool wantHardware = c.installed && c.supported;
        const bool wantHevc = c.installed && c.hevc;
        // Each answer starts as the opposite of what the probe is to write.
        bool d3d11 = !wantD3d11;
        bool hardware = !wantHardware;
        bool hevc = !wantHevc;
        ProbeHardwareDecode(&d3d11, &hardware, &hevc);
        EXPECT_EQ(d3d11, wantD3d11);
        EXPECT_EQ(hardware, wantHardware);
        EXPECT_EQ(hevc, wantHevc);
        // The probe's object is deleted without being closed, as it was never used.
        EXPECT_EQ(fake.log.made, c.installed ? 1 : 0);
        EXPECT_EQ(fake.log.deleted, fake.log.made);
        EXPECT_EQ(fake.log.closed, 0);
    }
    // Null outputs have nothing to compare; the call only has to return.
    ProbeHardwareDecode(nullptr, nullptr, nullptr);
}

}  // namespace
