// Waits until every event of a list has been signalled.
//
// In the engine there is no message queue to keep flowing, so this is a plain wait for all
// events, without a time limit. Pass auto-reset events that each worker signals once, or the
// manual-reset end events of threads (QOVA::QOVABaseThread::ThreadEnded). Each auto-reset
// event is consumed once. An empty list, or a null entry, is a caller error: the call traces
// it and returns at once (null entries are skipped) rather than failing the process.
#pragma once

#include <vector>

#include "platform/Event.h"

void WaitForObjectsPumpingMessages(const std::vector<tarv::Event*>& handles);
