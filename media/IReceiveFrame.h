// The frame-sink interface: what a receiver hands its whole video frames to.
//
// Contract:
// - OnAttach(true) is called by CReceiver::AddSink on the owner's thread; OnAttach(false) by
//   RemoveSink, Stop and the receiver's destructor. Both run under the receiver's sink zone.
// - ReceiveFrame runs synchronously on the receiver's thread, under the receiver's sink zone.
//   The frame record belongs to the receiver and is reused for the next frame: a sink copies
//   what it keeps before it returns. A sink must not call AddSink or RemoveSink of the same
//   receiver from inside ReceiveFrame or OnAttach.
// - Lock order: the receiver's sink zone is taken before any lock of the sink.
// - channel is written by the source immediately before every ReceiveFrame.
// - DropFramesNotShown runs on the owner's thread under the receiver's sink zone, when play
//   turns round: frames received so far whose pictures have not been shown never are, and a
//   sink whose decoder lost frames it was still to get goes on from a key frame.
// - ShownFrame runs on the owner's thread under the receiver's sink zone; it changes nothing.
// - QueuedFrames runs on the receiver's thread under its sink zone, between deliveries: a
//   source that hands on a burst asks how many frames still wait to be decoded.
#pragma once

#include <cstdint>

struct AssembledFrame;

class IReceiveFrame {
  public:
    virtual ~IReceiveFrame() = default;
    virtual void OnAttach(bool attached) = 0;
    virtual void ReceiveFrame(AssembledFrame* frame) = 0;
    // Called by the player when its window changes size; nothing to do by default.
    virtual void Resize() {}
    // Play turned round: the frames received so far that have not been shown are dropped (a
    // picture on its way never shows). Returns the sequence number of the frame whose picture
    // is shown, -1 when none or unknown (the default: a sink that shows nothing).
    virtual int64_t DropFramesNotShown() { return -1; }
    // The sequence number of the frame whose picture is shown, as DropFramesNotShown answers it,
    // with nothing dropped; -1 when none or unknown (the default).
    virtual int64_t ShownFrame() { return -1; }
    // Frames received and still waiting to be decoded (0 for a sink that queues nothing). A
    // source that hands on a burst (a replay from a key frame) waits while this is high, so
    // the sink's queue never overflows. Runs under the receiver's sink zone; never blocks on
    // decoding.
    virtual int QueuedFrames() { return 0; }

    int32_t channel = 0;
};
