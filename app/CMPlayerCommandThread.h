// One channel command on a worker thread of its own, and the protocol that runs a batch of
// them while the user-interface thread keeps handling events.
//
// Contract:
// - A command is made, started and deleted on the user-interface thread.
// - The worker runs the engine part of the command (CMplayer::Open) and nothing else, then
//   signals its done event; it calls no Qt object and no widget.
// - The done event is signalled in every case, also when the open failed or there is no player.
// - Complete, the user-interface part (CMplayer::FinishOpen, CMplayer::ApplyOsd), runs once on
//   the user-interface thread when the wait there sees the done event (Start connects it), so a
//   starter that waits with WaitForObjectsPumpingMessages itself gets the same result as one that
//   uses RunChannelCommands.
// - The destructor joins the worker.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "app/CMplayer.h"

class CompletionEvent;

class CMPlayerCommandThread : public QObject {
    Q_OBJECT
  public:
    static constexpr int kOpen = 1;

    CMPlayerCommandThread() = default;
    ~CMPlayerCommandThread() override;

    int command = 0;                       // 1 = open
    CMplayer* player = nullptr;            // not owned; null: only signal the event
    CompletionEvent* doneEvent = nullptr;  // not owned; signalled once the command is done
    bool showName = false;
    bool showTime = false;
    int32_t posSeconds = 0;  // POS display time, 0 = no POS text

    // Starts the worker on ThreadProc. User-interface thread.
    void Start();
    // Worker entry: runs Run, returns 0.
    static unsigned ThreadProc(CMPlayerCommandThread* command);
    // Worker body.
    void Run();
    // User-interface thread, after the done event: hands the opened channel to its pane. Runs
    // once per Start; later calls do nothing.
    void Complete();
    // Waits for the worker to end.
    void Join();
    // What the last Run's open gave (valid once the done event is signalled).
    CMplayer::OpenResult Result() const { return result_; }

  private:
    std::thread worker_;
    bool completed_ = false;  // user-interface thread only
    CMplayer::OpenResult result_ = CMplayer::OpenResult::NoHandle;
};

// Starts every command at once, each with a done event of its own, waits for all of them while
// the user-interface thread handles its events, then completes them in order on the
// user-interface thread.
// The commands stay the caller's (delete them after this returns).
void RunChannelCommands(const std::vector<CMPlayerCommandThread*>& commands);
