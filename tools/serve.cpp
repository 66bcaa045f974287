// Serving frames to the viewer over TCP or UDP (see server.h).
//
// This file is the server's one socket layer: nothing else in tools/ includes
// a socket header. It is written for BSD sockets (the cameras it serves are
// V4L2 devices); a Winsock port would replace this file alone.

#include "tools/server.h"
#include "wire/stamp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#ifdef __linux__
#include <linux/errqueue.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int WAKE_MS = 200;                  // longest blind wait: the stop flag is looked at this often
constexpr int STALL_LIMIT_MS = 10000;         // a TCP viewer that takes nothing this long is dropped
constexpr int GREETING_WAIT_MS = 2000;        // UDP: wait this long for a viewer's second greeting
constexpr int SEND_BUFFER_BYTES = 4 << 20;    // UDP socket send buffer asked for
constexpr int LISTEN_BACKLOG = 8;
constexpr double LOGGED_PROGRESS_SECONDS = 5;  // progress into a file: a line this often
constexpr std::chrono::microseconds PACING_SLACK{500};  // UDP: a late datagram's lateness forgiven

static const unsigned char GREETING[6] = {'H', 'E', 'L', 'L', 'O', 0};
static const unsigned char GREETING_REPLY[3] = {'O', 'K', 0};

// ---------------------------------------------------------------------------
// Stop requests

// Set by a signal handler or another thread, read by the serving loop.
static std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

void request_server_stop()
{
    stop_requested = true;
}

// ---------------------------------------------------------------------------
// Progress line and notices, all on standard error

struct progress {
    bool quiet;              // no progress line, no notices
    bool terminal;           // standard error is a terminal: the line is redrawn in place
    bool line_shown;         // a progress line is on screen without its newline
    long long frames;        // frames sent, all viewers together
    long long bytes;         // bytes sent, all viewers together
    steady::time_point shown_at;  // when the line was last refreshed
    long long frames_then;   // frames and bytes at that refresh
    long long bytes_then;
};

static void reset_progress(progress &p, bool quiet)
{
    p.quiet = quiet;
    p.terminal = isatty(fileno(stderr)) == 1;
    p.line_shown = false;
    p.frames = 0;
    p.bytes = 0;
    p.shown_at = steady::now();
    p.frames_then = 0;
    p.bytes_then = 0;
}

// Ends a progress line on screen, so that the next text starts a line.
static void end_progress_line(progress &p)
{
    if (p.line_shown)
        std::fputc('\n', stderr);
    p.line_shown = false;
}

static void notice(progress &p, const std::string &text)
{
    if (p.quiet)
        return;
    end_progress_line(p);
    std::fprintf(stderr, "%s\n", text.c_str());
}

static void error_line(progress &p, const std::string &text)
{
    end_progress_line(p);
    std::fprintf(stderr, "QuillvaneSrv: %s\n", text.c_str());
}

// Starts the rates afresh, so that time without a viewer does not count.
static void restart_rates(progress &p)
{
    p.shown_at = steady::now();
    p.frames_then = p.frames;
    p.bytes_then = p.bytes;
}

// Shows the frames sent and the rates since the last refresh. On a terminal
// the line is redrawn in place at most once a second; into a file or a pipe
// it is a line of its own every LOGGED_PROGRESS_SECONDS, so that a log reads
// as one.
static void show_progress(progress &p, bool force)
{
    if (p.quiet)
        return;
    const steady::time_point now = steady::now();
    const double seconds = std::chrono::duration<double>(now - p.shown_at).count();
    if (seconds < (p.terminal ? 1.0 : LOGGED_PROGRESS_SECONDS) && !force)
        return;
    const double fps = seconds > 0 ? (p.frames - p.frames_then) / seconds : 0;
    const double rate = seconds > 0 ? (p.bytes - p.bytes_then) / seconds : 0;
    std::fprintf(stderr, "%s%lld frames sent  %.1f fps  %.2f MB/s  %.1f kB/frame%s", p.terminal ? "\r" : "",
                 p.frames, fps, rate / 1e6,
                 p.frames > p.frames_then ? (p.bytes - p.bytes_then) / 1e3 / (p.frames - p.frames_then) : 0.0,
                 p.terminal ? "   " : "\n");
    std::fflush(stderr);
    p.line_shown = p.terminal;
    p.shown_at = now;
    p.frames_then = p.frames;
    p.bytes_then = p.bytes;
}

