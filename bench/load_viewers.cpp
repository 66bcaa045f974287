// load_viewers: many light viewers of the companion server in one process,
// for loading a server that serves several viewers at once (bench/load.sh).
//
// Each light viewer is one connection to the server, over TCP or over UDP
// with the viewer's two greetings, that reads the frame stream read by read
// as the viewer does: the 12-byte frame header; a raw frame's whole picture
// or its pixel records, every offset checked against the picture; a
// compressed frame's encoded bytes; a multipart frame's 41-byte block, its
// bytes through the carriage return, the 3 after it and the image its
// Content-Length names. The same limits hold as in frames/, with the same
// messages. Pictures are not decoded: an encoded image only has to begin and
// end as a whole JPEG or PNG does, the server's two codecs. A frame that
// does not parse ends that viewer, as it would end the real one.
//
// One thread polls every connection. On TCP the bytes that need no look
// (whole raw pictures, the middle of an encoded image) are dropped in the
// kernel without a copy (MSG_TRUNC), so that 32 viewers of raw 640x480
// pictures at 25 fps cost little beside the server they load.
//
// Usage: load_viewers --port P [--viewers N] [--seconds S] [--stagger MS]
//                     [--udp] [--address A] [--label TEXT]
//
//   --viewers N   connections, 1 to 4096 (default 1)
//   --seconds S   how long to count frames (default 10), from the moment
//                 every connection is made (or has failed, or 10 s have
//                 passed); SIGINT or SIGTERM ends the count sooner, with
//                 the same report
//   --stagger MS  the connections start MS apart, 0 to 1000 (default 20;
//                 0: all at once)
//   --udp         UDP, each viewer greeting twice with "HELLO"
//   --address A   the server's IPv4 address (default 127.0.0.1)
//   --label TEXT  the word that starts each viewer's line (default "viewer")
//
// Prints on standard output one line per viewer, "LABEL K: F frames, B
// bytes", followed for a viewer that ended early by "; ended: WHY", then
// one line "N viewers: frames per viewer min A median B max C; E ended
// early" (median: the lower middle one for an even count). F and B count
// the whole frames, and their bytes, that came while the count ran. On
// standard error: a line at the start, one when the count starts, and one
// at the end with the CPU time the process took. Exit status 0 when every
// viewer lasted, 1 when one ended early, 2 on bad arguments.

#include "base/byte_order.h"
#include "base/text.h"
#include "frames/frames.h"
#include "frames/image.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// The frame stream as the viewer reads it

// What frames/ reads, beside what frames.h names.
constexpr std::uint32_t COMPRESSED_MARK = 0xFFFFFFFF;
const unsigned char MULTIPART_MARK[FRAME_HEADER_SIZE + 1] = "--boundary\r\n";
constexpr std::size_t PART_BLOCK = 41;     // read as one block first
constexpr int PART_BYTES_TO_CR = 10;       // single bytes through the CR, at most
constexpr std::size_t PART_TAIL = 3;       // the bytes after the CR, written at the text's end
constexpr std::size_t PART_AREA = 64;      // 41 + 10 + 3 and a NUL, rounded up
const char CONTENT_LENGTH[] = "Content-Length";

constexpr int STALL_MS = 10000;  // the viewer's receive time-out, which a frame cut short meets
constexpr int GREETING_WAIT_MS = 10000;  // the viewer's wait for each greeting's reply
constexpr int SETTLE_LIMIT_MS = 10000;   // the count starts then even if connections are pending
const unsigned char GREETING[6] = {'H', 'E', 'L', 'L', 'O', 0};

// An encoded image is looked at in its first and last ENDS bytes.
constexpr std::size_t ENDS = 8;
const unsigned char JPEG_START[3] = {0xFF, 0xD8, 0xFF};
const unsigned char JPEG_END[2] = {0xFF, 0xD9};
const unsigned char PNG_START[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const unsigned char PNG_END[8] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};  // the IEND chunk and its CRC

