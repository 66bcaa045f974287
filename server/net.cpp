// Sockets for serving (see serving.h): the listener, the viewers'
// connections and the reports the network sends back about datagrams.
//
// These files are the server's one socket layer: nothing outside the
// serving run includes a socket header. They are written for BSD sockets
// (the cameras served are V4L2 devices); a Winsock port would replace them.

#include "server/serving.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#ifdef __linux__
#include <linux/errqueue.h>
#include <linux/tcp.h>  // glibc's tcp_info lacks the window the peer advertised
#else
#include <netinet/tcp.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int SEND_BUFFER_BYTES = 4 << 20;  // UDP socket send buffer asked for
constexpr int LISTEN_BACKLOG = SOMAXCONN;  // viewers that come together are all taken

// TCP: the loop hands a viewer a new frame only once less than this much of
// what it wrote is still unsent. Without the bound the kernel takes
// megabytes ahead of a viewer that reads slower than pictures come, and
// every frame waits behind them; with it, a slow viewer is skipped to the
// newest picture instead. Bytes in flight on a long link are not counted.
constexpr int UNSENT_LIMIT_BYTES = 16 << 10;

std::string address_text(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string host_text(std::uint32_t host)
{
    in_addr address;
    address.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::uint32_t host_of(const sockaddr_in &address)
{
    return ntohl(address.sin_addr.s_addr);
}

bool same_address(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void close_socket(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int open_spare_descriptor()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

long fit_descriptor_limit(long wanted)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    const rlim_t asked = static_cast<rlim_t>(wanted);
    if (wanted > 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < asked) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? asked : std::min(asked, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

void set_up_viewer_socket(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef TCP_NOTSENT_LOWAT
    int limit = UNSENT_LIMIT_BYTES;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
#endif
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The viewer's side acknowledges what reaches it at once, read or not, and
// shrinks the window it advertises by what waits unread. Half the largest
// window is the test because Linux re-advertises a window that grew once it
// has at least doubled: a viewer that read everything is always seen to have.
bool viewer_caught_up(int fd, unsigned &largest, unsigned &window)
{
#ifdef __linux__
    tcp_info info;
    socklen_t length = sizeof info;
    std::memset(&info, 0, sizeof info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        return true;
    window = info.tcpi_snd_wnd;
    largest = std::max(largest, window);
    return window * 2 >= largest;
#else
    (void)fd;
    (void)largest;
    (void)window;
    return true;
#endif
}

// ---------------------------------------------------------------------------
// Errors the network reports on datagrams sent
//
// A viewer that quits says nothing over UDP. Its host answers the next
// datagram with "port unreachable", but an unconnected socket (the server's
// must stay unconnected, to hear greetings from anyone) is told of it only
// with IP_RECVERR, which queues each such report with the address the
// datagram went to. That address tells which viewer went away.
//
// Nothing else tells that a viewer has gone: it sends nothing after its
// greetings, so its silence says nothing, and a viewer on another host whose
// reports are lost (or never sent, behind a firewall) is served on.

#ifdef __linux__
static void ask_for_send_errors(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

std::vector<sockaddr_in> closed_ports(int fd)
{
    std::vector<sockaddr_in> closed;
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
            if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_errno == ECONNREFUSED)
                closed.push_back(sent_to);
        }
    }
}
#else
static void ask_for_send_errors(int)
{
}

std::vector<sockaddr_in> closed_ports(int)
{
    return {};
}
#endif

// ---------------------------------------------------------------------------
// Listener

int open_listener(server_listener &listener, const server_options &options, std::string &message)
{
    forget_stop_request();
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
        // Room for large frames' datagrams on their way; the kernel caps it.
        int size = SEND_BUFFER_BYTES;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ask_for_send_errors(fd);
    }
    // The loop never waits in accept() or recvfrom().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
