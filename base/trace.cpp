// The frame timestamps of trace.h, kept in memory and written at exit.

#include "base/trace.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

struct frame_times {
    long long at[TRACE_POINTS] = {};
    long long cpu[TRACE_POINTS] = {};  // the viewer thread's CPU time then
};

std::vector<frame_times> frames;
frame_times current;

long long clock_ns(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void write_trace()
{
    const char *path = std::getenv("QUILLVANE_TRACE_FILE");
    std::FILE *out = path ? std::fopen(path, "w") : nullptr;
    if (!out)
        return;
    for (const frame_times &f : frames) {
        for (int point = 0; point < TRACE_POINTS; point++)
            std::fprintf(out, point ? " %lld" : "%lld", f.at[point]);
        for (int point = 0; point < TRACE_POINTS; point++)
            std::fprintf(out, " %lld", f.cpu[point]);
        std::fputc('\n', out);
    }
    std::fclose(out);
}

// A viewer on UDP is not told that the stream ended and is stopped by a
// signal: the trace is written then too (a profiling build only, so the
// handler's use of stdio is accepted).
void write_trace_and_end(int)
{
    write_trace();
    std::_Exit(1);
}

}  // namespace

void trace(trace_point point)
{
    if (frames.empty() && frames.capacity() == 0) {
        frames.reserve(1 << 16);
        std::atexit(write_trace);
        std::signal(SIGTERM, write_trace_and_end);
    }
    current.at[point] = clock_ns(CLOCK_MONOTONIC);
    current.cpu[point] = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (point == TRACE_KEY_DONE) {
        frames.push_back(current);
        current = frame_times{};
    }
}
