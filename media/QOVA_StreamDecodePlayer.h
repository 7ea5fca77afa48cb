// A decoder of its own for one channel of an NVR's channel stream, for the stream's second
// decode mode: the stream pushes coded pictures in, the player's thread decodes them with FFmpeg
// into a picture of its own.
//
// Threads and locks:
// - PushPacket runs on the stream's receive thread; it takes only the packet queue's lock.
// - The player's thread (Run) takes packets out and decodes them without a lock, opening and
//   closing codecs under FfmpegCodecCloseMutex(). It hands each picture over as an immutable
//   snapshot under handoffLock_, held for a pointer swap only; readers copy it out under
//   pictureLock_ (their own conversion state), so a reader never holds up decoding and no
//   picture is lost to a reader.
// - Stop (any thread but the player's) clears the running flag, wakes the thread and joins it.
//   Every wait of the thread ends on that wake.
//
// Packets: kind 1 is a key frame, any other kind a dependent one. H.264 packets must start with
// 00 00 00 01 and MPEG-4 packets with a VOL or VOP start code; packets that do not (short ones
// included) are skipped. Dependent packets are skipped until a key frame has been seen; a
// decode failure makes the next key frame reopen the codec first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/QOVABaseThread.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/CTarvPlayerImageData.h"
#include "media/PictureSnapshot.h"
#include "media/StreamPacketBuffer.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class QOVA_StreamDecodePlayer : public QOVA::QOVABaseThread {
  public:
    // Longest sleep between packets.
    static constexpr int kIdleWaitMs = 5000;
    // Decode calls one packet may take before it counts as giving no picture.
    static constexpr int kMaxDecodeCalls = 10;

    // avCodecId is FFmpeg's codec id (H.264, HEVC, MPEG-4, MJPEG or MxPEG); name names the
    // player in traces, bufferName its packet queue. The codec is opened at once; the owner
    // starts the thread.
    QOVA_StreamDecodePlayer(int avCodecId, std::string name, std::string bufferName);
    ~QOVA_StreamDecodePlayer() override;

    // Queues a copy of a coded picture; false (with a trace) when the queue is full or the
    // player has no queue.
    bool PushPacket(const uint8_t* data, uint32_t length, int32_t kind, int32_t frameNumber);
    // Ends the thread; the queued packets are dropped.
    void Stop();

    int AVCodecId() const { return avCodecId_; }
    const std::string& Name() const { return name_; }
    // The decoded picture copied out (planar 4:2:0); false before the first one.
    bool CopyPicture(CTarvPlayerImageData& out);
    int32_t LastFrameNumber() const { return lastFrameNumber_.load(); }
    uint64_t PicturesDecoded() const { return picturesDecoded_.load(); }
    uint64_t PacketsSkipped() const { return packetsSkipped_.load(); }
    uint64_t CodecReopens() const { return reopens_.load(); }
    size_t QueuedPackets() { return packets_.Count(); }
    bool CodecOpen() const { return context_ != nullptr; }

  protected:
    uint32_t Run() override;
    void OnStopRequested() override;

  private:
    // The loop's checks for one packet; false skips it.
    bool PacketPassesCheck(const uint8_t* data, uint32_t length) const;
    bool ReopenCodec();
    bool DecodeVideoPacket(const uint8_t* data, uint32_t length);
    void FreeCodec();
    const char* LoopName() const;

    const int avCodecId_;
    const std::string name_;
    StreamPacketBuffer packets_;
    const AVCodec* codec_ = nullptr;
    // Player thread (and construction, destruction).
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;  // the newest picture of the packet being decoded
    AVFrame* spare_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> staging_;
    bool keySeen_ = false;
    bool reopenRequested_ = false;

    std::mutex handoffLock_;  // guards latest_
    std::shared_ptr<const PictureSnapshot> latest_;
    QOVA::QOVA_CRITICAL_ZONE pictureLock_;  // guards picture_, pictureSerial_, scaler_
    std::unique_ptr<CTarvPlayerImageData> picture_;
    uint64_t pictureSerial_ = 0;  // the snapshot picture_ holds; 0 none
    SwsContext* scaler_ = nullptr;

    std::atomic<int32_t> lastFrameNumber_{-1};
    std::atomic<uint64_t> picturesDecoded_{0};
    std::atomic<uint64_t> packetsSkipped_{0};
    std::atomic<uint64_t> reopens_{0};
};
