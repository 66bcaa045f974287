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
// frames). Some cases have a tighter floor as well (see floor_kind). Both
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
#include <opencv2/imgcodecs.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Cases

enum case_kind {
    CASE_RAW,           // full frames of one size
    CASE_DIFFERENTIAL,  // pixel records against one picture
    CASE_COMPRESSED,    // marker word, rows 1, cols N, encoded bytes
    CASE_MULTIPART,     // "--boundary\r\n", part header, JPEG bytes
    CASE_SIZE_CHANGE,   // full frames of two sizes, alternating
};

struct bench_case {
    const char *name;     // benchmark name; "/ours" and "/<floor>" are appended
    case_kind kind;
    int width;            // picture size (the first of the two sizes)
    int height;
    std::size_t changed;  // differential: pixels changed in each frame
    const char *codec;    // compressed and multipart: ".jpg" or ".png"
    int width2;           // size change: the second size
    int height2;
};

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
constexpr std::size_t CASE_COUNT = sizeof CASES / sizeof CASES[0];

// ---------------------------------------------------------------------------
// Prepared bytes

struct prepared_case {
    bool ready = false;                    // built; the fields below are set
    bytes cycle;                           // the frames, back to back, fed in turn
    std::vector<std::size_t> frame_bytes;  // wire bytes of each frame of the cycle
    int start_width = 0;                   // the client's picture before the first frame
    int start_height = 0;
    std::size_t applied_records = 0;       // differential: records written per frame
    std::size_t part_header = 0;           // multipart: bytes between the mark and the image
    std::size_t largest_payload = 0;       // largest frame: the floor's receive buffer
    int warmup_frames = 1;                 // read before the clock starts
};

prepared_case prepared[CASE_COUNT];

void append_frame(prepared_case &p, const wire_frame &frame)
{
    const bytes joined = frame.joined();
    p.cycle.insert(p.cycle.end(), joined.begin(), joined.end());
    p.frame_bytes.push_back(joined.size());
    if (joined.size() > p.largest_payload)
        p.largest_payload = joined.size();
}

// Builds the case's frames the first time it runs: only the cases a filter
// selects pay for their pictures.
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

// The feeder and a link opened to it as the client opens it; closed in
// reverse order. The link's receive buffer is raised so that a batch of
// frames fits in it whole (the client leaves it at the system's default,
// which grows only as fast as a client reads).
struct loopback_link {
    feeder source;
    bool open = false;

    explicit loopback_link(const prepared_case &p)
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
    ~loopback_link()
    {
        if (open)
            close_link();
        if (source.listener >= 0)
            stop_feeder(source);
    }
};

// Bytes waiting in the link's socket; -1 on failure.
long queued_bytes()
{
    int queued = 0;
    if (ioctl(link_socket, FIONREAD, &queued) != 0)
        return -1;
    return queued;
}

// Frames asked for at a time.
std::size_t batch_frames(const prepared_case &p)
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
int frames_ready(feeder &f, const prepared_case &p, std::size_t first, std::size_t count)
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

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// What the measuring itself adds to a frame's CPU time: reading the thread
// CPU clock is a system call (some microseconds on a virtual machine), so
// the median of timing nothing is taken off every frame.
double measuring_cpu_seconds()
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

// Feeds and reads the warm-up frames (first touches of memory, decoder
// set-up), then times read_frame() alone, once per iteration, on frames
// that the feeder has written whole into the socket beforehand: wall clock
// as the iteration's time, the thread's CPU time (less what measuring it
// costs) as a counter. read_frame() returns false when a frame fails. Also
// counts, per frame, the allocations and receive calls made inside
// read_frame(), and the share of frames that were not all in the socket
// ("streamed").
template <typename Reader>
void measure(benchmark::State &state, loopback_link &link, const prepared_case &p, Reader read_frame)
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

void run_client(benchmark::State &state, std::size_t index)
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
// Floors: the same bytes read the plainest way

