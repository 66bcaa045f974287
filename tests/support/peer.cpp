// A scripted camera server on 127.0.0.1 (see peer.h).

#include "tests/support/peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr std::size_t DATAGRAM_LIMIT = 60000;

sockaddr_in loopback_address(int port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

static int bound_port(int s)
{
    sockaddr_in address;
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

loopback_peer::loopback_peer(bool datagram) : datagram_(datagram)
{
    listener_ = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback_address(0);
    bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (!datagram)
        listen(listener_, 1);
    else {
        int size = 8 << 20;
        setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    port_ = bound_port(listener_);
}

loopback_peer::~loopback_peer()
{
    finish();
    if (connection_ >= 0 && connection_ != listener_)
        ::close(connection_);
    ::close(listener_);
}

loopback_peer &loopback_peer::send(const bytes &data)
{
    steps_.push_back({step::SEND, data});
    return *this;
}

loopback_peer &loopback_peer::send(const wire_frame &frame)
{
    if (!datagram_)
        return send(frame.joined());
    for (bytes &d : datagrams(frame, DATAGRAM_LIMIT))
        send(d);
    return *this;
}

loopback_peer &loopback_peer::send_split(const wire_frame &frame, int pause_ms)
{
    for (std::size_t i = 0; i < frame.pieces.size(); i++) {
        if (i > 0)
            pause(pause_ms);
        send(frame.pieces[i]);
    }
    return *this;
}

loopback_peer &loopback_peer::pause(int ms)
{
    steps_.push_back({step::PAUSE, {}, ms});
    return *this;
}

loopback_peer &loopback_peer::receive(std::size_t count)
{
    steps_.push_back({step::RECEIVE, {}, 0, count});
    return *this;
}

loopback_peer &loopback_peer::close()
{
    steps_.push_back({step::CLOSE, {}});
    return *this;
}

void loopback_peer::start()
{
    thread_ = std::thread([this] { run(); });
}

void loopback_peer::finish()
{
    if (!thread_.joinable())
        return;
    stop_ = true;
    thread_.join();
}

std::vector<bytes> loopback_peer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> loopback_peer::senders()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
}

std::size_t loopback_peer::received_bytes()
{
    std::size_t total = 0;
    for (const bytes &b : received())
        total += b.size();
    return total;
}

void loopback_peer::record(const unsigned char *data, std::size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(data, data + n);
}

void loopback_peer::record_datagram(const unsigned char *data, std::size_t n, const void *from,
                                    unsigned from_length)
{
    std::string sender = "?";
    if (from_length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, from, sizeof in);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        sender = std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(data, data + n);
    senders_.push_back(sender);
}

// Waits for s to be readable, up to ms, giving up early when stopped.
static bool wait_for(int s, int ms, const std::atomic<bool> &stop)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            return true;
        if (stop)
            return false;
    }
    return false;
}

void loopback_peer::send_bytes(const bytes &data)
{
    if (datagram_) {
        sendto(listener_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(client_address_),
               client_address_length_);
        return;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(connection_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void loopback_peer::run()
{
    if (!datagram_) {
        if (!wait_for(listener_, 20000, stop_))
            return;
        connection_ = accept(listener_, nullptr, nullptr);
        connected_ = true;
    } else {
        connection_ = listener_;
    }
    unsigned char buffer[65536];
    for (const step &s : steps_) {
        switch (s.what) {
        case step::SEND:
            send_bytes(s.data);
            break;
        case step::PAUSE:
            std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            break;
        case step::RECEIVE:
            if (datagram_) {
                if (!wait_for(listener_, 15000, stop_))
                    return;
                sockaddr_in from;
                socklen_t size = sizeof from;
                ssize_t n = recvfrom(listener_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
                if (n >= 0) {
                    record_datagram(buffer, static_cast<std::size_t>(n), &from, size);
                    std::memcpy(client_address_, &from, sizeof from);
                    client_address_length_ = size;
                    connected_ = true;
                }
            } else {
                std::size_t got = 0;
                while (got < s.count && wait_for(connection_, 15000, stop_)) {
                    ssize_t n = recv(connection_, buffer, std::min(sizeof buffer, s.count - got), 0);
                    if (n <= 0)
                        break;
                    record(buffer, static_cast<std::size_t>(n));
                    got += static_cast<std::size_t>(n);
                }
            }
            break;
        case step::CLOSE:
            if (datagram_) {
                send_bytes({});
            } else {
                ::close(connection_);
                connection_ = -1;
            }
            break;
        }
    }
    drain();
}

// After the script: record whatever the client still sends, until it
// closes or the peer is stopped.
void loopback_peer::drain()
{
    if (connection_ < 0)
        return;
    unsigned char buffer[65536];
    while (wait_for(connection_, 3600 * 1000, stop_)) {
        if (datagram_) {
            // A datagram socket has no end: record until stopped.
            sockaddr_in from;
            socklen_t size = sizeof from;
            ssize_t n = recvfrom(connection_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
            if (n >= 0)
                record_datagram(buffer, static_cast<std::size_t>(n), &from, size);
            continue;
        }
        ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        record(buffer, static_cast<std::size_t>(n));
    }
}

dead_port::dead_port()
{
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    port_ = bound_port(socket_);
}

dead_port::~dead_port()
{
    ::close(socket_);
}
