// The parts of one serving run (see serve_frames() in server.h), shared by
// the files that make it up:
//
//   serve.cpp    the poll loop: what wakes it, in which order the parts run
//   pump.cpp     the picture pump: reads the source, frames each picture once
//   session.cpp  one viewer: what it holds, what waits for it, its pacing
//   accept.cpp   viewers arriving: TCP connections, UDP greetings
//   admit.cpp    who is let in: --allow, --host-share, half-done greetings
//                and their rate, and the summary of those turned away
//   net.cpp      sockets, the listener and the network's reports
//   progress.cpp the progress line and the notices
//
// Everything runs on one thread; nothing here blocks but the poll in
// serve.cpp and the source's own reads.
#pragma once

#include "server/server.h"

#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int WAKE_MS = 200;                  // longest blind wait: the stop flag is looked at this often
constexpr int STALL_LIMIT_MS = 10000;         // a viewer that takes nothing this long is dropped
// UDP: a first greeting is remembered this long for its second: the
// viewer's own 10 s wait for the first reply, and a second for the way.
constexpr int GREETING_WAIT_MS = 11000;
// UDP: a viewer that greets again (it started over) holds its place, and
// is sent frames after its second greeting or this long without it.
constexpr int START_OVER_WAIT_MS = 2000;
constexpr int REFUSAL_INTERVAL_MS = 10000;    // refusals after the first are told together this often

// true once request_server_stop() was called (serve.cpp).
bool stop_is_requested();
// Forgets an earlier stop request (a new listener is opened).
void forget_stop_request();

// ---------------------------------------------------------------------------
// Progress line and notices, all on standard error (progress.cpp)

struct progress {
    bool quiet;              // no progress line, no notices
    bool terminal;           // standard error is a terminal: the line is redrawn in place
    bool line_shown;         // a progress line is on screen without its newline
    long long frames;        // frames sent, all viewers together
    long long bytes;         // bytes sent, all viewers together
    int viewers;             // viewers served now
    steady::time_point shown_at;  // when the line was last refreshed
    long long frames_then;   // frames and bytes at that refresh
    long long bytes_then;
};

void reset_progress(progress &p, bool quiet);
void notice(progress &p, const std::string &text);
void error_line(progress &p, const std::string &text);
// Starts the rates afresh, so that time without a viewer does not count.
void restart_rates(progress &p);
// Shows the frames sent and the rates since the last refresh: on a terminal
// one line redrawn in place at most once a second, into a file or a pipe a
// line of its own every few seconds. force: now, whatever the time.
void show_progress(progress &p, bool force);

// ---------------------------------------------------------------------------
// Sockets (net.cpp)

std::string address_text(const sockaddr_in &address);
std::string host_text(std::uint32_t host);  // dotted, from host byte order
std::uint32_t host_of(const sockaddr_in &address);
bool same_address(const sockaddr_in &a, const sockaddr_in &b);
void close_socket(int &fd);
// CLOCK_MONOTONIC in nanoseconds: the clock that the screen observer and the
// latency scripts read too (steady_clock need not be it).
long long monotonic_ns();
// Takes every report waiting on a UDP socket that a datagram went nowhere;
// the addresses whose port was reported closed (a viewer that quit).
std::vector<sockaddr_in> closed_ports(int fd);
// Makes a viewer's TCP connection ready for the loop: non-blocking, no
// Nagle delay, and writable only while little of what was written is unsent.
void set_up_viewer_socket(int fd);
// A descriptor held in reserve (/dev/null), to accept and close a
// connection when every other is taken; -1 when none could be opened.
int open_spare_descriptor();
// The process's descriptor limit (RLIMIT_NOFILE, soft), first raised as
// far as the hard one allows towards wanted (0: left as it is). The limit
// now; -1 when it cannot be read.
long fit_descriptor_limit(long wanted);
// TCP: whether the viewer has read most of what reached it: the window its
// side last advertised is at least half the largest it ever advertised
// (kept in largest); window is set to it. A viewer that reads slower than
// frames come keeps its window small.
bool viewer_caught_up(int fd, unsigned &largest, unsigned &window);

