// What the frame-stream benchmarks share: a loopback feeder that plays the
// camera server, the per-frame counters of allocations and receive calls,
// and the pictures the frames are made of.
//
// The feeder writes the same prepared frames over and over, paced by the
// client, so that a timed read is the client's work alone; the counters
// are read around each timed read.
#pragma once

#include "wire/wire.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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
