// What the benchmarks share: the CPU a process (or its waited-for children) used, waits for a
// condition with a limit, the memory and thread figures of /proc/self/status, tables of figures
// printed after the runs, and the pictures a player showed, as a host reads them.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/TestEncoder.h"

namespace tarv::bench {

// User plus system seconds of a resource usage.
inline double Seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
inline double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return Seconds(u);
}

// Polls the condition every 2 ms until it holds or the limit passes; answers it.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A number field of /proc/self/status ("VmRSS:", "VmHWM:" in kB, "Threads:"); -1 when absent.
inline long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::atol(line.c_str() + std::string(name).size());
        }
    }
    return -1;
}

// Resets the process's high-water mark (VmHWM) to its present resident size.
inline void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- tables ----

// A table of figures for the reader of a benchmark's output: rows of texts under column heads,
// kept while the benchmarks run and printed after them (see RunAndPrintTables).
struct Table {
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    void Add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
    void Print(FILE* out) const {
        std::vector<size_t> widths(columns.size(), 0);
        auto widen = [&](const std::vector<std::string>& row) {
            for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        };
        widen(columns);
        for (const auto& row : rows) {
            widen(row);
        }
        auto line = [&](const std::vector<std::string>& row) {
            std::string text;
            for (size_t i = 0; i < widths.size(); ++i) {
                std::string cell = i < row.size() ? row[i] : "";
                cell.resize(widths[i], ' ');
                text += (i == 0 ? "| " : " | ") + cell;
            }
            std::fprintf(out, "%s |\n", text.c_str());
        };
        std::fprintf(out, "\n%s\n", title.c_str());
        line(columns);
        std::string rule;
        for (size_t i = 0; i < widths.size(); ++i) {
            rule += "|" + std::string(widths[i] + 2, '-');
        }
        std::fprintf(out, "%s|\n", rule.c_str());
        for (const auto& row : rows) {
            line(row);
        }
    }
};

// The process's tables in the order they were first named.
inline std::vector<Table>& Tables() {
    static std::vector<Table> tables;
    return tables;
}

// The table with this title, made with these columns when it is new.
inline Table& TableNamed(const std::string& title, const std::vector<std::string>& columns) {
    for (Table& t : Tables()) {
        if (t.title == title) {
            return t;
        }
    }
    Tables().push_back(Table{title, columns, {}});
    return Tables().back();
}

// Runs the benchmarks the command line names, then prints every table that got rows.
inline int RunAndPrintTables(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Table& t : Tables()) {
        if (!t.rows.empty()) {
            t.Print(stdout);
        }
    }
    std::fflush(stdout);
    return 0;
}

// Milliseconds as a whole number text.
inline std::string Ms(double ms) {
    return std::to_string(static_cast<long>(ms + 0.5));
}

// The median and the largest of the values, "median / largest" in whole ms ("-" for none).
inline std::string MedianMax(std::vector<double> values) {
    if (values.empty()) {
        return "-";
    }
    std::sort(values.begin(), values.end());
    return Ms(values[values.size() / 2]) + " / " + Ms(values.back());
}

// ---- pictures ----

// The picture a host reads from a player now: its marker (-1 without a readable one), and, when
// asked for, the MD5 of its planes (empty without a picture).
struct Look {
    int marker = -1;
    std::string md5;
    bool picture = false;
};

inline Look LookAt(const char* handle, bool withMd5) {
    Look look;
    CTarvPlayerImageData* image = GetTarvPlayerImageData(handle);
    if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
        return look;
    }
    look.picture = true;
    look.marker =
        tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width, image->height);
    if (withMd5) {
        look.md5 =
            tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                  image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                  image->height, (image->width + 1) / 2, (image->height + 1) / 2);
    }
    return look;
}

// One picture that came on screen: its marker, when (ms from the watch's start) and whether it
// is FFmpeg's decode of the frame its marker names.
struct Shown {
    int marker = -1;
    double ms = 0;
    bool exact = true;
};

// Watches a player's pictures: every change of picture (by the MD5 of its planes when an oracle
// is given, else by marker) from the watch's start, polled every 0.2 ms.
class PictureWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // oracle: FFmpeg's decode of the recording, MD5 by marker (null: markers only).
    PictureWatch(const char* handle, const std::map<int, std::string>* oracle,
                 Clock::time_point start = Clock::now())
        : handle_(handle), oracle_(oracle), start_(start) {
        const Look now = LookAt(handle_, oracle_ != nullptr);
        last_ = Key(now);
        current_ = now.marker;
    }

    // Polls once; true when a new picture came (it is then Pictures().back()).
    bool Poll() {
        const Look now = LookAt(handle_, oracle_ != nullptr);
        if (!now.picture) {
            return false;
        }
        const std::string key = Key(now);
        if (key == last_) {
            return false;
        }
        last_ = key;
        current_ = now.marker;
        Shown s;
        s.marker = now.marker;
        s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        if (oracle_ != nullptr) {
            const auto it = oracle_->find(now.marker);
            s.exact = it != oracle_->end() && it->second == now.md5;
        }
        pictures_.push_back(s);
        return true;
    }
    // Polls until `done` holds for a new picture or the time (ms from the watch's start) passes;
    // true when `done` held.
    bool Until(const std::function<bool(const Shown&)>& done, double untilMs) {
        while (MsNow() < untilMs) {
            if (Poll() && done && done(pictures_.back())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    double MsNow() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    }
    // Marker of the picture on screen at the last poll.
    int Current() const { return current_; }
    const std::vector<Shown>& Pictures() const { return pictures_; }

  private:
    std::string Key(const Look& look) const {
        return oracle_ != nullptr ? look.md5 : std::to_string(look.marker);
    }

    const char* handle_;
    const std::map<int, std::string>* oracle_;
    Clock::time_point start_;
    std::string last_;
    int current_ = -1;
    std::vector<Shown> pictures_;
};

// "m" for an exact picture, "m!" for one that is not FFmpeg's decode of its frame.
inline std::string Name(const Shown& s) {
    return (s.marker >= 0 ? std::to_string(s.marker) : std::string("?")) + (s.exact ? "" : "!");
}

// The pictures as "a b c", at most `limit` of them ("..." after).
inline std::string Names(const std::vector<Shown>& pictures, size_t limit = 12) {
    std::string text;
    for (size_t i = 0; i < pictures.size() && i < limit; ++i) {
        text += (i == 0 ? "" : " ") + Name(pictures[i]);
    }
    if (pictures.size() > limit) {
        text += " ...";
    }
    return text.empty() ? "-" : text;
}

// FFmpeg's own decode of a video, the MD5 of each picture by its marker.
inline std::map<int, std::string> OracleMd5ByMarker(const tarv::test::EncodedVideo& video) {
    std::map<int, std::string> byMarker;
    for (const auto& picture : tarv::test::OracleDecode(video)) {
        byMarker[picture.marker] = picture.md5;
    }
    return byMarker;
}

}  // namespace tarv::bench
