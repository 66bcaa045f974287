// Serving frames to viewers over TCP or UDP (see server.h): one poll loop
// over non-blocking sockets. Each turn it makes the next picture when one is
// due, gives it to every viewer ready for a frame, pushes what each viewer's
// socket takes, and waits for whatever comes first: a viewer arriving, a
// socket taking more, a datagram or a picture due, or a stop request.

#include "server/serving.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

// How often a TCP viewer still reading what reached it is looked at again.
constexpr std::chrono::microseconds BEHIND_CHECK{1000};

// ---------------------------------------------------------------------------
// Stop requests

// Set by a signal handler or another thread, read by the loop.
static std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

void request_server_stop()
{
    stop_requested = true;
}

bool stop_is_requested()
{
    return stop_requested;
}

void forget_stop_request()
{
    stop_requested = false;
}

// ---------------------------------------------------------------------------
// Pictures

// When the next picture is due: one interval after the last, but never in
// the past by more than an interval, so that a slow spell is not made up for
// with a burst.
static steady::time_point next_picture_time(steady::time_point last, int fps)
{
    const steady::time_point now = steady::now();
    const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
    steady::time_point next = last + interval;
    if (next < now - interval)
        next = now;
    return next;
}

// With --fps 0 a picture is made as soon as a viewer is ready for one that
// it has not had: the fastest viewer sets the pace.
static bool a_viewer_wants_a_picture(serving &s, steady::time_point now)
{
    for (const auto &viewer : s.viewers)
        if (viewer->got_tick == s.pump.tick && session_ready(*viewer, now))
            return true;
    return false;
}

