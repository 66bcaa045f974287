// A V4L2 camera read by the server itself (see v4l2_camera.h).

#include "server/v4l2_camera.h"

#include "server/jpeg.h"
#include "server/server.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Buffers the driver fills in turn: enough that one being read and one
// being filled leave some queued, few enough that none holds a picture
// long (the reader takes each as it comes).
constexpr unsigned CAMERA_BUFFERS = 4;

// The formats read, in the order taken when the rest is equal.
static const std::uint32_t YUYV_FIRST[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG};
static const std::uint32_t JPEG_FIRST[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_YUYV};

static int xioctl(int fd, unsigned long request, void *argument)
{
    int result = -1;
    do
        result = ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

std::string camera_node(const std::string &name)
{
    char *real = realpath(name.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string node(real);
    std::free(real);
    return node;
}

std::string fourcc_text(std::uint32_t fourcc)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>(fourcc >> (8 * i) & 0xFF);
        text += c >= ' ' && c <= '~' ? c : '?';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string camera_rate_text(std::uint32_t numerator, std::uint32_t denominator)
{
    if (numerator == 0 || denominator == 0)
        return "?";
    const long long tenths = (static_cast<long long>(denominator) * 10 + numerator / 2) / numerator;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

// ---------------------------------------------------------------------------
// What the camera offers

// The sizes the camera offers in fourcc. A driver that gives ranges
// (stepwise) offers the wanted size brought into the range and onto its
// steps, and the range's ends.
static std::vector<frame_size> offered_sizes(int fd, std::uint32_t fourcc, int want_width, int want_height)
{
    std::vector<frame_size> sizes;
    v4l2_frmsizeenum size{};
    size.pixel_format = fourcc;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; size.index++) {
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back({static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height)});
            continue;
        }
        const v4l2_frmsize_stepwise &range = size.stepwise;
        const auto fit = [](int want, unsigned low, unsigned high, unsigned step) {
            const long long clamped = std::clamp<long long>(want, low, high);
            const long long steps = step > 0 ? (clamped - low) / step : 0;
            return static_cast<int>(low + steps * std::max(1u, step));
        };
        sizes.push_back({static_cast<int>(range.min_width), static_cast<int>(range.min_height)});
        sizes.push_back({static_cast<int>(range.max_width), static_cast<int>(range.max_height)});
        if (want_width > 0)
            sizes.push_back({fit(want_width, range.min_width, range.max_width, range.step_width),
                             fit(want_height, range.min_height, range.max_height, range.step_height)});
        break;
    }
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [](const frame_size &s) {
                                   return s.width <= 0 || s.height <= 0 || s.width > MAX_PICTURE_SIDE ||
                                          s.height > MAX_PICTURE_SIDE;
                               }),
                sizes.end());
    return sizes;
}

bool nearest_frame_size(const std::vector<frame_size> &sizes, frame_size want, frame_size &taken)
{
    const auto area = [](const frame_size &s) { return static_cast<long long>(s.width) * s.height; };
    bool found = false;
    for (const frame_size &s : sizes) {
        if (s.width == want.width && s.height == want.height) {
            taken = s;
            return true;
        }
        const bool holds = s.width >= want.width && s.height >= want.height;
        const bool taken_holds = found && taken.width >= want.width && taken.height >= want.height;
        if (!found || (holds && (!taken_holds || area(s) < area(taken))) ||
            (!holds && !taken_holds && area(s) > area(taken)))
            taken = s;
        found = true;
    }
    return found;
}

