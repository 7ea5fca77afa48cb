/*
 * Keeps an ordered list of senders behind one mutex, so adding, removing and detaching never
 * interleave; destruction runs the same detach loop over whatever is still registered.
 */
#include "hwdecode/CLogManager.h"

#include <algorithm>

namespace hwdecode {

CLogManager::~CLogManager() {
    // Not virtual dispatch on purpose: the derived part is gone already.
    CLogManager::RemoveAllSenders();
}

void CLogManager::AddSender(CLogSender* sender) {
    std::lock_guard<std::mutex> guard(sendersLock_);
    senders_.push_back(sender);
}

void CLogManager::RemoveSender(CLogSender* sender) {
    std::lock_guard<std::mutex> guard(sendersLock_);
    auto it = std::find(senders_.begin(), senders_.end(), sender);
    if (it != senders_.end()) {
        senders_.erase(it);
    }
}

void CLogManager::RemoveAllSenders() {
    std::lock_guard<std::mutex> guard(sendersLock_);
    while (!senders_.empty()) {
        CLogSender* first = senders_.front();
        // AddSender accepts null, so a null entry can turn up here; it is erased without a call.
        if (first != nullptr) {
            first->DetachLogManager();
        }
        senders_.erase(senders_.begin());
    }
}

std::vector<CLogSender*> CLogManager::Senders() {
    std::lock_guard<std::mutex> guard(sendersLock_);
    // Copied under the lock, so callers can walk it freely.
    return senders_;
}

}  // namespace hwdecode
