/*
 * Decodes the queued packets of one video stream on its own thread and keeps the newest picture
 * for readers. PushPacket fills the queue; Run pops into staging_, filters, and passes what is
 * left to DecodeVideoPacket, which publishes a snapshot in latest_ under handoffLock_. CopyPicture
 * takes that pointer and does its slow work under pictureLock_, away from the decode thread. A
 * failed decode makes Run reopen the codec before it decodes again, and for H.264, HEVC and MPEG-4
 * also wait for a key packet.
 */
#include "media/QOVA_StreamDecodePlayer.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "base/DebugTrace.h"
#include "media/CDecoderObj.h"
#include "media/PictureSnapshot.h"
#include "media/ServerVideo.h"

static_assert(StreamPacketBuffer::kPadding >= AV_INPUT_BUFFER_PADDING_SIZE,
              "packets taken out must carry FFmpeg's input padding");

namespace {

constexpr int32_t kKindKey = 1;

// The length is compared first, so a short packet is refused without reading past its end.
bool StartsWith(const uint8_t* data, uint32_t length, std::initializer_list<uint8_t> bytes) {
    if (length < bytes.size()) {
        return false;
    }
    size_t i = 0;
    for (uint8_t b : bytes) {
        if (data[i++] != b) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A failure leaves a constructed player whose missing frame or context makes DecodeVideoPacket
// return false. The codec mutex is held from the first allocation through the opening, as it is
// wherever this class creates or frees a context.
QOVA_StreamDecodePlayer::QOVA_StreamDecodePlayer(int avCodecId, std::string name,
                                                 std::string bufferName)
    : avCodecId_(avCodecId), name_(std::move(name)), packets_(std::move(bufferName)) {
    codec_ = avcodec_find_decoder(static_cast<AVCodecID>(avCodecId));
    std::lock_guard<std::mutex> codecGuard(FfmpegCodecCloseMutex());
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        DebugTrace("%s\r\n", "QOVADVS::0 Decode Initial avcodec_alloc_frame FAIL(1-1)!");
        return;
    }
    spare_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    context_ = codec_ != nullptr ? avcodec_alloc_context3(codec_) : nullptr;
    if (context_ == nullptr || packet_ == nullptr || spare_ == nullptr) {
        DebugTrace("%s\r\n", "QOVAVS::0 Decode Initial avcodec_alloc_context FAIL(1-2)!");
        avcodec_free_context(&context_);
        return;
    }
    // One thread and no reordering delay: every packet gives its picture at once.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (OpenCodecWithRetry(context_, codec_) < 0) {
        DebugTrace("%s\r\n", "QOVAVS::0 Decode Initial avcodec_open FAIL!(1-1)");
        avcodec_free_context(&context_);
    }
}

// The thread is stopped before anything is freed, because Run works on the context, the frames and
// the packet. The locks are then taken one after another, never nested. Dropping latest_ does not
// pull a snapshot from under a reader that still holds its own reference.
QOVA_StreamDecodePlayer::~QOVA_StreamDecodePlayer() {
    Stop();
    {
        std::lock_guard<std::mutex> codecGuard(FfmpegCodecCloseMutex());
        avcodec_free_context(&context_);
    }
    av_frame_free(&frame_);
    av_frame_free(&spare_);
    av_packet_free(&packet_);
    {
        std::lock_guard<std::mutex> guard(handoffLock_);
        latest_.reset();
    }
    {
        QOVA::ZoneGuard guard(pictureLock_);
        picture_.reset();
        sws_freeContext(scaler_);
        scaler_ = nullptr;
    }
    DebugTrace("QOVA_StreamDecodePlayer::~QOVA_StreamDecodePlayer() End!\r\n");
}

bool QOVA_StreamDecodePlayer::PushPacket(const uint8_t* data, uint32_t length, int32_t kind,
                                         int32_t frameNumber) {
    switch (packets_.Push(data, length, kind, frameNumber)) {
        case StreamPacketBuffer::PushResult::Queued:
            return true;
        case StreamPacketBuffer::PushResult::Full:
            DebugTrace("[wenro] Frame is more than 10!\r\n");
            return false;
        case StreamPacketBuffer::PushResult::Refused:
            return false;
    }
    return false;
}

void QOVA_StreamDecodePlayer::OnStopRequested() {
    // The flag is already clear: the woken thread sees it and leaves.
    packets_.Interrupt();
}

// Clearing follows the base class's Stop, so that packets queued while the thread was ending are
// dropped as well.
void QOVA_StreamDecodePlayer::Stop() {
    QOVA::QOVABaseThread::Stop();
    packets_.Clear();
}

// handoffLock_ covers only the copy of the pointer. The reference taken keeps the snapshot alive
// through the conversion, even if the decoder publishes a newer one meanwhile.
bool QOVA_StreamDecodePlayer::CopyPicture(CTarvPlayerImageData& out) {
    std::shared_ptr<const PictureSnapshot> latest;
    {
        std::lock_guard<std::mutex> guard(handoffLock_);
        latest = latest_;
    }
    if (!latest) {
        return false;
    }
    // The fill the software decoder makes: planar 4:2:0, other layouts converted.
    QOVA::ZoneGuard guard(pictureLock_);
    if (!picture_) {
        picture_ = std::make_unique<CTarvPlayerImageData>();
    }
    // Repeated calls for one picture convert it once: with serial 7 in picture_, a latest of 7
    // goes straight to the copy, while 9 is converted first. Serials start at 1, so the 0 set
    // before CopyTo marks picture_ as unusable, and a failed conversion is tried again on the next
    // call.
    if (pictureSerial_ != latest->Serial()) {
        pictureSerial_ = 0;
        if (!latest->CopyTo(*picture_, &scaler_)) {
            return false;
        }
        pictureSerial_ = latest->Serial();
    }
    // Still under pictureLock_, since another reader could refill picture_ during the copy.
    out.CopyFrom(*picture_);
    return true;
}

const char* QOVA_StreamDecodePlayer::LoopName() const {
    return avCodecId_ == AV_CODEC_ID_HEVC ? "H265" : "H264";
}

// H.264 needs the four-byte start code: 00 00 00 01 67 passes, 00 00 01 67 does not. In the MPEG-4
// test the length is checked before bytes 3 to 7 are read. HEVC and other codecs pass unchecked.
bool QOVA_StreamDecodePlayer::PacketPassesCheck(const uint8_t* data, uint32_t length) const {
    switch (avCodecId_) {
        case AV_CODEC_ID_H264:
            return StartsWith(data, length, {0, 0, 0, 1});
        case AV_CODEC_ID_MPEG4:
            // A VOL behind a VO start code, or a VOP, or a visual object sequence.
            return (StartsWith(data, length, {0, 0, 1}) && length >= 8 &&
                    (data[3] == 0 || data[3] == 1) && data[4] == 0 && data[5] == 0 &&
                    data[6] == 1 && data[7] == 0x20) ||
                   StartsWith(data, length, {0, 0, 1, 0xB6}) ||
                   StartsWith(data, length, {0, 0, 1, 0xB0});
        default:
            return true;
    }
}

// Replaces the context, which throws away the decoder's reference pictures. The new one starts
// from FFmpeg's defaults, so the constructor's settings are repeated. After a failure context_ is
// null, and DecodeVideoPacket refuses packets. reopens_ counts attempts, failed ones too.
bool QOVA_StreamDecodePlayer::ReopenCodec() {
    ++reopens_;
    std::lock_guard<std::mutex> codecGuard(FfmpegCodecCloseMutex());
    avcodec_free_context(&context_);
    if (codec_ == nullptr) {
        return false;
    }
    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr) {
        return false;
    }
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec_, nullptr) < 0) {
        avcodec_free_context(&context_);
        return false;
    }
    return true;
}