// The frame intervals the camera offers in fourcc at width x height; a
// driver that gives a range offers its ends and the interval of fps, where
// inside it.
static std::vector<frame_interval> offered_intervals(int fd, std::uint32_t fourcc, int width, int height, int fps)
{
    std::vector<frame_interval> intervals;
    v4l2_frmivalenum interval{};
    interval.pixel_format = fourcc;
    interval.width = static_cast<unsigned>(width);
    interval.height = static_cast<unsigned>(height);
    for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; interval.index++) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            intervals.push_back({interval.discrete.numerator, interval.discrete.denominator});
            continue;
        }
        const v4l2_fract &low = interval.stepwise.min;
        const v4l2_fract &high = interval.stepwise.max;
        intervals.push_back({low.numerator, low.denominator});
        intervals.push_back({high.numerator, high.denominator});
        // 1/fps lies inside [low, high] when low <= 1/fps <= high.
        const auto at_most = [](std::uint64_t n1, std::uint64_t d1, std::uint64_t n2, std::uint64_t d2) {
            return n1 * d2 <= n2 * d1;
        };
        if (fps > 0 && at_most(low.numerator, low.denominator, 1, static_cast<unsigned>(fps)) &&
            at_most(1, static_cast<unsigned>(fps), high.numerator, high.denominator))
            intervals.push_back({1, static_cast<unsigned>(fps)});
        break;
    }
    return intervals;
}

static double per_second(const frame_interval &f)
{
    return static_cast<double>(f.denominator) / f.numerator;
}

bool chosen_frame_interval(const std::vector<frame_interval> &intervals, int fps, frame_interval &taken)
{
    bool found = false;
    for (const frame_interval &f : intervals) {
        if (f.numerator == 0 || f.denominator == 0)
            continue;
        const bool enough = fps > 0 && per_second(f) + 0.01 >= fps;
        const bool taken_enough = found && fps > 0 && per_second(taken) + 0.01 >= fps;
        if (!found || (enough && (!taken_enough || per_second(f) < per_second(taken))) ||
            (!enough && !taken_enough && per_second(f) > per_second(taken)))
            taken = f;
        found = true;
    }
    return found;
}

// ---------------------------------------------------------------------------
// Opening

void close_camera_device(v4l2_camera &camera)
{
    if (camera.fd >= 0 && camera.streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(camera.fd, VIDIOC_STREAMOFF, &type);
    }
    camera.streaming = false;
    for (const v4l2_camera::buffer &b : camera.buffers)
        munmap(b.start, b.length);
    camera.buffers.clear();
    if (camera.fd >= 0)
        close(camera.fd);
    camera.fd = -1;
}

v4l2_camera::~v4l2_camera()
{
    close_camera_device(*this);
}

static camera_open_result refuse(v4l2_camera &camera, std::string &fault, const std::string &why)
{
    close_camera_device(camera);
    fault = why;
    return CAMERA_REFUSED;
}

static std::string busy_or(int error, const std::string &otherwise)
{
    if (error == EBUSY)
        return "busy (another program is using it)";
    if (error == ENODEV)
        return "went away while it was being set up";
    return otherwise + " (" + std::strerror(error) + ")";
}