// ---------------------------------------------------------------------------
// Small socket helpers

static std::string address_text(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

static bool same_address(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

static void close_socket(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Results of the waits below.
enum wait_result { WAIT_TIME, WAIT_READY, WAIT_STOPPED };

// Waits until the deadline, or until fd has one of events, or a stop request.
static wait_result wait_until(int fd, short events, steady::time_point deadline)
{
    for (;;) {
        if (stop_requested)
            return WAIT_STOPPED;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count();
        const int ms = left < 0 ? 0 : left > WAKE_MS ? WAKE_MS : static_cast<int>(left);
        pollfd p = {fd, events, 0};
        const int ready = poll(&p, 1, ms);
        if (ready > 0)
            return WAIT_READY;
        if (ready < 0 && errno != EINTR)
            return WAIT_READY;  // let the caller's next socket call report it
        if (ready == 0 && left <= WAKE_MS)
            return WAIT_TIME;
    }
}

// When the next frame is due: one interval after the last, but never in the
// past by more than an interval, so that a slow spell is not made up for with
// a burst. fps 0 leaves only the gap.
//
// The gap (UDP) is the pause the viewer gets after a frame to show it before
// the next one's datagrams arrive. It gives way to the source's rate: when
// the frame went out early enough to leave at least half the gap before the
// next is due, the next goes out on time, however short of the gap the
// pause. Otherwise the link cannot carry the rate anyway, and the viewer
// gets the whole gap after each frame.
static steady::time_point next_frame_time(steady::time_point last, int fps, int gap_ms)
{
    const steady::time_point now = steady::now();
    steady::time_point next = now;
    if (fps > 0) {
        const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
        next = last + interval;
        if (next < now - interval)
            next = now;
        if (next >= now + milliseconds(gap_ms) / 2)
            return next;
    }
    if (next < now + milliseconds(gap_ms))
        next = now + milliseconds(gap_ms);
    return next;
}

// ---------------------------------------------------------------------------
// Errors the network reports on datagrams sent
//
// A viewer that quits says nothing over UDP. Its host answers the next
// datagram with "port unreachable", but an unconnected socket (the server's
// must stay unconnected, to hear greetings from anyone) is told of it only
// with IP_RECVERR, which queues each such report with the address the
// datagram went to. That address tells a report about the viewer from one
// about an earlier viewer or a greeter that went away since.
//
// Nothing else tells that the viewer has gone: it sends nothing after its
// greetings, so its silence says nothing, and a viewer on another host whose
// reports are lost (or never sent, behind a firewall) is served on until a
// new viewer greets.

#ifdef __linux__
static void ask_for_send_errors(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

// Takes every report waiting on the socket. true when one says that
// nothing listens any more on the port of the viewer at address.
static bool port_closed(int fd, const sockaddr_in &address)
{
    bool closed = false;
    for (;;) {
        unsigned char returned[64];  // the start of the datagram, not needed
        iovec part = {returned, sizeof returned};
        unsigned char control[512];
        sockaddr_in sent_to;
        msghdr message;
        std::memset(&message, 0, sizeof message);
        std::memset(&sent_to, 0, sizeof sent_to);
        message.msg_name = &sent_to;
        message.msg_namelen = sizeof sent_to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return closed;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                continue;
            sock_extended_err report;
            std::memcpy(&report, CMSG_DATA(c), sizeof report);
            if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_errno == ECONNREFUSED &&
                same_address(sent_to, address))
                closed = true;
        }
    }
}
#else
static void ask_for_send_errors(int)
{
}

static bool port_closed(int, const sockaddr_in &)
{
    return false;
}
#endif

// ---------------------------------------------------------------------------
// Listener

int open_listener(server_listener &listener, const server_options &options, std::string &message)
{
    stop_requested = false;
    listener.udp = options.udp;
    listener.address = options.address;
    const std::string where = options.address + ":" + std::to_string(options.port);
    int fd = socket(AF_INET, options.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) {
        message = "cannot create a socket to listen on " + where;
        return 1;
    }
    int on = 1;
    if (!options.udp)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // restart at once after a stop

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
        close_socket(fd);
        message = "--address: bad value '" + options.address + "'; accepted: a dotted IPv4 address";
        return 1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (!options.udp && listen(fd, LISTEN_BACKLOG) != 0)) {
        const int error = errno;
        close_socket(fd);
        if (error == EADDRINUSE)
            message = "--port " + std::to_string(options.port) + ": " + where + " is already in use";
        else if (error == EADDRNOTAVAIL)
            message = "--address " + options.address + ": not an address of this machine";
        else if (error == EACCES)
            message = "--port " + std::to_string(options.port) + ": not allowed (ports below 1024 need root)";
        else
            message = "cannot listen on " + where;
        return 1;
    }
    if (options.udp) {
        // Room for a large frame's datagrams on their way; the kernel caps it.
        int size = SEND_BUFFER_BYTES;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ask_for_send_errors(fd);
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    listener.port = ntohs(address.sin_port);
    listener.socket_fd = fd;
    return 0;
}

void close_listener(server_listener &listener)
{
    close_socket(listener.socket_fd);
}

// ---------------------------------------------------------------------------
// Everything one serving run needs

// How a viewer's session ended.
enum session_end { SESSION_LEFT, SESSION_DONE, SESSION_STOPPED, SESSION_FAILED };

struct serving {
    server_listener *listener;
    frame_source *source;
    const server_options *options;
    frame_encoder encoder;
    progress shown;
    wire_frame fresh;                    // the frame just made
    std::vector<wire_frame> repeated;    // --repeat: every frame, made once
    std::size_t next_repeated = 0;       // the one to send next
    std::vector<wire_frame> prepared;    // --prepare: every frame, made before serving
    std::size_t next_prepared = 0;       // the one to send next
    long long number = 0;                // the number of the frame made last
    std::FILE *stamp_log = nullptr;      // --stamp-log, open; null: none
};

// A new viewer holds no picture: it starts with a full frame.
static void new_viewer(serving &s)
{
    forget_viewer(s.encoder);
    s.next_repeated = 0;
    s.next_prepared = 0;
}

// The next picture from the source; the image files it passed over are
// told as notices.
static int read_picture(serving &s, cv::Mat &picture, std::string &message)
{
    const int status = read_source(*s.source, picture, message);
    for (const std::string &line : s.source->notices)
        notice(s.shown, line);
    s.source->notices.clear();
    return status;
}

// --repeat N: the frame of picture 0, then the frames that take the viewer
// from picture 0 to 1, ..., N-2 to N-1 and N-1 back to 0, made once. false
// after the error is printed, with nothing kept.
static bool make_repeated_frames(serving &s, std::size_t count)
{
    forget_viewer(s.encoder);
    cv::Mat first;
    std::string message;
    for (std::size_t i = 0; i <= count; i++) {
        cv::Mat picture;
        if (i == count)
            picture = first;
        else if (read_picture(s, picture, message) != 0)
            break;
        if (i == 0)
            first = picture.clone();
        wire_frame frame;
        if (encode_frame(s.encoder, picture, frame, message) != 0)
            break;
        s.repeated.push_back(std::move(frame));
    }
    if (s.repeated.size() == count + 1)
        return true;
    error_line(s.shown, message);
    s.repeated.clear();
    return false;
}

// A viewer gets entry 0 of the repeated frames first and then entries 1 to
// N round and round, which keeps even differential frames right. null after
// the error is printed.
static const wire_frame *repeated_frame(serving &s)
{
    const std::size_t count = static_cast<std::size_t>(s.options->repeat);
    if (s.repeated.empty() && !make_repeated_frames(s, count))
        return nullptr;
    const wire_frame *frame = &s.repeated[s.next_repeated];
    s.next_repeated = s.next_repeated == count ? 1 : s.next_repeated + 1;
    return frame;
}

// The next picture from the source, stamped with number when --stamp asks,
// framed into frame. false after the error is printed: the source is done
// for, or the picture cannot be framed.
static bool frame_next_picture(serving &s, long long number, wire_frame &frame)
{
    cv::Mat picture;
    std::string message;
    if (read_picture(s, picture, message) != 0) {
        error_line(s.shown, message);
        return false;
    }
    if (s.options->stamp)
        draw_stamp(picture, static_cast<unsigned>(number % STAMP_MODULUS));
    if (encode_frame(s.encoder, picture, frame, message) != 0) {
        error_line(s.shown, message);
        return false;
    }
    return true;
}

// --prepare: at most this many bytes of frames.
constexpr std::size_t PREPARE_LIMIT = std::size_t(1) << 30;

// --prepare: all --frames frames, numbered from 0. false after the error is
// printed.
static bool make_prepared_frames(serving &s)
{
    std::size_t total = 0;
    for (long long n = 0; n < s.options->frames; n++) {
        wire_frame frame;
        if (!frame_next_picture(s, n, frame))
            return false;
        total += frame.size();
        if (total > PREPARE_LIMIT) {
            error_line(s.shown, "--prepare: the frames take more than 1 GiB; ask for fewer or smaller ones");
            return false;
        }
        s.prepared.push_back(std::move(frame));
    }
    return true;
}

// The next frame for the viewer: read, framed and ready to send. null after
// the error is printed.
static const wire_frame *make_frame(serving &s)
{
    if (s.options->prepare) {
        // --frames stops the server before a viewer runs out of frames;
        // only frames lost on the way (UDP) can bring it round.
        if (s.next_prepared == s.prepared.size())
            s.next_prepared = 0;
        s.number = static_cast<long long>(s.next_prepared);
        return &s.prepared[s.next_prepared++];
    }
    // The number of the frame it will be once sent; a frame that does not
    // get through leaves its number to the next.
    s.number = s.shown.frames;
    if (s.options->repeat > 0)
        return repeated_frame(s);
    return frame_next_picture(s, s.number, s.fresh) ? &s.fresh : nullptr;
}

// CLOCK_MONOTONIC in nanoseconds: the clock that the screen observer and
// the latency scripts read too (steady_clock need not be it).
static long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Counts a frame whose last byte was handed to the socket at sent_at (see
// monotonic_ns()). true when --frames has been reached.
static bool count_frame(serving &s, const wire_frame &frame, long long sent_at)
{
    if (s.stamp_log)
        std::fprintf(s.stamp_log, "%lld %lld\n", s.number, sent_at);
    s.shown.frames++;
    s.shown.bytes += static_cast<long long>(frame.size());
    show_progress(s.shown, false);
    return s.options->frames > 0 && s.shown.frames >= s.options->frames;
}

// ---------------------------------------------------------------------------
// TCP: one viewer at a time

// Results of sending one frame on a TCP connection.
enum send_result { SENT, VIEWER_GONE, SEND_STOPPED };

// Sends every piece of the frame, back to back. A viewer that closed makes
// the send fail (never a signal); one that takes nothing for STALL_LIMIT_MS
// is given up. A stop request cuts the frame short only while the viewer is
// not taking it.
static send_result send_frame_tcp(int fd, const wire_frame &frame, progress &shown)
{
    std::vector<iovec> parts;
    for (const bytes &piece : frame.pieces)
        parts.push_back({const_cast<unsigned char *>(piece.data()), piece.size()});
    std::size_t first = 0;
    steady::time_point last_progress = steady::now();
    while (first < parts.size()) {
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - first, 1024);
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop_requested)
                return SEND_STOPPED;
            if (steady::now() - last_progress > milliseconds(STALL_LIMIT_MS)) {
                notice(shown, "viewer took nothing for 10 s; dropped");
                return VIEWER_GONE;
            }
            continue;
        }
        if (sent <= 0)
            return VIEWER_GONE;
        last_progress = steady::now();
        std::size_t left = static_cast<std::size_t>(sent);
        while (left > 0 && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<unsigned char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return SENT;
}

// Waits for the next frame time, watching the viewer: gone is set when it
// closed its side meanwhile (it never sends, so anything readable is a close
// or junk, which is dropped).
static wait_result wait_for_frame_time(int fd, steady::time_point deadline, bool &gone)
{
    gone = false;
    for (;;) {
        const wait_result waited = wait_until(fd, POLLIN | POLLRDHUP, deadline);
        if (waited != WAIT_READY)
            return waited;
        unsigned char junk[256];
        const ssize_t n = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            gone = true;
            return WAIT_READY;
        }
    }
}

static session_end stream_to_viewer(serving &s, int fd)
{
    new_viewer(s);
    steady::time_point due = steady::now();
    for (;;) {
        bool gone = false;
        if (wait_for_frame_time(fd, due, gone) == WAIT_STOPPED)
            return SESSION_STOPPED;
        if (gone)
            return SESSION_LEFT;
        const wire_frame *frame = make_frame(s);
        if (!frame)
            return SESSION_FAILED;
        const send_result sent = send_frame_tcp(fd, *frame, s.shown);
        const long long sent_at = monotonic_ns();
        if (sent == SEND_STOPPED)
            return SESSION_STOPPED;
        if (sent == VIEWER_GONE)
            return SESSION_LEFT;
        if (count_frame(s, *frame, sent_at))
            return SESSION_DONE;
        due = next_frame_time(due, s.options->fps, 0);
    }
}

static session_end serve_tcp(serving &s)
{
    const int listen_fd = s.listener->socket_fd;
    for (;;) {
        const wait_result waited = wait_until(listen_fd, POLLIN, steady::time_point::max());
        if (waited == WAIT_STOPPED)
            return SESSION_STOPPED;
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        int fd = accept(listen_fd, reinterpret_cast<sockaddr *>(&peer), &length);
        if (fd < 0) {
            // A connection that went away before it was taken is no matter;
            // out of descriptors, say, is given time to pass.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(milliseconds(WAKE_MS));
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Sends give up after WAKE_MS, so that a stop request is seen even
        // while a viewer does not read.
        timeval wake = {0, WAKE_MS * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
        notice(s.shown, "viewer " + address_text(peer) + " connected");
        restart_rates(s.shown);
        const session_end end = stream_to_viewer(s, fd);
        close_socket(fd);
        if (end != SESSION_LEFT)
            return end;
        notice(s.shown, "viewer " + address_text(peer) + " left; waiting for the next one");
    }
}

// ---------------------------------------------------------------------------
// UDP: the viewer is whoever greeted last

struct udp_viewer {
    bool known;                     // someone greeted
    sockaddr_in address;            // where its greetings came from, and frames go
    int greetings;                  // greetings taken from it since it became the viewer
    steady::time_point greeted_at;  // its first greeting
};

// Frames go out once both greetings are answered: a frame datagram that
// came before the second reply would be taken as that reply and lost. A
// second greeting that never comes is waited for GREETING_WAIT_MS.
static bool viewer_ready(const udp_viewer &viewer)
{
    return viewer.known &&
           (viewer.greetings >= 2 || steady::now() - viewer.greeted_at > milliseconds(GREETING_WAIT_MS));
}

// Answers every greeting waiting on the socket with one 3-byte datagram. A
// greeting from someone new, or a third from the viewer (it started over),
// begins a new viewer, which gets a full frame first.
static void take_greetings(serving &s, udp_viewer &viewer)
{
    const int fd = s.listener->socket_fd;
    for (;;) {
        unsigned char datagram[64];
        sockaddr_in from;
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
        // ECONNREFUSED: a report that some datagram went nowhere, taken by
        // this read; the report itself waits in the queue (port_closed()).
        if (n < 0 && (errno == EINTR || errno == ECONNREFUSED))
            continue;
        if (n < 0)
            return;
        if (n != sizeof GREETING || std::memcmp(datagram, GREETING, sizeof GREETING) != 0)
            continue;  // not for us
        sendto(fd, GREETING_REPLY, sizeof GREETING_REPLY, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        if (viewer.known && same_address(viewer.address, from) && viewer.greetings < 2) {
            viewer.greetings++;
            continue;
        }
        viewer.known = true;
        viewer.address = from;
        viewer.greetings = 1;
        viewer.greeted_at = steady::now();
        new_viewer(s);
        notice(s.shown, "viewer " + address_text(from) + " greeted");
        restart_rates(s.shown);
    }
}

// The viewer's port was reported closed: it quit. A new viewer can greet.
static void viewer_left(serving &s, udp_viewer &viewer)
{
    notice(s.shown, "viewer " + address_text(viewer.address) + " left; waiting for the next one");
    viewer.known = false;
}

// Takes the reports of datagrams that went nowhere; the viewer has left
// when one is about it.
static void take_send_errors(serving &s, udp_viewer &viewer)
{
    if (port_closed(s.listener->socket_fd, viewer.address) && viewer.known)
        viewer_left(s, viewer);
}

// Results of sending one frame over UDP.
enum udp_send_result { UDP_SENT, UDP_VIEWER_LEFT, UDP_UNREACHABLE };

// Sends the frame in datagrams cut where the viewer's reads end, at no more
// than --udp-rate: UDP has no flow control, and whatever overflows the
// viewer's receive buffer (about 200 kB by default) is lost, which the viewer
// cannot survive. The rate bounds what piles up while the viewer is not
// scheduled.
static udp_send_result send_frame_udp(serving &s, const udp_viewer &viewer, const wire_frame &frame)
{
    const int fd = s.listener->socket_fd;
    const std::vector<bytes> parts = datagrams(frame, static_cast<std::size_t>(s.options->datagram_size));
    const double ns_per_byte = 1e9 / (s.options->udp_rate_mb * 1e6);
    steady::time_point due = steady::now();
    for (const bytes &part : parts) {
        if (due > steady::now())
            std::this_thread::sleep_until(due);
        // Each datagram is timed from the one before, never from the start of
        // the frame: after a late wake-up the server must not catch up in a
        // burst, which is just what overflows the viewer. The wake-up's usual
        // lateness (a tenth of a millisecond) is forgiven, up to PACING_SLACK,
        // or it would add up over a frame's datagrams and lower the rate.
        due = std::max(due, steady::now() - PACING_SLACK) +
              std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(part.size()) * ns_per_byte));
        for (int attempt = 0;; attempt++) {
            const ssize_t sent = sendto(fd, part.data(), part.size(), 0,
                                        reinterpret_cast<const sockaddr *>(&viewer.address), sizeof viewer.address);
            if (sent == static_cast<ssize_t>(part.size()))
                break;
            if (sent < 0 && errno == EINTR)
                continue;
            // The send failed only to pass on a report that an earlier
            // datagram went nowhere; this one is sent again unless the
            // report was about the viewer.
            if (sent < 0 && errno == ECONNREFUSED && attempt < 1000) {
                if (port_closed(fd, viewer.address))
                    return UDP_VIEWER_LEFT;
                continue;
            }
            // A full queue empties in a moment; anything else is for good.
            if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN) && attempt < 1000) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            return UDP_UNREACHABLE;
        }
    }
    return UDP_SENT;
}

