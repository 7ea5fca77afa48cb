#include "engine/CSystemMonitor.h"

CSystemMonitor::CSystemMonitor(ISchedulerTarget* first, bool start) : CScheduler(first) {
    CSystemAnalytics::SetWake(&wake_);
    CScheduler::SetWake(&wake_);
    CGarbageCollector::SetWake(&wake_);
    if (start) {
        Start();
    }
}

CSystemMonitor::~CSystemMonitor() {
    QOVABaseThread::Stop();
}

void CSystemMonitor::StopMonitor() {
    QOVABaseThread::Stop();
    ClearCommands();
}

void CSystemMonitor::Pass() {
    CSystemAnalytics::Tick();
    CScheduler::Tick();
    CGarbageCollector::Tick();
}

bool CSystemMonitor::Busy() {
    return PendingCommands() > 0 || HeldFrames() > 0 || HasEntries();
}

uint32_t CSystemMonitor::Run() {
    for (;;) {
        // A stop clears the run flag before it wakes the thread, so a wake dropped here is
        // a stop seen by the test below.
        wake_.BeginPass();
        if (!IsRunning()) {
            break;
        }
        Pass();
        wake_.Sleep(kPeriodMs, [this] { return Busy(); });
    }
    return 0;
}
