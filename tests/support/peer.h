// A scripted camera server on 127.0.0.1 for one client, for the tests.
//
// The peer listens on a free loopback port (TCP) or binds one (UDP), then,
// once start() is called, plays its script on a thread of its own: send
// bytes, pause, receive, reply, close. Everything the client sends is
// recorded. Steps are added before start(). It runs on BSD sockets and on
// Winsock alike (see peer.cpp).
#pragma once

#include "wire/wire.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The IPv4 socket address 127.0.0.1:port.
sockaddr_in loopback_address(int port);

// The bytes of a text, without its NUL.
inline bytes text_bytes(const std::string &text)
{
    return bytes(text.begin(), text.end());
}

class loopback_peer {
public:
    explicit loopback_peer(bool datagram = false);
    ~loopback_peer();
    loopback_peer(const loopback_peer &) = delete;
    loopback_peer &operator=(const loopback_peer &) = delete;

    int port() const { return port_; }
    bool datagram() const { return datagram_; }
    std::string port_text() const { return std::to_string(port_); }

    // Sends the bytes as one write (TCP) or one datagram (UDP).
    loopback_peer &send(const bytes &data);
    // Sends the frame: on TCP its pieces back to back in one write, on UDP
    // one datagram per piece (pieces above 60000 bytes cut further).
    loopback_peer &send(const wire_frame &frame);
    // Sends the frame's pieces one write each, with a pause between them.
    loopback_peer &send_split(const wire_frame &frame, int pause_ms);
    loopback_peer &pause(int ms);
    // UDP: waits for one datagram (up to 15 s) and records it and its sender.
    // TCP: waits for count bytes.
    loopback_peer &receive(std::size_t count = 0);
    // Closes the connection (TCP). On UDP sends an empty datagram.
    loopback_peer &close();

    // Starts the script: accepts the client (TCP) and plays the steps.
    void start();
    // Waits for the script to end and for the client to close (TCP), then
    // stops. Called by the destructor too.
    void finish();

    // What the client sent: TCP chunks or UDP datagrams, in order.
    std::vector<bytes> received();
    std::size_t received_bytes();
    // UDP: the sender of each recorded datagram, as "a.b.c.d:port", in the
    // order of received().
    std::vector<std::string> senders();
    // The client accepted a connection (TCP) / sent a datagram (UDP).
    bool connected() const { return connected_; }

private:
    struct step {
        enum kind { SEND, PAUSE, RECEIVE, CLOSE } what;
        bytes data;
        int ms = 0;
        std::size_t count = 0;
    };
    void run();
    void send_bytes(const bytes &data);
    void drain();
    void record(const unsigned char *data, std::size_t n);
    void record_datagram(const unsigned char *data, std::size_t n, const sockaddr_in &from, int from_length);

    // Sockets as std::uintptr_t, wide enough for a descriptor and a Winsock
    // SOCKET; peer.cpp's NONE when there is none.
    bool datagram_;
    std::uintptr_t listener_;
    std::uintptr_t connection_;
    int port_ = 0;
    std::vector<step> steps_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::vector<bytes> received_;
    std::vector<std::string> senders_;
    sockaddr_in client_address_ = {};
    int client_address_length_ = 0;
};

// A loopback TCP port on which nothing listens (bound, never listened on,
// for the life of the object).
class dead_port {
public:
    dead_port();
    ~dead_port();
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

private:
    std::uintptr_t socket_;
    int port_ = 0;
};

// The datagram the client greets a datagram server with, twice: "HELLO"
// and its NUL.
inline const bytes GREETING_DATAGRAM = {'H', 'E', 'L', 'L', 'O', 0};

// Adds to the peer's script the replies to the client's two greeting
// datagrams: 3 bytes after each ("ok1", "ok2"), which the client does not
// look at.
inline void answer_greetings(loopback_peer &peer)
{
    peer.receive().send(text_bytes("ok1")).receive().send(text_bytes("ok2"));
}

