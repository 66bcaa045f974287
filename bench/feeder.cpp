// The loopback feeder (see bench.h).

#include "bench/bench.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

// Adds count to an eventfd's counter.
static void signal_event(int fd, std::uint64_t count)
{
    while (write(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// Takes an eventfd's counter, waiting for it to be non-zero. 0 on failure.
static std::uint64_t take_event(int fd)
{
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return count;
}

// Writes one frame from the memory file. false when the client has gone.
// sendfile() spares the feeder a copy of every byte into the socket.
static bool write_frame(const feeder &f, int c, off_t at, std::size_t size)
{
    const off_t end = at + static_cast<off_t>(size);
    while (at < end) {
        ssize_t n = sendfile(c, f.frames_file, &at, static_cast<std::size_t>(end - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
    }
    return true;
}

// Writes a frame for every request, in the order of the file and over
// again, until a write fails or a stop is asked for.
static void feed(feeder *f)
{
    // sendfile() has no MSG_NOSIGNAL: a client that has gone would raise
    // SIGPIPE. Blocked here, in this thread alone, the write fails instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int c = accept(f->listener, nullptr, nullptr);
    if (c < 0)
        return;
    // A client that is not reading acknowledges late (its window does not
    // grow), and each late acknowledgement would stall the feeder for tens
    // of milliseconds: frames smaller than a segment go out at once, and
    // Reno's congestion window, which keeps growing on loopback, soon
    // covers a whole batch (BBR's stays at a few segments there).
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static const char reno[] = "reno";
    setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, reno, sizeof reno - 1);
    f->connection = c;
    std::size_t next = 0;
    off_t at = 0;
    for (;;) {
        std::uint64_t asked = take_event(f->request);
        if (f->stopping || asked == 0)
            break;
        for (; asked > 0; asked--) {
            const std::size_t size = f->frame_sizes[next];
            if (!write_frame(*f, c, at, size)) {
                f->failed = true;
                signal_event(f->written, asked);
                return;
            }
            signal_event(f->written, 1);
            at += static_cast<off_t>(size);
            if (++next == f->frame_sizes.size()) {
                next = 0;
                at = 0;
            }
        }
    }
}

// A memory file holding the frames; -1 on failure.
static int frames_file(const bytes &frames)
{
    const int fd = memfd_create("quillvane-feeder", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t at = 0;
    while (at < frames.size()) {
        ssize_t n = write(fd, frames.data() + at, frames.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += static_cast<std::size_t>(n);
    }
    return fd;
}

// A bound and listening TCP socket on 127.0.0.1 and a free port; -1 on
// failure.
static int loopback_listener(int *port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

int start_feeder(feeder &f, const bytes &frames, const std::vector<std::size_t> &frame_sizes)
{
    if (frame_sizes.empty())
        return 1;
    f.frames_file = frames_file(frames);
    f.request = eventfd(0, EFD_CLOEXEC);
    f.written = eventfd(0, EFD_CLOEXEC);
    if (f.frames_file >= 0 && f.request >= 0 && f.written >= 0)
        f.listener = loopback_listener(&f.port);
    if (f.listener < 0) {
        stop_feeder(f);
        return 1;
    }
    f.frame_sizes = frame_sizes;
    f.unconfirmed = 0;
    f.failed = false;
    f.stopping = false;
    f.connection = -1;
    f.thread = std::thread(feed, &f);
    return 0;
}

bool request_frames(feeder &f, int count)
{
    // Frames that did not fit whole are written by now: the client has
    // read them.
    while (f.unconfirmed > 0) {
        const std::uint64_t written = take_event(f.written);
        if (written == 0)
            return false;
        f.unconfirmed -= static_cast<int>(written);
    }
    if (f.failed)
        return false;
    signal_event(f.request, static_cast<std::uint64_t>(count));
    f.unconfirmed = count;
    return true;
}

int frames_written(feeder &f, int wait_ms)
{
    if (f.unconfirmed > 0) {
        pollfd p = {f.written, POLLIN, 0};
        int ready;
        do
            ready = poll(&p, 1, wait_ms);
        while (ready < 0 && errno == EINTR);
        if (ready > 0)
            f.unconfirmed -= static_cast<int>(take_event(f.written));
    }
    if (f.failed)
        return -1;
    return f.unconfirmed > 0 ? 0 : 1;
}

void stop_feeder(feeder &f)
{
    f.stopping = true;
    if (f.thread.joinable()) {
        // Wakes the thread wherever it waits: for a request, in accept()
        // without a client, or in a write to a client that has stopped
        // reading.
        signal_event(f.request, 1);
        shutdown(f.listener, SHUT_RDWR);
        const int c = f.connection;
        if (c >= 0)
            shutdown(c, SHUT_RDWR);
        f.thread.join();
    }
    const int descriptors[] = {f.connection, f.listener, f.frames_file, f.request, f.written};
    for (int fd : descriptors)
        if (fd >= 0)
            close(fd);
    f.connection = -1;
    f.listener = -1;
    f.frames_file = -1;
    f.request = -1;
    f.written = -1;
}
