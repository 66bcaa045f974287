// quillvane_bench: the cost of reading one frame with receive_frame(), each
// case beside its floors, on the same bytes over a real loopback TCP stream.
//
// A feeder thread writes the case's prepared frames over and over, one
// whenever the client asks; the client is timed reading each one once it
// lies whole in its socket. "<case>/ours" times receive_frame() with
// the client's state as start-up leaves it; "<case>/floor" times the plain
// way to read the same bytes and show the same picture: recv() loops into a
// buffer, then one block copy (full frames), a loop that writes each record
// (differential frames), or cv::imdecode into a fresh image (encoded
// frames). Some cases have a tighter floor as well (floors.cpp). Both
// sides open the socket the same way, so only the reading differs. Every
// run reports bytes/s and frames/s (of the wall-clock time inside the
// reading) and, per frame, the client thread's CPU time, the allocations
// and the receive calls.
//
// scripts/bench.sh builds this and prints every case beside its floors.

#include "bench/bench.h"

#include "base/settings.h"
#include "base/window.h"
#include "frames/frames.h"
#include "link/link.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Cases

constexpr int JPEG_QUALITY = 85;

// 1% of 1920 x 1080 is 20736 pixels: the same record count at 640 x 480
// (6.75% of it) shows whether the cost follows the records or the picture.
const bench_case CASES[] = {
    {"raw/640x480", CASE_RAW, 640, 480, 0, nullptr, 0, 0},
    {"raw/1920x1080", CASE_RAW, 1920, 1080, 0, nullptr, 0, 0},
    {"raw/4096x4096", CASE_RAW, 4096, 4096, 0, nullptr, 0, 0},
    {"diff/1920x1080/1pct", CASE_DIFFERENTIAL, 1920, 1080, 20736, nullptr, 0, 0},
    {"diff/1920x1080/10pct", CASE_DIFFERENTIAL, 1920, 1080, 207360, nullptr, 0, 0},
    {"diff/640x480/1pct", CASE_DIFFERENTIAL, 640, 480, 3072, nullptr, 0, 0},
    {"diff/640x480/20736px", CASE_DIFFERENTIAL, 640, 480, 20736, nullptr, 0, 0},
    {"jpeg/640x480", CASE_COMPRESSED, 640, 480, 0, ".jpg", 0, 0},
    {"jpeg/1920x1080", CASE_COMPRESSED, 1920, 1080, 0, ".jpg", 0, 0},
    {"multipart-jpeg/640x480", CASE_MULTIPART, 640, 480, 0, ".jpg", 0, 0},
    {"multipart-jpeg/1920x1080", CASE_MULTIPART, 1920, 1080, 0, ".jpg", 0, 0},
    {"png/1920x1080", CASE_COMPRESSED, 1920, 1080, 0, ".png", 0, 0},
    {"size-change/640x480-1920x1080", CASE_SIZE_CHANGE, 640, 480, 0, nullptr, 1920, 1080},
};
const std::size_t CASE_COUNT = sizeof CASES / sizeof CASES[0];

// ---------------------------------------------------------------------------
// Prepared bytes

static prepared_case prepared[CASE_COUNT];

static void append_frame(prepared_case &p, const wire_frame &frame)
{
    const bytes joined = frame.joined();
    p.cycle.insert(p.cycle.end(), joined.begin(), joined.end());
    p.frame_bytes.push_back(joined.size());
    if (joined.size() > p.largest_payload)
        p.largest_payload = joined.size();
}

const prepared_case &prepare(std::size_t index)
{
    prepared_case &p = prepared[index];
    if (p.ready)
        return p;
    const bench_case &c = CASES[index];
    const cv::Mat picture = natural_picture(c.width, c.height, 7);
    p.start_width = c.width;
    p.start_height = c.height;
    switch (c.kind) {
    case CASE_RAW:
        append_frame(p, full_frame(picture));
        break;
    case CASE_DIFFERENTIAL: {
        const std::vector<pixel_record> records = changed_pixels(picture, with_changed_pixels(picture, c.changed, 11));
        append_frame(p, differential_frame(c.width, c.height, records));
        p.applied_records = records.size();
        break;
    }
    case CASE_COMPRESSED:
        append_frame(p, compressed_frame(encoded_picture(picture, c.codec, JPEG_QUALITY)));
        break;
    case CASE_MULTIPART: {
        const bytes encoded = encoded_picture(picture, c.codec, JPEG_QUALITY);
        append_frame(p, multipart_frame(encoded));
        p.part_header = p.frame_bytes[0] - FRAME_HEADER_SIZE - encoded.size();
        break;
    }
    case CASE_SIZE_CHANGE:
        append_frame(p, full_frame(picture));
        append_frame(p, full_frame(natural_picture(c.width2, c.height2, 8)));
        // Start at the second size, so that the first frame changes it too.
        p.start_width = c.width2;
        p.start_height = c.height2;
        p.warmup_frames = 2;
        break;
    }
    p.ready = true;
    return p;
}

