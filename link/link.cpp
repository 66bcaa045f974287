// The server link (see link.h).

#include "link/link.h"

#include "base/settings.h"

#include <cstring>

// Keeps one process-wide socket and moves bytes over it through the net_ functions. Both openings
// share open_link(), which stores the handle in link_socket once the connection stands; sending,
// receiving, greeting and waiting all read that global, so it must hold a connected socket before
// they run. The exact-length functions differ just in the platform call they hand to move_exact(),
// which counts the bytes and turns results into LINK_ codes.
socket_handle link_socket = NO_SOCKET;

int set_link_timeouts(socket_handle s)
{
    if (net_set_timeout(s, true, LINK_TIMEOUT_MS) != 0)
        return 1;
    if (net_set_timeout(s, false, LINK_TIMEOUT_MS) != 0)
        return 1;
    return 0;
}

// The two openings differ only in the kind of socket.
static int open_link(bool datagram)
{
    if (net_startup() != 0)
        return 1;
    socket_handle s = net_socket(datagram);
    if (s == NO_SOCKET) {
        net_cleanup();
        return 1;
    }
    if (set_link_timeouts(s) != 0) {
        net_close(s);
        net_cleanup();
        return 1;
    }
    ipv4_address server;
    net_build_address(&server, settings.address, settings.port);
    // On a datagram socket this sends nothing; it fixes the peer, so that net_send() and
    // net_recv() work later without an address.
    if (net_connect(s, &server, IPV4_ADDRESS_LENGTH) != 0) {
        net_close(s);
        net_cleanup();
        return 1;
    }
    link_socket = s;
    return 0;
}

int open_tcp_link()
{
    return open_link(false);
}

int open_udp_link()
{
    return open_link(true);
}

// ---------------------------------------------------------------------------
// Exact-length loops

// The one rule of every loop: ask for all that is missing until it is in.
template <typename Call>
static int move_exact(int length, Call call)
{
    int total = 0;
    while (total < length) {
        // With length 12 and a first call that moves 5, the next is asked for 7 at offset 5. The
        // time-out bounds each call, not the loop, so a slow peer can hold it longer.
        long n = call(total, length - total);
        if (n < 0)
            return LINK_ERROR;
        if (n == 0)
            return LINK_CLOSED;
        total += static_cast<int>(n);
    }
    return LINK_OK;
}

int send_exact(const void *buffer, int length)
{
    auto bytes = static_cast<const unsigned char *>(buffer);
    return move_exact(length, [&](int done, int left) {
        return net_send(link_socket, bytes + done, left);
    });
}

int recv_exact(void *buffer, int length)
{
    auto bytes = static_cast<unsigned char *>(buffer);
    return move_exact(length, [&](int done, int left) {
        return net_recv(link_socket, bytes + done, left);
    });
}

int sendto_exact(const void *buffer, int length, const ipv4_address *to, int to_length)
{
    auto bytes = static_cast<const unsigned char *>(buffer);
    return move_exact(length, [&](int done, int left) {
        return net_sendto(link_socket, bytes + done, left, to, to_length);
    });
}

int recvfrom_exact(void *buffer, int length, ipv4_address *from, int *from_length)
{
    auto bytes = static_cast<unsigned char *>(buffer);
    return move_exact(length, [&](int done, int left) {
        return net_recvfrom(link_socket, bytes + done, left, from, from_length);
    });
}

int recv_through_cr(unsigned char *buffer)
{
    int count = 0;
    for (;;) {
        // Tested before the limit, so a CR that arrives as the tenth byte still counts; count > 0
        // keeps the first pass from reading before the buffer.
        if (count > 0 && buffer[count - 1] == '\r')
            return LINK_OK;
        if (count == CR_READ_LIMIT)
            return LINK_ERROR;
        long n = net_recv(link_socket, buffer + count, 1);
        if (n < 0)
            return LINK_ERROR;
        if (n == 0)
            return LINK_CLOSED;
        count++;
    }
}

long link_recv(void *buffer, int length)
{
    return net_recv(link_socket, buffer, length);
}

// ---------------------------------------------------------------------------
// Greeting, readiness, closing

static const char GREETING[] = "HELLO";  // sent with its NUL: 6 bytes
constexpr int GREETING_LENGTH = sizeof GREETING;
constexpr int GREETING_REPLY_LENGTH = 3;

void greet_server(unsigned char *scratch)
{
    // Every outcome is ignored: a silent server only costs the two waits.
    net_enable_broadcast(link_socket);
    ipv4_address server;
    net_build_address(&server, settings.address, settings.port);
    int server_length = IPV4_ADDRESS_LENGTH;

    std::memcpy(scratch, GREETING, GREETING_LENGTH);
    sendto_exact(scratch, GREETING_LENGTH, &server, IPV4_ADDRESS_LENGTH);
    recvfrom_exact(scratch, GREETING_REPLY_LENGTH, &server, &server_length);

    // The reply may have overwritten the first three bytes, so the text is copied again. This
    // round goes to the connected peer, whatever address recvfrom_exact() left in server.
    std::memcpy(scratch, GREETING, GREETING_LENGTH);
    send_exact(scratch, GREETING_LENGTH);
    recv_exact(scratch, GREETING_REPLY_LENGTH);
}

int wait_readable(int at_most_ms)
{
    int timeout = settings.timeout;
    // With a cap of 50, settings of -1 and 200 both become 50 and 20 stays 20; a negative cap
    // leaves the setting alone.
    if (at_most_ms >= 0 && (timeout < 0 || timeout > at_most_ms))
        timeout = at_most_ms;
    return net_wait_readable(link_socket, timeout);
}

void close_link()
{
    net_shutdown_both(link_socket);
    if (net_close(link_socket) == 0)
        net_cleanup();
    // Cleared even when the close failed, so the old handle is not used again.
    link_socket = NO_SOCKET;
}
