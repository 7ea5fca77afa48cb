// Base of the frame assemblers: each turns the payloads of one stream (RTP payloads, or parts
// of an HTTP stream) into whole frames.
//
// Contract:
// - The owning receiver calls AddData with each payload, on one thread at a time (the
//   receiver's road lock). A frame that AddData completes stands in Frame() with a length above
//   0; the receiver stamps it, delivers it and sets its length back to 0.
// - StoreFrame drops a frame while the record is busy (someone else writes it) and changes
//   nothing then. One payload can complete several frames (an aggregation packet, several
//   small pictures in one packet): while the record still holds a frame nobody took (length
//   above 0), a further frame waits in a queue of at most kMaxWaiting frames, and TakeNextFrame
//   moves it into the record once the receiver has taken the one before.
// - The gather buffer holding a partly received frame is capped at kMaxGather bytes: a payload
//   that would pass the cap drops the partial frame, and gathering starts again with the next
//   frame, so a frame whose end never comes cannot grow memory without bound.
// - Payload sequence numbers are passed through, never checked (the receiver checks them).
// - A frame the assembler drops (record busy, queue full, no memory, past the gather cap)
//   marks the next frame it stores with kLossBefore, so decoding waits for a key frame. A
//   subclass that knows a frame lacks data of its own stores it with kLossWithin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/AssembledFrame.h"

class CAssembler {
  public:
    // Bytes a partly received frame may hold.
    static constexpr uint32_t kMaxGather = 8u * 1024u * 1024u;
    // Frames completed by one payload that wait behind the record's.
    static constexpr size_t kMaxWaiting = 16;

    explicit CAssembler(int32_t codec) : codec_(codec) {}
    virtual ~CAssembler();
    CAssembler(const CAssembler&) = delete;
    CAssembler& operator=(const CAssembler&) = delete;

