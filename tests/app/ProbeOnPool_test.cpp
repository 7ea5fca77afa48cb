// ProbeOnPool, the probe runner of a playlist's list files: every path probed on the pool, the
// jobs handed back in the order of the paths and numbered from 1 whatever order the probes end
// in, and the user-interface loop running while they do.
#include "app/ProbeOnPool.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <iterator>
#include <thread>

#include "app/MediaFileProbe.h"
#include "tests/app/QtTestApplication.h"

namespace {

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<QCoreApplication>);

TEST(ProbeOnPool, JobsInPathOrderWhileTheLoopRuns) {
    // The earlier paths take longer, so the probes do not end in the order of the paths.
    struct Row {
        const char* path;
        int probeMs;
        int code;
    };
    const Row rows[] = {
        {"/rec/a.avi", 120, kProbeAccepted},
        {"/rec/b.avi", 80, kProbeMissing},
        {"/rec/c.nvr", 40, kProbeAccepted},
        {"/rec/d.avi", 0, kProbeWrongFormat},
    };
    ParserMediaFileThread::SetProbeForTest([&rows](const QString& path) {
        MediaProbeResult r;
        for (const Row& row : rows) {
            if (path == QLatin1String(row.path)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.probeMs));
                r.code = row.code;
                r.kind = MediaKind::Avi;
            }
        }
        return r;
    });
    QStringList paths;
    for (const Row& row : rows)
        paths << QString::fromLatin1(row.path);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(5);

    const auto jobs = ProbeOnPool(paths);

    timer.stop();
    ParserMediaFileThread::SetProbeForTest(nullptr);
    ASSERT_EQ(jobs.size(), std::size(rows));
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        ASSERT_NE(jobs[i]->Item(), nullptr);
        EXPECT_EQ(jobs[i]->Item()->path, QString::fromLatin1(rows[i].path));
        EXPECT_EQ(jobs[i]->JobNumber(), static_cast<int>(i) + 1);
        EXPECT_EQ(jobs[i]->Result(), rows[i].code);
    }
    EXPECT_GT(ticks, 0) << "the user-interface loop stood still during the probes";
}

}  // namespace
