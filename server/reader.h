// Live picture sources, which deliver at their own pace: V4L2 cameras (read
// by the server itself, v4l2_camera.h) and network camera streams
// (rtsp://, http://, https://, udp://, rtmp:// and whatever else FFmpeg
// opens, read as packets through libavformat, stream_packets.h, and
// decoded by libavcodec with the least delay it allows, decode.h). The
// serving loop must never wait on a camera, so each has a reader thread of
// its own that reads as fast as the camera sends, keeps only the newest
// picture (so that nothing piles up in the driver's queue or the socket,
// and a new viewer's first picture is current), hands it over as it came
// (picture.h), and reopens the camera when it drops, is unplugged or
// stalls. server.h's open_source(), read_source(), source_wake_fd() and
// close_source() are the way in; what is here is shared with sources.cpp
// and the tests.
#pragma once

#include "server/picture.h"
#include "server/server.h"
#include "server/v4l2_camera.h"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct SwsContext;
}

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long FFmpeg may take to open a stream (connect, handshake, learn its
// codec), and how long a camera or a stream may give no picture before it
// counts as dropped.
constexpr int STREAM_OPEN_TIMEOUT_MS = 10000;
constexpr int STREAM_READ_TIMEOUT_MS = 5000;
// Pauses between tries to reopen a stream that dropped: the first, doubled
// after each failed try up to the longest.
constexpr int STREAM_FIRST_PAUSE_S = 1;
constexpr int STREAM_LONGEST_PAUSE_S = 30;
// A camera that dropped: how often its name is looked at while nothing is
// there, and the longest pause between tries while its node is there but
// does not open (a camera still being set up by its driver).
constexpr int CAMERA_LOOK_MS = 100;
constexpr int CAMERA_LONGEST_PAUSE_MS = 1000;

// Whether the server may pass a camera's or a stream's JPEG pictures on as
// they came: compressed or multipart frames of JPEG, nothing drawn into the
// pictures (--stamp), and no size asked other than the stream's own
// (own_width x own_height).
bool may_pass_through(const server_options &options, int own_width, int own_height);

// One live source's reader. The thread owns the camera or the stream once
// it runs; everything below lock is shared with read_source() and
// close_source().
struct stream_reader {
    std::string url;             // the stream's URL as given, password and all (only FFmpeg sees it), or the camera's name
    std::string name;            // "camera /dev/video0", or "stream " and the masked URL: for every line it writes
    bool camera = false;         // a V4L2 camera, not a network stream
    bool rtsp_udp = false;       // rtsp://: the pictures come over UDP
    int width = 0;               // stream: size pictures are scaled to; 0: their own
    int height = 0;
    bool pass_through = false;   // stream: its JPEG pictures are handed on as they came, through libavformat
    // A camera.
    camera_request request;      // what is asked of it; after the first open, exactly what it gave then
    v4l2_camera device;          // while it is open
    // A stream.
    AVFormatContext *packets = nullptr;  // the stream while it is open
    int video_index = -1;                // its video's stream number
    long long deadline_ns = 0;           // libavformat's call in progress gives up then (CLOCK_MONOTONIC)
    AVCodecContext *decoder = nullptr;   // not pass_through: libavcodec's decoder while the stream is open
    AVFrame *decoded = nullptr;          // its last picture
    SwsContext *scaler = nullptr;        // libswscale's conversion to BGR
    int scaler_colours = -1;             // the colour matrix and range scaler was set for
    int wake_fd = -1;            // eventfd: readable while a picture or a notice waits
    int stop_fd = -1;            // eventfd: readable once a stop is asked (cuts a camera's wait short)
    std::thread thread;          // reads until stopping
    std::atomic<bool> stopping{false};

    std::mutex lock;
    std::condition_variable stop_asked;  // cuts a pause between tries short
    source_picture newest;               // the newest picture not handed out yet; empty: none
    long long newest_ns = 0;             // when the camera or FFmpeg gave it (CLOCK_MONOTONIC)
    long long handed_ns = 0;             // the same for the last picture handed out
    std::vector<std::string> notices;    // lines not yet handed to the source

    stream_reader() = default;
    stream_reader(const stream_reader &) = delete;
    stream_reader &operator=(const stream_reader &) = delete;
    ~stream_reader();  // stops the thread and closes all, as close_source() does
};

// CLOCK_MONOTONIC in nanoseconds.
long long reader_clock_ns();

// "5 s": whole seconds of milliseconds.
std::string seconds_text(int milliseconds);

// open_source(), read_source() and close_source() for a camera or a stream;
// the source's kind, name and size are set before.
int open_stream(frame_source &source, const server_options &options, std::string &message);
int read_stream(frame_source &source, source_picture &picture);
void close_stream(frame_source &source);

// When the camera or FFmpeg gave the picture read_source() last handed out
// (CLOCK_MONOTONIC, ns); 0 before the first. For timing the reader.
long long stream_picture_time(const frame_source &source);
