// What one preview worker of the time-divided search gets and gives back. The worker reads the
// handle and the time, writes only picture, and then signals done; the user-interface thread
// reads picture once done has been delivered to it. The parameter is shared between the worker
// and the search, so either may end first.
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <string>

#include "app/WaitForObjectsPumpingMessages.h"

struct PreviewWorkerParam {
    std::string handle;  // a copy: the search may close its player while the worker runs
    int64_t time = 0;    // the cell's start
    QImage picture;      // the worker's result, null when the engine gave none
    std::unique_ptr<CompletionEvent> done;
};
