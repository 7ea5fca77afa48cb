// labels: slow
// Seeded random sequences of command 15, pause, resume, steps, speeds and seeks, sent to
// an NVR player against the loopback NVR (H264) at random moments, some with a decode held across
// the command: every picture is FFmpeg's own decode of its frame and follows the direction of play,
// backward play and steps show their pictures in time, and backward play's play time never runs
// ahead of the picture (tests/support/TurnProperty.h). A failure names its row and seed; set
// TARV_TURN_ROW and TARV_TURN_SEED to replay it, TARV_TURN_SEEDS=N for a longer soak.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TurnProperty.h"

namespace {

using tarv::test::TurnRow;

class TurnNvrH264 : public ::testing::TestWithParam<TurnRow> {};

TEST_P(TurnNvrH264, EveryPictureFollowsTheCommands) {
    tarv::test::CheckTurnRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, TurnNvrH264,
                         ::testing::ValuesIn(tarv::test::TurnRows(tarv::test::TestVideoCodec::H264,
                                                                  true)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
