// H.265 assembler: RTP payloads (RFC 7798: single NAL units, aggregation packets,
// fragmentation units) become Annex B frames, with the last VPS, SPS and PPS in front of every
// IRAP picture (types 16 to 21) that begins a frame.
//
// Contract:
// - A frame ends when a slice with a new timestamp arrives (the frame then carries that
//   payload's timestamp and sequence), or at the payload of its timestamp that carries the RTP
//   marker, which closes the access unit without waiting for the next one. A fragment that
//   carries the marker without the end bit ends its unit at once when
//   CAssembler::MarkerEndsFragmentedUnit says so (the sender is seen to leave the end bit off,
//   or the fragment is clearly shorter than those before it); otherwise it ends the unit only
//   when the next payload taken does not go on with it (a fragment of the same unit and
//   timestamp without the start bit goes on): its frame waits for that payload, so a sender
//   that marks middle fragments never has a picture handed on cut. Units that are no slice
//   (parameter sets, SEI, delimiters and the rest), whole, aggregated or fragmented, end no frame
//   by a timestamp of their own; a payload of parameter sets alone ends none by the marker either,
//   while one that also carried a slice (a key picture aggregated with its parameter sets) does.
// - The first IRAP picture gets the parameter sets in front of it whatever its timestamp.
// - Only slices make a frame, and only a frame that holds an IRAP slice is a key frame (GOP
//   index 0). Parameter sets sent in fragments are gathered apart and replace the copy at
//   their end (one whose start was lost is dropped); fragments of other units that are no
//   slice are left out. End of sequence or bitstream and filler units are kept behind the
//   slices of their own access unit and left out elsewhere.
// - A payload that holds no slice data and ends no frame is passed over (PassedOver), so the
//   receiver hands a loss seen at it on to the next picture data.
// - A frame that ends while a fragmented unit in it is open (other than by that unit's marker
//   as above), or that holds a fragmented unit cut by a later unit, is cut: it is stored with
//   kLossWithin, so it is never decoded and decoding waits for the next key frame.
// - With mode 1 (the stream carries decoding-order numbers) the DONL of single units and
//   fragmentation units and the DOND of later aggregated units are removed, so no unit keeps
//   foreign bytes.
// - Prefix and suffix SEI and access unit delimiters are left out, also when fragmented, so a
//   large SEI in front of an IRAP picture never keeps the parameter sets away from it.
// - A payload shorter than 3 bytes, or of a unit type H.265 reserves (10-15, 22-31, 41-47) or
//   that neither H.265 nor the payload format specifies (51-63), alone, in a fragmentation
//   unit or as every unit of an aggregation packet, is passed over (PassedOver): it ends no
//   frame, whatever its timestamp and marker. Such units among others of an aggregation
//   packet are left out. Types H.265 defines, and 48-50 of the payload format, are taken as
//   ever.
// - An aggregation packet whose unit passes its end, or a middle or end fragment while no
//   fragmented unit of its frame is open (its start lost), is malformed (Malformed): it is
//   taken as far as it can be read, and the receiver counts it as a loss.
// - Every size read from a payload is checked against the payload.
#pragma once

#include <vector>

#include "media/CAssembler.h"
#include "media/CodecType.h"

class CH265Assembler : public CAssembler {
  public:
    CH265Assembler() : CAssembler(CODEC_H265) {}
    void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                 int32_t marker, int32_t mode, int32_t flags) override;
    // which: 0 VPS, 1 SPS, 2 PPS; the copy is kept behind its start code.
    void SetH265ParameterSet(const uint8_t* bytes, uint32_t length, int which) override;

    const std::vector<uint8_t>& Vps() const { return vps_; }
    const std::vector<uint8_t>& Sps() const { return sps_; }
    const std::vector<uint8_t>& Pps() const { return pps_; }

  private:
    // One NAL unit (without DONL) of a single-unit or aggregation packet.
    void AddUnit(int64_t time, int64_t sequence, const uint8_t* unit, uint32_t n);
    void AddFragment(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                     int32_t marker, int32_t mode);
    // A fragment of a VPS, SPS or PPS (header: the rebuilt 2-byte unit header): gathered apart,
    // it replaces the copy at its end.
    // At a marker without the end bit it replaces the copy too, and a fragment that goes on
    // with it replaces the copy again.
    void AddParameterSetFragment(const uint8_t* header, const uint8_t* bytes, uint32_t n,
                                 bool start, bool end, bool marker);
    // True when a fragment with this FU header and timestamp goes on with the held unit.
    bool GoesOn(int64_t time, uint8_t fuHeader) const;
    // The held unit ended at its marker: the frame is stored whole, with that fragment's
    // timestamp and sequence number.
    void EndHeldUnit(int64_t time, int64_t sequence) override;
    // Stores the gathered frame when this payload's timestamp begins a new one.
    void EndFrameOnNewTime(int64_t time, int64_t sequence);
    void StoreNow(int64_t time, int64_t sequence);
    // A unit begins in the frame being gathered: an open fragmented unit is cut short.
    void BeginUnit();
    void GatherParameterSets();

    std::vector<uint8_t> vps_;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    bool fragmentOpen_ = false;      // a fragmented unit's start was gathered and its end not yet
    bool unitCut_ = false;           // the frame being gathered holds a fragmented unit cut short
    bool tookPicture_ = false;       // the payload being taken held data for the picture
    bool tookParameterSet_ = false;  // the payload being taken held a parameter set
    // The parameter set whose fragments are being gathered (unit header first); empty when
    // none.
    std::vector<uint8_t> parameterSet_;
};
