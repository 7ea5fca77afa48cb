// Fontconfig keeps the configuration Pango loads for the life of the process, and the test
// support library tells the leak checker so (tests/support/TestEncoder.cpp). A suite that draws
// text without using that file's encoders links the suppressions in through this reference.
#pragma once

extern "C" const char* __lsan_default_suppressions();

namespace {
__attribute__((used)) const auto kLinkLeakSuppressions = &__lsan_default_suppressions;
}  // namespace
