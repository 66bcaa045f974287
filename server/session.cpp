// One viewer's session (see serving.h): the picture it holds, the frame on
// its way to it, and its pacing.

#include "server/serving.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// UDP: a late datagram's lateness forgiven. Each datagram is timed from the
// one before, never from the start of the frame: after a late wake-up the
// server must not catch up in a burst, which is just what overflows the
// viewer. A wake-up's usual lateness (a tenth of a millisecond) would still
// add up over a frame's datagrams and lower the rate.
constexpr std::chrono::microseconds PACING_SLACK{500};
// UDP: tries of one datagram before the viewer counts as unreachable.
constexpr int SEND_ATTEMPTS = 1000;

bool greeted(const viewer_session &viewer, steady::time_point now)
{
    return viewer.greetings >= 2 || now - viewer.greeted_at > milliseconds(START_OVER_WAIT_MS);
}

bool session_ready(viewer_session &viewer, steady::time_point now)
{
    if (viewer.pending)
        return false;
    if (!viewer.udp) {
        if (!viewer.writable) {
            viewer.behind = false;  // the socket wakes the loop
            return false;
        }
        const unsigned before = viewer.window;
        viewer.behind = !viewer_caught_up(viewer.fd, viewer.largest_window, viewer.window);
        if (viewer.window > before)
            viewer.last_progress = now;  // it read something
        return !viewer.behind;
    }
    return now >= viewer.ready_at && greeted(viewer, now);
}

// The frame that takes the viewer from the picture it holds to the newest:
// the differential one when it holds a picture of the same size and the
// changes are few, the whole picture otherwise. Viewers holding the same
// picture share the frame.
static shared_frame differential_frame(const viewer_session &viewer, picture_pump &pump)
{
    if (!viewer.held || viewer.held->size() != pump.picture->size())
        return pump.whole;
    for (const auto &made : pump.diffs)
        if (made.first == viewer.held_tick)
            return made.second;
    wire_frame records;
    shared_frame frame = pump.whole;
    if (changes_frame(*viewer.held, *pump.picture, pump.options->full_share, records))
        frame = make_sendable(std::move(records), pump.tick, *pump.options);
    pump.diffs.emplace_back(viewer.held_tick, frame);
    return frame;
}

// Its next entry of the table: --prepare's frames one after the other (only
// frames lost on the way, over UDP, can bring it round before --frames stops
// the server), or --repeat's entry 0 and then 1 to N round and round, which
// keeps even differential frames right.
static shared_frame table_frame(viewer_session &viewer, const picture_pump &pump)
{
    if (viewer.next_entry >= pump.table.size())
        viewer.next_entry = 0;
    const shared_frame frame = pump.table[viewer.next_entry];
    viewer.next_entry++;
    if (!pump.options->prepare && viewer.next_entry == pump.table.size())
        viewer.next_entry = 1;
    return frame;
}

void give_frame(viewer_session &viewer, picture_pump &pump)
{
    if (pump_uses_table(pump)) {
        viewer.pending = table_frame(viewer, pump);
    } else if (pump.options->framing == FRAMING_DIFF) {
        viewer.pending = differential_frame(viewer, pump);
        viewer.held = pump.picture;
        viewer.held_tick = pump.tick;
    } else {
        viewer.pending = pump.whole;
    }
    viewer.got_tick = pump.tick;
    const steady::time_point now = steady::now();
    viewer.last_progress = now;
    if (viewer.udp) {
        viewer.next_datagram = 0;
        viewer.datagram_due = now;
        viewer.send_attempts = 0;
        return;
    }
    viewer.parts.clear();
    for (const bytes &piece : viewer.pending->frame.pieces)
        viewer.parts.push_back({const_cast<unsigned char *>(piece.data()), piece.size()});
    viewer.first_part = 0;
}

