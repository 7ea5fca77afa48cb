/*
 * Runs one probe job per path as a batch and returns only once that batch has ended.
 */
#include "app/ProbeOnPool.h"

#include "app/MediaItem.h"
#include "app/WaitForObjectsPumpingMessages.h"

std::vector<std::unique_ptr<ParserMediaFileThread>> ProbeOnPool(const QStringList& paths) {
    std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
    int number = 1;
    for (const QString& p : paths)
        jobs.push_back(
            std::make_unique<ParserMediaFileThread>(std::make_unique<MediaItem>(p), number++));
    ProbeBatch::Options options;
    options.minimumMs = 0;
    ProbeBatch batch(std::move(jobs), options);
    CompletionEvent done;
    batch.Start(&done);
    WaitForObjectsPumpingMessages({&done});
    // Joined before the jobs are moved out and before done, declared after batch, is destroyed.
    batch.Join();
    return std::move(batch.Jobs());
}
