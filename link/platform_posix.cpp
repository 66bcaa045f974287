// BSD socket implementation of the platform layer (see platform.h).

#include "link/platform.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_in) == sizeof(ipv4_address), "address record size");

// A descriptor of -1 becomes NO_SOCKET, the handle with every bit set.
const socket_handle NO_SOCKET = static_cast<socket_handle>(-1);

static int fd(socket_handle s)
{
    return static_cast<int>(s);
}

int net_startup()
{
    return 0;  // BSD sockets need no library start
}

void net_cleanup()
{
}

// A datagram that arrives while the receive buffer is full is dropped, and
// one lost datagram ends the stream. The default buffer (about 208 KiB on
// Linux) is smaller than one raw 640x480 frame, so a viewer busy for a moment
// (a window move, a screenshot) lost frames. 16 MiB holds 17 raw 640x480
// frames, two and a half raw 1920x1080 ones, or 0.8 s of the server's
// default 20 MB/s: the kernel charges this memory per socket, so it is
// bounded rather than sized for the largest frame (48 MiB at 4096x4096).
// Linux grants at most net.core.rmem_max; a refusal leaves the default,
// which still works, so the result is not looked at.
constexpr int DATAGRAM_RECEIVE_BUFFER = 16 * 1024 * 1024;

socket_handle net_socket(bool datagram)
{
    int s = datagram ? socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (datagram && s >= 0) {
        int size = DATAGRAM_RECEIVE_BUFFER;
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return static_cast<socket_handle>(s);
}

int net_set_timeout(socket_handle s, bool send, int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int option = send ? SO_SNDTIMEO : SO_RCVTIMEO;
    return setsockopt(fd(s), SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : 1;
}

int net_enable_broadcast(socket_handle s)
{
    int on = 1;
    return setsockopt(fd(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : 1;
}

// atoi() as the C library defines it: the decimal reader, 0 without digits.
static int port_number(const char *text)
{
    int value = 0;
    parse_decimal(text, &value);
    return value;
}

void net_build_address(ipv4_address *record, const char *address, const char *port)
{
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = inet_addr(address);
    in.sin_port = htons(static_cast<uint16_t>(port_number(port)));
    std::memcpy(record->bytes, &in, sizeof in);
}

int net_connect(socket_handle s, const ipv4_address *record, int length)
{
    if (connect(fd(s), reinterpret_cast<const sockaddr *>(record->bytes),
                static_cast<socklen_t>(length)) == 0)
        return 0;
    // An interrupted connect goes on in the background; wait for its outcome.
    if (errno != EINTR)
        return 1;
    pollfd p = {fd(s), POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return 1;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return 1;
    return 0;
}

long net_send(socket_handle s, const void *buffer, int length)
{
    ssize_t n;
    do
        n = send(fd(s), buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long net_sendto(socket_handle s, const void *buffer, int length,
                const ipv4_address *to, int to_length)
{
    ssize_t n;
    do
        n = sendto(fd(s), buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(to->bytes),
                   static_cast<socklen_t>(to_length));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// One recvmsg() serves recv and recvfrom. A datagram longer than the space
// offered fails the call, as it does on Winsock, instead of being cut short
// in silence: the kernel marks such a datagram with MSG_TRUNC.
static long receive_message(socket_handle s, void *buffer, int length,
                            ipv4_address *from, int *from_length)
{
    iovec io = {buffer, static_cast<size_t>(length)};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (from) {
        message.msg_name = from->bytes;
        message.msg_namelen = static_cast<socklen_t>(*from_length);
    }
    ssize_t n;
    do
        n = recvmsg(fd(s), &message, 0);
    while (n < 0 && errno == EINTR);
    if (from)
        *from_length = static_cast<int>(message.msg_namelen);
    if (n > 0 && (message.msg_flags & MSG_TRUNC))
        return -1;
    return static_cast<long>(n);
}

long net_recv(socket_handle s, void *buffer, int length)
{
    return receive_message(s, buffer, length, nullptr, nullptr);
}

long net_recvfrom(socket_handle s, void *buffer, int length,
                  ipv4_address *from, int *from_length)
{
    return receive_message(s, buffer, length, from, from_length);
}

int net_wait_readable(socket_handle s, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        pollfd p = {fd(s), POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

void net_shutdown_both(socket_handle s)
{
    shutdown(fd(s), SHUT_RDWR);
}

int net_close(socket_handle s)
{
    return close(fd(s)) == 0 ? 0 : 1;
}
