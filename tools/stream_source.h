// Network camera streams as a picture source: rtsp://, http://, https://,
// udp://, rtmp:// and whatever else FFmpeg opens, read through OpenCV's
// FFmpeg backend. The serving loop must never wait on a camera, so each
// stream has a reader thread of its own that reads as fast as the camera
// sends, keeps only the newest picture, and reopens the stream when it
// drops. server.h's open_source(), read_source(), source_wake_fd() and
// close_source() are the way in; what is here is shared with sources.cpp
// and the tests.
#pragma once

#include "tools/server.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long FFmpeg may take to open a stream (connect, handshake, learn its
// codec), and to give the next picture before the stream counts as dropped.
constexpr int STREAM_OPEN_TIMEOUT_MS = 10000;
constexpr int STREAM_READ_TIMEOUT_MS = 5000;
// Pauses between tries to reopen a stream that dropped: the first, doubled
// after each failed try up to the longest.
constexpr int STREAM_FIRST_PAUSE_S = 1;
constexpr int STREAM_LONGEST_PAUSE_S = 30;

// Whether text is a URL a stream source takes: a scheme (a letter, then
// letters, digits, '+', '-' or '.'), "://" and something after it.
bool is_stream_url(const std::string &text);

// url with the user name and password taken out of its authority (between
// "://" and the first '/', '?' or '#'; up to its last '@'), as "***":
// "rtsp://user:pass@cam/live" gives "rtsp://***@cam/live". A password that
// holds a '/' unencoded is taken out too, as long as what stands before it
// cannot be a host and port. Anything else is left as it is.
std::string masked_url(const std::string &url);

// Makes picture 8-bit BGR at width x height (0: its own size), as every
// source hands pictures out (sources.cpp). false when it holds nothing.
bool normalise_picture(cv::Mat &picture, int width, int height);

// One stream's reader. The thread owns capture once it runs; everything
// below lock is shared with read_source() and close_source().
struct stream_reader {
    std::string url;             // as given, password and all: only FFmpeg sees it
    std::string name;            // "stream " and the masked URL, for every line it writes
    bool rtsp_udp = false;       // rtsp://: the pictures come over UDP
    int width = 0;               // size pictures are scaled to; 0: their own
    int height = 0;
    cv::VideoCapture capture;    // the stream while it is open
    int wake_fd = -1;            // eventfd: readable while a picture or a notice waits
    std::thread thread;          // reads until stopping
    std::atomic<bool> stopping{false};

    std::mutex lock;
    std::condition_variable stop_asked;  // cuts a pause between tries short
    cv::Mat newest;                      // the newest picture not handed out yet; empty: none
    long long newest_ns = 0;             // when FFmpeg gave it (CLOCK_MONOTONIC)
    long long handed_ns = 0;             // the same for the last picture handed out
    std::vector<std::string> notices;    // lines not yet handed to the source

    stream_reader() = default;
    stream_reader(const stream_reader &) = delete;
    stream_reader &operator=(const stream_reader &) = delete;
    ~stream_reader();  // stops the thread and closes all, as close_source() does
};

// open_source(), read_source() and close_source() for a stream; the source's
// name and size are set before.
int open_stream(frame_source &source, const server_options &options, std::string &message);
int read_stream(frame_source &source, cv::Mat &frame);
void close_stream(frame_source &source);

// When FFmpeg gave the picture read_source() last handed out
// (CLOCK_MONOTONIC, ns); 0 before the first. For timing the reader.
long long stream_picture_time(const frame_source &source);