static session_end serve_udp(serving &s)
{
    const int fd = s.listener->socket_fd;
    udp_viewer viewer;
    viewer.known = false;
    std::memset(&viewer.address, 0, sizeof viewer.address);
    viewer.greetings = 0;
    steady::time_point due = steady::now();
    for (;;) {
        take_send_errors(s, viewer);
        take_greetings(s, viewer);
        if (!viewer_ready(viewer)) {
            const steady::time_point until =
                viewer.known ? viewer.greeted_at + milliseconds(GREETING_WAIT_MS + 1) : steady::time_point::max();
            if (wait_until(fd, POLLIN, until) == WAIT_STOPPED)
                return SESSION_STOPPED;
            due = steady::now();
            continue;
        }
        const wait_result waited = wait_until(fd, POLLIN, due);
        if (waited == WAIT_STOPPED)
            return SESSION_STOPPED;
        if (waited == WAIT_READY)
            continue;  // a greeting or a report came in first; either may change the viewer
        const wire_frame *frame = make_frame(s);
        if (!frame)
            return SESSION_FAILED;
        const udp_send_result sent = send_frame_udp(s, viewer, *frame);
        const long long sent_at = monotonic_ns();
        if (sent == UDP_VIEWER_LEFT) {
            viewer_left(s, viewer);
            continue;
        }
        if (sent == UDP_UNREACHABLE) {
            notice(s.shown, "viewer " + address_text(viewer.address) + " cannot be reached; waiting for a greeting");
            viewer.known = false;
            continue;
        }
        if (count_frame(s, *frame, sent_at))
            return SESSION_DONE;
        due = next_frame_time(due, s.options->fps, s.options->udp_gap_ms);
    }
}