    // One payload. marker: RTP marker bit, or -1 where the transport has none; mode: the
    // stream's packetisation mode (0 for HTTP); flags: the receiver's key-frames-only byte.
    virtual void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                         int32_t marker, int32_t mode, int32_t flags) = 0;
    // Parameter sets from a session description; nothing here.
    virtual void SetH264ParameterSet(const uint8_t* /*bytes*/, uint32_t /*length*/,
                                     bool /*picture*/) {}
    virtual void SetH265ParameterSet(const uint8_t* /*bytes*/, uint32_t /*length*/, int /*which*/) {
    }

    int32_t Codec() const { return codec_; }
    void SetCodec(int32_t codec) { codec_ = codec; }
    // The record of the last stored frame; null until the first frame was stored.
    AssembledFrame* Frame() { return frame_.get(); }
    // Bytes of the frame being gathered.
    size_t GatheredBytes() const { return gather_.size(); }
    // True when the last AddData passed over its payload as carrying nothing for the picture
    // (a unit type the codec reserves or leaves unspecified, or units that are no part of a
    // picture): it ended no frame and gathered nothing, so the frame being gathered is as it
    // was before (a parameter set in it may have replaced the assembler's copy).
    bool PassedOver() const { return passedOver_; }
    // True when the last AddData met a malformed payload (an aggregation packet whose unit
    // overruns it, a fragment without its start): picture data it carried is lost. The payload
    // was taken as far as it could be read, as any other.
    bool Malformed() const { return malformed_; }

    // After the record's frame was taken (length 0): moves the next waiting frame into the
    // record; false when none waits.
    bool TakeNextFrame();
    // A unit held at a marker without its end bit (its frame waits for the next payload) ends
    // now, whole, as when the next payload does not go on with it: the stream went quiet. False
    // when none was held.
    bool EndHeldUnitNow();
    // True when the last AddData ended a held unit: the first frame it completed is that unit's,
    // and it ended before the payload. HeldUnitEndedWhole tells whether it is taken as whole:
    // false when the sender is known to set the marker on fragments that are not the last (a
    // loss before the payload may then be the unit's own end).
    bool EndedHeldUnit() const { return endedHeld_; }
    bool HeldUnitEndedWhole() const { return endedHeldWhole_; }

    // Publishes a finished frame; dropped while the record is busy. ownLoss: kLossWithin for a
    // frame known to lack data of its own (a frame dropped before it adds kLossBefore).
    void StoreFrame(int64_t timestamp, int32_t codec, int64_t sequence, int32_t gopIndex,
                    const uint8_t* bytes, uint32_t length, uint32_t firstTick, uint32_t lastTick,
                    uint8_t ownLoss = kLossNone);

  protected:
    // Appends to the gather buffer; false (and the partial frame dropped) past kMaxGather.
    bool Gather(const uint8_t* bytes, size_t n);
    // Stores the gathered bytes as a frame and empties the gather buffer.
    void StoreGathered(int32_t codec, int64_t sequence, int32_t gopIndex);
    static uint32_t NowTick();

    // A fragment of a slice carried the marker without its end bit. The marker ends the access
    // unit, but some senders leave the end bit clear on the last fragment and others set the
    // marker on a fragment that is not the last. What the sender did before decides:
    // - once a unit held at such a marker went on, the sender marks fragments that are not the
    //   last: its units are always held (MarkerEndsFragmentedUnit is false);
    // - once a held unit ended at the very next packet (its sequence number follows the
    //   fragment's) with a payload that did not go on with it, the sender leaves the end bit
    //   off: the marker ends its units at once, so each picture leaves with its last packet;
    // - before either, a fragment shorter than those before it in its unit ends the unit
    //   (senders fill every fragment but the last): shorter by more than an eighth than the
    //   largest, or, when those before it all had one size, by more than kSplitSlack bytes;
    //   any other is held, and so is a unit's first fragment.
    // fragmentBytes: the fragment's unit data; start: the fragment is its unit's first. Asked
    // before the fragment is noted (NoteFragment).
    bool MarkerEndsFragmentedUnit(uint32_t fragmentBytes, bool start) const;
    // A fragment of a slice was gathered; start: its unit's first. Keeps the sizes of the
    // unit's fragments for MarkerEndsFragmentedUnit.
    void NoteFragment(uint32_t fragmentBytes, bool start);
    // The unit is held at its marker, and ends unless the next payload taken goes on with it.
    // time, sequence: the fragment's; type: its unit's.
    void HoldUnit(int64_t time, int64_t sequence, uint8_t type);
    // The unit ended at its marker without its end bit (MarkerEndsFragmentedUnit): a next
    // payload that goes on with it shows the sender marks fragments that are not the last.
    void EndUnitAtMarker(uint8_t type);
    bool UnitHeld() const { return held_; }
    uint8_t HeldType() const { return heldType_; }
    // Before a payload that can end a held unit is taken: the held unit ends, whole, unless the
    // payload goes on with it (goesOn: a fragment of the same unit, as the codec tells), and is
    // no longer held either way. sequence: the payload's. True when a held unit ended.
    bool EndHeldUnitUnless(bool goesOn, int64_t sequence);
    // The held unit ended: its frame is stored whole. time and sequence: the held fragment's.
    virtual void EndHeldUnit(int64_t /*time*/, int64_t /*sequence*/) {}

    int32_t codec_;
    int32_t keyFlag_ = 0;  // GOP index of the frame being gathered: 0 key, 1 other
    int64_t frameTime_ = 0;
    std::vector<uint8_t> gather_;  // grows geometrically, so gathering costs linear time
    uint32_t firstTick_ = 0;
    uint32_t lastTick_ = 0;
    int32_t frameLimit_ = -1;
    // The timestamp of the last payload taken for a picture; none before the first (any value,
    // 0 too, is a sender's first timestamp).
    std::optional<int64_t> lastTime_;
    bool passedOver_ = false;  // set by AddData, see PassedOver
    bool malformed_ = false;   // set by AddData, see Malformed
    bool endedHeld_ = false;   // set by AddData, see EndedHeldUnit
    bool endedHeldWhole_ = false;

  private:
    bool lossPending_ = false;  // a frame was dropped since the last one stored
    // What the sender does with the marker on a fragment without its end bit, once seen.
    enum class MarkerHabit : uint8_t { kUnknown, kEndsUnit, kAlsoOnMiddle };
    MarkerHabit markerHabit_ = MarkerHabit::kUnknown;
    // Bytes by which a sender that splits a unit evenly may leave a middle fragment shorter
    // than the ones before it.
    static constexpr uint32_t kSplitSlack = 2;
    // The open fragmented unit's fragments so far (see NoteFragment): how many, the largest,
    // and whether all had one size.
    uint32_t unitFragments_ = 0;
    uint32_t largestFragment_ = 0;
    bool fragmentsOfOneSize_ = true;
    bool held_ = false;           // a unit is held, see HoldUnit
    bool endedAtMarker_ = false;  // a unit ended at once at its marker, see EndUnitAtMarker
    int64_t heldTime_ = 0;        // the held fragment's timestamp
    int64_t heldSequence_ = 0;    // and sequence number
    uint8_t heldType_ = 0;        // the type of its unit
    std::unique_ptr<AssembledFrame> frame_;
    std::vector<std::unique_ptr<AssembledFrame>> waiting_;
};