bool recv_all(int fd, void *to, std::size_t length)
{
    auto at = static_cast<unsigned char *>(to);
    while (length > 0) {
        const ssize_t n = recv(fd, at, length, 0);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

unsigned word_at(const unsigned char *bytes)
{
    return static_cast<unsigned>(bytes[0]) | static_cast<unsigned>(bytes[1]) << 8 |
           static_cast<unsigned>(bytes[2]) << 16 | static_cast<unsigned>(bytes[3]) << 24;
}

std::size_t image_bytes(int width, int height)
{
    return static_cast<std::size_t>(padded_row_bytes(width)) * static_cast<std::size_t>(height);
}

// The floors of a case. "floor" is the plain reference for every case; the
// others are tighter ones for the cases where the client does better than
// the plain way (straight into the picture, libjpeg-turbo's own interface)
// or must do more (a size change).
enum floor_kind {
    FLOOR_PLAIN,   // recv() into a buffer, then a copy, the records, or cv::imdecode
    FLOOR_DIRECT,  // full frames received straight into the picture
    FLOOR_TURBO,   // JPEG decoded with tjDecompress2 into a standing picture
    FLOOR_ALLOC,   // size change: a new picture (not cleared) and zeroed block each frame
};
const char *const FLOOR_NAMES[] = {"floor", "floor-direct", "floor-turbo", "floor-alloc"};
constexpr int FLOOR_KINDS = sizeof FLOOR_NAMES / sizeof FLOOR_NAMES[0];

bool floor_applies(const bench_case &c, int kind)
{
    switch (kind) {
    case FLOOR_PLAIN:
        return true;
    case FLOOR_DIRECT:
        return c.kind == CASE_RAW;
    case FLOOR_TURBO:
        return (c.kind == CASE_COMPRESSED || c.kind == CASE_MULTIPART) && std::strcmp(c.codec, ".jpg") == 0;
    default:
        return c.kind == CASE_SIZE_CHANGE;
    }
}

// What a floor holds between frames: its buffer and pictures are made, and
// touched, before the clock starts.
struct floor_state {
    int fd = -1;                  // the link's socket
    int kind = FLOOR_PLAIN;       // a floor_kind
    bytes buffer;                 // receive buffer, as large as the largest frame
    cv::Mat first;                // the picture at the case's (first) size, as bytes
    cv::Mat second;               // size change: the picture at the second size
    int width = 0;                // size of first
    int height = 0;
    cv::Mat decoded;              // FLOOR_PLAIN encoded: the newest decoded picture
    tjhandle decoder = nullptr;   // FLOOR_TURBO
    unsigned char *grown_image = nullptr;   // FLOOR_ALLOC: the picture of this frame
    unsigned char *grown_buffer = nullptr;  // ... and its receive block
    std::size_t grown_size = 0;             // image bytes of both
};

// Reads the 12-byte header; the payload length and size it gives.
bool floor_header(floor_state &s, std::size_t *n, std::size_t *size)
{
    unsigned char header[FRAME_HEADER_SIZE];
    if (!recv_all(s.fd, header, sizeof header))
        return false;
    *n = word_at(header) - FRAME_HEADER_SIZE;
    *size = image_bytes(static_cast<int>(word_at(header + 4)), static_cast<int>(word_at(header + 8)));
    return true;
}

// A full frame into the standing picture of its size: through the buffer
// and one copy, or straight in.
bool floor_full_frame(floor_state &s)
{
    std::size_t n = 0, size = 0;
    if (!floor_header(s, &n, &size))
        return false;
    cv::Mat &picture = size == s.first.total() ? s.first : s.second;
    if (s.kind == FLOOR_DIRECT)
        return recv_all(s.fd, picture.data, n);
    if (!recv_all(s.fd, s.buffer.data(), n))
        return false;
    std::memcpy(picture.data, s.buffer.data(), n);
    return true;
}

// What a size change must do at the least: a new picture, its pixels not
// set, and a new zero-filled block of its size + 12, the old ones freed;
// the image received straight into the picture.
bool floor_full_frame_allocating(floor_state &s)
{
    std::size_t n = 0, size = 0;
    if (!floor_header(s, &n, &size))
        return false;
    if (size != s.grown_size) {
        auto image = static_cast<unsigned char *>(std::malloc(size));
        auto buffer = static_cast<unsigned char *>(std::calloc(size + BUFFER_SURPLUS, 1));
        if (!image || !buffer) {
            std::free(image);
            std::free(buffer);
            return false;
        }
        std::free(s.grown_image);
        std::free(s.grown_buffer);
        s.grown_image = image;
        s.grown_buffer = buffer;
        s.grown_size = size;
    }
    return recv_all(s.fd, s.grown_image, n);
}

// Records into the buffer, then every record the reader applies written
// into the picture.
bool floor_differential_frame(floor_state &s)
{
    std::size_t n = 0, size = 0;
    if (!floor_header(s, &n, &size) || !recv_all(s.fd, s.buffer.data(), n))
        return false;
    const unsigned char *records = s.buffer.data();
    unsigned char *pixels = s.first.data;
    for (std::size_t at = 0; at < n; at += PIXEL_RECORD_SIZE) {
        unsigned char *pixel = pixels + word_at(records + at);
        pixel[0] = records[at + 4];
        pixel[1] = records[at + 5];
        pixel[2] = records[at + 6];
    }
    return true;
}

// Decodes the n bytes at the start of the buffer: into a fresh picture with
// cv::imdecode, or into the standing picture with tjDecompress2.
bool floor_decode(floor_state &s, std::size_t n)
{
    if (s.kind == FLOOR_TURBO)
        return tjDecompress2(s.decoder, s.buffer.data(), static_cast<unsigned long>(n), s.first.data, s.width,
                             padded_row_bytes(s.width), s.height, TJPF_BGR, 0) == 0;
    s.decoded = cv::imdecode(cv::Mat(1, static_cast<int>(n), CV_8UC1, s.buffer.data()), cv::IMREAD_COLOR);
    return !s.decoded.empty();
}

// Header, the rows x cols image bytes into the buffer, decoded.
bool floor_compressed_frame(floor_state &s)
{
    unsigned char header[FRAME_HEADER_SIZE];
    if (!recv_all(s.fd, header, sizeof header))
        return false;
    const std::size_t n = static_cast<std::size_t>(word_at(header + 4)) * word_at(header + 8);
    return recv_all(s.fd, s.buffer.data(), n) && floor_decode(s, n);
}

// Header, the whole part header in one loop (its length known beforehand),
// its Content-Length, the image bytes, decoded.
bool floor_multipart_frame(floor_state &s, std::size_t part_header)
{
    char text[FRAME_HEADER_SIZE + 64] = {};
    if (part_header >= sizeof text)
        return false;
    if (!recv_all(s.fd, text, FRAME_HEADER_SIZE) || !recv_all(s.fd, text, part_header))
        return false;
    const char *name = std::strstr(text, "Content-Length:");
    if (!name)
        return false;
    const long n = std::strtol(name + 15, nullptr, 10);
    return n > 0 && recv_all(s.fd, s.buffer.data(), static_cast<std::size_t>(n)) &&
           floor_decode(s, static_cast<std::size_t>(n));
}

void run_floor(benchmark::State &state, std::size_t index, int kind)
{
    const prepared_case &p = prepare(index);
    const bench_case &c = CASES[index];
    reset_settings();
    floor_state s;
    s.kind = kind;
    s.width = c.width;
    s.height = c.height;
    s.buffer.assign(p.largest_payload, 0);
    s.first = cv::Mat::zeros(1, static_cast<int>(image_bytes(c.width, c.height)), CV_8UC1);
    if (c.kind == CASE_SIZE_CHANGE)
        s.second = cv::Mat::zeros(1, static_cast<int>(image_bytes(c.width2, c.height2)), CV_8UC1);
    if (kind == FLOOR_TURBO)
        s.decoder = tjInitDecompress();
    {
        loopback_link link(p);
        s.fd = link_socket;
        if (!link.open)
            state.SkipWithError("cannot connect to the feeder");
        else if (kind == FLOOR_ALLOC)
            measure(state, link, p, [&s] { return floor_full_frame_allocating(s); });
        else if (c.kind == CASE_RAW || c.kind == CASE_SIZE_CHANGE)
            measure(state, link, p, [&s] { return floor_full_frame(s); });
        else if (c.kind == CASE_DIFFERENTIAL)
            measure(state, link, p, [&s] { return floor_differential_frame(s); });
        else if (c.kind == CASE_COMPRESSED)
            measure(state, link, p, [&s] { return floor_compressed_frame(s); });
        else
            measure(state, link, p, [&s, &p] { return floor_multipart_frame(s, p.part_header); });
    }
    if (s.decoder)
        tjDestroy(s.decoder);
    std::free(s.grown_image);
    std::free(s.grown_buffer);
}

// ---------------------------------------------------------------------------
// Registration

void register_cases()
{
    for (std::size_t i = 0; i < CASE_COUNT; i++) {
        const std::string name = CASES[i].name;
        benchmark::RegisterBenchmark((name + "/ours").c_str(),
                                     [i](benchmark::State &state) { run_client(state, i); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        for (int kind = 0; kind < FLOOR_KINDS; kind++) {
            if (!floor_applies(CASES[i], kind))
                continue;
            benchmark::RegisterBenchmark((name + "/" + FLOOR_NAMES[kind]).c_str(),
                                         [i, kind](benchmark::State &state) { run_floor(state, i, kind); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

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
