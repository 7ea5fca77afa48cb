/*
 * Opens channels in parallel, each on a worker of its own, and finishes them on the thread that
 * waits. Start launches the worker, Run does the open and signals, and Complete applies the result
 * once, whether the signal or RunChannelCommands reaches it first.
 */
#include "app/CMPlayerCommandThread.h"

#include <memory>

#include "app/WaitForObjectsPumpingMessages.h"

CMPlayerCommandThread::~CMPlayerCommandThread() {
    Join();
}

void CMPlayerCommandThread::Join() {
    if (worker_.joinable())
        worker_.join();
}

void CMPlayerCommandThread::Start() {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
    // joined first.
    Join();
    completed_ = false;
    if (doneEvent)
        connect(doneEvent, &CompletionEvent::signalled, this, &CMPlayerCommandThread::Complete,
                static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
    worker_ = std::thread([this] { ThreadProc(this); });
}

unsigned CMPlayerCommandThread::ThreadProc(CMPlayerCommandThread* command) {
    command->Run();
    return 0;
}

void CMPlayerCommandThread::Run() {
    if (player && command == kOpen)
        result_ = player->Open();
    // The rest touches the pane and belongs to the user-interface thread (Complete).
    if (doneEvent)
        doneEvent->Signal();
}

void CMPlayerCommandThread::Complete() {
    if (completed_)
        return;
    completed_ = true;
    if (player && command == kOpen) {
        player->FinishOpen(result_);
        player->ApplyOsd(showName, showTime, posSeconds);
    }
}

void RunChannelCommands(const std::vector<CMPlayerCommandThread*>& commands) {
    // Commands that arrive meanwhile run after the opened channels have been completed.
    PumpingWaitScope scope;
    std::vector<std::unique_ptr<CompletionEvent>> events;
    std::vector<CompletionEvent*> waitList;
    for (CMPlayerCommandThread* c : commands) {
        if (!c)
            continue;
        // Each event is held by pointer, so its address stays valid while the vector grows.
        events.push_back(std::make_unique<CompletionEvent>());
        c->doneEvent = events.back().get();
        waitList.push_back(c->doneEvent);
        c->Start();
    }
    WaitForObjectsPumpingMessages(waitList);
    for (CMPlayerCommandThread* c : commands) {
        if (!c)
            continue;
        // The worker can still be inside Signal, so it has to end before the event is let go.
        c->Join();
        c->doneEvent = nullptr;
        c->Complete();
    }
}