// ---------------------------------------------------------------------------
// What goes on the wire (pump.cpp)

// A frame made once and sent to any number of viewers: its pieces, and for
// UDP the same bytes cut where the viewer's reads end.
struct sendable {
    wire_frame frame;
    std::vector<bytes> datagrams;  // UDP only
    long long number;              // the picture's number, for --stamp-log
};
using shared_frame = std::shared_ptr<const sendable>;

shared_frame make_sendable(wire_frame frame, long long number, const server_options &options);

class encoder_pool;

// The pictures and their frames. Each picture is read and framed once,
// whatever the number of viewers; a differential frame depends on what a
// viewer holds, so it is made per picture a viewer holds (viewers that hold
// the same one share it).
struct picture_pump {
    frame_source *source = nullptr;
    const server_options *options = nullptr;
    frame_encoder encoder;                      // raw, compressed, multipart; --repeat's chain
    long long tick = -1;                        // the newest picture's number; -1: none yet
    std::shared_ptr<const cv::Mat> picture;     // the newest picture (diff only)
    shared_frame whole;                         // the newest picture, framed whole
    std::vector<std::pair<long long, shared_frame>> diffs;  // diff: frames to it, by the picture held
    std::vector<shared_frame> table;            // --repeat, --prepare: frames made before serving
    // A live source framed compressed or multipart: its pictures are framed
    // by encoding workers (encoders.h), started with the first viewer.
    bool off_loop = false;
    std::shared_ptr<encoder_pool> encoders;
    long long numbered = -1;                    // off_loop: the number of the newest picture taken from the source
    long long fresh_from = 0;                   // off_loop: frames of pictures numbered below are stale
};

void reset_pump(picture_pump &pump, frame_source &source, const server_options &options);
// true when the pictures are read ahead into a table (--repeat, --prepare).
bool pump_uses_table(const picture_pump &pump);
// --prepare: makes all --frames frames; --repeat: the repeated ones. false
// after the error is printed.
bool fill_table(picture_pump &pump, progress &shown);
// Results of next_picture() and take_encoded().
// PUMP_BUSY: every encoding worker is busy; the pump's wake_fd tells when
// one is free.
enum pump_result { PUMP_NEW, PUMP_NOTHING_NEW, PUMP_FAILED, PUMP_BUSY };
// Makes the next picture (a table's next tick, or a picture read, stamped
// and framed; off_loop: a picture read and handed to the workers, which is
// PUMP_NEW too, its frame coming through take_encoded()). PUMP_NOTHING_NEW:
// a live source has none new yet. PUMP_FAILED after the error is printed.
pump_result next_picture(picture_pump &pump, progress &shown);
// off_loop: makes the newest frame the workers finished the pump's newest
// (PUMP_NEW), dropping older ones; PUMP_NOTHING_NEW when none is newer than
// the one served; PUMP_FAILED after the error is printed.
pump_result take_encoded(picture_pump &pump, progress &shown);
// Readable while the encoding workers have a frame for take_encoded(); -1
// when none is under way.
int encoded_wake_fd(picture_pump &pump);
// Whether every encoding worker is busy.
bool encoders_full(picture_pump &pump);
// Whether the pump holds a picture a viewer may be given now.
bool pump_has_picture(const picture_pump &pump);
// Shows the notices a live source has while nobody watches (a camera
// unplugged, a stream that dropped), leaving its picture for the next
// viewer; a live source's picture framed before is forgotten, so that the
// next viewer's first picture is the camera's newest, not one from when the
// last viewer left.
void pump_notices(picture_pump &pump, progress &shown);

// ---------------------------------------------------------------------------
// One viewer (session.cpp)

