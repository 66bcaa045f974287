// The reader thread of a camera or a network stream (see reader.h): one
// path for both: open, read the newest picture as it comes, hand it over
// as it came, and reopen when the source drops, is unplugged or stalls.

#include "server/reader.h"

#include "server/decode.h"
#include "server/stream_packets.h"

#include <linux/videodev2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

using steady = std::chrono::steady_clock;

long long reader_clock_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string seconds_text(int milliseconds)
{
    return std::to_string(milliseconds / 1000) + " s";
}

bool may_pass_through(const server_options &options, int own_width, int own_height)
{
    const bool encoded = options.framing == FRAMING_COMPRESSED || options.framing == FRAMING_MULTIPART;
    return encoded && options.codec == CODEC_JPEG && !options.stamp &&
           (options.width == 0 || (options.width == own_width && options.height == own_height));
}

static bool is_jpeg_format(std::uint32_t fourcc)
{
    return fourcc == v4l2_fourcc('M', 'J', 'P', 'G') || fourcc == v4l2_fourcc('J', 'P', 'E', 'G');
}

// ---------------------------------------------------------------------------
// Opening and reading, the same for a camera and a stream

// Opens the source as it was opened first (a camera: at the format, size
// and interval it gave then). false, nothing open, with a camera's fault
// when it is there but cannot be had (a stream's is asked of FFmpeg only
// at start; a camera that is missing has none).
static bool open_input(stream_reader &reader, std::string &fault, std::vector<std::string> &notes)
{
    if (reader.camera) {
        const camera_open_result result = open_camera_device(reader.device, reader.request, fault, notes);
        if (result == CAMERA_MISSING)
            fault.clear();
        return result == CAMERA_OPEN;
    }
    int width = 0;
    int height = 0;
    bool jpeg = false;
    if (!open_packets(reader, ffmpeg_stream_options(reader.url, reader.rtsp_udp), width, height, jpeg))
        return false;
    if (reader.pass_through ? jpeg : open_decoder(reader))
        return true;
    close_packets(reader);
    return false;
}

static void close_input(stream_reader &reader)
{
    close_camera_device(reader.device);
    close_packets(reader);
}

// Results of read_picture().
enum read_result {
    READ_OK,      // a picture
    READ_GONE,    // the source failed: a stream that ended, a camera unplugged
    READ_SILENT,  // nothing came for STREAM_READ_TIMEOUT_MS
    READ_STOPPED  // a stop was asked meanwhile
};

// The next picture, as it came, and when it came.
static read_result read_picture(stream_reader &reader, source_picture &picture, long long &read_ns)
{
    const long long silent_from = reader_clock_ns();
    const long long limit_ns = static_cast<long long>(STREAM_READ_TIMEOUT_MS) * 1000000;
    if (reader.camera) {
        for (;;) {
            if (reader.stopping)
                return READ_STOPPED;
            const long long left_ns = silent_from + limit_ns - reader_clock_ns();
            if (left_ns <= 0)
                return READ_SILENT;
            switch (next_camera_picture(reader.device, reader.stop_fd, static_cast<int>(left_ns / 1000000) + 1, picture)) {
            case CAMERA_PICTURE:
                read_ns = reader_clock_ns();
                return READ_OK;
            case CAMERA_WAITED:
                continue;
            case CAMERA_GONE:
                return READ_GONE;
            case CAMERA_STOPPED:
                return READ_STOPPED;
            }
        }
    }
    // libavformat's calls give up at the read time-out themselves.
    if (reader.packets && (reader.pass_through ? read_packet(reader, picture) : read_decoded(reader, picture))) {
        read_ns = reader_clock_ns();
        return READ_OK;
    }
    picture = source_picture();
    if (reader.stopping)
        return READ_STOPPED;
    return reader_clock_ns() - silent_from >= limit_ns - 100000000 ? READ_SILENT : READ_GONE;
}

// ---------------------------------------------------------------------------
// Handing over

