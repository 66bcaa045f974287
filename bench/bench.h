// What the frame-stream benchmarks share: the cases and their prepared
// bytes, the measured loop, a loopback feeder that plays the camera server,
// the per-frame counters of allocations and receive calls, the pictures the
// frames are made of, and the floors that each case is set beside.
//
// The feeder writes the same prepared frames over and over, paced by the
// client, so that a timed read is the client's work alone; the counters
// are read around each timed read.
#pragma once

#include "wire/wire.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Cases (frames_bench.cpp)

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

// Every case, in the order they are registered.
extern const bench_case CASES[];
extern const std::size_t CASE_COUNT;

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

// Case index's frames, built the first time it runs: only the cases a
// filter selects pay for their pictures.
const prepared_case &prepare(std::size_t index);

// ---------------------------------------------------------------------------
// Feeder

// A TCP listener on 127.0.0.1 and, once a client has connected, a thread
// that writes the prepared frames to it when asked, a few at a time, over
// and over in their order. Paced this way, the frames lie whole in the
// client's socket before the client is timed reading them, and nothing is
// written while it reads: the time is the client's alone.
struct feeder {
    int listener = -1;                  // listening socket; -1 when none
    std::atomic<int> connection{-1};    // the accepted client; -1 until then
    int port = 0;                       // the port bound on 127.0.0.1
    int frames_file = -1;               // memory file: the frames back to back
    std::vector<std::size_t> frame_sizes;  // bytes of each frame, in file order
    int request = -1;                   // eventfd: frames asked for
    int written = -1;                   // eventfd: frames written (or given up)
    int unconfirmed = 0;                // frames asked for, not yet seen written
    std::atomic<bool> failed{false};    // a write failed: the client has gone
    std::atomic<bool> stopping{false};  // set by stop_feeder()
    std::thread thread;                 // accepts, then writes on request
};

// Copies the frames (frame_sizes gives their lengths, in order), binds and
// listens on a free loopback port and starts the writing thread. 0 on
// success; 1 when something cannot be set up (nothing is then left open).
int start_feeder(feeder &f, const bytes &frames, const std::vector<std::size_t> &frame_sizes);

// Asks for the next count frames. false when the feeder has failed (the
// client has gone).
bool request_frames(feeder &f, int count);

// Waits up to wait_ms for the frames asked for to be written. 1 when all
// are; 0 when the time ran out first (large frames take a while, and
// frames beyond what the socket takes in are written only as the client
// reads); -1 when the feeder has failed.
int frames_written(feeder &f, int wait_ms);

// Stops the thread, waits for it and closes everything. Call after the
// client has closed its end, so that a blocked write returns at once.
void stop_feeder(feeder &f);

// ---------------------------------------------------------------------------
// The measured loop (frames_bench.cpp)

// The feeder of a case and the client's link opened to it as the client
// opens it (link_socket), with a receive buffer that holds a batch of
// frames whole; closed in reverse order. open is false when either could
// not be set up.
struct loopback_link {
    feeder source;
    bool open = false;

    explicit loopback_link(const prepared_case &p);
    ~loopback_link();
};

// Feeds and reads the warm-up frames (first touches of memory, decoder
// set-up), then times read_frame() alone, once per iteration, on frames
// that the feeder has written whole into the socket beforehand: wall clock
// as the iteration's time, the thread's CPU time (less what measuring it
// costs) as a counter. read_frame() returns false when a frame fails. Also
// counts, per frame, the allocations and receive calls made inside
// read_frame(), and the share of frames that were not all in the socket
// ("streamed"). A failure ends the run with an error on state.
void measure(benchmark::State &state, loopback_link &link, const prepared_case &p,
             const std::function<bool()> &read_frame);

// Registers a benchmark that times a reader with measure(): manual time,
// in microseconds.
void register_reader(const std::string &name, const std::function<void(benchmark::State &)> &run);

// ---------------------------------------------------------------------------
// Counters

// Calls of the C allocation functions (malloc, calloc, realloc, the aligned
// ones; operator new arrives through malloc) made by any thread since start.
unsigned long allocation_count();

// recv() and recvmsg() calls made by any thread since start.
unsigned long receive_call_count();

// ---------------------------------------------------------------------------
// Pictures

// A picture that encodes like a camera's: a smooth diagonal gradient, some
// filled and outlined shapes drawn with anti-aliasing, softened, then
// speckled with Gaussian noise. The same seed gives the same picture.
cv::Mat natural_picture(int width, int height, unsigned seed);

// before with count distinct pixels, chosen at random, set to other values.
cv::Mat with_changed_pixels(const cv::Mat &before, std::size_t count, unsigned seed);

// The picture encoded as ".jpg" (at quality) or ".png"; empty on failure.
bytes encoded_picture(const cv::Mat &picture, const char *extension, int quality);

// ---------------------------------------------------------------------------
// Floors (floors.cpp)

// Registers every floor that applies to case index, as "<case>/<floor>".
void register_floors(std::size_t index);