// The reads of one frame, each as long as the viewer's call asks for.
enum read_kind {
    READ_HEADER,      // the 12-byte frame header
    READ_PICTURE,     // a whole raw picture: not looked at
    READ_RECORDS,     // pixel records: every offset checked
    READ_ENCODED,     // an encoded image: its first and last bytes looked at
    READ_PART_BLOCK,  // multipart: the first 41 bytes of the part header
    READ_PART_BYTE,   // multipart: one of the bytes through the carriage return
    READ_PART_TAIL,   // multipart: the 3 bytes after it
};

enum viewer_phase {
    PHASE_CONNECTING,  // TCP: the connection is being made
    PHASE_GREETING,    // UDP: a greeting is out, its reply awaited
    PHASE_FRAMES,      // reading frames
    PHASE_ENDED,       // see ended_why
};

struct light_viewer {
    int number;                     // from 1, for the report
    int fd;                         // the connection; -1 once closed
    viewer_phase phase;
    int greetings;                  // UDP: greetings sent so far
    steady::time_point waiting_since;  // when the last greeting went out, or bytes last came

    read_kind reading;              // the read in progress
    std::size_t read_size;          // its length, as the viewer asks for it
    std::size_t read_done;          // bytes of it taken so far
    std::size_t frame_bytes;        // bytes of the frame so far

    unsigned char header[FRAME_HEADER_SIZE];
    std::size_t image_size;         // raw: the picture's padded size, which records address
    unsigned char record[PIXEL_RECORD_SIZE];  // records: one cut by a read's end
    std::size_t record_have;
    char part[PART_AREA];           // multipart: the part header's text, NUL after it
    int part_bytes;                 // bytes taken one at a time after the block
    unsigned char first[ENDS];      // encoded: its first bytes ...
    unsigned char last[ENDS];       // ... and its last, right-aligned

    long long frames;               // whole frames read
    long long bytes;                // their bytes
    long long frames_before;        // frames and bytes when the count began
    long long bytes_before;
    std::string ended_why;          // empty while it runs
};

void reset_viewer(light_viewer &v, int number)
{
    v.number = number;
    v.fd = -1;
    v.phase = PHASE_CONNECTING;
    v.greetings = 0;
    v.waiting_since = steady::now();
    v.reading = READ_HEADER;
    v.read_size = FRAME_HEADER_SIZE;
    v.read_done = 0;
    v.frame_bytes = 0;
    std::memset(v.header, 0, sizeof v.header);
    v.image_size = 0;
    std::memset(v.record, 0, sizeof v.record);
    v.record_have = 0;
    std::memset(v.part, 0, sizeof v.part);
    v.part_bytes = 0;
    std::memset(v.first, 0, sizeof v.first);
    std::memset(v.last, 0, sizeof v.last);
    v.frames = 0;
    v.bytes = 0;
    v.frames_before = 0;
    v.bytes_before = 0;
    v.ended_why.clear();
}

// Ends the viewer with the reason; false, for the callers to pass on.
bool end_viewer(light_viewer &v, const std::string &why)
{
    if (v.phase != PHASE_ENDED)
        v.ended_why = why;
    v.phase = PHASE_ENDED;
    if (v.fd >= 0)
        close(v.fd);
    v.fd = -1;
    return false;
}

// The frame's number as the viewer would count it, for messages.
std::string in_frame(const light_viewer &v)
{
    return " (frame " + std::to_string(v.frames + 1) + ")";
}

// Ends the viewer with one of the frame stream's messages.
bool refuse_frame(light_viewer &v, const char *message)
{
    std::string text = message;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return end_viewer(v, text + in_frame(v));
}

void start_read(light_viewer &v, read_kind kind, std::size_t size)
{
    v.reading = kind;
    v.read_size = size;
    v.read_done = 0;
}

void frame_done(light_viewer &v)
{
    v.frames++;
    v.bytes += static_cast<long long>(v.frame_bytes);
    v.frame_bytes = 0;
    start_read(v, READ_HEADER, FRAME_HEADER_SIZE);
}

