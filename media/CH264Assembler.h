// H.264 assembler: RTP payloads (RFC 6184: single NAL units, STAP-A, FU-A) or whole Annex B
// frames of an HTTP stream become Annex B frames, every NAL unit behind a start code, and the
// last SPS and PPS in front of every IDR frame.
//
// Contract:
// - A frame ends at the payload that carries the marker (marker 1), or at every slice where
//   the transport has no marker (-1); the units of a STAP-A with the marker all go into the
//   frame it ends. A fragment that carries the marker without the end bit ends its unit at once
//   when CAssembler::MarkerEndsFragmentedUnit says so (the sender is seen to leave the end bit
//   off, or the fragment is clearly shorter than those before it); otherwise it ends the unit
//   only when the next payload taken does not go on with it (a fragment of the same unit and
//   timestamp without the start bit goes on): its frame waits for that payload, so a sender
//   that marks middle fragments never has a picture handed on cut. A unit with data for
//   the picture (a slice, a fragment of one, a whole Annex B frame) with a new RTP timestamp also
//   ends a frame whose marker was lost, so two pictures are never glued together; so does a
//   malformed STAP-A, whose lost units were its own timestamp's. Units that are no slice (parameter
//   sets, SEI, delimiters and the rest), whole, aggregated or fragmented, never end one by a
//   timestamp of their own, and with the marker end only a frame of their own timestamp (parameter
//   sets not even that).
// - Only slices make a frame, and only a frame that holds an IDR slice is a key frame (GOP
//   index 0). A fragmented unit is taken as the same unit whole: SPS and PPS fragments are
//   gathered apart and replace the copy at their end (a parameter set whose start was lost is
//   dropped); the fragments of other units that are no slice are left out.
// - A payload that holds no slice data and ends no frame is passed over (PassedOver), so the
//   receiver hands a loss seen at it on to the next picture data.
// - A frame that ends while a fragmented unit in it is open (other than by that unit's marker
//   as above), or that holds a fragmented unit cut by a later unit, is cut: it is stored with
//   kLossWithin, so it is never decoded and decoding waits for the next key frame.
// - Every size read from a payload is checked against the payload: an aggregation unit whose
//   size is 0 or passes the payload ends the walk; payloads too short for their headers are
//   ignored.
// - A payload of a unit type H.264 reserves or leaves unspecified and the payload format does
//   not use (0 without a start code, 17, 18, 22, 23, 30, 31), alone, in a fragmentation unit
//   or as every unit of a STAP-A, or an empty one, is passed over (PassedOver): it ends no
//   frame, whatever its timestamp and marker. Such units among others of a STAP-A are left
//   out. Types H.264 defines are taken as ever. A payload that holds no unit (a STAP-A whose
//   first size is 0 or that ends inside it, an FU-A without fragment data: an indicator
//   alone, or with its FU header alone) and the payloads of the interleaved packetization
//   mode, which this assembler does not take (STAP-B, MTAP16, MTAP24, FU-B), are passed over
//   the same way.
// - A STAP-A whose unit passes its end, or a middle or end fragment while no fragmented unit
//   of its frame is open (its start lost), is malformed (Malformed): it is taken as far as it
//   can be read, and the receiver counts it as a loss.
// - SEI and delimiter units are left out, also when they arrive fragmented, so a large SEI in
//   front of an IDR never keeps the parameter sets away from it.
// - The SPS and PPS copies come from the stream or from SetH264ParameterSet (a session
//   description) and live as long as the assembler; empty copies are not written.
#pragma once

#include <vector>

#include "media/CAssembler.h"
#include "media/CodecType.h"

class CH264Assembler : public CAssembler {
  public:
    CH264Assembler() : CAssembler(CODEC_H264) {}
    void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                 int32_t marker, int32_t mode, int32_t flags) override;
    void SetH264ParameterSet(const uint8_t* bytes, uint32_t length, bool picture) override;

    const std::vector<uint8_t>& Sps() const { return sps_; }
    const std::vector<uint8_t>& Pps() const { return pps_; }

  private:
    void AddUnit(int64_t time, int64_t sequence, const uint8_t* unit, uint32_t n, int32_t marker);
    // Before a unit with data for the picture: a new timestamp ends the frame being gathered.
    void EndFrameOnNewTime(int64_t time, int64_t sequence, int32_t marker);
    // A unit begins in the frame being gathered (or a new frame begins).
    void BeginUnit(int64_t time, uint32_t now);
    void GatherStartCode();
    void GatherParameterSets();
    void StoreAndCount(int64_t time, int64_t sequence, int32_t gop, bool limited);
    // A fragment of an SPS or PPS: gathered apart, it replaces the copy at its end, and at a
    // marker without the end bit (a fragment that goes on with it replaces it again).
    void AddParameterSetFragment(const uint8_t* unit, uint32_t n, bool start, bool end,
                                 bool marker);
    // True when a fragment with this FU header and timestamp goes on with the held unit.
    bool GoesOn(int64_t time, uint8_t fuHeader) const;
    // The held unit ended at its marker: the frame is stored whole, with the frame's timestamp
    // and the held fragment's sequence number.
    void EndHeldUnit(int64_t time, int64_t sequence) override;

    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    int32_t frameCount_ = 0;
    bool fragmentOpen_ = false;      // a fragmented unit's start was gathered and its end not yet
    bool unitCut_ = false;           // the frame being gathered holds a fragmented unit cut short
    bool tookPicture_ = false;       // the payload being taken held data for the picture
    bool tookParameterSet_ = false;  // the payload being taken held an SPS or PPS
    // The SPS or PPS whose fragments are being gathered (header byte first); empty when none.
    std::vector<uint8_t> parameterSet_;
};
