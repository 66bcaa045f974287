// Viewers arriving (see serving.h): TCP connections and UDP greetings, each
// within --max-viewers.

#include "server/serving.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

static const unsigned char GREETING[6] = {'H', 'E', 'L', 'L', 'O', 0};
static const unsigned char GREETING_REPLY[3] = {'O', 'K', 0};

static std::string viewers_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " viewer" : " viewers");
}

// A viewer joins: the first one starts the pictures afresh.
static void add_viewer(serving &s, std::unique_ptr<viewer_session> viewer)
{
    if (s.viewers.empty()) {
        // Time without a viewer does not count in the rates, and the
        // pictures start again at once.
        restart_rates(s.shown);
        s.picture_due = steady::now();
    }
    s.viewers.push_back(std::move(viewer));
    s.shown.viewers = static_cast<int>(s.viewers.size());
}

void drop_viewer(serving &s, std::size_t index, const std::string &why)
{
    std::unique_ptr<viewer_session> viewer = std::move(s.viewers[index]);
    s.viewers.erase(s.viewers.begin() + static_cast<std::ptrdiff_t>(index));
    s.shown.viewers = static_cast<int>(s.viewers.size());
    if (!viewer->udp)
        close_socket(viewer->fd);
    if (s.viewers.empty())
        s.picture_due = steady::time_point::max();
    if (!why.empty())
        notice(s.shown, "viewer " + address_text(viewer->address) + " " + why +
                            (s.viewers.empty() ? "; waiting for the next one"
                                               : "; " + viewers_text(s.viewers.size()) + " on"));
}

// Connections or datagrams taken in one turn of the loop at most: a flood
// of them must leave the loop its turns for the viewers served.
constexpr int ARRIVALS_PER_TURN = 64;
// With no spare descriptor the listener rests from this, doubling, to the most.
constexpr int FIRST_PAUSE_MS = 100;
constexpr int LONGEST_PAUSE_MS = 1000;

// ---------------------------------------------------------------------------
// TCP

// accept() failed for want of a descriptor (the process's or the system's,
// or the kernel's memory for one). The connection is taken on the spare
// descriptor and closed at once, so that it ends instead of waiting and the
// listener does not stay readable; with no spare the listener rests.
// false when the listener rests.
static bool close_for_want_of_descriptors(serving &s, long long limit)
{
    if (!s.out_of_descriptors) {
        notice(s.shown, "out of descriptors (limit " + std::to_string(limit) + ", " +
                            viewers_text(s.viewers.size()) + "): new connections are closed until one is free");
        s.out_of_descriptors = true;
        s.closed_for_descriptors = 0;
    }
    if (s.spare_fd >= 0) {
        close_socket(s.spare_fd);
        int fd = accept(s.listener->socket_fd, nullptr, nullptr);
        const bool taken = fd >= 0;
        const bool nothing_waits = !taken && (errno == EAGAIN || errno == EWOULDBLOCK);
        close_socket(fd);
        s.spare_fd = open_spare_descriptor();
        if (taken)
            s.closed_for_descriptors++;
        if (taken || nothing_waits)
            return true;
    }
    s.pause_ms = std::min(LONGEST_PAUSE_MS, s.pause_ms ? s.pause_ms * 2 : FIRST_PAUSE_MS);
    s.listener_paused_until = steady::now() + milliseconds(s.pause_ms);
    return false;
}

// A connection was taken: descriptors are free again.
static void descriptors_free_again(serving &s)
{
    s.pause_ms = 0;
    if (!s.out_of_descriptors)
        return;
    s.out_of_descriptors = false;
    notice(s.shown, "descriptors free again; " + std::to_string(s.closed_for_descriptors) +
                        " connections were closed meanwhile");
}

