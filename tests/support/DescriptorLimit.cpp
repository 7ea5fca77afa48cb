#include "tests/support/DescriptorLimit.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarv::test {

DescriptorLimit::DescriptorLimit() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
        return;
    }
    // The kernel hands out the lowest free number, so the next descriptor would get this one.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) {
        return;
    }
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorLimit::~DescriptorLimit() {
    if (active_) {
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
}

}  // namespace tarv::test
