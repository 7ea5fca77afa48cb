/*
 * Cancel, hook registration and hook removal share one lock, so an action has either finished
 * before its hook's destructor returns or never runs.
 */
#include "base/CancelToken.h"

#include <algorithm>

void CancelToken::Cancel() {
    std::lock_guard<std::mutex> guard(hooksLock_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    event_.Set();
    for (Hook* hook : hooks_) {
        hook->action_();
    }
}

CancelToken::Hook::Hook(CancelToken* token, std::function<void()> action)
    : token_(token), action_(std::move(action)) {
    if (token_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(token_->hooksLock_);
    // Tested under the lock: a Cancel that is already over won't walk the list again.
    if (token_->IsCancelled()) {
        action_();
        return;
    }
    token_->hooks_.push_back(this);
}

CancelToken::Hook::~Hook() {
    if (token_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(token_->hooksLock_);
    auto& hooks = token_->hooks_;
    hooks.erase(std::remove(hooks.begin(), hooks.end(), this), hooks.end());
}
