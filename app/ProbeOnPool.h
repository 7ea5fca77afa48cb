// The probes of a playlist's camera list files: every path probed on the probe pool while the
// user-interface thread goes on handling events; the playlist's ProbeRunner.
#pragma once

#include <QStringList>
#include <memory>
#include <vector>

#include "app/ParserMediaFileThread.h"

// Probes paths on a ProbeBatch without its minimum duration and returns the jobs in the order of
// paths, numbered from 1. Waits with the message-pumping wait, so it runs on the thread that
// owns the event loop (the user-interface thread), whose events go on being handled meanwhile.
std::vector<std::unique_ptr<ParserMediaFileThread>> ProbeOnPool(const QStringList& paths);
