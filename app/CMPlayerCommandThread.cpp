#include "app/CMPlayerCommandThread.h"

#include <QMetaObject>
#include <memory>

#include "app/WaitForObjectsPumpingMessages.h"

CMPlayerCommandThread::~CMPlayerCommandThread() {
    if (worker_.joinable())
        worker_.join();
}

void CMPlayerCommandThread::Start() {
    if (worker_.joinable())
        worker_.join();
    worker_ = std::thread([this] { ThreadProc(this); });
}

unsigned CMPlayerCommandThread::ThreadProc(CMPlayerCommandThread* command) {
    command->Run();
    return 0;
}

void CMPlayerCommandThread::Run() {
    if (player && command == kOpen)
        result_ = player->Open();
    // The rest touches the pane: hand it to the user-interface thread, which owns this object.
    QMetaObject::invokeMethod(
        this, [this] { Complete(); }, Qt::QueuedConnection);
}

void CMPlayerCommandThread::Complete() {
    if (player && command == kOpen) {
        player->FinishOpen(result_);
        player->ApplyOsd(showName, showTime, posSeconds);
    }
    if (doneEvent)
        doneEvent->Signal();
}

void RunChannelCommands(const std::vector<CMPlayerCommandThread*>& commands) {
    std::vector<std::unique_ptr<CompletionEvent>> events;
    std::vector<CompletionEvent*> waitList;
    for (CMPlayerCommandThread* c : commands) {
        if (!c)
            continue;
        events.push_back(std::make_unique<CompletionEvent>());
        c->doneEvent = events.back().get();
        waitList.push_back(c->doneEvent);
        c->Start();
    }
    WaitForObjectsPumpingMessages(waitList);
    for (CMPlayerCommandThread* c : commands)
        if (c)
            c->doneEvent = nullptr;
}
