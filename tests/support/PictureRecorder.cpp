/*
 * Wraps the software decoder so that each decode first passes the recorder's gate and afterwards
 * has its newest picture digested. All objects from one Factory report to the same recorder, whose
 * lock_ guards the gate, the counters and the list of digests.
 */
#include "tests/support/PictureRecorder.h"

#include "media/CTarvPlayerImageData.h"
#include "media/PictureSnapshot.h"
#include "tests/support/TestEncoder.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tarv::test {

class PictureRecorder::Object : public CFFmpegSWDecoder {
  public:
    explicit Object(PictureRecorder* recorder) : recorder_(recorder) {}
    bool DecodeFrame(AssembledFrame* frame) override {
        recorder_->BeforeDecode();
        const bool result = CFFmpegSWDecoder::DecodeFrame(frame);
        recorder_->AfterDecode(LatestPicture());
        return result;
    }

  private:
    PictureRecorder* const recorder_;
};

CDecoder::VideoDecoderFactory PictureRecorder::Factory() {
    return [this](int) -> CDecoderObj* { return new Object(this); };
}

void PictureRecorder::Open() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = false;
    opened_.notify_all();
}

bool PictureRecorder::Waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
}

std::vector<std::string> PictureRecorder::Pictures() {
    std::lock_guard<std::mutex> guard(lock_);
    return pictures_;
}

uint64_t PictureRecorder::Decodes() {
    std::lock_guard<std::mutex> guard(lock_);
    return decodes_;
}

void PictureRecorder::BeforeDecode() {
    std::unique_lock<std::mutex> guard(lock_);
    // Stays false when the gate is open; the wait below releases lock_, so Waiting and Open can
    // run meanwhile.
    waiting_ = closed_;
    opened_.wait(guard, [this] { return !closed_; });
    waiting_ = false;
}

void PictureRecorder::AfterDecode(const std::shared_ptr<const PictureSnapshot>& picture) {
    std::string md5;
    if (picture) {
        std::lock_guard<std::mutex> guard(lock_);
        // An unchanged serial means this decode made no new picture: it counts as a decode but
        // adds no digest.
        if (picture->Serial() == lastSerial_) {
            ++decodes_;
            return;
        }
    }
    if (picture) {
        // Copying and hashing run without lock_, so the getters are not held up by them.
        CTarvPlayerImageData copy;
        SwsContext* scaler = nullptr;
        if (picture->CopyTo(copy, &scaler)) {
            // Chroma sizes round up, as for 4:2:0: width 35 has 18 columns.
            md5 = PlanesMd5(copy.plane[0], copy.pitch[0], copy.plane[1], copy.pitch[1],
                            copy.plane[2], copy.pitch[2], copy.width, copy.height,
                            (copy.width + 1) / 2, (copy.height + 1) / 2);
        }
        // Accepts null, so it is right whether or not CopyTo set a scaler.
        sws_freeContext(scaler);
    }
    std::lock_guard<std::mutex> guard(lock_);
    ++decodes_;
    if (picture) {
        lastSerial_ = picture->Serial();
        // A picture that could not be copied still gets an entry, which keeps the list's count and
        // order true.
        pictures_.push_back(md5.empty() ? "(no copy)" : md5);
    }
}

}  // namespace tarv::test