// Sends what the socket takes now. A viewer that closed makes the send fail
// (never a signal).
static session_state push_tcp(viewer_session &viewer, bool &done)
{
    std::vector<iovec> &parts = viewer.parts;
    while (viewer.first_part < parts.size()) {
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = parts.data() + viewer.first_part;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - viewer.first_part, 1024);
        const ssize_t sent = sendmsg(viewer.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            viewer.writable = false;
            return SESSION_OK;
        }
        if (sent <= 0)
            return SESSION_GONE;
        viewer.last_progress = steady::now();
        std::size_t left = static_cast<std::size_t>(sent);
        while (left > 0 && left >= parts[viewer.first_part].iov_len)
            left -= parts[viewer.first_part++].iov_len;
        if (left > 0) {
            iovec &part = parts[viewer.first_part];
            part.iov_base = static_cast<unsigned char *>(part.iov_base) + left;
            part.iov_len -= left;
        }
    }
    // Whether it may have the next frame, the socket says once little of
    // this one is left unsent.
    viewer.writable = false;
    done = true;
    return SESSION_OK;
}

// The pause after a frame (--udp-gap) is the time the viewer gets to show it
// before the next one's datagrams arrive. It gives way to the source's rate:
// when the frame went out early enough to leave at least half the gap before
// the next picture is due, the next goes out on time, however short of the
// gap the pause. Otherwise the link cannot carry the rate anyway, and the
// viewer gets the whole gap after each frame.
static steady::time_point end_of_pause(steady::time_point sent, int gap_ms, int fps,
                                       steady::time_point next_picture_due)
{
    const steady::time_point whole = sent + milliseconds(gap_ms);
    if (fps > 0 && next_picture_due >= sent + milliseconds(gap_ms) / 2)
        return std::min(whole, next_picture_due);
    return whole;
}

// Sends the datagrams that are due, at no more than --udp-rate: UDP has no
// flow control, and whatever overflows the viewer's receive buffer is lost,
// which the viewer cannot survive. The rate bounds what piles up while the
// viewer is not scheduled.
static session_state push_udp(viewer_session &viewer, const server_options &options,
                              steady::time_point next_picture_due, bool &done)
{
    const std::vector<bytes> &parts = viewer.pending->datagrams;
    const double ns_per_byte = 1e9 / (options.udp_rate_mb * 1e6);
    while (viewer.next_datagram < parts.size()) {
        const steady::time_point now = steady::now();
        if (now < viewer.datagram_due)
            return SESSION_OK;
        const bytes &part = parts[viewer.next_datagram];
        const ssize_t sent = sendto(viewer.fd, part.data(), part.size(), 0,
                                    reinterpret_cast<const sockaddr *>(&viewer.address), sizeof viewer.address);
        if (sent == static_cast<ssize_t>(part.size())) {
            viewer.next_datagram++;
            viewer.send_attempts = 0;
            viewer.last_progress = now;
            viewer.datagram_due =
                std::max(viewer.datagram_due, now - PACING_SLACK) +
                std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(part.size()) * ns_per_byte));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (++viewer.send_attempts > SEND_ATTEMPTS)
            return SESSION_UNREACHABLE;
        // The send failed only to pass on a report that an earlier datagram
        // went nowhere: the loop takes the reports, and this datagram goes
        // again unless the report was about this viewer.
        if (sent < 0 && errno == ECONNREFUSED)
            return SESSION_REPORTS;
        // A full queue empties in a moment; anything else is for good.
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            viewer.datagram_due = now + milliseconds(1);
            return SESSION_OK;
        }
        return SESSION_UNREACHABLE;
    }
    viewer.ready_at = end_of_pause(steady::now(), options.udp_gap_ms, options.fps, next_picture_due);
    done = true;
    return SESSION_OK;
}

session_state push_frame(viewer_session &viewer, const server_options &options, steady::time_point next_picture_due,
                         bool &done)
{
    done = false;
    if (!viewer.pending)
        return SESSION_OK;
    return viewer.udp ? push_udp(viewer, options, next_picture_due, done) : push_tcp(viewer, done);
}

steady::time_point session_wakes_at(const viewer_session &viewer, steady::time_point now)
{
    if (!viewer.udp)
        return steady::time_point::max();
    if (viewer.pending)
        return viewer.datagram_due;
    if (!greeted(viewer, now))
        return std::max(viewer.ready_at, viewer.greeted_at + milliseconds(START_OVER_WAIT_MS + 1));
    // Ready, it waits for the next picture, which wakes the loop itself.
    return viewer.ready_at > now ? viewer.ready_at : steady::time_point::max();
}
