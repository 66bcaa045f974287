// Live picture sources, which deliver at their own pace: V4L2 cameras
// (/dev/videoN, through OpenCV's V4L2 backend) and network camera streams
// (rtsp://, http://, https://, udp://, rtmp:// and whatever else FFmpeg
// opens, through libavformat, decoded by libavcodec with the least delay it
// allows, or by OpenCV's FFmpeg backend when libavcodec has no decoder for
// them). The serving loop must never wait on a camera, so each has a
// reader thread of its own that reads as fast as the camera sends, keeps
// only the newest picture (so that nothing piles up in the driver's queue
// or the socket, and a new viewer's first picture is current), and reopens
// the camera when it drops or is unplugged.
// server.h's open_source(), read_source(), source_wake_fd() and
// close_source() are the way in; what is here is shared with sources.cpp
// and the tests.
#pragma once

#include "server/picture.h"
#include "server/server.h"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct SwsContext;
}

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
// A read that fails sooner than this after it was asked means the source is
// gone (a stream that ended, a camera unplugged); one that fails later is
// the library's wait for a silent camera running out, and the reader asks
// again until the source has been silent for STREAM_READ_TIMEOUT_MS.
constexpr int QUICK_FAILURE_MS = 500;
// How long OpenCV's V4L2 backend waits for a camera's picture in one read,
// unless OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT says otherwise (its own default
// is 10 s): the reader notices a stop request within this time.
constexpr int CAMERA_WAIT_S = 1;
// Pauses between tries to reopen a source that dropped: the first, doubled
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

// Why data, which begins with a JPEG's start marker, cannot give a whole
// picture (sources.cpp); null when every segment is whole and the end
// marker follows the picture data.
const char *jpeg_fault(const std::vector<unsigned char> &data);

// A JPEG's size from its frame header (a baseline, extended or progressive
// one), which must come before the picture data. false when there is none
// or it is cut short; width and height are then untouched. data must have
// passed jpeg_fault().
bool jpeg_size(const std::vector<unsigned char> &data, int &width, int &height);

// Puts the standard Huffman tables into a JPEG that has none of its own,
// ahead of its picture data: USB cameras leave them out, as Motion-JPEG
// allows, and a JPEG decoder needs them. A JPEG with tables, or one whose
// segments cannot be followed, is left as it is.
void add_huffman_tables(std::vector<unsigned char> &data);

// Whether the server may pass a camera's or a stream's JPEG pictures on as they came:
// compressed or multipart frames of JPEG, nothing drawn into the pictures
// (--stamp), and no size asked other than the stream's own (own_width x
// own_height).
bool may_pass_through(const server_options &options, int own_width, int own_height);

// A V4L2 camera's format as the driver holds it now (VIDIOC_G_FMT), read
// without changing it, before anything sets it. false when the device does
// not open or is no capture device; width and height are then untouched.
bool camera_format(const std::string &device, int &width, int &height);

// One live source's reader. The thread owns capture once it runs;
// everything below lock is shared with read_source() and close_source().
struct stream_reader {
    std::string url;             // the stream's URL as given, password and all (only FFmpeg sees it), or the camera's device
    std::string name;            // "camera /dev/video0", or "stream " and the masked URL: for every line it writes
    bool camera = false;         // a V4L2 camera, not a network stream
    bool rtsp_udp = false;       // rtsp://: the pictures come over UDP
    int width = 0;               // size pictures are scaled to; 0: their own
    int height = 0;
    int fps = 0;                 // camera: the frame rate asked of it; 0: its own
    bool pass_through = false;   // its JPEG pictures are handed on as they came: a stream's through libavformat, a camera's undecoded by OpenCV
    AVFormatContext *packets = nullptr;  // pass_through or decoding: the stream while it is open
    int video_index = -1;                // pass_through or decoding: its video's stream number
    long long deadline_ns = 0;           // pass_through or decoding: libavformat's call in progress gives up then (CLOCK_MONOTONIC)
    bool decoding = false;               // a stream's pictures decoded by libavcodec from packets, not by OpenCV
    AVCodecContext *decoder = nullptr;   // decoding: libavcodec's decoder while the stream is open
    AVFrame *decoded = nullptr;          // decoding: its last picture
    SwsContext *scaler = nullptr;        // decoding: libswscale's conversion to BGR
    int scaler_colours = -1;             // decoding: the colour matrix and range scaler was set for
    cv::VideoCapture capture;    // the stream while it is open
    int wake_fd = -1;            // eventfd: readable while a picture or a notice waits
    std::thread thread;          // reads until stopping
    std::atomic<bool> stopping{false};

    std::mutex lock;
    std::condition_variable stop_asked;  // cuts a pause between tries short
    source_picture newest;               // the newest picture not handed out yet; empty: none
    long long newest_ns = 0;             // when FFmpeg gave it (CLOCK_MONOTONIC)
    long long handed_ns = 0;             // the same for the last picture handed out
    std::vector<std::string> notices;    // lines not yet handed to the source

    stream_reader() = default;
    stream_reader(const stream_reader &) = delete;
    stream_reader &operator=(const stream_reader &) = delete;
    ~stream_reader();  // stops the thread and closes all, as close_source() does
};

// open_source(), read_source() and close_source() for a camera or a stream;
// the source's kind, name and size are set before.
int open_stream(frame_source &source, const server_options &options, std::string &message);
int read_stream(frame_source &source, source_picture &picture);
void close_stream(frame_source &source);

// When FFmpeg gave the picture read_source() last handed out
// (CLOCK_MONOTONIC, ns); 0 before the first. For timing the reader.
long long stream_picture_time(const frame_source &source);