// An encoded image of rows x cols bytes follows, checked as
// receive_encoded_frame() checks it.
bool start_encoded(light_viewer &v, int rows, int cols)
{
    if (rows < 0 || cols < 0)
        return refuse_frame(v, MSG_BAD_COMPRESSION);
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    if (cols == 0 || count > INT_MAX)
        return refuse_frame(v, MSG_CREATE_MAT_FAILED);
    if (count == 0)
        return refuse_frame(v, MSG_DECODE_FAILED);
    std::memset(v.first, 0, sizeof v.first);
    std::memset(v.last, 0, sizeof v.last);
    start_read(v, READ_ENCODED, static_cast<std::size_t>(count));
    return true;
}

// A raw frame's header, checked as receive_raw_frame() checks it.
bool start_raw(light_viewer &v)
{
    const unsigned total_length = read_word(v.header);
    const unsigned width = read_word(v.header + 4);
    const unsigned height = read_word(v.header + 8);
    if (width > RAW_MAX_SIDE || height > RAW_MAX_SIDE || total_length > RAW_MAX_TOTAL_LENGTH)
        return refuse_frame(v, MSG_RESOLUTION_ERROR);
    v.image_size = static_cast<std::size_t>(padded_row_bytes(static_cast<int>(width))) * height;
    const int n = static_cast<int>(total_length) - FRAME_HEADER_SIZE;
    if (n > static_cast<int>(v.image_size))
        return refuse_frame(v, MSG_BAD_COMPRESSION);
    if (n <= 0) {
        frame_done(v);
        return true;
    }
    if (static_cast<std::size_t>(n) == v.image_size) {
        start_read(v, READ_PICTURE, v.image_size);
        return true;
    }
    // The viewer reads such a payload before it refuses it; the outcome is
    // the same.
    if (n % PIXEL_RECORD_SIZE != 0 || v.image_size < 3)
        return refuse_frame(v, MSG_BAD_COMPRESSION);
    v.record_have = 0;
    start_read(v, READ_RECORDS, static_cast<std::size_t>(n));
    return true;
}

// The dispatch on the header, as receive_frame() makes it.
bool header_done(light_viewer &v)
{
    if (read_word(v.header) == COMPRESSED_MARK)
        return start_encoded(v, static_cast<int>(read_word(v.header + 4)), static_cast<int>(read_word(v.header + 8)));
    if (std::memcmp(v.header, MULTIPART_MARK, FRAME_HEADER_SIZE) == 0) {
        std::memset(v.part, 0, sizeof v.part);
        v.part_bytes = 0;
        start_read(v, READ_PART_BLOCK, PART_BLOCK);
        return true;
    }
    return start_raw(v);
}

// The part header is in: its Content-Length, found as
// receive_multipart_frame() finds it. The viewer ends without a message
// where this fails.
bool part_header_done(light_viewer &v)
{
    const char *name = std::strstr(v.part, CONTENT_LENGTH);
    if (!name)
        return end_viewer(v, "a multipart part header without Content-Length" + in_frame(v));
    const char *colon = name + sizeof CONTENT_LENGTH - 1;
    int length = 0;
    if (*colon != ':' || !parse_decimal(colon + 1, &length))
        return end_viewer(v, "a multipart part header without a number after Content-Length:" + in_frame(v));
    return start_encoded(v, 1, length);
}

bool encoded_done(light_viewer &v)
{
    const std::size_t size = v.read_size;
    const bool jpeg = size >= sizeof JPEG_START + sizeof JPEG_END &&
                      std::memcmp(v.first, JPEG_START, sizeof JPEG_START) == 0 &&
                      std::memcmp(v.last + ENDS - sizeof JPEG_END, JPEG_END, sizeof JPEG_END) == 0;
    const bool png = size >= 2 * ENDS && std::memcmp(v.first, PNG_START, sizeof PNG_START) == 0 &&
                     std::memcmp(v.last, PNG_END, sizeof PNG_END) == 0;
    if (!jpeg && !png)
        return end_viewer(v, "an encoded image of " + std::to_string(size) +
                                 " bytes that is not a whole JPEG or PNG" + in_frame(v));
    frame_done(v);
    return true;
}