bool QOVA_StreamDecodePlayer::DecodeVideoPacket(const uint8_t* data, uint32_t length) {
    if (frame_ == nullptr || spare_ == nullptr || context_ == nullptr || packet_ == nullptr) {
        DebugTrace("[wenro] FFMpeg decode failed 1!\r\n");
        return false;
    }
    // The packet only borrows the caller's bytes and owns no buffer, so FFmpeg copies what it
    // keeps and does not write through the cast pointer. Every exit below clears the fields, so
    // that no pointer into staging_ outlives the call.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(length);
    av_frame_unref(frame_);
    bool sent = false;
    bool picture = false;
    int calls = 0;
    // EAGAIN means the decoder takes no input until its pictures are fetched: the inner loop
    // drains them and the same packet is sent again, at most kMaxDecodeCalls times in all.
    while (!sent && calls < kMaxDecodeCalls) {
        ++calls;
        const int result = avcodec_send_packet(context_, packet_);
        if (result < 0 && result != AVERROR(EAGAIN)) {
            DebugTrace("[wenro] FFMpeg decode failed 2!\r\n");
            packet_->data = nullptr;
            packet_->size = 0;
            return false;
        }
        sent = result >= 0;
        // Every picture out so far is taken; the newest stays in frame_.
        int received = 0;
        // Receiving goes through spare_ because avcodec_receive_frame empties its frame before
        // anything else: the last call, which finds no picture, would otherwise wipe the newest
        // one.
        while ((received = avcodec_receive_frame(context_, spare_)) == 0) {
            av_frame_unref(frame_);
            av_frame_move_ref(frame_, spare_);
            picture = true;
        }
        // EAGAIN and EOF are the normal ends of draining. Any other error also discards a picture
        // already taken in this call.
        if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
            DebugTrace("[wenro] FFMpeg decode failed 2!\r\n");
            packet_->data = nullptr;
            packet_->size = 0;
            av_frame_unref(frame_);
            return false;
        }
    }
    packet_->data = nullptr;
    packet_->size = 0;
    if (picture && (context_->width != frame_->width || context_->height != frame_->height)) {
        DebugTrace("[wenro] FFMpeg decode failed 3!\r\n");
        av_frame_unref(frame_);
        return false;
    }
    // A packet that yields no picture, such as one with parameter sets alone, counts as a failure,
    // so Run will ask for a reopen.
    if (!picture || frame_->width <= 0 || frame_->height <= 0) {
        DebugTrace("[wenro] FFMpeg decode failed 4!\r\n");
        av_frame_unref(frame_);
        return false;
    }
    // The picture is handed over as an immutable snapshot by a pointer swap: a reader copying
    // the previous one never holds up decoding, and no picture is lost to a busy reader.
    std::shared_ptr<const PictureSnapshot> snapshot = PictureSnapshot::Take(frame_);
    // Take has emptied frame_ when it succeeded; when it failed, the picture is still there and is
    // released here.
    av_frame_unref(frame_);
    if (snapshot) {
        {
            std::lock_guard<std::mutex> guard(handoffLock_);
            // The swap leaves the previous snapshot in the local pointer, so its buffers are
            // released after the lock is gone.
            latest_.swap(snapshot);
        }
        ++picturesDecoded_;
    }
    // True even when no snapshot could be made: the decoder's state is intact, and a reopen would
    // only cost pictures.
    return true;
}

