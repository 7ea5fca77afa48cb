/*
 * Turns MJPEG payloads into stored JPEG pictures by appending them to the gather buffer. AddData
 * settles the mode once, then either gathers the bytes as they come or hands each payload to
 * AddRtpJpeg, which puts a rebuilt JPEG header in front of the scan data. Both paths store the
 * previous picture before they set the times and flags of the next.
 */
#include "media/CMJPEGAssembler.h"

namespace {

bool StartsWithSoi(const uint8_t* data, uint32_t length) {
    return length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

}  // namespace

void CMJPEGAssembler::AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                              int32_t /*marker*/, int32_t /*mode*/, int32_t /*flags*/) {
    if (data == nullptr || length == 0) {
        return;
    }
    if (mode_ < 0) {
        mode_ = StartsWithSoi(data, length) ? 0 : 1;
    }
    if (mode_ == 1) {
        AddRtpJpeg(time, sequence, data, length);
        return;
    }
    const uint32_t now = NowTick();
    if (StartsWithSoi(data, length)) {
        // Stored while frameTime_ and the ticks are still those of the finished picture; the
        // sequence is that of the payload starting the next.
        if (!gather_.empty()) {
            StoreGathered(codec_, sequence, 0);
        }
        frameTime_ = time;
        firstTick_ = now;
        dropping_ = false;
    } else if (dropping_) {
        return;  // the rest of a picture that passed the cap
    }
    lastTick_ = now;
    if (!Gather(data, length)) {
        dropping_ = true;
    }
}

void CMJPEGAssembler::AddRtpJpeg(int64_t time, int64_t sequence, const uint8_t* data,
                                 uint32_t length) {
    constexpr uint32_t kMainHeader = 8;
    constexpr uint32_t kRestartHeader = 4;
    if (length < kMainHeader) {
        return;
    }
    const uint32_t now = NowTick();
    // The fragment offset is 24 bits, high byte first: 00 05 78 gives 1400. Zero marks the first
    // fragment of a picture.
    const uint32_t offset = (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    if (offset != 0) {
        if (dropping_ || gather_.empty()) {
            return;  // no first fragment of this picture was taken
        }
        const uint32_t skip = kMainHeader + (restartHeaders_ ? kRestartHeader : 0);
        if (length <= skip) {
            return;
        }
        lastTick_ = now;
        if (!Gather(data + skip, length - skip)) {
            dropping_ = true;
        }
        return;
    }
    if (!gather_.empty()) {
        StoreGathered(codec_, sequence, 0);
    }
    JpegHeaderBuilder builder;
    // tables_ is a member, so it outlives this local builder and is passed in again for each
    // picture.
    if (!builder.Build(data, length, &tables_)) {
        dropping_ = true;
        return;
    }
    dropping_ = false;
    const uint8_t type = data[4];
    restartHeaders_ = type >= 64 && type <= 127;
    frameTime_ = time;
    firstTick_ = lastTick_ = now;
    const auto& header = builder.Header();
    Gather(header.data(), header.size());
    const size_t scan = kMainHeader + builder.HeaderBytesAfterMain();
    // A first fragment may end right after its headers; then only the rebuilt header is gathered.
    if (scan < length) {
        Gather(data + scan, length - scan);
    }
}
