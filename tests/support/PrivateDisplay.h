// An X server of the test's own (Xvfb on a free display number), so that windows a suite reads
// back are never covered by the windows of suites running beside it on the shared display.
// Start sets DISPLAY for this process; the destructor ends the server it started.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarv::test {

class PrivateDisplay {
  public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts Xvfb with one screen of the size (24-bit) and waits up to 20 s for it to answer;
    // false (DISPLAY left as it was) when it could not be started.
    bool Start(int width, int height);
    const std::string& Name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace tarv::test
