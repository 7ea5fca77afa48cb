#include "engine/CSystemMonitor.h"

#include "platform/Clock.h"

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
    while (IsRunning()) {
        Pass();
        tarv::Clock().WaitMs(wake_, Busy() ? kPeriodMs : -1);
    }
    return 0;
}