// The read in progress is complete: what it holds decides the next one.
bool read_done(light_viewer &v)
{
    switch (v.reading) {
    case READ_HEADER:
        return header_done(v);
    case READ_PICTURE:
    case READ_RECORDS:
        frame_done(v);
        return true;
    case READ_ENCODED:
        return encoded_done(v);
    case READ_PART_BLOCK:
        start_read(v, READ_PART_BYTE, 1);
        return true;
    case READ_PART_BYTE:
        if (v.part[PART_BLOCK + v.part_bytes - 1] == '\r') {
            start_read(v, READ_PART_TAIL, PART_TAIL);
            return true;
        }
        if (v.part_bytes == PART_BYTES_TO_CR)
            return end_viewer(v, "no carriage return within 10 bytes after the part header's first 41" + in_frame(v));
        start_read(v, READ_PART_BYTE, 1);
        return true;
    case READ_PART_TAIL:
        return part_header_done(v);
    }
    return true;
}

// The next stretch of the read in progress that is looked at alike: its
// length, and whether its bytes are wanted (or may be dropped unseen).
struct stretch {
    std::size_t size;
    bool look;
};

stretch next_stretch(const light_viewer &v)
{
    const std::size_t left = v.read_size - v.read_done;
    if (v.reading == READ_PICTURE)
        return {left, false};
    if (v.reading == READ_ENCODED) {
        const std::size_t head = std::min(v.read_size, ENDS);
        const std::size_t tail_from = std::max(head, v.read_size - std::min(v.read_size, ENDS));
        if (v.read_done < head)
            return {head - v.read_done, true};
        if (v.read_done < tail_from)
            return {tail_from - v.read_done, false};
    }
    return {left, true};
}

// Takes n bytes of a stretch that is looked at. false when they end the
// viewer.
bool look_at(light_viewer &v, const unsigned char *data, std::size_t n)
{
    switch (v.reading) {
    case READ_HEADER:
        std::memcpy(v.header + v.read_done, data, n);
        return true;
    case READ_PICTURE:
        return true;
    case READ_RECORDS:
        // Every offset must leave room for its 3 bytes, as
        // apply_pixel_records() asks.
        for (std::size_t i = 0; i < n; i++) {
            v.record[v.record_have++] = data[i];
            if (v.record_have < PIXEL_RECORD_SIZE)
                continue;
            v.record_have = 0;
            if (read_word(v.record) > v.image_size - 3)
                return refuse_frame(v, MSG_BAD_COMPRESSION);
        }
        return true;
    case READ_ENCODED:
        for (std::size_t i = 0; i < n; i++) {
            const std::size_t at = v.read_done + i;
            if (at < ENDS)
                v.first[at] = data[i];
            if (at + ENDS >= v.read_size)
                v.last[at + ENDS - v.read_size] = data[i];
        }
        return true;
    case READ_PART_BLOCK:
        std::memcpy(v.part + v.read_done, data, n);
        return true;
    case READ_PART_BYTE:
        v.part[PART_BLOCK + v.part_bytes++] = static_cast<char>(data[0]);
        return true;
    case READ_PART_TAIL:
        // Written where the text ends, as the viewer writes them.
        std::memcpy(v.part + std::strlen(v.part), data, n);
        return true;
    }
    return true;
}

// Takes n bytes that the stream brought, no more than the read in progress
// still asks for; data is null where next_stretch() let them be dropped
// unseen. false when they end the viewer.
bool take(light_viewer &v, const unsigned char *data, std::size_t n)
{
    while (n > 0) {
        const stretch s = next_stretch(v);
        const std::size_t k = std::min(s.size, n);
        if (s.look && !look_at(v, data, k))
            return false;
        v.read_done += k;
        v.frame_bytes += k;
        if (data)
            data += k;
        n -= k;
        if (v.read_done == v.read_size && !read_done(v))
            return false;
    }
    return true;
}