// Makes the wake descriptor readable; the lock is held. An eventfd only
// adds to its count, so a write never blocks nor fails while it is open.
static void wake(stream_reader &reader)
{
    const std::uint64_t one = 1;
    const ssize_t written = write(reader.wake_fd, &one, sizeof one);
    (void)written;
}

// Hands picture over, moved: the reader keeps no reference to it, so that
// no count of references is shared between the threads.
static void hand_over(stream_reader &reader, source_picture &&picture, long long read_ns)
{
    std::lock_guard<std::mutex> hold(reader.lock);
    reader.newest = std::move(picture);
    reader.newest_ns = read_ns;
    wake(reader);
}

static void tell(stream_reader &reader, const std::string &line)
{
    std::lock_guard<std::mutex> hold(reader.lock);
    reader.notices.push_back(line);
    wake(reader);
}

// ---------------------------------------------------------------------------
// Reopening

// Waits out a pause between tries. false when a stop is asked meanwhile.
static bool pause_unless_stopped(stream_reader &reader, int milliseconds)
{
    std::unique_lock<std::mutex> hold(reader.lock);
    return !reader.stop_asked.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                       [&] { return reader.stopping.load(); });
}

static std::string tenths_text(steady::duration took)
{
    const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Tries to reopen the source until it opens and gives a picture (true) or
// a stop is asked (false). A source that opens but gives no picture counts
// as failed, so that a camera that is half up is not reported back only to
// drop again. A camera's name is looked at every CAMERA_LOOK_MS while it
// leads nowhere, and it is opened as soon as it leads to a node again
// (under whichever /dev/videoN); a stream is tried after 1 s, 2 s, 4 s ...
static bool reopen(stream_reader &reader, steady::time_point dropped)
{
    int pause_ms = reader.camera ? CAMERA_LOOK_MS : STREAM_FIRST_PAUSE_S * 1000;
    bool seen_missing = false;
    steady::time_point node_back;
    const std::string node_before = reader.device.node;
    std::string last_fault;
    for (;;) {
        if (!pause_unless_stopped(reader, pause_ms))
            return false;
        if (reader.camera && camera_node(reader.url).empty()) {
            seen_missing = true;
            pause_ms = CAMERA_LOOK_MS;
            continue;
        }
        if (seen_missing && node_back == steady::time_point())
            node_back = steady::now();
        std::string fault;
        std::vector<std::string> notes;
        source_picture picture;
        long long read_ns = 0;
        if (open_input(reader, fault, notes) && !reader.stopping &&
            read_picture(reader, picture, read_ns) == READ_OK) {
            const auto away = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - dropped);
            std::string line = reader.name + " back after " + std::to_string(away.count()) + " s";
            if (reader.camera && node_back != steady::time_point())
                line += " (" + tenths_text(steady::now() - node_back) + " after " + reader.device.node +
                        " came back)";
            else if (reader.camera && reader.device.node != node_before)
                line += " (now " + reader.device.node + ")";
            tell(reader, line);
            hand_over(reader, std::move(picture), read_ns);
            return true;
        }
        close_input(reader);
        if (reader.stopping)
            return false;
        // A camera that is there but cannot be had (busy, or set up in a
        // way the server cannot take) is told once for each new reason.
        if (reader.camera && !fault.empty() && fault != last_fault)
            tell(reader, reader.name + ": " + fault + "; trying again");
        last_fault = fault;
        pause_ms = reader.camera ? std::min(pause_ms * 2, CAMERA_LONGEST_PAUSE_MS)
                                 : std::min(pause_ms * 2, STREAM_LONGEST_PAUSE_S * 1000);
    }
}

