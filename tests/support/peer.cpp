// A scripted camera server on 127.0.0.1 (see peer.h).

#include "tests/support/peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The few things that differ between BSD sockets and Winsock for the peer.
// Everything else is the same call on both, with a char buffer and an int
// length that suit both.
namespace {
#ifdef _WIN32
using native_socket = SOCKET;
using address_length = int;
constexpr int SEND_FLAGS = 0;  // Winsock raises no SIGPIPE

// Every peer object holds a start of the socket library for its life, as
// the client's link holds one for its own, so that the two never end each
// other's.
void start_sockets()
{
    // Winsock counts starts per process, so each object's start needs its own WSACleanup in
    // end_sockets().
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
void end_sockets()
{
    WSACleanup();
}
void close_socket(native_socket s)
{
    closesocket(s);
}
// Waits up to ms for something to read. A pending connection on a listener and the end of a stream
// count too. Timeout and error both give false.
bool readable(native_socket s, int ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // timeval wants seconds and microseconds: 1500 ms becomes {1, 500000}.
    timeval limit = {ms / 1000, (ms % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &limit) > 0;
}
#else
using native_socket = int;
using address_length = socklen_t;
// Without this flag, a send to a client that has closed would raise SIGPIPE and end the whole test
// process; with it, send() just fails.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

// BSD sockets need no start or end; the empty pair lets the constructors and destructors read the
// same on both systems.
void start_sockets()
{
}
void end_sockets()
{
}
void close_socket(native_socket s)
{
    ::close(s);
}
bool readable(native_socket s, int ms)
{
    pollfd p = {s, POLLIN, 0};
    // poll() also counts a hang-up or an error as an event, so a closed connection comes out
    // readable and the recv() that follows reports the end.
    return poll(&p, 1, ms) > 0;
}
#endif

// No socket: -1 on BSD sockets and INVALID_SOCKET on Winsock both come out
// with every bit set.
constexpr std::uintptr_t NONE = ~std::uintptr_t(0);

native_socket os(std::uintptr_t s)
{
    return static_cast<native_socket>(s);
}

// A failed socket() widens to all bits set, which is NONE.
std::uintptr_t new_socket(int type)
{
    return static_cast<std::uintptr_t>(socket(AF_INET, type, 0));
}

// Takes one datagram and its sender's address. The length goes through address_length because its
// type differs between the systems, then comes back as an int. The result is negative on failure
// and 0 for an empty datagram.
long receive_from(std::uintptr_t s, unsigned char *buffer, std::size_t size, sockaddr_in *from,
                  int *from_length)
{
    address_length length = sizeof *from;
    long n = recvfrom(os(s), reinterpret_cast<char *>(buffer), static_cast<int>(size), 0,
                      reinterpret_cast<sockaddr *>(from), &length);
    *from_length = static_cast<int>(length);
    return n;
}
}  // namespace

// Stays under 65507 bytes, the largest UDP payload over IPv4.
constexpr std::size_t DATAGRAM_LIMIT = 60000;

// Port 0 makes bind() pick a free port, which bound_port() then reads back.
sockaddr_in loopback_address(int port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

static int bound_port(std::uintptr_t s)
{
    sockaddr_in address;
    address_length size = sizeof address;
    getsockname(os(s), reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// The socket is bound, and on TCP listening, before the constructor returns. So port() is valid at
// once, and a client may connect before start(): the connection waits in the backlog until run()
// accepts it.
loopback_peer::loopback_peer(bool datagram) : datagram_(datagram), connection_(NONE)
{
    start_sockets();
    listener_ = new_socket(datagram ? SOCK_DGRAM : SOCK_STREAM);
    sockaddr_in address = loopback_address(0);
    bind(os(listener_), reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (!datagram)
        listen(os(listener_), 1);
    else {
        // Asks for 8 MiB of send buffer, so that a frame's datagrams can go out in a burst; the
        // system may grant less.
        int size = 8 << 20;
        setsockopt(os(listener_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size), sizeof size);
    }
    port_ = bound_port(listener_);
}

// The thread must be joined before the sockets close, since run() and drain() use them. On UDP
// connection_ is the listener itself, so the comparison prevents closing it twice.
loopback_peer::~loopback_peer()
{
    finish();
    if (connection_ != NONE && connection_ != listener_)
        close_socket(os(connection_));
    close_socket(os(listener_));
    end_sockets();
}

// Only queues a step; nothing is sent until run() reaches it. steps_ has no lock, so the script
// must not grow once the thread runs.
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
    // Three pieces queue as send, pause, send, pause, send. Each piece is queued whole, without
    // the cut at DATAGRAM_LIMIT that send() makes for frames.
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

// count matters on TCP only, where the default of 0 reads nothing.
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

// Does nothing if the thread never started or is already joined, so a test may call it before the
// destructor does. Setting stop_ makes idle waits give up within about 20 ms, but a PAUSE step
// still runs its full time.
void loopback_peer::finish()
{
    if (!thread_.joinable())
        return;
    stop_ = true;
    thread_.join();
}

// Returns a copy made under the lock, as the thread may be recording meanwhile.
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

// Both lists grow under one lock, so entry i of senders_ belongs to entry i of received_.
void loopback_peer::record_datagram(const unsigned char *data, std::size_t n, const sockaddr_in &from,
                                    int from_length)
{
    std::string sender = "?";
    if (from_length >= static_cast<int>(sizeof from)) {
        // The address is in network byte order, so its bytes in memory already stand in dotted
        // order: 127, 0, 0, 1.
        const auto *ip = reinterpret_cast<const unsigned char *>(&from.sin_addr);
        sender.clear();
        for (int i = 0; i < 4; i++)
            sender += std::to_string(ip[i]) + (i < 3 ? "." : "");
        sender += ":" + std::to_string(ntohs(from.sin_port));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(data, data + n);
    senders_.push_back(sender);
}

// Waits for s to be readable, up to ms, giving up early when stopped.
static bool wait_for(std::uintptr_t s, int ms, const std::atomic<bool> &stop)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in 20 ms slices lets stop be noticed soon. Data is checked before stop, so what
        // has already arrived is still taken after finish() sets the flag.
        if (readable(os(s), 20))
            return true;
        if (stop)
            return false;
    }
    return false;
}

void loopback_peer::send_bytes(const bytes &data)
{
    // Datagrams go to the sender of the last one a RECEIVE step took, so a UDP script needs a
    // receive() before its first send.
    if (datagram_) {
        sendto(os(listener_), reinterpret_cast<const char *>(data.data()), static_cast<int>(data.size()), 0,
               reinterpret_cast<const sockaddr *>(&client_address_), client_address_length_);
        return;
    }
    // send() may take only part of the data, so the loop continues from done. On an error the rest
    // is dropped and the script goes on with its next step.
    std::size_t done = 0;
    while (done < data.size()) {
        long n = ::send(os(connection_), reinterpret_cast<const char *>(data.data() + done),
                        static_cast<int>(data.size() - done), SEND_FLAGS);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void loopback_peer::run()
{
    if (!datagram_) {
        // If no client comes within 20 s, the script is not played at all.
        if (!wait_for(listener_, 20000, stop_))
            return;
        connection_ = static_cast<std::uintptr_t>(accept(os(listener_), nullptr, nullptr));
        connected_ = true;
    } else {
        connection_ = listener_;
    }
    // Large enough to hold any IPv4 UDP datagram whole.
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
                int size = 0;
                long n = receive_from(listener_, buffer, sizeof buffer, &from, &size);
                // 0 is an empty datagram and is recorded too; only a negative result is a failure.
                if (n >= 0) {
                    record_datagram(buffer, static_cast<std::size_t>(n), from, size);
                    client_address_ = from;
                    client_address_length_ = size;
                    connected_ = true;
                }
            } else {
                std::size_t got = 0;
                while (got < s.count && wait_for(connection_, 15000, stop_)) {
                    // Never asks for more than the step still wants, so later bytes stay for the
                    // next step or drain(). With count 100000, the first read takes at most 65536
                    // bytes.
                    long n = recv(os(connection_), reinterpret_cast<char *>(buffer),
                                  static_cast<int>(std::min(sizeof buffer, s.count - got)), 0);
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
                close_socket(os(connection_));
                // Keeps drain() and the destructor from using or closing the descriptor again.
                connection_ = NONE;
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
    if (connection_ == NONE)
        return;
    unsigned char buffer[65536];
    // The limit is one hour; in practice the client's close or finish() ends the loop.
    while (wait_for(connection_, 3600 * 1000, stop_)) {
        if (datagram_) {
            // A datagram socket has no end: record until stopped.
            sockaddr_in from;
            int size = 0;
            long n = receive_from(connection_, buffer, sizeof buffer, &from, &size);
            if (n >= 0)
                record_datagram(buffer, static_cast<std::size_t>(n), from, size);
            continue;
        }
        long n = recv(os(connection_), reinterpret_cast<char *>(buffer), sizeof buffer, 0);
        if (n <= 0)
            return;
        record(buffer, static_cast<std::size_t>(n));
    }
}

// Binding without listen() keeps the port taken, so no other socket is given it while connection
// attempts to it are refused.
dead_port::dead_port()
{
    start_sockets();
    socket_ = new_socket(SOCK_STREAM);
    sockaddr_in address = loopback_address(0);
    bind(os(socket_), reinterpret_cast<sockaddr *>(&address), sizeof address);
    port_ = bound_port(socket_);
}

dead_port::~dead_port()
{
    close_socket(os(socket_));
    end_sockets();
}