// ---------------------------------------------------------------------------
// The measured loop

// How long the queue in the client's socket may stand still before the
// client starts on frames that are not all there (more than the socket
// takes in).
constexpr int STALL_MS = 50;

// Small frames are asked for in batches of about this many bytes (at most
// BATCH_FRAMES frames), so that the hand-over with the feeder, which is
// not timed but takes a while, comes seldom.
constexpr std::size_t BATCH_BYTES = 2 << 20;
constexpr std::size_t BATCH_FRAMES = 64;

// The link's receive buffer is raised so that a batch of frames fits in it
// whole (the client leaves it at the system's default, which grows only as
// fast as a client reads).
loopback_link::loopback_link(const prepared_case &p)
{
    if (start_feeder(source, p.cycle, p.frame_bytes) != 0)
        return;
    std::snprintf(settings.port, sizeof settings.port, "%d", source.port);
    open = open_tcp_link() == 0;
    if (!open)
        return;
    // A batch holds at most BATCH_BYTES and one frame more.
    const std::size_t batch = BATCH_BYTES + p.largest_payload;
    const int size = static_cast<int>(std::min<std::size_t>(2 * batch + (1 << 20), INT_MAX / 2));
    if (setsockopt(link_socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(link_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

loopback_link::~loopback_link()
{
    if (open)
        close_link();
    if (source.listener >= 0)
        stop_feeder(source);
}

// Bytes waiting in the link's socket; -1 on failure.
static long queued_bytes()
{
    int queued = 0;
    if (ioctl(link_socket, FIONREAD, &queued) != 0)
        return -1;
    return queued;
}

// Frames asked for at a time.
static std::size_t batch_frames(const prepared_case &p)
{
    std::size_t total = 0;
    for (std::size_t bytes : p.frame_bytes)
        total += bytes;
    const std::size_t average = total / p.frame_bytes.size();
    return std::max<std::size_t>(1, std::min(BATCH_FRAMES, BATCH_BYTES / std::max<std::size_t>(average, 1)));
}

// Asks the feeder for count frames from frame first of the cycle on, and
// waits until all their bytes lie in the link's socket. 1 when they do; 0
// when the queue stood still for STALL_MS short of them; -1 when the
// feeder or the socket failed. The socket is looked at seldom: each look
// locks it, and packets that arrive meanwhile wait in its backlog.
static int frames_ready(feeder &f, const prepared_case &p, std::size_t first, std::size_t count)
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; i++)
        bytes += p.frame_bytes[(first + i) % p.frame_bytes.size()];
    if (!request_frames(f, static_cast<int>(count)))
        return -1;
    long last = -1;
    auto deadline = std::chrono::steady_clock::now();
    int written = 0;
    for (;;) {
        if (written == 0)
            written = frames_written(f, STALL_MS);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const long queued = queued_bytes();
        if (written < 0 || queued < 0)
            return -1;
        if (static_cast<std::size_t>(queued) >= bytes)
            return 1;
        // Written frames may still be on their way through the loopback
        // device: only a queue that has stopped growing is given up on.
        const auto now = std::chrono::steady_clock::now();
        if (queued != last) {
            last = queued;
            deadline = now + std::chrono::milliseconds(STALL_MS);
        } else if (now > deadline) {
            return 0;
        }
    }
}

static double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// What the measuring itself adds to a frame's CPU time: reading the thread
// CPU clock is a system call (some microseconds on a virtual machine), so
// the median of timing nothing is taken off every frame.
static double measuring_cpu_seconds()
{
    constexpr int SAMPLES = 101;
    double samples[SAMPLES];
    for (double &sample : samples) {
        const unsigned long allocations_before = allocation_count();
        const unsigned long receives_before = receive_call_count();
        const double cpu_before = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now();
        sample = thread_cpu_seconds() - cpu_before;
        benchmark::DoNotOptimize(allocation_count() - allocations_before);
        benchmark::DoNotOptimize(receive_call_count() - receives_before);
        benchmark::DoNotOptimize(end - start);
    }
    std::nth_element(samples, samples + SAMPLES / 2, samples + SAMPLES);
    return samples[SAMPLES / 2];
}

void measure(benchmark::State &state, loopback_link &link, const prepared_case &p,
             const std::function<bool()> &read_frame)
{
    const std::size_t frames = p.frame_bytes.size();
    std::size_t next = 0;
    for (int i = 0; i < p.warmup_frames; i++, next = (next + 1) % frames) {
        if (frames_ready(link.source, p, next, 1) < 0 || !read_frame()) {
            state.SkipWithError("a warm-up frame failed");
            return;
        }
    }
    const double measuring = measuring_cpu_seconds();
    const std::size_t batch = batch_frames(p);
    std::size_t batch_left = 0;  // frames of the batch in the socket not yet read
    bool whole = true;           // the batch lay whole in the socket
    long long total_bytes = 0;
    double cpu = 0;
    unsigned long allocations = 0;
    unsigned long receives = 0;
    unsigned long streamed = 0;
    for (auto _ : state) {
        if (batch_left == 0) {
            const int ready = frames_ready(link.source, p, next, batch);
            if (ready < 0) {
                state.SkipWithError("the feeder failed");
                return;
            }
            whole = ready == 1;
            batch_left = batch;
        }
        if (!whole)
            streamed++;
        const unsigned long allocations_before = allocation_count();
        const unsigned long receives_before = receive_call_count();
        const double cpu_before = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = read_frame();
        const auto end = std::chrono::steady_clock::now();
        cpu += thread_cpu_seconds() - cpu_before;
        allocations += allocation_count() - allocations_before;
        receives += receive_call_count() - receives_before;
        if (!ok) {
            state.SkipWithError("a frame failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        total_bytes += static_cast<long long>(p.frame_bytes[next]);
        next = (next + 1) % frames;
        batch_left--;
    }
    using benchmark::Counter;
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(total_bytes);
    if (p.applied_records > 0)
        state.SetItemsProcessed(state.iterations() * static_cast<long long>(p.applied_records));
    state.counters["frames/s"] = Counter(n, Counter::kIsRate);
    state.counters["cpu_us/frame"] = Counter(std::max(0.0, 1e6 * (cpu / n - measuring)));
    state.counters["allocs/frame"] = Counter(static_cast<double>(allocations) / n);
    state.counters["recvs/frame"] = Counter(static_cast<double>(receives) / n);
    state.counters["streamed"] = Counter(static_cast<double>(streamed) / n);
}

// ---------------------------------------------------------------------------
// Ours: receive_frame() over the client's state

static void run_client(benchmark::State &state, std::size_t index)
{
    const prepared_case &p = prepare(index);
    null_window screen;
    reset_settings();
    settings.videoimgwidth = p.start_width;
    settings.videoimgheight = p.start_height;
    window = &screen;
    if (create_display_state(p.start_width, p.start_height) == 0) {
        loopback_link link(p);
        if (link.open)
            measure(state, link, p, [] { return receive_frame() == 0; });
        else
            state.SkipWithError("cannot connect to the feeder");
    } else {
        state.SkipWithError("cannot set up the client state");
    }
    release_display_state();
    window = nullptr;
}

// ---------------------------------------------------------------------------
// Registration

void register_reader(const std::string &name, const std::function<void(benchmark::State &)> &run)
{
    benchmark::RegisterBenchmark(name.c_str(), run)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

static void register_cases()
{
    for (std::size_t i = 0; i < CASE_COUNT; i++) {
        register_reader(std::string(CASES[i].name) + "/ours", [i](benchmark::State &state) { run_client(state, i); });
        register_floors(i);
    }
}

int main(int argc, char **argv)
{
    register_cases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
