// Collects render-log lines from its senders. The senders are registered in order (the same
// sender may be registered more than once) and are not owned; deleting a manager detaches every
// sender still registered, once per registration.
//
// Threads: AddSender, RemoveSender and RemoveAllSenders are ordered by sendersLock_, which is held
// while a sender is detached (the sender takes its own lock inside). WriteLog runs on the sending
// thread without that lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hwdecode/CLogSender.h"

namespace hwdecode {

class CLogManager {
  public:
    CLogManager() = default;
    virtual ~CLogManager();
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    virtual void AddSender(CLogSender* sender);
    // Removes the first registration of the sender; nothing when it is not registered.
    virtual void RemoveSender(CLogSender* sender);
    // Detaches and removes every registration, from the first.
    virtual void RemoveAllSenders();
    // The base writes nowhere.
    virtual void WriteLog(std::u16string /*line*/) {}

    // The registrations in order (for tests).
    std::vector<CLogSender*> Senders();

  private:
    std::mutex sendersLock_;  // guards senders_
    std::vector<CLogSender*> senders_;
};

}  // namespace hwdecode
