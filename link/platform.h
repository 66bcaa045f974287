// The socket platform under the server link.
//
// Everything that differs between BSD sockets and Winsock lives behind these
// few functions: the socket type and its invalid value, starting and ending
// the socket library, time-out units, closing, SIGPIPE and EINTR. Nothing
// outside link/ calls them, and nothing outside this layer includes a socket
// header. platform_posix.cpp implements them on BSD sockets,
// platform_win32.cpp on Winsock 2.2; the build compiles one of the two.
#pragma once

#include <cstdint>

// A socket as either platform names it: wide enough for Winsock's SOCKET (a
// pointer-sized handle) and for a BSD descriptor, which the POSIX layer
// converts back and forth.
using socket_handle = std::uintptr_t;

extern const socket_handle NO_SOCKET;  // INVALID_SOCKET on Winsock, -1 on BSD sockets

// An IPv4 socket address record as the platform lays it out (sockaddr_in):
// handed to the platform with a length of IPV4_ADDRESS_LENGTH.
struct ipv4_address {
    alignas(8) unsigned char bytes[16];
};
constexpr int IPV4_ADDRESS_LENGTH = 16;

// Starts the socket library (WSAStartup 2.2). 0 on success.
int net_startup();
// Ends the use of the socket library (WSACleanup).
void net_cleanup();

// Creates an IPv4 TCP stream socket, or a UDP socket when datagram is true.
// NO_SOCKET on failure.
socket_handle net_socket(bool datagram);
// Sets SO_SNDTIMEO (send true) or SO_RCVTIMEO to ms milliseconds. 0 on success.
int net_set_timeout(socket_handle s, bool send, int ms);
// Sets SO_BROADCAST to 1. 0 on success.
int net_enable_broadcast(socket_handle s);

// Clears the record and fills it: family AF_INET, the address converted as
// inet_addr() does (text it refuses gives 255.255.255.255), the port text
// converted as atoi() does, its low 16 bits in network order.
void net_build_address(ipv4_address *record, const char *address, const char *port);

// connect(). 0 on success.
int net_connect(socket_handle s, const ipv4_address *record, int length);

// One platform call each, with flags 0. A call interrupted by a signal is
// made again; a send never raises SIGPIPE. Results as the platform gives
// them: the byte count, 0 for an orderly close or an empty datagram, negative
// on failure (a call that waited out its time-out included).
long net_send(socket_handle s, const void *buffer, int length);
long net_recv(socket_handle s, void *buffer, int length);
long net_sendto(socket_handle s, const void *buffer, int length,
                const ipv4_address *to, int to_length);
long net_recvfrom(socket_handle s, void *buffer, int length,
                  ipv4_address *from, int *from_length);

// Waits up to timeout_ms for s to be readable (0 polls once; a negative
// time waits without limit). -1 on failure, 0 when the time passed, a
// positive count when readable (data, or the peer closed or broke the link).
int net_wait_readable(socket_handle s, int timeout_ms);

// shutdown() in both directions (SD_BOTH); the result is not reported.
void net_shutdown_both(socket_handle s);
// closesocket(). 0 on success.
int net_close(socket_handle s);
