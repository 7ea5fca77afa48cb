// Seeded random command sequences against a player, as a host drives it through the exported
// functions: command 15, pause, resume, a step of +1 or -1, a speed, a seek, each at a random
// moment, some with a decode held across the command (support/EngineCallHold). While the
// sequence runs every change of picture is checked:
// - the picture is bit for bit FFmpeg's decode of one frame of the recording;
// - in forward play each picture is later in display order than the one before it, and none is
//   at or before the picture shown at the last command; in backward play (and after a step
//   back) each is earlier;
// - steps are served in turn, each from the place the one before it chose, and each step's
//   picture is judged by its rule, also when it comes after later commands: in file-list play
//   a step goes to the next key frame (+1) or the one before (-1), and its picture lies that way
//   from its place (a range when the step before it showed nothing); against the NVR a step
//   shows exactly the last picture, in display order, of the frames from the key frame at or
//   before the frame the NVR stepped to up to that frame (the loopback NVR reports it);
// - the first picture of backward play comes within one backward period of command 15, and a
//   step taken from a settled pause shows its picture within 1 s (each with slack for a slow
//   sanitizer build on a loaded machine); a decode held before a command stops the clock of
//   the picture due, and what was due is judged up to the moment the hold caught it;
// - in file-list play, after a turn is undone at normal speed, and against the NVR after play
//   resumed from steps, the next picture is the one after the picture shown (or after a step's
//   picture that shows first), and the pictures after it follow one by one; it comes within 1 s
//   (after the frames an NVR that resumes from the key frame on screen sends again first, at
//   its pace);
// - in backward play the play time is never later than the picture shown;
// - in the rows of camera recordings, no command call waits behind anything but its own answer
//   (whatever the NVR does with ACK_CMD).
//
// A row names the recording and the source: the codec, 0-2 B-frames, key frames on whole
// seconds or in mid-second, a key frame every 1 s or 10 s, and file-list play or NVR play
// against the loopback NVR (whose backward frames carry running ids or their own frame
// numbers; a seek there restarts forward play at the clip's start, a seek back between forward
// runs). The NVR rows of camera recordings are H.264 at 1920x1080, 25 or 30 frames a second,
// with groups of 50 to 300 frames (past the chain an NVR stream keeps by default), every frame
// filled out with filler data to the size of an 8 Mbit/s stream (key frames 200 kB, the others
// 33 kB: a group of 300 frames is about 10 MB); a command after a step comes 0-300 ms after it,
// and the loopback NVR answers ACK_CMD at once, 100-900 ms late or never, by the seed.
//
// Seeds: each row has a fixed seed. TARV_TURN_SEEDS=N runs seeds 1..N instead (a soak), or
// B+1..B+N with TARV_TURN_SEED_BASE=B (CI's seeds lie in 1..1000), TARV_TURN_SEED=S runs seed S
// alone and TARV_TURN_ROW=NAME runs that row alone (the others skip), so a failure's row and seed
// replay it. TARV_TURN_TRACE=1 prints every seed's trace (scripts/soak-turn-property.sh soaks).
//
// Every picture is seen: from the start of play each decode waits at a gate
// (support/EngineCallHold) until the test has looked at the picture on screen, so a picture
// shown for a moment between two looks (queued frames decoded back to back) is seen too.
//
// Threads: everything runs on the caller's thread, which must not be one that a hold or the
// gate catches (the test's own thread arms the holds and opens the gate).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestEncoder.h"

namespace tarv::test {

enum class TurnSource { FileList, NvrRunningIds, NvrOwnIds };

struct TurnRow {
    const char* name;
    TestVideoCodec codec;
    TurnSource source;
    int bFrames;
    bool midSecondKeys;  // key frames half a second after whole seconds (the first at 0)
    int gopSeconds;      // a key frame every 1 s or 10 s
    // Camera recordings (NVR rows): 0 and false keep the small recording of 250 frames.
    int gopFrames = 0;    // > 0: a key frame every gopFrames frames, in place of gopSeconds
    int frames = 0;       // > 0: frames of the recording, in place of 250
    int fps = 0;          // > 0: frames a second, in place of 10
    bool fullHd = false;  // 1920x1080 (H.264), every frame filled out to an 8 Mbit/s stream's size
    // Commands 0-300 ms after a step, and ACK_CMD answered at once, late or never (by the seed).
    bool anyMoment = false;
};

// The rows of one codec, file-list or NVR: together the rows of every codec and source cover
// every pair of values of the matrix.
std::vector<TurnRow> TurnRows(TestVideoCodec codec, bool nvr);
// Whether the row runs (TARV_TURN_ROW unset, or naming it).
bool TurnRowSelected(const TurnRow& row);
// The seeds the row runs.
std::vector<uint64_t> TurnSeeds(const TurnRow& row);
// Plays the row's recording and runs the sequence of the seed; answers the faults found (empty
// when none) and the command trace with what was seen (always filled).
std::string RunTurnSequence(const TurnRow& row, uint64_t seed, std::string* trace);
// A suite's test body: runs every seed of the row (skipped when TARV_TURN_ROW names another)
// and fails with the row, the seed, how to replay it and the trace for each seed with faults.
void CheckTurnRow(const TurnRow& row);

}  // namespace tarv::test
