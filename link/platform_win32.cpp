// Winsock 2.2 implementation of the platform layer (see platform.h).
//
// Winsock differs from BSD sockets in what this file hides: the library is
// started and ended (WSAStartup and WSACleanup, counted per process), a
// socket is a SOCKET closed with closesocket(), time-outs are a DWORD of
// milliseconds, buffers are char pointers with int lengths, and a failed
// call returns SOCKET_ERROR. Signals interrupt no call and no send raises
// SIGPIPE, so nothing is retried here.

#include "link/platform.h"

#include "base/text.h"

#include <winsock2.h>

#include <cstring>

static_assert(sizeof(sockaddr_in) == sizeof(ipv4_address), "address record size");
static_assert(sizeof(SOCKET) == sizeof(socket_handle), "socket handle size");

const socket_handle NO_SOCKET = INVALID_SOCKET;

static SOCKET os(socket_handle s)
{
    return static_cast<SOCKET>(s);
}

int net_startup()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    // A library that offers only an older version still counts this start.
    if (data.wVersion != MAKEWORD(2, 2)) {
        WSACleanup();
        return 1;
    }
    return 0;
}

void net_cleanup()
{
    WSACleanup();
}

// A datagram that arrives while the receive buffer is full is dropped, and
// one lost datagram ends the stream; Winsock's default buffer (64 KiB) is
// far smaller than one raw 640x480 frame. The same bounded 16 MiB as on BSD
// sockets (see platform_posix.cpp for the reasoning); a refusal leaves the
// default, which still works, so the result is not looked at.
constexpr int DATAGRAM_RECEIVE_BUFFER = 16 * 1024 * 1024;

socket_handle net_socket(bool datagram)
{
    SOCKET s = datagram ? socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (datagram && s != INVALID_SOCKET) {
        int size = DATAGRAM_RECEIVE_BUFFER;
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size);
    }
    return static_cast<socket_handle>(s);
}

int net_set_timeout(socket_handle s, bool send, int ms)
{
    DWORD value = static_cast<DWORD>(ms);
    int option = send ? SO_SNDTIMEO : SO_RCVTIMEO;
    return setsockopt(os(s), SOL_SOCKET, option, reinterpret_cast<const char *>(&value), sizeof value) == 0
               ? 0
               : 1;
}

int net_enable_broadcast(socket_handle s)
{
    BOOL on = TRUE;
    return setsockopt(os(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on), sizeof on) == 0
               ? 0
               : 1;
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
    in.sin_port = htons(static_cast<u_short>(port_number(port)));
    std::memcpy(record->bytes, &in, sizeof in);
}

int net_connect(socket_handle s, const ipv4_address *record, int length)
{
    return connect(os(s), reinterpret_cast<const sockaddr *>(record->bytes), length) == 0 ? 0 : 1;
}

long net_send(socket_handle s, const void *buffer, int length)
{
    return send(os(s), static_cast<const char *>(buffer), length, 0);
}

long net_sendto(socket_handle s, const void *buffer, int length,
                const ipv4_address *to, int to_length)
{
    return sendto(os(s), static_cast<const char *>(buffer), length, 0,
                  reinterpret_cast<const sockaddr *>(to->bytes), to_length);
}

// A datagram longer than the space offered fails with WSAEMSGSIZE: the
// SOCKET_ERROR that comes back is the failure the link expects, the rest of
// the datagram is lost as on BSD sockets. A receive that waits out its
// time-out fails with WSAETIMEDOUT, as one on BSD sockets does with EAGAIN.
long net_recv(socket_handle s, void *buffer, int length)
{
    return recv(os(s), static_cast<char *>(buffer), length, 0);
}

long net_recvfrom(socket_handle s, void *buffer, int length,
                  ipv4_address *from, int *from_length)
{
    return recvfrom(os(s), static_cast<char *>(buffer), length, 0,
                    reinterpret_cast<sockaddr *>(from->bytes), from_length);
}

int net_wait_readable(socket_handle s, int timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(os(s), &readable);
    timeval limit;
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    // The first argument is ignored by Winsock; a null time waits forever.
    int n = select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
    return n == SOCKET_ERROR ? -1 : n;
}

void net_shutdown_both(socket_handle s)
{
    shutdown(os(s), SD_BOTH);
}

int net_close(socket_handle s)
{
    return closesocket(os(s)) == 0 ? 0 : 1;
}