struct viewer_session {
    bool udp = false;
    int fd = -1;                      // TCP: the connection; UDP: the server's socket
    sockaddr_in address{};            // where it is
    // What it holds.
    long long got_tick = -1;          // the newest picture it was given; -1: none
    std::shared_ptr<const cv::Mat> held;  // diff: the picture it holds; null: none
    long long held_tick = -1;
    std::size_t next_entry = 0;       // --repeat, --prepare: its next frame in the table
    // What is waiting for it.
    shared_frame pending;             // the frame on its way; null: none
    std::vector<iovec> parts;         // TCP: what is left of it
    std::size_t first_part = 0;
    std::size_t next_datagram = 0;    // UDP: the next datagram of it
    // Its pacing.
    bool writable = false;            // TCP: the socket takes more (poll said so)
    unsigned largest_window = 0;      // TCP: the largest window the viewer advertised
    bool behind = false;              // TCP: writable, but still reading what reached it
    unsigned window = 0;              // TCP: the window it advertised when last looked at
    steady::time_point last_progress; // when it last took bytes
    steady::time_point datagram_due;  // UDP: when the next datagram may go
    steady::time_point ready_at;      // UDP: the pause after its last frame ends
    int send_attempts = 0;            // UDP: tries of the datagram due
    // UDP greetings.
    int greetings = 0;                // taken since it last started (over): 2 once both came
    steady::time_point greeted_at;    // when it last started (over)
};

// Results of the session's calls below.
// SESSION_REPORTS: a send failed only to pass on a report that a datagram
// went nowhere; take the reports (closed_ports()) and push again.
enum session_state { SESSION_OK, SESSION_GONE, SESSION_UNREACHABLE, SESSION_REPORTS };

// true when the viewer can be given a frame now.
bool session_ready(viewer_session &viewer, steady::time_point now);
// Gives the viewer its next frame: the newest picture (a differential frame
// against what it holds), or its next table entry.
void give_frame(viewer_session &viewer, picture_pump &pump);
// Sends what the socket takes of the frame on its way (TCP), or the
// datagrams that are due (UDP). done is set when the last byte went.
session_state push_frame(viewer_session &viewer, const server_options &options, steady::time_point next_picture_due,
                         bool &done);
// When the loop must look at the viewer again: its next datagram or the end
// of its pause (UDP). max(): only when its socket or a new picture wakes the
// loop.
steady::time_point session_wakes_at(const viewer_session &viewer, steady::time_point now);

// UDP: frames go out once both greetings came, or after a start over the
// second did not come within START_OVER_WAIT_MS.
bool greeted(const viewer_session &viewer, steady::time_point now);

// ---------------------------------------------------------------------------
// Who is let in (admit.cpp)

// Why a peer was turned away; each is one line of a summary.
enum refusal_cause {
    REFUSED_NOT_ALLOWED,  // not in --allow
    REFUSED_FULL,         // --max-viewers served already
    REFUSED_HOST_SHARE,   // its host has its --host-share already
    REFUSED_SENT_BYTES,   // a TCP viewer sent something, which a viewer never does
    REFUSED_RATE,         // UDP: its host greeted more often than a viewer does
    REFUSAL_CAUSES
};

// Refusals told by cause and host: the first at once, in a line of its
// own; those after it counted and told together, one line a cause, every
// REFUSAL_INTERVAL_MS while they go on. Once an interval passes without
// one, the next is told at once again.
struct refusal_log {
    struct count {
        std::uint32_t host;
        long long refused;
    };
    std::vector<count> hosts[REFUSAL_CAUSES];  // the hosts counted, by cause; a bounded number
    long long refused[REFUSAL_CAUSES] = {};   // refusals counted, by cause
    steady::time_point summary_due = steady::time_point::max();  // max(): the next is told at once
};

// A first UDP greeting, waiting for its second.
struct half_greeting {
    sockaddr_in from;
    steady::time_point at;
};

// UDP: the greetings a host sent in its current second.
struct greeting_rate {
    std::uint32_t host;
    steady::time_point since;
    int greetings;
};

