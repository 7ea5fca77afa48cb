/*
 * Acknowledges whenever a wait of intervalMs_ runs out unsignalled; wake_ ends that wait and is
 * also passed to Acknowledge as an abort event.
 */
#include "engine/NvrAckThread.h"

#include "engine/NvrControlConnection.h"

NvrAckThread::NvrAckThread(std::shared_ptr<NvrControlConnection> control, int64_t intervalMs)
    : control_(std::move(control)), intervalMs_(intervalMs) {
    thread_ = std::thread(&NvrAckThread::Run, this);
}

NvrAckThread::~NvrAckThread() {
    Stop();
}

void NvrAckThread::Stop() {
    running_.store(false);
    wake_.Set();
    // A thread cannot join itself, and a repeated Stop finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void NvrAckThread::Run() {
    while (running_.load()) {
        if (wake_.Wait(intervalMs_)) {
            break;
        }
        if (control_ && running_.load()) {
            control_->Acknowledge({&wake_});
        }
    }
}