// A frame has begun and not ended.
bool inside_frame(const light_viewer &v)
{
    return v.frame_bytes > 0;
}

// For messages: where in the stream a link failed.
std::string in_middle(const light_viewer &v)
{
    return inside_frame(v) ? " in the middle of frame " + std::to_string(v.frames + 1) : "";
}

// ---------------------------------------------------------------------------
// Connections

std::vector<unsigned char> scratch(1 << 16);  // every look, and a whole datagram

std::string error_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Opens the viewer's socket, non-blocking, and starts connecting it (TCP) or
// greeting (UDP).
void open_viewer(light_viewer &v, const sockaddr_in &server, bool udp)
{
    v.fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (v.fd < 0) {
        end_viewer(v, error_text("cannot make a socket"));
        return;
    }
    if (connect(v.fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
        end_viewer(v, error_text("cannot connect"));
        return;
    }
    v.waiting_since = steady::now();
    if (!udp)
        return;
    // The greeting's outcome is not looked at: a send that fails costs the
    // viewer the wait for its reply, no more.
    send(v.fd, GREETING, sizeof GREETING, MSG_NOSIGNAL);
    v.greetings = 1;
    v.phase = PHASE_GREETING;
}

void connected(light_viewer &v)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        errno = error;
        end_viewer(v, error_text("cannot connect"));
        return;
    }
    v.phase = PHASE_FRAMES;
}

// A greeting's reply came (any datagram, or a failed receive: the viewer
// takes either as the end of its wait) or was waited for long enough.
void greeting_answered(light_viewer &v)
{
    if (v.greetings == 2) {
        v.phase = PHASE_FRAMES;
        return;
    }
    send(v.fd, GREETING, sizeof GREETING, MSG_NOSIGNAL);
    v.greetings = 2;
    v.waiting_since = steady::now();
}

// Reads what waits on a TCP connection, a little at a time so that every
// connection has its turn.
void read_stream(light_viewer &v)
{
    for (int turn = 0; turn < 16 && v.phase == PHASE_FRAMES; turn++) {
        const stretch s = next_stretch(v);
        ssize_t n;
        if (s.look)
            n = recv(v.fd, scratch.data(), std::min(s.size, scratch.size()), MSG_DONTWAIT);
        else
            n = recv(v.fd, nullptr, s.size, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            end_viewer(v, error_text("the link broke") + in_middle(v));
            return;
        }
        if (n == 0) {
            end_viewer(v, "the server closed the link" + in_middle(v));
            return;
        }
        v.waiting_since = steady::now();
        if (!take(v, s.look ? scratch.data() : nullptr, static_cast<std::size_t>(n)))
            return;
    }
}