// The thread: reads every picture the source sends, so that none piles up
// in the driver's queue, the socket or FFmpeg, and keeps the newest.
static void read_pictures(stream_reader *reader_pointer)
{
    stream_reader &reader = *reader_pointer;
    while (!reader.stopping) {
        // A new picture each time: the last one may still be out being framed.
        source_picture picture;
        long long read_ns = 0;
        const read_result result = read_picture(reader, picture, read_ns);
        if (result == READ_OK) {
            hand_over(reader, std::move(picture), read_ns);
            continue;
        }
        if (result == READ_STOPPED || reader.stopping)
            break;
        const bool silent = result == READ_SILENT;
        // A camera that is unplugged comes back only once it is closed.
        close_input(reader);
        tell(reader, reader.name + " dropped" +
                         (silent ? " (no picture for " + seconds_text(STREAM_READ_TIMEOUT_MS) + ")" : "") +
                         "; reopening");
        if (!reopen(reader, steady::now()))
            break;
    }
    close_input(reader);
}

// Stops the thread (at once in a pause or a camera's wait; at the end of
// FFmpeg's call when in one) and closes everything. Safe to call again.
static void stop_reader(stream_reader &reader)
{
    {
        std::lock_guard<std::mutex> hold(reader.lock);
        reader.stopping = true;
        if (reader.stop_fd >= 0) {
            const std::uint64_t one = 1;
            const ssize_t written = write(reader.stop_fd, &one, sizeof one);
            (void)written;
        }
    }
    reader.stop_asked.notify_all();
    if (reader.thread.joinable())
        reader.thread.join();
    close_input(reader);
    for (int *fd : {&reader.wake_fd, &reader.stop_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

stream_reader::~stream_reader()
{
    stop_reader(*this);
}

// ---------------------------------------------------------------------------
// The source

// Opens the camera for source. 0, or 1 with message.
static int open_camera(stream_reader &reader, frame_source &source, const server_options &options,
                       std::string &message)
{
    reader.request.name = source.path;
    reader.request.width = options.width;
    reader.request.height = options.height;
    reader.request.fps = options.fps_given ? options.fps : 0;
    // Its own JPEG pictures, when they would only be encoded again.
    reader.request.prefer_jpeg = may_pass_through(options, options.width, options.height);
    std::string fault;
    std::vector<std::string> notes;
    if (open_camera_device(reader.device, reader.request, fault, notes) != CAMERA_OPEN) {
        message = source.name + ": " + fault;
        return 1;
    }
    const v4l2_camera &device = reader.device;
    // Every reopen takes the same again, whatever the camera was left at.
    reader.request.fourcc = device.fourcc;
    reader.request.width = device.width;
    reader.request.height = device.height;
    reader.request.interval_numerator = device.interval_numerator;
    reader.request.interval_denominator = device.interval_denominator;
    source.own_width = device.width;
    source.own_height = device.height;
    source.pass_through = is_jpeg_format(device.fourcc) && may_pass_through(options, device.width, device.height);
    const bool fastest = !options.fps_given || options.fps == 0;
    std::string line = source.name + (device.node != source.path ? " (" + device.node + ")" : "") + ": " +
                       std::to_string(device.width) + "x" + std::to_string(device.height) + " " +
                       fourcc_text(device.fourcc) + " at " +
                       camera_rate_text(device.interval_numerator, device.interval_denominator) + " fps" +
                       (fastest ? " (the fastest it gives at that size)" : "");
    source.notices.push_back(line);
    for (const std::string &note : notes)
        source.notices.push_back(source.name + " " + note);
    return 0;
}

// Opens the stream for source. 0, or 1 with message.
static int open_network_stream(stream_reader &reader, frame_source &source, const server_options &options,
                               std::string &message)
{
    // A stream is read through libavformat's packets. A stream of JPEG
    // pictures that the framing would only encode again is passed through;
    // any other is decoded by libavcodec with the least delay. Which it is,
    // and its size, are known only once it is open. One that does not open
    // is not tried again: FFmpeg is asked why.
    const std::string ffmpeg_options = ffmpeg_stream_options(reader.url, reader.rtsp_udp);
    const steady::time_point asked = steady::now();
    int own_width = 0;
    int own_height = 0;
    bool jpeg = false;
    bool opened = open_packets(reader, ffmpeg_options, own_width, own_height, jpeg);
    if (opened) {
        source.own_width = own_width;
        source.own_height = own_height;
        if (jpeg && may_pass_through(options, own_width, own_height)) {
            reader.pass_through = true;
            reader.width = 0;
            reader.height = 0;
            source.pass_through = true;
        } else if (!open_decoder(reader)) {
            close_packets(reader);
            opened = false;
        }
    }
    if (!opened) {
        const bool silent = steady::now() - asked >= std::chrono::milliseconds(STREAM_OPEN_TIMEOUT_MS);
        message = source.name + ": " + (silent ? no_answer() : open_fault(reader.url, ffmpeg_options));
        return 1;
    }
    return 0;
}

int open_stream(frame_source &source, const server_options &options, std::string &message)
{
    auto reader = std::make_shared<stream_reader>();
    reader->url = source.path;
    reader->name = source.name;
    reader->camera = source.kind == SOURCE_CAMERA;
    reader->rtsp_udp = options.rtsp_udp;
    reader->width = reader->camera ? 0 : source.width;
    reader->height = reader->camera ? 0 : source.height;
    reader->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    reader->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (reader->wake_fd < 0 || reader->stop_fd < 0) {
        message = source.name + ": cannot make the descriptor that tells of new pictures";
        return 1;
    }
    if ((reader->camera ? open_camera(*reader, source, options, message)
                        : open_network_stream(*reader, source, options, message)) != 0) {
        source.pass_through = false;
        return 1;
    }
    source_picture picture;
    long long read_ns = 0;
    const read_result result = read_picture(*reader, picture, read_ns);
    if (result != READ_OK) {
        message = source.name + (result == READ_SILENT ? ": opened, but gave no picture within " +
                                                             seconds_text(STREAM_READ_TIMEOUT_MS)
                                 : reader->camera ? ": opened, but its pictures cannot be read"
                                                  : ": opened, but its pictures cannot be decoded");
        source.pass_through = false;
        return 1;
    }
    // The first picture is also the newest until another comes, so that a
    // viewer who comes at once has something to see; source.first tells its
    // size (a copy: nothing is shared with the reader's thread).
    picture_to_bgr(picture, source.width, source.height, source.first);
    source.first = source.first.clone();
    if (source.own_width == 0) {
        source.own_width = picture.width;
        source.own_height = picture.height;
    }
    hand_over(*reader, std::move(picture), read_ns);
    // The reader takes no signal: a stop request is the serving loop's to
    // see.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        reader->thread = std::thread(read_pictures, reader.get());
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        source.first.release();
        message = source.name + ": cannot start its reader thread";
        return 1;
    }
    source.stream = reader;
    return 0;
}

// Clears the wake-up and moves the reader's notices to the source; the
// caller holds the reader's lock. The reader writes under the lock, so what
// the wake-up counted is all taken here.
static void take_notices(frame_source &source, stream_reader &reader)
{
    std::uint64_t count = 0;
    const ssize_t got = read(reader.wake_fd, &count, sizeof count);
    (void)got;
    source.notices.insert(source.notices.end(), reader.notices.begin(), reader.notices.end());
    reader.notices.clear();
}

int read_stream(frame_source &source, source_picture &picture)
{
    stream_reader &reader = *source.stream;
    std::lock_guard<std::mutex> hold(reader.lock);
    take_notices(source, reader);
    if (reader.newest.empty()) {
        picture = source_picture();
        return SOURCE_NOTHING_NEW;
    }
    picture = std::move(reader.newest);
    reader.newest = source_picture();
    reader.handed_ns = reader.newest_ns;
    return 0;
}

void take_source_notices(frame_source &source)
{
    if (!source.stream)
        return;
    stream_reader &reader = *source.stream;
    std::lock_guard<std::mutex> hold(reader.lock);
    take_notices(source, reader);
}

void close_stream(frame_source &source)
{
    if (source.stream)
        stop_reader(*source.stream);
    source.stream.reset();
}

long long stream_picture_time(const frame_source &source)
{
    if (!source.stream)
        return 0;
    std::lock_guard<std::mutex> hold(source.stream->lock);
    return source.stream->handed_ns;
}
