// One cell of a time-divided search level: a stretch of the search player's time line and the
// preview picture taken at its start.
#pragma once

#include <QImage>
#include <cstdint>

struct TimeSearchCell {
    int64_t start = 0;  // seconds on the search player's time line
    int64_t end = 0;
    // The preview at start, top-down; null until the engine delivered one (or when it could
    // not). Written on the user-interface thread only.
    QImage picture;
};
