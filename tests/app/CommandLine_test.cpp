/*
 * Feeds lists of arguments to ParseCommandLine and compares each field of the result with a row of
 * kCases. The rows fix these rules: the last argument is the path even if it spells a switch, a
 * value switch takes the argument after it, and an unknown switch is passed over. A switch in last
 * place can still act, as -showseekbar does after another argument, but a lone argument is just a
 * path.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
    // Becomes the end of the gtest name, so it must be unique in the table and hold just letters
    // and digits.
    const char* name;
    QStringList args;
    bool hasItem;
    QString path;
    QString cameraName;
    QString subPath;
    QString gpsPath;
    QString metadataPath;
    // Signed, since " -12s" gives -12; text without leading digits gives 0.
    int offset;
    bool seekBar;
};

class CommandLineTable : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTable, ParsesItem) {
    const CommandLineCase& c = GetParam();
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.hasItem, c.hasItem);
    EXPECT_EQ(cl.path, c.path);
    EXPECT_EQ(cl.cameraName, c.cameraName);
    EXPECT_EQ(cl.subPath, c.subPath);
    EXPECT_EQ(cl.gpsPath, c.gpsPath);
    EXPECT_EQ(cl.metadataPath, c.metadataPath);
    EXPECT_EQ(cl.startOffset, c.offset);
    EXPECT_EQ(cl.showSeekBar, c.seekBar);
}

// Rows are filled by position, so a new field in the middle of CommandLineCase shifts the values
// after it. In ValueThatSpellsASwitch, -cameraname takes "-sub" as the name, then "-sub" is itself
// visited and takes "/rec/x.avi", which is also the path.
const CommandLineCase kCases[] = {
    {"Nothing", {}, false, "", "", "", "", "", 0, false},
    {"OneArgumentWithSpaces",
     {"/rec/my file.avi"},
     true,
     "/rec/my file.avi",
     "",
     "",
     "",
     "",
     0,
     false},
    {"OneArgumentQuotesDropped",
     {"\"/rec/a b.nvr\""},
     true,
     "/rec/a b.nvr",
     "",
     "",
     "",
     "",
     0,
     false},
    // A single argument is a file name even when it spells a switch.
    {"OneArgumentIsNeverASwitch", {"-showseekbar"}, true, "-showseekbar", "", "", "", "", 0, false},
    {"EverySwitch",
     {"-showseekbar", "-offset", "30", "-cameraname", "Gate", "-sub", "/s/a.sub", "-gps",
      "/s/a.gps", "-metadata", "/s/a.metadata", "/rec/a.avi"},
     true,
     "/rec/a.avi",
     "Gate",
     "/s/a.sub",
     "/s/a.gps",
     "/s/a.metadata",
     30,
     true},
    {"OffsetAndCameraName",
     {"-offset", "30", "-cameraname", "Front door", "/rec/x.nvr"},
     true,
     "/rec/x.nvr",
     "Front door",
     "",
     "",
     "",
     30,
     false},
    // A value that spells a switch acts as that switch too.
    {"ValueThatSpellsASwitch",
     {"-cameraname", "-sub", "/rec/x.avi"},
     true,
     "/rec/x.avi",
     "-sub",
     "/rec/x.avi",
     "",
     "",
     0,
     false},
    {"OffsetNotANumber",
     {"-offset", "abc", "/rec/x.avi"},
     true,
     "/rec/x.avi",
     "",
     "",
     "",
     "",
     0,
     false},
    {"OffsetLeadingDigits",
     {"-offset", " -12s", "/rec/x.avi"},
     true,
     "/rec/x.avi",
     "",
     "",
     "",
     "",
     -12,
     false},
    {"OffsetHugeIsClamped",
     {"-offset", "99999999999999", "/rec/x.avi"},
     true,
     "/rec/x.avi",
     "",
     "",
     "",
     "",
     2147483647,
     false},
    // The last argument is a switch without a value: nothing past the list is read, and it is the
    // path (which then fails the probe by its extension).
    {"LastArgumentIsValueSwitch",
     {"/rec/x.avi", "-cameraname"},
     true,
     "-cameraname",
     "",
     "",
     "",
     "",
     0,
     false},
    {"LastArgumentIsOffset",
     {"-sub", "/s/a.sub", "-offset"},
     true,
     "-offset",
     "",
     "/s/a.sub",
     "",
     "",
     0,
     false},
    {"LastArgumentIsSeekBar",
     {"/rec/x.avi", "-showseekbar"},
     true,
     "-showseekbar",
     "",
     "",
     "",
     "",
     0,
     true},
    {"SwitchesAreCaseSensitive",
     {"-CameraName", "Gate", "/rec/x.avi"},
     true,
     "/rec/x.avi",
     "",
     "",
     "",
     "",
     0,
     false},
};

// Names each test after its row, as in Table/CommandLineTable.ParsesItem/EverySwitch, so a failure
// points at the row without counting.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
