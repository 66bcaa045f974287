// Viewers arriving (see serving.h): TCP connections and UDP greetings, each
// within --max-viewers.

#include "server/serving.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <thread>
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

static bool room_for_one_more(const serving &s)
{
    return s.viewers.size() < static_cast<std::size_t>(s.options->max_viewers);
}

void accept_viewers(serving &s)
{
    for (;;) {
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        int fd = accept(s.listener->socket_fd, reinterpret_cast<sockaddr *>(&peer), &length);
        if (fd < 0) {
            // A connection that went away before it was taken is no matter;
            // out of descriptors, say, is given time to pass.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK)
                std::this_thread::sleep_for(milliseconds(WAKE_MS));
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!room_for_one_more(s)) {
            // Closed at once, so that the viewer ends instead of waiting.
            notice(s.shown, "viewer " + address_text(peer) + " refused: " + viewers_text(s.viewers.size()) +
                                " already");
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

// The viewer greeted again after both its greetings were answered: it
// started over, and holds nothing.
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

void take_greetings(serving &s)
{
    const int fd = s.listener->socket_fd;
    for (;;) {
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
        viewer_session *known = nullptr;
        for (const auto &viewer : s.viewers)
            if (same_address(viewer->address, from))
                known = viewer.get();
        if (!known && !room_for_one_more(s)) {
            // No answer: another viewer's stream is never given away. A
            // viewer greets twice; it is told once.
            if (!same_address(s.last_refused, from))
                notice(s.shown, "viewer " + address_text(from) + " refused: " + viewers_text(s.viewers.size()) +
                                    " already");
            s.last_refused = from;
            continue;
        }
        sendto(fd, GREETING_REPLY, sizeof GREETING_REPLY, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        if (known && known->greetings < 2) {
            known->greetings++;
            continue;
        }
        notice(s.shown, "viewer " + address_text(from) + " greeted");
        if (known) {
            start_over(*known, now);
            continue;
        }
        auto viewer = std::make_unique<viewer_session>();
        viewer->udp = true;
        viewer->fd = fd;
        viewer->address = from;
        viewer->last_progress = now;
        viewer->ready_at = now;
        viewer->greetings = 1;
        viewer->greeted_at = now;
        add_viewer(s, std::move(viewer));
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
