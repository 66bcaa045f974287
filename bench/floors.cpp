// quillvane_bench's floors: each case's bytes read the plainest way, timed
// as receive_frame() is (frames_bench.cpp) so that the two stand side by
// side.

#include "bench/bench.h"

#include "base/byte_order.h"
#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/socket.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    *n = read_word(header) - FRAME_HEADER_SIZE;
    *size = image_bytes(static_cast<int>(read_word(header + 4)), static_cast<int>(read_word(header + 8)));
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
        unsigned char *pixel = pixels + read_word(records + at);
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
    const std::size_t n = static_cast<std::size_t>(read_word(header + 4)) * read_word(header + 8);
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

}  // namespace

void register_floors(std::size_t index)
{
    for (int kind = 0; kind < FLOOR_KINDS; kind++)
        if (floor_applies(CASES[index], kind))
            register_reader(std::string(CASES[index].name) + "/" + FLOOR_NAMES[kind],
                            [index, kind](benchmark::State &state) { run_floor(state, index, kind); });
}
