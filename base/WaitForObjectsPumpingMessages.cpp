/*
 * Drops null entries from a list of events, then blocks the calling thread in WaitAll on the rest.
 */
#include "base/WaitForObjectsPumpingMessages.h"

#include "base/DebugTrace.h"

void WaitForObjectsPumpingMessages(const std::vector<tarv::Event*>& handles) {
    if (handles.empty()) {
        DebugTrace("Wait Size is 0!\r\n");
        return;
    }
    std::vector<tarv::Event*> valid;
    valid.reserve(handles.size());
    for (tarv::Event* e : handles) {
        if (e != nullptr) {
            valid.push_back(e);
        }
    }
    if (valid.size() != handles.size()) {
        DebugTrace("[wait] %zu null handles skipped\n", handles.size() - valid.size());
        // With some events left, the wait still goes ahead for those.
        if (valid.empty()) {
            return;
        }
    }
    tarv::WaitAll(valid);
}