// Drains the queue, then waits. Both loops test IsRunning, so a stop takes effect between two
// packets and leaves the rest undecoded.
uint32_t QOVA_StreamDecodePlayer::Run() {
    packets_.Resume();
    const bool keyed = avCodecId_ == AV_CODEC_ID_H264 || avCodecId_ == AV_CODEC_ID_HEVC ||
                       avCodecId_ == AV_CODEC_ID_MPEG4;
    const bool traced = avCodecId_ == AV_CODEC_ID_H264 || avCodecId_ == AV_CODEC_ID_HEVC;
    StreamPacketBuffer::Packet packet;
    while (IsRunning()) {
        while (IsRunning() && packets_.Pop(staging_, &packet)) {
            const uint8_t* data = staging_.data();
            const uint32_t length = packet.length;
            // This check precedes the key test, so a malformed key packet does not open the gate
            // for the packets after it.
            if (!PacketPassesCheck(data, length)) {
                if (avCodecId_ == AV_CODEC_ID_H264) {
                    DebugTrace("[wenro] Decode H264 Failed 4!\r\n");
                }
                ++packetsSkipped_;
                continue;
            }
            if (keyed) {
                if (packet.kind == kKindKey) {
                    keySeen_ = true;
                } else if (!keySeen_) {
                    if (traced) {
                        DebugTrace("[wenro] Decode %s Failed 3!\r\n", LoopName());
                    }
                    ++packetsSkipped_;
                    continue;
                }
            }
            // The reopen waits until a packet has passed the gates above, so for keyed codecs a
            // fresh context starts on a key packet. With K P P P K and a failure at the first P,
            // the next two P are skipped and the second K reopens the codec and is decoded.
            if (reopenRequested_) {
                reopenRequested_ = false;
                if (!ReopenCodec()) {
                    keySeen_ = false;
                    if (traced) {
                        DebugTrace("[wenro] Decode %s Failed 2!\r\n", LoopName());
                    }
                    ++packetsSkipped_;
                    continue;
                }
            }
            if (DecodeVideoPacket(data, length)) {
                keySeen_ = true;
                lastFrameNumber_ = packet.frameNumber;
            } else {
                keySeen_ = false;
                reopenRequested_ = true;
                if (traced) {
                    DebugTrace("[wenro] Decode %s Failed 1!\r\n", LoopName());
                }
            }
        }
        if (!IsRunning()) {
            break;
        }
        // The wait is bounded by kIdleWaitMs, after which IsRunning is looked at again; Interrupt
        // in OnStopRequested ends it sooner.
        packets_.WaitForPacket(kIdleWaitMs);
    }
    return 0;
}