// Sets the format, the size and the interval. false with fault.
static bool set_up(v4l2_camera &camera, const camera_request &request, std::string &fault,
                   std::vector<std::string> &notes)
{
    const int fd = camera.fd;
    std::vector<std::uint32_t> formats;
    if (request.fourcc != 0) {
        formats.push_back(request.fourcc);
    } else {
        std::vector<std::uint32_t> offered;
        v4l2_fmtdesc description{};
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        for (description.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0; description.index++)
            offered.push_back(description.pixelformat);
        for (std::uint32_t format : request.prefer_jpeg ? JPEG_FIRST : YUYV_FIRST)
            if (std::find(offered.begin(), offered.end(), format) != offered.end())
                formats.push_back(format);
        if (formats.empty()) {
            std::string names;
            for (std::uint32_t format : offered)
                names += (names.empty() ? "" : ", ") + fourcc_text(format);
            fault = "offers none of the formats the server reads (YUYV, MJPG)" +
                    (names.empty() ? std::string() : "; it offers " + names);
            return false;
        }
    }

    // The size wanted: the one asked, or the one first taken, or the
    // camera's current one.
    frame_size want = {request.width, request.height};
    if (want.width == 0) {
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_G_FMT, &current) == 0)
            want = {static_cast<int>(current.fmt.pix.width), static_cast<int>(current.fmt.pix.height)};
    }

    // Of the formats, the one that gives the size wanted (or the nearest),
    // then the fastest rate; the order of preference breaks a tie.
    std::uint32_t format = formats[0];
    frame_size size = want;
    frame_interval interval = {request.interval_numerator, request.interval_denominator};
    bool best_exact = false;
    double best_rate = -1;
    for (std::size_t i = 0; i < formats.size() && request.fourcc == 0; i++) {
        frame_size taken{};
        const std::vector<frame_size> sizes = offered_sizes(fd, formats[i], want.width, want.height);
        if (!nearest_frame_size(sizes, want, taken))
            continue;
        const bool exact = taken.width == want.width && taken.height == want.height;
        frame_interval rate{};
        const std::vector<frame_interval> intervals =
            offered_intervals(fd, formats[i], taken.width, taken.height, request.fps);
        const double fps = chosen_frame_interval(intervals, request.fps, rate) ? per_second(rate) : 0;
        // A rate that gives what was asked is as good as a faster one.
        const double worth = request.fps > 0 ? std::min<double>(fps, request.fps) : fps;
        if (best_rate < 0 || (exact && !best_exact) || (exact == best_exact && worth > best_rate + 0.01)) {
            format = formats[i];
            size = taken;
            interval = rate;
            best_exact = exact;
            best_rate = worth;
        }
    }

    v4l2_format asked{};
    asked.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    asked.fmt.pix.pixelformat = format;
    asked.fmt.pix.width = static_cast<unsigned>(std::max(size.width, 0));
    asked.fmt.pix.height = static_cast<unsigned>(std::max(size.height, 0));
    asked.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd, VIDIOC_S_FMT, &asked) < 0) {
        fault = busy_or(errno, "refuses the format " + fourcc_text(format) + " " + std::to_string(size.width) + "x" +
                                   std::to_string(size.height));
        return false;
    }
    const v4l2_pix_format &got = asked.fmt.pix;
    if (got.pixelformat != format || got.width == 0 || got.height == 0 || got.width > MAX_PICTURE_SIDE ||
        got.height > MAX_PICTURE_SIDE ||
        (format == V4L2_PIX_FMT_YUYV && (got.width % 2 != 0 || got.bytesperline < got.width * 2))) {
        fault = "gives " + fourcc_text(got.pixelformat) + " " + std::to_string(got.width) + "x" +
                std::to_string(got.height) + " when asked for " + fourcc_text(format) + " " +
                std::to_string(size.width) + "x" + std::to_string(size.height);
        return false;
    }
    camera.fourcc = got.pixelformat;
    camera.width = static_cast<int>(got.width);
    camera.height = static_cast<int>(got.height);
    camera.bytes_per_line = got.bytesperline;
    if (request.width > 0 && (camera.width != request.width || camera.height != request.height))
        notes.push_back("gives no " + std::to_string(request.width) + "x" + std::to_string(request.height) +
                        "; takes " + std::to_string(camera.width) + "x" + std::to_string(camera.height) +
                        " and scales it");

    // The rate after the size, as a driver resets it when the size changes.
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool has_rate = xioctl(fd, VIDIOC_G_PARM, &parameters) == 0 &&
                          (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    if (has_rate) {
        if (interval.numerator == 0 && request.fps > 0)
            interval = {1, static_cast<unsigned>(request.fps)};
        if (interval.numerator != 0 && interval.denominator != 0) {
            parameters.parm.capture.timeperframe = {interval.numerator, interval.denominator};
            xioctl(fd, VIDIOC_S_PARM, &parameters);
        }
        xioctl(fd, VIDIOC_G_PARM, &parameters);
        camera.interval_numerator = parameters.parm.capture.timeperframe.numerator;
        camera.interval_denominator = parameters.parm.capture.timeperframe.denominator;
    }
    if (request.fps > 0 && request.fourcc == 0) {
        const frame_interval given = {camera.interval_numerator, camera.interval_denominator};
        if (!has_rate || given.numerator == 0 || given.denominator == 0)
            notes.push_back("cannot be asked for a rate; takes the " + std::to_string(request.fps) +
                            " fps asked for as it comes");
        else if (std::abs(per_second(given) - request.fps) > 0.05 * request.fps)
            notes.push_back("gives " + camera_rate_text(given.numerator, given.denominator) + " fps at " +
                            std::to_string(camera.width) + "x" + std::to_string(camera.height) + ", not the " +
                            std::to_string(request.fps) + " asked for");
    }
    return true;
}

