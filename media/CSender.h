// A frame queue with a worker thread: a source pushes frames into a ring of kRingSize frame
// records and the derived class's thread takes them out in order.
//
// Contract:
// - Push (the source's thread) does nothing unless HasSinks. Otherwise it starts the thread
//   when none runs and, under queueZone_, copies the frame into the record at the write
//   position when that record is free (busy count 0): the record is marked busy (count 1)
//   and the write position advances. A record still busy (not yet taken) means the ring is
//   full: the new frame is dropped, and the record, its count and the position stay as they
//   are, so no frame is taken twice.
// - A record's buffer grows to the frame's length rounded up to a multiple of 1024 bytes
//   (zero-filled behind the frame) and is reused while it is large enough; frames above
//   kMaxFramePayload are dropped.
// - The thread (Run of the derived class) reads the record at the read position while it is
//   busy, and then, under queueZone_, frees it (count 0) and advances the read position. A
//   busy record is never written by Push, so the thread reads it without the zone.
// - The derived class stops the thread in its own destructor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/QOVABaseThread.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/AssembledFrame.h"

class CSender : public QOVA::QOVABaseThread {
  public:
    static constexpr int32_t kRingSize = 60;
    static constexpr uint32_t kBufferGranule = 1024;

    CSender();
    ~CSender() override;

    void Push(const AssembledFrame& frame);
    virtual bool HasSinks() = 0;

    // What the ring holds, for inspection.
    int32_t WritePosition();
    int32_t ReadPosition();
    int32_t BusyCount(int32_t index);
    uint32_t Capacity(int32_t index);

  protected:
    // The record at the read position when it holds a frame; null otherwise.
    AssembledFrame* NextQueued();
    // Frees the record at the read position and advances it (after NextQueued gave one).
    void TakeQueued();

  private:
    QOVA::QOVA_CRITICAL_ZONE queueZone_;  // guards the positions and the records' busy counts
    std::array<std::unique_ptr<AssembledFrame>, kRingSize> ring_;
    int32_t read_ = 0;
    int32_t write_ = 0;
};
