// A V4L2 camera read by the server itself: the size, format and frame
// interval negotiated with the driver, its pictures taken from mmap'd
// buffers (VIDIOC_DQBUF, after poll) and handed on as they came, YUYV or
// JPEG. A camera is named by any path that leads to its node
// (/dev/video0, /dev/v4l/by-id/..., /dev/v4l/by-path/...); the name is
// followed anew at every open, so that a camera that comes back under
// another /dev/videoN is found.
#pragma once

#include "server/picture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A picture size, and a frame interval: seconds a picture, as a fraction.
struct frame_size {
    int width;
    int height;
};
struct frame_interval {
    std::uint32_t numerator;
    std::uint32_t denominator;
};

// The size taken for want from the sizes a camera offers: want itself, else
// the smallest that holds it (the serving side scales it down), else the
// largest. false when offered is empty.
bool nearest_frame_size(const std::vector<frame_size> &offered, frame_size want, frame_size &taken);

// The interval taken for fps from the intervals a camera offers at a size:
// the fastest when fps is 0; else the slowest that gives fps or more, or
// the fastest when none does. Intervals with a 0 in them are passed over.
// false when none is left.
bool chosen_frame_interval(const std::vector<frame_interval> &offered, int fps, frame_interval &taken);

// What is asked of the camera.
struct camera_request {
    std::string name;      // the path given: a node, or a link to one
    int width = 0;         // the size wanted; 0: the camera's current one
    int height = 0;
    int fps = 0;           // the rate wanted; 0: the fastest the camera gives at that size
    bool prefer_jpeg = false;  // JPEG before YUYV where both come at that size and rate
    std::uint32_t fourcc = 0;  // a reopen: exactly this format, size and interval, as first taken
    std::uint32_t interval_numerator = 0;
    std::uint32_t interval_denominator = 0;
};

// An open camera. Every field is set by open_camera_device().
struct v4l2_camera {
    int fd = -1;
    std::string node;                 // the /dev/videoN the name led to
    std::uint32_t fourcc = 0;         // V4L2_PIX_FMT_YUYV, _MJPEG or _JPEG
    int width = 0;
    int height = 0;
    std::size_t bytes_per_line = 0;
    std::uint32_t interval_numerator = 0;  // seconds a picture; 0/0: the driver does not say
    std::uint32_t interval_denominator = 0;
    struct buffer {
        void *start = nullptr;
        std::size_t length = 0;
    };
    std::vector<buffer> buffers;      // mmap'd, all queued but the one being read
    bool streaming = false;
    long long timestamp_ns = 0;       // the last picture's time as the driver stamped it (CLOCK_MONOTONIC); 0: none

    v4l2_camera() = default;
    v4l2_camera(const v4l2_camera &) = delete;
    v4l2_camera &operator=(const v4l2_camera &) = delete;
    ~v4l2_camera();  // closes as close_camera_device() does
};

// Results of open_camera_device().
enum camera_open_result {
    CAMERA_OPEN,
    CAMERA_MISSING,     // nothing at the name (unplugged)
    CAMERA_REFUSED,     // there, but cannot be used: busy, no capture device, no format the server reads ...
};

// The node name leads to: name itself, or where its links end. "" when
// nothing is there.
std::string camera_node(const std::string &name);

// Opens the camera request names and sets it up: its size (the one asked,
// or the nearest it offers, which is then scaled by the serving side; a
// reopen's exactly), its format (YUYV or Motion-JPEG), and its frame
// interval (the fastest at that size, or the one nearest to the rate
// asked), then starts it streaming. CAMERA_OPEN with camera set and in
// notes a line each for what differs from what was asked ("gives 30 fps,
// not the 60 asked for"); otherwise camera is closed and fault holds why
// (no newline, without the camera's name).
camera_open_result open_camera_device(v4l2_camera &camera, const camera_request &request, std::string &fault,
                                      std::vector<std::string> &notes);

// Stops the camera and closes it. Safe to call again.
void close_camera_device(v4l2_camera &camera);

// Results of next_camera_picture().
enum camera_read_result {
    CAMERA_PICTURE,  // a picture
    CAMERA_WAITED,   // nothing within the time given, or a picture not whole (passed over)
    CAMERA_GONE,     // the camera failed: unplugged (ENODEV), or it says so
    CAMERA_STOPPED,  // stop_fd became readable
};

// Waits up to timeout_ms for the camera's next picture and takes it, as
// PICTURE_YUYV or PICTURE_JPEG (a JPEG whole, tables added). A buffer the
// driver marks as damaged is put back and passed over. stop_fd (-1: none)
// cuts the wait short.
camera_read_result next_camera_picture(v4l2_camera &camera, int stop_fd, int timeout_ms, source_picture &picture);

// The frame interval as frames a second, rounded to tenths: "30", "7.5".
std::string camera_rate_text(std::uint32_t numerator, std::uint32_t denominator);

// "YUYV", "MJPG": a fourcc's four letters.
std::string fourcc_text(std::uint32_t fourcc);

// A V4L2 camera's format as the driver holds it now (VIDIOC_G_FMT), read
// without changing it. false when the device does not open or is no
// capture device; width and height are then untouched.
bool camera_format(const std::string &device, int &width, int &height);