// Maps and queues the buffers and starts the stream. false with fault.
static bool start_streaming(v4l2_camera &camera, std::string &fault)
{
    v4l2_requestbuffers request{};
    request.count = CAMERA_BUFFERS;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera.fd, VIDIOC_REQBUFS, &request) < 0) {
        fault = busy_or(errno, "gives no buffers to stream into");
        return false;
    }
    if (request.count < 2) {
        fault = "gives too few buffers to stream into";
        return false;
    }
    for (unsigned i = 0; i < request.count; i++) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(camera.fd, VIDIOC_QUERYBUF, &buffer) < 0) {
            fault = busy_or(errno, "gives no buffers to stream into");
            return false;
        }
        void *start = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, camera.fd, buffer.m.offset);
        if (start == MAP_FAILED) {
            fault = busy_or(errno, "gives buffers that cannot be mapped");
            return false;
        }
        camera.buffers.push_back({start, buffer.length});
        if (xioctl(camera.fd, VIDIOC_QBUF, &buffer) < 0) {
            fault = busy_or(errno, "takes no buffer to fill");
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(camera.fd, VIDIOC_STREAMON, &type) < 0) {
        fault = busy_or(errno, "does not start streaming");
        return false;
    }
    camera.streaming = true;
    return true;
}

camera_open_result open_camera_device(v4l2_camera &camera, const camera_request &request, std::string &fault,
                                      std::vector<std::string> &notes)
{
    close_camera_device(camera);
    camera.node = camera_node(request.name);
    if (camera.node.empty()) {
        fault = "no such device";
        return CAMERA_MISSING;
    }
    camera.fd = open(camera.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (camera.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            fault = "no such device";
            return CAMERA_MISSING;
        }
        if (error == EACCES || error == EPERM)
            return refuse(camera, fault, "cannot be opened: permission denied (is the user in the video group?)");
        if (error == EISDIR)
            return refuse(camera, fault, "is no V4L2 capture device");
        return refuse(camera, fault, busy_or(error, "cannot be opened"));
    }
    v4l2_capability capability{};
    if (xioctl(camera.fd, VIDIOC_QUERYCAP, &capability) < 0) {
        const int error = errno;
        if (error == ENODEV) {
            close_camera_device(camera);
            fault = "no such device";
            return CAMERA_MISSING;
        }
        return refuse(camera, fault, "is no V4L2 capture device");
    }
    const std::uint32_t caps =
        capability.capabilities & V4L2_CAP_DEVICE_CAPS ? capability.device_caps : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
        return refuse(camera, fault, "is no V4L2 capture device (a camera's other node? try the one before it)");
    if (!(caps & V4L2_CAP_STREAMING))
        return refuse(camera, fault, "cannot stream into buffers, which the server needs");
    if (!set_up(camera, request, fault, notes) || !start_streaming(camera, fault)) {
        const std::string why = fault;
        return refuse(camera, fault, why);
    }
    return CAMERA_OPEN;
}

// ---------------------------------------------------------------------------
// Reading

