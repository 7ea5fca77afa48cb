// While an object lives, the process cannot open another file descriptor: the soft limit on
// open descriptors is lowered to the lowest free number, so socket(), open() and the like fail
// with EMFILE as on an exhausted system. The destructor restores the limit.
//
// Contract: the whole process is affected, so keep the scope short and open nothing else
// (no peers, no files) inside it.
#pragma once

#include <sys/resource.h>

namespace tarv::test {

class DescriptorLimit {
  public:
    DescriptorLimit();
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // False when the limit could not be lowered (the test cannot rely on it).
    bool Active() const { return active_; }

  private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace tarv::test
