#include "engine/CCameraControl.h"

#include <algorithm>

CCameraControl::CCameraControl() {
    monitor_ = std::make_unique<CSystemMonitor>(this);
}

CCameraControl::~CCameraControl() {
    StopMonitor();
}

void CCameraControl::StopMonitor() {
    if (monitor_) {
        monitor_->StopMonitor();
        monitor_->SetTarget(nullptr);
    }
}

void CCameraControl::OnVideoLost() {
    monitor_->Schedule(0, generation_.load());
}

void CCameraControl::OnTalkClosed() {
    monitor_->Schedule(2, generation_.load());
}

void CCameraControl::OnAudioLost() {
    monitor_->Schedule(3, generation_.load());
}

std::shared_ptr<CReceiver> CCameraControl::VideoReceiver() {
    std::lock_guard<std::mutex> lock(receiversLock_);
    return video_;
}

std::shared_ptr<CReceiver> CCameraControl::AudioReceiver() {
    std::lock_guard<std::mutex> lock(receiversLock_);
    return audio_;
}

void CCameraControl::SwapReceivers(std::shared_ptr<CReceiver>* video,
                                   std::shared_ptr<CReceiver>* audio) {
    std::lock_guard<std::mutex> lock(receiversLock_);
    std::swap(video_, *video);
    std::swap(audio_, *audio);
}

void CCameraControl::AttachSinks(CReceiver& receiver) {
    std::vector<IReceiveFrame*> sinks;
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        sinks = sinks_;
    }
    for (IReceiveFrame* sink : sinks) {
        receiver.AddSink(sink);
    }
}

void CCameraControl::AddSink(IReceiveFrame* sink) {
    if (sink == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
            sinks_.push_back(sink);
        }
    }
    if (auto video = VideoReceiver()) {
        video->AddSink(sink);
    }
}

void CCameraControl::RemoveSink(IReceiveFrame* sink) {
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    }
    if (auto video = VideoReceiver()) {
        video->RemoveSink(sink);
    }
}

void CCameraControl::SetKeyFramesOnly(bool on) {
    if (auto video = VideoReceiver()) {
        video->SetKeyFramesOnly(on);
    }
}
