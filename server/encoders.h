// Encoding workers for a live source's pictures (a camera, a network
// stream): each picture is made JPEG or PNG and framed on a worker thread,
// once for every viewer, so that the serving loop never waits on an encode
// and a picture that takes one core longer than the camera's interval still
// goes out at the camera's rate, its neighbours encoded on other cores.
//
// The loop hands a picture over only while a worker is free: a camera's
// reader keeps only its newest picture, so when the workers fall behind the
// pictures in between are never encoded at all, and the one handed over
// next is the newest. Finished frames come back through wake_fd(); the loop
// takes only frames newer than the one it serves (pictures are numbered in
// the order they were taken), so that frames go out in order and a late
// one is dropped, never sent after a newer one.
#pragma once

#include "server/serving.h"
#include "server/yuv_jpeg.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Workers when nothing says otherwise: one per core, up to this many. More
// than a few rarely help: the encode of one picture is then no longer what
// bounds the rate.
constexpr int MOST_ENCODERS = 4;

// The workers to start for a machine with cores processors (0: not known).
int encoder_count(unsigned cores);

// Whether a picture of this kind, at its own size, is made JPEG straight from
// its YUV samples (yuv_jpeg.h): a camera's YUYV, JPEG asked for, nothing
// drawn into it and no other size asked for (width x height; 0: its own).
bool encodes_from_yuv(const source_picture &picture, const server_options &options, int width, int height);

// A picture framed, or why not.
struct encoded_picture {
    long long number = 0;
    shared_frame frame;    // null: see error
    bool passed_over = false;  // it could not be decoded (a camera's broken JPEG): the next one is taken
    std::string error;     // the encoder refused it: the server cannot go on
};

class encoder_pool {
public:
    // workers threads, framing each picture as options ask (compressed or
    // multipart), made width x height first (0: its own size).
    encoder_pool(int workers, const server_options &options, int width, int height);
    ~encoder_pool();  // finishes the encodes under way, then stops
    encoder_pool(const encoder_pool &) = delete;
    encoder_pool &operator=(const encoder_pool &) = delete;

    // Readable while a finished frame waits for take().
    int wake_fd() const { return wake_fd_; }
    // Whether a worker is free to take a picture now.
    bool has_room();
    // Pictures handed over and not yet taken back.
    int in_flight();
    // Hands a picture over; only while has_room().
    void submit(long long number, source_picture picture);
    // The frames finished since the last call, oldest first.
    std::vector<encoded_picture> take();

private:
    struct job {
        long long number;
        source_picture picture;
    };
    void work();
    encoded_picture encode(job &work, frame_encoder &encoder, yuv_jpeg_encoder &yuv);

    const server_options &options_;
    const int width_;
    const int height_;
    const int workers_;
    int wake_fd_ = -1;
    std::mutex lock_;
    std::condition_variable wanted_;
    std::deque<job> jobs_;
    std::vector<encoded_picture> done_;
    int in_flight_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
