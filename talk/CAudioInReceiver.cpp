#include "talk/CAudioInReceiver.h"

CAudioInReceiver::CAudioInReceiver() = default;

CAudioInReceiver::~CAudioInReceiver() {
    Stop();
}

void CAudioInReceiver::SetCallback(ICameraControl* callback) {
    std::lock_guard<std::mutex> g(lock_);
    callback_ = callback;
}

ICameraControl* CAudioInReceiver::Callback() {
    std::lock_guard<std::mutex> g(lock_);
    return callback_;
}

bool CAudioInReceiver::Open(const std::string& h, int p) {
    host = h;
    port = p;
    return false;
}

void CAudioInReceiver::Stop() {
    startFlag = 0;
}