// A host one of whose TCP viewers sent bytes: refused for a while, so that
// one that connects and sends again and again costs neither a viewer's
// set-up nor a line each time.
struct barred_host {
    std::uint32_t host;
    steady::time_point until;
};

struct serving;
// Tells or counts a refusal of peer (see refusal_log); said is what the line
// told at once says after "viewer A:P ".
void refuse(serving &s, refusal_cause cause, const sockaddr_in &peer, const std::string &said);
// Tells the refusals counted when their summary is due (or now, with
// force), and says when it is due next.
void summarise_refusals(serving &s, steady::time_point now, bool force);
// Whether a new viewer from peer may be served now: allowed, not barred,
// room left and its host under its share. false after the refusal is told or counted.
bool may_serve(serving &s, const sockaddr_in &peer);
// TCP: peer sent bytes: its host is refused for REFUSAL_INTERVAL_MS (not
// 127.0.0.1, whose viewers are many people).
void bar_host(serving &s, const sockaddr_in &peer, steady::time_point now);
// UDP: whether the host may greet once more within its rate (127.0.0.1
// always may); counts it.
bool greeting_within_rate(serving &s, const sockaddr_in &from, steady::time_point now);
// UDP: takes peer's first greeting out of the waiting list; whether it was
// there, less than GREETING_WAIT_MS old. Forgets the older ones.
bool take_half_greeting(serving &s, const sockaddr_in &peer, steady::time_point now);
// UDP: remembers peer's first greeting; the oldest goes when the list is full.
void keep_half_greeting(serving &s, const sockaddr_in &peer, steady::time_point now);

// ---------------------------------------------------------------------------
// The run (serve.cpp) and viewers arriving (accept.cpp)

struct serving {
    server_listener *listener = nullptr;
    const server_options *options = nullptr;
    progress shown;
    picture_pump pump;
    std::vector<std::unique_ptr<viewer_session>> viewers;
    std::FILE *stamp_log = nullptr;                          // --stamp-log, open; null: none
    steady::time_point picture_due = steady::time_point::max();  // --fps: when the next picture is due
    bool waiting_for_source = false;                         // a live source had nothing new when due
    refusal_log refusals;
    std::vector<half_greeting> half_greeted;                 // UDP: first greetings, oldest first
    std::vector<greeting_rate> greeting_rates;               // UDP: greetings by host, this second
    std::vector<barred_host> barred;                         // TCP: hosts refused for a while
    // TCP at the descriptor limit.
    int spare_fd = -1;                                       // held in reserve to accept and close
    bool out_of_descriptors = false;                         // an episode is on: told once
    long long closed_for_descriptors = 0;                    // connections closed in it
    steady::time_point listener_paused_until{};              // no spare: the listener rests until then
    int pause_ms = 0;                                        // its next rest, doubling
    bool encoders_busy = false;                              // a picture was due while every encoding worker was busy
};

// A viewer goes, with its notice ("" for none); index is into s.viewers.
void drop_viewer(serving &s, std::size_t index, const std::string &why);
// TCP: takes the connections waiting (a bounded number a turn): those
// may_serve() admits become viewers, the rest are closed at once without a
// byte. Out of descriptors, each is accepted on the spare descriptor and
// closed, or, with no spare, the listener rests (100 ms, doubling to 1 s);
// one notice when that starts and one when it ends.
void accept_viewers(serving &s);
// UDP: takes the datagrams waiting (a bounded number a turn). Only a
// greeting from an allowed host within its rate is answered, with one
// 3-byte datagram: a first one, when may_serve() admits the address, is
// remembered (no viewer yet); the second, within GREETING_WAIT_MS, adds the
// viewer, if may_serve() still admits it. A viewer that greets again starts
// over with a full frame.
void take_greetings(serving &s);
// UDP: takes the network's reports; a viewer whose port was reported closed
// has quit and is dropped.
void take_reports(serving &s);
