// The state a receiver reports to its owner.
#pragma once

#include <cstdint>

enum ReceiverStatus : int32_t {
    kReceiverInitial = 1,        // set at construction
    kReceiverReceiving = 2,      // a subclass saw data arrive
    kReceiverConnectFailed = 3,  // the socket loop's connect was refused or failed
    kReceiverTimedOut = 4,       // a subclass saw no data within its time-out
};