void accept_viewers(serving &s)
{
    if (s.spare_fd < 0)
        s.spare_fd = open_spare_descriptor();
    for (int taken = 0; taken < ARRIVALS_PER_TURN; taken++) {
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        int fd = accept(s.listener->socket_fd, reinterpret_cast<sockaddr *>(&peer), &length);
        if (fd < 0) {
            // A connection that went away before it was taken is no matter.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (close_for_want_of_descriptors(s, fit_descriptor_limit(0)))
                    continue;
            }
            return;
        }
        descriptors_free_again(s);
        if (!may_serve(s, peer)) {
            // Closed before a byte is sent, so that it ends instead of waiting.
            close_socket(fd);
            continue;
        }
        set_up_viewer_socket(fd);
        auto viewer = std::make_unique<viewer_session>();
        viewer->fd = fd;
        viewer->address = peer;
        viewer->last_progress = steady::now();
        notice(s.shown, "viewer " + address_text(peer) + " connected");
        add_viewer(s, std::move(viewer));
    }
}

// ---------------------------------------------------------------------------
// UDP

// The viewer greeted again after both its greetings were answered: it
// started over, and holds nothing. Its next greeting is taken for the
// second of the two; frames go once it came (see greeted()).
static void start_over(viewer_session &viewer, steady::time_point now)
{
    viewer.greetings = 1;
    viewer.greeted_at = now;
    viewer.got_tick = -1;
    viewer.held.reset();
    viewer.held_tick = -1;
    viewer.next_entry = 0;
    viewer.pending.reset();
    viewer.ready_at = now;
}

static void answer(serving &s, const sockaddr_in &to)
{
    // Smaller than the greeting: nobody gets more by naming another address.
    static_assert(sizeof GREETING_REPLY <= sizeof GREETING, "the reply must not outgrow the greeting");
    sendto(s.listener->socket_fd, GREETING_REPLY, sizeof GREETING_REPLY, 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
}

// A greeting from an address that is no viewer: the first of two is
// answered and remembered, the second adds the viewer.
static void greeting_from_newcomer(serving &s, const sockaddr_in &from, steady::time_point now)
{
    const bool second = take_half_greeting(s, from, now);
    if (!may_serve(s, from))
        return;  // no answer: another viewer's stream is never given away
    answer(s, from);
    if (!second) {
        keep_half_greeting(s, from, now);
        return;
    }
    notice(s.shown, "viewer " + address_text(from) + " greeted");
    auto viewer = std::make_unique<viewer_session>();
    viewer->udp = true;
    viewer->fd = s.listener->socket_fd;
    viewer->address = from;
    viewer->last_progress = now;
    viewer->ready_at = now;
    viewer->greetings = 2;
    viewer->greeted_at = now;
    add_viewer(s, std::move(viewer));
}

void take_greetings(serving &s)
{
    const int fd = s.listener->socket_fd;
    for (int taken = 0; taken < ARRIVALS_PER_TURN; taken++) {
        unsigned char datagram[64];
        sockaddr_in from;
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
        // ECONNREFUSED: a report that some datagram went nowhere, taken by
        // this read; the report itself waits in the queue (take_reports()).
        if (n < 0 && (errno == EINTR || errno == ECONNREFUSED))
            continue;
        if (n < 0)
            return;
        if (n != sizeof GREETING || std::memcmp(datagram, GREETING, sizeof GREETING) != 0)
            continue;  // not for us
        const steady::time_point now = steady::now();
        if (!address_allowed(*s.options, host_of(from))) {
            refuse(s, REFUSED_NOT_ALLOWED, from, "refused: not in --allow");
            continue;
        }
        if (!greeting_within_rate(s, from, now))
            continue;
        viewer_session *known = nullptr;
        for (const auto &viewer : s.viewers)
            if (same_address(viewer->address, from))
                known = viewer.get();
        if (!known) {
            greeting_from_newcomer(s, from, now);
            continue;
        }
        answer(s, from);
        if (known->greetings == 1 && now - known->greeted_at <= milliseconds(START_OVER_WAIT_MS)) {
            known->greetings = 2;  // the second of a start over's pair
            continue;
        }
        notice(s.shown, "viewer " + address_text(from) + " greeted");
        start_over(*known, now);
    }
}

void take_reports(serving &s)
{
    for (const sockaddr_in &closed : closed_ports(s.listener->socket_fd))
        for (std::size_t i = 0; i < s.viewers.size(); i++)
            if (same_address(s.viewers[i]->address, closed)) {
                drop_viewer(s, i, "left");
                break;
            }
}
