// A source of render-log lines. A sender keeps the pointer to its manager itself; the manager
// calls DetachLogManager when it goes away before the sender, so the sender never writes to a
// manager that is gone. Lines are UTF-16 text, as the log file holds them.
#pragma once

#include <string>

namespace hwdecode {

class CLogSender {
  public:
    virtual ~CLogSender() = default;
    // Hands one line to the sender's manager, when it has one.
    virtual void SendLog(std::u16string /*line*/) {}
    // The manager is going away: forget it.
    virtual void DetachLogManager() {}
};

}  // namespace hwdecode
