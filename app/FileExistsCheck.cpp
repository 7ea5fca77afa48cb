#include "app/FileExistsCheck.h"

#include <sys/stat.h>
#include <QTimer>
#include <thread>

#include "app/WaitForObjectsPumpingMessages.h"

bool FileAttributesReadable(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    struct stat st {};
    return ::stat(path.toUtf8().constData(), &st) == 0;
}

bool FileExistsCheck::CheckFileExistsAsync(const QString& path) {
    shownLast_ = false;
    if (path.isEmpty() || busy_) {
        return false;
    }
    busy_ = true;
    const Query query = query_ ? query_ : Query(FileAttributesReadable);
    CompletionEvent pending;
    bool result = false;
    // The worker reads only its own copy of the path and writes only result, which the
    // user-interface thread reads after the event has been signalled and the worker joined.
    std::thread worker([query, path, &result, &pending] {
        result = query(path);
        pending.Signal();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool shown = false;
    QObject::connect(&watchdog, &QTimer::timeout, [this, &shown] {
        shown = true;
        if (show_) {
            show_();
        }
    });
    watchdog.start(delayMs_);
    WaitForObjectsPumpingMessages({&pending});
    watchdog.stop();
    worker.join();
    if (shown && hide_) {
        hide_();
    }
    shownLast_ = shown;
    busy_ = false;
    return result;
}
