// The server link: the one socket between the client and the camera server.
//
// It opens the socket as a TCP stream or a UDP socket connected to the
// server (address and port from the settings), with a 10-second send and
// receive time-out on every single call, greets a datagram server, waits
// for data and moves exact numbers of bytes. It looks inside no byte it
// moves and prints nothing: failures are reported by result alone.
#pragma once

#include "link/platform.h"

// Results of the exact-length loops and of recv_through_cr().
constexpr int LINK_OK = 0;      // every byte asked for was moved (or the CR read)
constexpr int LINK_ERROR = 1;   // a call failed or timed out, or no CR in 10 bytes
constexpr int LINK_CLOSED = 2;  // a call returned 0: peer closed, or empty datagram

constexpr int LINK_TIMEOUT_MS = 10000;  // bounds each single send or receive
constexpr int CR_READ_LIMIT = 10;       // bytes recv_through_cr() takes at most

// The socket to the server; NO_SOCKET while the link is closed.
extern socket_handle link_socket;

// Open the link as a TCP stream (open_tcp_link) or as a UDP socket connected
// to the server (open_udp_link). 0 when connected. 1 on failure, with every
// step undone (socket closed, socket library ended): nothing remains to close.
int open_tcp_link();
int open_udp_link();

// Sets the 10-second send time-out, then the receive time-out, on s.
// 0 when both are set; 1 at the first that fails.
int set_link_timeouts(socket_handle s);

// The datagram greeting: "HELLO" and its NUL sent twice (once with sendto,
// once with send), each followed by a wait of up to 10 s for a 3-byte reply
// that is not looked at. scratch (at least 6 bytes) carries the text and
// the replies. No outcome is reported: the greeting always runs to its end.
void greet_server(unsigned char *scratch);

// Waits up to the `timeout` setting (ms) for link_socket to be readable,
// and never longer than at_most_ms when that is 0 or more (a negative
// setting waits without limit otherwise). -1 on failure, 0 when the time
// passed, positive when readable (data has come, or the server closed or
// broke the link; the next receive tells).
int wait_readable(int at_most_ms = -1);

// Exact-length loops: keep calling the platform until length bytes have
// moved. A length of 0 or less returns LINK_OK without a call. On
// LINK_ERROR or LINK_CLOSED the buffer holds what came before, how much is
// not reported. On a datagram link each call takes one whole datagram, and
// one longer than the bytes still asked for fails (LINK_ERROR).
int send_exact(const void *buffer, int length);
int recv_exact(void *buffer, int length);
int sendto_exact(const void *buffer, int length, const ipv4_address *to, int to_length);
int recvfrom_exact(void *buffer, int length, ipv4_address *from, int *from_length);

// Receives single bytes into buffer until the last one is a carriage return:
// LINK_OK with the CR as the last byte stored, and nothing read past it.
// LINK_ERROR after CR_READ_LIMIT bytes without one (no further read),
// LINK_ERROR or LINK_CLOSED when a receive fails. Writes no NUL.
int recv_through_cr(unsigned char *buffer);

// One receive call on link_socket: the byte count, 0 when the peer closed,
// negative on failure or time-out.
long link_recv(void *buffer, int length);

// Shuts the link down both ways and closes it; ends the use of the socket
// library only if the close succeeded.
void close_link();