// ---------------------------------------------------------------------------
// The whole run

int serve_frames(server_listener &listener, frame_source &source, const server_options &options)
{
    serving s;
    s.listener = &listener;
    s.source = &source;
    s.options = &options;
    reset_encoder(s.encoder, options);
    reset_progress(s.shown, options.quiet);
    if (!options.stamp_log.empty()) {
        s.stamp_log = std::fopen(options.stamp_log.c_str(), "w");
        if (!s.stamp_log) {
            error_line(s.shown, "--stamp-log: cannot write " + options.stamp_log + ": " + std::strerror(errno));
            return SERVER_EXIT_USAGE;
        }
        // A line a frame, each out at once: a log read while the server
        // runs, or after it was killed, holds every frame sent.
        setvbuf(s.stamp_log, nullptr, _IOLBF, 0);
    }

    if (options.prepare) {
        notice(s.shown, "making " + std::to_string(options.frames) + " frames");
        if (!make_prepared_frames(s)) {
            if (s.stamp_log)
                std::fclose(s.stamp_log);
            return SERVER_EXIT_USAGE;
        }
    }

    const std::string size = source.first.empty() ? std::string("?")
                                                  : std::to_string(source.first.cols) + "x" +
                                                        std::to_string(source.first.rows);
    std::string framing = framing_name(options.framing);
    if (options.framing == FRAMING_COMPRESSED || options.framing == FRAMING_MULTIPART)
        framing += " " + std::string(codec_name(options.codec));
    notice(s.shown, "serving " + source.name + " (" + size + ") as " + framing + " frames on " +
                        (options.udp ? "udp " : "tcp ") + listener.address + ":" + std::to_string(listener.port) +
                        (options.udp ? "; waiting for a greeting" : "; waiting for a viewer"));

    const session_end end = options.udp ? serve_udp(s) : serve_tcp(s);
    if (s.stamp_log)
        std::fclose(s.stamp_log);
    notice(s.shown, "sent " + std::to_string(s.shown.frames) + " frames, " +
                        std::to_string((s.shown.bytes + 500000) / 1000000) + " MB in all");
    return end == SESSION_FAILED ? SERVER_EXIT_FAILED : SERVER_EXIT_OK;
}