// The filled buffer's picture into picture. false when it holds none whole.
static bool take_picture(const v4l2_camera &camera, const v4l2_buffer &filled, source_picture &picture)
{
    const v4l2_camera::buffer &b = camera.buffers[filled.index];
    const std::size_t used = std::min<std::size_t>(filled.bytesused, b.length);
    const auto *bytes = static_cast<const unsigned char *>(b.start);
    if (camera.fourcc == V4L2_PIX_FMT_YUYV) {
        const std::size_t row = static_cast<std::size_t>(camera.width) * 2;
        if (used < camera.bytes_per_line * static_cast<std::size_t>(camera.height - 1) + row)
            return false;
        cv::Mat pixels(camera.height, camera.width, CV_8UC2);
        for (int y = 0; y < camera.height; y++)
            std::memcpy(pixels.ptr(y), bytes + camera.bytes_per_line * static_cast<std::size_t>(y), row);
        picture.kind = PICTURE_YUYV;
        picture.data = std::move(pixels);
        picture.width = camera.width;
        picture.height = camera.height;
        return true;
    }
    std::vector<unsigned char> data(bytes, bytes + used);
    int width = 0;
    int height = 0;
    if (!whole_jpeg(data, width, height))
        return false;
    picture.kind = PICTURE_JPEG;
    picture.data = cv::Mat(1, static_cast<int>(data.size()), CV_8UC1);
    std::memcpy(picture.data.data, data.data(), data.size());
    picture.width = width;
    picture.height = height;
    return true;
}

camera_read_result next_camera_picture(v4l2_camera &camera, int stop_fd, int timeout_ms, source_picture &picture)
{
    if (camera.fd < 0 || !camera.streaming)
        return CAMERA_GONE;
    pollfd watched[2] = {{camera.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = poll(watched, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0)
        return errno == EINTR ? CAMERA_WAITED : CAMERA_GONE;
    if (stop_fd >= 0 && (watched[1].revents & POLLIN))
        return CAMERA_STOPPED;
    if (ready == 0)
        return CAMERA_WAITED;
    v4l2_buffer filled{};
    filled.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    filled.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera.fd, VIDIOC_DQBUF, &filled) < 0) {
        // Every buffer is queued, so POLLERR with nothing to take is the
        // driver saying the camera is gone.
        const bool spurious = errno == EAGAIN && !(watched[0].revents & (POLLERR | POLLHUP | POLLNVAL));
        return spurious ? CAMERA_WAITED : CAMERA_GONE;
    }
    if (filled.index >= camera.buffers.size())
        return CAMERA_GONE;
    // A buffer marked damaged (a picture lost on the bus, or the first of
    // an unplug) is passed over; an unplug then shows as ENODEV.
    const bool taken =
        !(filled.flags & V4L2_BUF_FLAG_ERROR) && filled.bytesused > 0 && take_picture(camera, filled, picture);
    if (taken)
        camera.timestamp_ns = (filled.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
                                  ? static_cast<long long>(filled.timestamp.tv_sec) * 1000000000LL +
                                        static_cast<long long>(filled.timestamp.tv_usec) * 1000
                                  : 0;
    if (xioctl(camera.fd, VIDIOC_QBUF, &filled) < 0 && !taken)
        return CAMERA_GONE;
    return taken ? CAMERA_PICTURE : CAMERA_WAITED;
}

bool camera_format(const std::string &device, int &width, int &height)
{
    // Opening a V4L2 device neither starts it nor takes it from another
    // program; only its format is read.
    const int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int result = xioctl(fd, VIDIOC_G_FMT, &format);
    close(fd);
    if (result < 0 || format.fmt.pix.width == 0 || format.fmt.pix.height == 0 ||
        format.fmt.pix.width > MAX_PICTURE_SIDE || format.fmt.pix.height > MAX_PICTURE_SIDE)
        return false;
    width = static_cast<int>(format.fmt.pix.width);
    height = static_cast<int>(format.fmt.pix.height);
    return true;
}