// Takes the datagrams that wait on a UDP socket. Each must fit what the
// viewer's read in progress still asks for: a longer one fails its receive.
void read_datagrams(light_viewer &v)
{
    for (int turn = 0; turn < 64 && v.phase != PHASE_ENDED; turn++) {
        const ssize_t n = recv(v.fd, scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (v.phase == PHASE_GREETING) {
            greeting_answered(v);
            continue;
        }
        if (n < 0) {
            end_viewer(v, error_text("a receive failed") + in_middle(v));
            return;
        }
        if (n == 0) {
            end_viewer(v, "an empty datagram" + in_middle(v));
            return;
        }
        const std::size_t left = v.read_size - v.read_done;
        if (static_cast<std::size_t>(n) > left || static_cast<std::size_t>(n) > scratch.size()) {
            end_viewer(v, "a datagram of " + std::to_string(n) + " bytes where the viewer reads " +
                              std::to_string(left) + in_frame(v));
            return;
        }
        v.waiting_since = steady::now();
        take(v, scratch.data(), static_cast<std::size_t>(n));
    }
}

// Time-outs that end a wait as the viewer's own do: a greeting's reply
// waited for 10 s, or a frame cut short for as long.
void check_time(light_viewer &v, steady::time_point now)
{
    const auto waited = now - v.waiting_since;
    if (v.phase == PHASE_GREETING && waited >= milliseconds(GREETING_WAIT_MS))
        greeting_answered(v);
    else if (v.phase == PHASE_FRAMES && inside_frame(v) && waited >= milliseconds(STALL_MS))
        end_viewer(v, "no data for 10 s" + in_middle(v));
}

// ---------------------------------------------------------------------------
// The run

volatile std::sig_atomic_t stop_asked = 0;

void ask_stop(int)
{
    stop_asked = 1;
}

struct load_options {
    int port = 0;
    int viewers = 1;
    double seconds = 10;
    int stagger_ms = 20;
    bool udp = false;
    std::string address = "127.0.0.1";
    std::string label = "viewer";
};

bool whole_number(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// false after a line on standard error.
bool parse_args(int argc, char **argv, load_options &o)
{
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        if (flag == "--udp") {
            o.udp = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "load_viewers: %s needs a value (see the head of bench/load_viewers.cpp)\n",
                         flag.c_str());
            return false;
        }
        const char *value = argv[++i];
        long number = 0;
        bool good = true;
        if (flag == "--port") {
            good = whole_number(value, 1, 65535, number);
            o.port = static_cast<int>(number);
        } else if (flag == "--viewers") {
            good = whole_number(value, 1, 4096, number);
            o.viewers = static_cast<int>(number);
        } else if (flag == "--stagger") {
            good = whole_number(value, 0, 1000, number);
            o.stagger_ms = static_cast<int>(number);
        } else if (flag == "--seconds") {
            char *end = nullptr;
            o.seconds = std::strtod(value, &end);
            good = end != value && *end == '\0' && o.seconds > 0;
        } else if (flag == "--address") {
            in_addr ignored;
            good = inet_pton(AF_INET, value, &ignored) == 1;
            o.address = value;
        } else if (flag == "--label") {
            o.label = value;
        } else {
            std::fprintf(stderr, "load_viewers: unknown flag %s (see the head of bench/load_viewers.cpp)\n",
                         flag.c_str());
            return false;
        }
        if (!good) {
            std::fprintf(stderr, "load_viewers: bad value for %s: %s\n", flag.c_str(), value);
            return false;
        }
    }
    if (o.port == 0) {
        std::fprintf(stderr, "load_viewers: --port is needed (see the head of bench/load_viewers.cpp)\n");
        return false;
    }
    return true;
}

// Room for a descriptor per viewer and a few more.
void raise_descriptor_limit(int viewers)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = static_cast<rlim_t>(viewers) + 64;
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A connection that is made, or has failed: the count may start.
bool settled(const light_viewer &v)
{
    return v.phase == PHASE_FRAMES || v.phase == PHASE_ENDED;
}