// Makes the next picture when it is due. false when the source failed, after
// the error is printed.
static bool pump_pictures(serving &s, steady::time_point now)
{
    if (s.viewers.empty()) {
        // Nothing is read or encoded; frames the workers finish now are of
        // pictures too old for the next viewer, and are dropped.
        pump_notices(s.pump, s.shown);
        s.encoders_busy = false;
        return take_encoded(s.pump, s.shown) != PUMP_FAILED;
    }
    if (pump_uses_table(s.pump) && s.pump.table.empty() && !fill_table(s.pump, s.shown))
        return false;
    if (take_encoded(s.pump, s.shown) == PUMP_FAILED)
        return false;
    // A worker freed since: the picture due is looked at again, by its time.
    if (s.encoders_busy && !encoders_full(s.pump))
        s.encoders_busy = false;
    const bool due =
        s.options->fps > 0 ? now >= s.picture_due : a_viewer_wants_a_picture(s, now) || !pump_has_picture(s.pump);
    if (!due)
        return true;
    s.encoders_busy = false;
    switch (next_picture(s.pump, s.shown)) {
    case PUMP_FAILED:
        return false;
    case PUMP_NOTHING_NEW:
        s.waiting_for_source = true;
        return true;
    case PUMP_BUSY:
        s.waiting_for_source = false;
        s.encoders_busy = true;
        return true;
    case PUMP_NEW:
        s.waiting_for_source = false;
        if (s.options->fps > 0)
            s.picture_due = next_picture_time(s.picture_due, s.options->fps);
        return true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frames on their way

// Counts a frame whose last byte was handed to the socket at sent_at (see
// monotonic_ns()). true when --frames has been reached.
static bool count_frame(serving &s, const sendable &frame, long long sent_at)
{
    if (s.stamp_log) {
        // --repeat's frames go round; they are numbered as they are sent.
        const long long number = s.options->repeat > 0 ? s.shown.frames : frame.number;
        std::fprintf(s.stamp_log, "%lld %lld\n", number, sent_at);
    }
    s.shown.frames++;
    s.shown.bytes += static_cast<long long>(frame.frame.size());
    show_progress(s.shown, false);
    return s.options->frames > 0 && s.shown.frames >= s.options->frames;
}

// Results of push_frames().
enum push_result { PUSH_ON, PUSH_DONE };

// Gives each ready viewer the newest picture it has not had, and sends what
// each socket takes. PUSH_DONE when --frames has been reached.
static push_result push_frames(serving &s)
{
    for (std::size_t i = 0; i < s.viewers.size();) {
        viewer_session &viewer = *s.viewers[i];
        if (pump_has_picture(s.pump) && viewer.got_tick != s.pump.tick && session_ready(viewer, steady::now()))
            give_frame(viewer, s.pump);
        if (!viewer.pending || (!viewer.udp && !viewer.writable)) {
            i++;
            continue;
        }
        const shared_frame frame = viewer.pending;
        bool done = false;
        const session_state state = push_frame(viewer, *s.options, s.picture_due, done);
        if (done) {
            viewer.pending.reset();
            if (count_frame(s, *frame, monotonic_ns()))
                return PUSH_DONE;
        }
        if (state == SESSION_REPORTS) {
            const std::size_t before = s.viewers.size();
            take_reports(s);
            if (s.viewers.size() < before)
                i = 0;  // the list changed under us; the others simply go again
            continue;
        }
        if (state == SESSION_GONE) {
            drop_viewer(s, i, "left");
            continue;
        }
        if (state == SESSION_UNREACHABLE) {
            drop_viewer(s, i, "cannot be reached");
            continue;
        }
        i++;
    }
    return PUSH_ON;
}

// ---------------------------------------------------------------------------
// Waiting

// What a TCP viewer's readable connection holds.
enum viewer_input { INPUT_NONE, INPUT_CLOSED, INPUT_BYTES };

// A TCP viewer's connection is readable: it never sends, so that is a close
// or bytes it should not send. One read, whatever it sent.
static viewer_input read_viewer(const viewer_session &viewer)
{
    for (;;) {
        unsigned char junk[256];
        const ssize_t n = recv(viewer.fd, junk, sizeof junk, MSG_DONTWAIT);
        if (n > 0)
            return INPUT_BYTES;
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? INPUT_CLOSED : INPUT_NONE;
    }
}

// Waits for the first of: the listener (a viewer arriving, a greeting, a
// report), a live source's new picture, a TCP viewer's socket (closed, or
// taking more), the next picture or datagram due. Then handles what came.
static void wait_and_take(serving &s)
{
    const steady::time_point now = steady::now();
    steady::time_point wake = now + milliseconds(WAKE_MS);
    std::vector<pollfd> watched;
    // Out of descriptors with no spare, the listener rests (a negative
    // descriptor is not watched).
    const bool listener_rests = now < s.listener_paused_until;
    watched.push_back({listener_rests ? -1 : s.listener->socket_fd, POLLIN, 0});
    if (listener_rests)
        wake = std::min(wake, s.listener_paused_until);
    wake = std::min(wake, s.refusals.summary_due);
    const int source_fd = source_wake_fd(*s.pump.source);
    // With nobody watching, a live source is watched for its notices alone.
    // While every encoding worker is busy, the picture due waits for one.
    const bool watch_source = ((s.waiting_for_source && !s.encoders_busy) || s.viewers.empty()) && source_fd >= 0;
    if (watch_source)
        watched.push_back({source_fd, POLLIN, 0});
    else if (!s.viewers.empty() && s.options->fps > 0 && !s.encoders_busy)
        wake = std::min(wake, s.picture_due);
    const int encoded_fd = encoded_wake_fd(s.pump);
    if (encoded_fd >= 0)
        watched.push_back({encoded_fd, POLLIN, 0});
    const std::size_t first_viewer = watched.size();
    for (const auto &viewer : s.viewers) {
        if (viewer->udp) {
            wake = std::min(wake, session_wakes_at(*viewer, now));
            watched.push_back({-1, 0, 0});
            continue;
        }
        const short events = POLLIN | POLLRDHUP | (viewer->writable ? 0 : POLLOUT);
        watched.push_back({viewer->fd, events, 0});
        // No event tells when a viewer behind has read what reached it.
        if (viewer->behind)
            wake = std::min(wake, now + BEHIND_CHECK);
        if (viewer->pending || !viewer->writable || viewer->behind)
            wake = std::min(wake, viewer->last_progress + milliseconds(STALL_LIMIT_MS));
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
    const timespec timeout = {left > 0 ? static_cast<time_t>(left / 1000000000) : 0,
                              left > 0 ? static_cast<long>(left % 1000000000) : 0};
    if (ppoll(watched.data(), watched.size(), &timeout, nullptr) < 0)
        return;  // a signal: the loop looks at the stop flag

    if (watched[0].revents & POLLERR)
        take_reports(s);
    // Viewers first: the new ones come at the end of the list.
    for (std::size_t i = s.viewers.size(); i-- > 0;) {
        viewer_session &viewer = *s.viewers[i];
        const short events = watched[first_viewer + i].revents;
        if (viewer.udp)
            continue;
        if (events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
            const viewer_input input = read_viewer(viewer);
            if (input == INPUT_CLOSED) {
                drop_viewer(s, i, "left");
                continue;
            }
            if (input == INPUT_BYTES) {
                const sockaddr_in address = viewer.address;
                drop_viewer(s, i, "");
                refuse(s, REFUSED_SENT_BYTES, address, "sent bytes, which a viewer never does; closed");
                bar_host(s, address, steady::now());
                continue;
            }
        }
        if (events & POLLOUT) {
            viewer.writable = true;
            viewer.last_progress = steady::now();
        }
        if ((viewer.pending || !viewer.writable || viewer.behind) &&
            steady::now() - viewer.last_progress > milliseconds(STALL_LIMIT_MS))
            drop_viewer(s, i, "took nothing for 10 s; dropped");
    }
    if (watched[0].revents & POLLIN) {
        if (s.listener->udp)
            take_greetings(s);
        else
            accept_viewers(s);
    }
    summarise_refusals(s, steady::now(), false);
}

// Descriptors the server needs beside its viewers': the standard ones, the
// listener, the spare, a source's (a device, a stream's sockets, the
// reader's wake-up), the --stamp-log.
constexpr long DESCRIPTORS_BESIDE_VIEWERS = 16;

// What the server tells at start, after where it serves: that it is open to
// anyone, and that its descriptors cannot hold every viewer (the limit is
// first raised as far as it goes).
static void tell_openings(serving &s, const server_options &options)
{
    const long wanted = options.max_viewers + DESCRIPTORS_BESIDE_VIEWERS;
    const long limit = fit_descriptor_limit(wanted);
    if (!options.udp && limit >= 0 && limit < wanted)
        notice(s.shown, "the descriptor limit (" + std::to_string(limit) + ") holds about " +
                            std::to_string(std::max(0L, limit - DESCRIPTORS_BESIDE_VIEWERS)) +
                            " viewers, fewer than --max-viewers " + std::to_string(options.max_viewers));
    // Told even with --quiet: whoever started it must know.
    if (options.allow.empty() && !is_loopback_address(options.address))
        error_line(s.shown, "anyone who reaches " + options.address + ":" + std::to_string(s.listener->port) +
                                " can watch (no password, no encryption); --allow NET limits who may "
                                "(see SECURITY.md)");
}

// ---------------------------------------------------------------------------
// The whole run

int serve_frames(server_listener &listener, frame_source &source, const server_options &options)
{
    serving s;
    s.listener = &listener;
    s.options = &options;
    reset_pump(s.pump, source, options);
    reset_progress(s.shown, options.quiet);
    if (!options.stamp_log.empty()) {
        s.stamp_log = std::fopen(options.stamp_log.c_str(), "w");
        if (!s.stamp_log) {
            error_line(s.shown, "--stamp-log: cannot write " + options.stamp_log + ": " + std::strerror(errno));
            return SERVER_EXIT_USAGE;
        }
        // A line a frame, each out at once: a log read while the server
        // runs, or after it was killed, holds every frame sent.
        setvbuf(s.stamp_log, nullptr, _IOLBF, 0);
    }

    if (options.prepare) {
        notice(s.shown, "making " + std::to_string(options.frames) + " frames");
        if (!fill_table(s.pump, s.shown)) {
            if (s.stamp_log)
                std::fclose(s.stamp_log);
            return SERVER_EXIT_USAGE;
        }
    }

    // The size served: the one asked, or a live source's own, or the first picture's.
    const std::string size = source.width > 0     ? std::to_string(source.width) + "x" + std::to_string(source.height)
                             : source.own_width > 0 ? std::to_string(source.own_width) + "x" +
                                                          std::to_string(source.own_height)
                             : source.first.empty() ? std::string("?")
                                                    : std::to_string(source.first.cols) + "x" +
                                                          std::to_string(source.first.rows);
    std::string framing = framing_name(options.framing);
    if (options.framing == FRAMING_COMPRESSED || options.framing == FRAMING_MULTIPART)
        framing += " " + std::string(codec_name(options.codec));
    if (source.pass_through)
        framing += " (the camera's own, passed through)";
    notice(s.shown, "serving " + source.name + " (" + size + ") as " + framing + " frames on " +
                        (options.udp ? "udp " : "tcp ") + listener.address + ":" + std::to_string(listener.port) +
                        (options.udp ? "; waiting for a greeting" : "; waiting for a viewer"));

    tell_openings(s, options);
    if (!options.udp)
        s.spare_fd = open_spare_descriptor();

    int status = SERVER_EXIT_OK;
    while (!stop_requested) {
        if (!pump_pictures(s, steady::now())) {
            status = SERVER_EXIT_FAILED;
            break;
        }
        if (push_frames(s) == PUSH_DONE)
            break;
        wait_and_take(s);
    }
    while (!s.viewers.empty())
        drop_viewer(s, s.viewers.size() - 1, "");
    summarise_refusals(s, steady::now(), true);
    close_socket(s.spare_fd);
    if (s.stamp_log)
        std::fclose(s.stamp_log);
    notice(s.shown, "sent " + std::to_string(s.shown.frames) + " frames, " +
                        std::to_string((s.shown.bytes + 500000) / 1000000) + " MB in all");
    return status;
}