void run(std::vector<light_viewer> &viewers, const load_options &o)
{
    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(o.port));
    inet_pton(AF_INET, o.address.c_str(), &server.sin_addr);

    const steady::time_point began = steady::now();
    const milliseconds stagger(o.stagger_ms);
    std::size_t opened = 0;
    bool counting = false;
    steady::time_point end = steady::time_point::max();
    std::vector<pollfd> waits;
    std::vector<light_viewer *> waiting;
    while (!stop_asked) {
        steady::time_point now = steady::now();
        // One connection every stagger: a server's listen queue is short,
        // and a connection it had no room for comes a second late or
        // later (its handshake is tried again), which would count against
        // the server's serving.
        while (opened < viewers.size() && now >= began + stagger * static_cast<int>(opened))
            open_viewer(viewers[opened++], server, o.udp);
        if (!counting && opened == viewers.size() &&
            (std::all_of(viewers.begin(), viewers.end(), settled) || now - began >= milliseconds(SETTLE_LIMIT_MS))) {
            counting = true;
            end = now + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(o.seconds));
            for (light_viewer &v : viewers) {
                v.frames_before = v.frames;
                v.bytes_before = v.bytes;
            }
            std::fprintf(stderr, "load_viewers: all connected after %.2f s; counting for %g s\n",
                         std::chrono::duration<double>(now - began).count(), o.seconds);
        }
        if (now >= end)
            break;
        waits.clear();
        waiting.clear();
        for (std::size_t i = 0; i < opened; i++) {
            light_viewer &v = viewers[i];
            if (v.phase == PHASE_ENDED)
                continue;
            waits.push_back({v.fd, static_cast<short>(v.phase == PHASE_CONNECTING ? POLLOUT : POLLIN), 0});
            waiting.push_back(&v);
        }
        // A tenth of a second at most, for the time-outs; less for the end
        // or the next connection.
        steady::time_point wake = std::min(end, now + milliseconds(100));
        if (opened < viewers.size())
            wake = std::min(wake, began + stagger * static_cast<int>(opened));
        const int wait_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - now).count()) + 1;
        const int ready = poll(waits.data(), waits.size(), wait_ms);
        if (ready < 0 && errno != EINTR) {
            std::perror("load_viewers: poll");
            break;
        }
        // The time-outs are judged after the poll: after this process was
        // stopped (SIGSTOP), what came meanwhile is taken first.
        now = steady::now();
        for (std::size_t i = 0; i < waits.size(); i++) {
            light_viewer &v = *waiting[i];
            if (waits[i].revents == 0)
                check_time(v, now);
            else if (v.phase == PHASE_CONNECTING)
                connected(v);
            else if (o.udp)
                read_datagrams(v);
            else
                read_stream(v);
        }
    }
}

double seconds_of(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void report(const std::vector<light_viewer> &viewers, const load_options &o)
{
    std::vector<long long> counts;
    int ended = 0;
    for (const light_viewer &v : viewers) {
        std::string why = v.ended_why;
        if (why.empty() && v.phase == PHASE_CONNECTING)
            why = "never connected";
        if (why.empty() && v.phase == PHASE_GREETING)
            why = "still greeting";
        const long long frames = v.frames - v.frames_before;
        std::printf("%s %d: %lld frames, %lld bytes%s%s\n", o.label.c_str(), v.number, frames,
                    v.bytes - v.bytes_before, why.empty() ? "" : "; ended: ", why.c_str());
        counts.push_back(frames);
        if (!why.empty())
            ended++;
    }
    std::sort(counts.begin(), counts.end());
    std::printf("%zu viewers: frames per viewer min %lld median %lld max %lld; %d ended early\n", counts.size(),
                counts.front(), counts[(counts.size() - 1) / 2], counts.back(), ended);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    load_options o;
    if (!parse_args(argc, argv, o))
        return 2;
    std::signal(SIGINT, ask_stop);
    std::signal(SIGTERM, ask_stop);
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit(o.viewers);

    std::vector<light_viewer> viewers(static_cast<std::size_t>(o.viewers));
    for (int i = 0; i < o.viewers; i++)
        reset_viewer(viewers[static_cast<std::size_t>(i)], i + 1);
    std::fprintf(stderr, "load_viewers: %d viewers on %s %s:%d for %g s\n", o.viewers, o.udp ? "udp" : "tcp",
                 o.address.c_str(), o.port, o.seconds);
    run(viewers, o);
    report(viewers, o);
    // What the light viewers cost, beside the server they load.
    rusage used;
    if (getrusage(RUSAGE_SELF, &used) == 0)
        std::fprintf(stderr, "load_viewers: %.2f s of CPU (user %.2f, system %.2f)\n",
                     seconds_of(used.ru_utime) + seconds_of(used.ru_stime), seconds_of(used.ru_utime),
                     seconds_of(used.ru_stime));
    for (light_viewer &v : viewers)
        if (v.fd >= 0)
            close(v.fd);
    for (const light_viewer &v : viewers)
        if (!v.ended_why.empty() || v.phase != PHASE_FRAMES)
            return 1;
    return 0;
}
