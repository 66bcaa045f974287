// QuillvaneSrv, the companion camera server: it takes pictures from a source
// (a moving test pattern, a V4L2 camera, a video file, image files, or a
// network stream), frames them in one of the framings the viewer reads, and
// pushes them to every viewer at once, over TCP or over UDP to the viewers
// that greeted it.
//
// The parts are separate so that tests can drive each of them: the argument
// parser, the sources, the encoder (which keeps what the viewer holds, for
// differential frames), and the serving loop over a listening socket.
// Messages go to standard error; exit statuses are SERVER_EXIT_*.
#pragma once

#include "wire/wire.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Exit statuses of the program.
constexpr int SERVER_EXIT_OK = 0;      // --frames reached, a stop request, --help or --version
constexpr int SERVER_EXIT_FAILED = 1;  // the source or the socket failed while serving
constexpr int SERVER_EXIT_USAGE = 2;   // could not start: bad argument, source or address

// ---------------------------------------------------------------------------
// Options

enum source_kind { SOURCE_PATTERN, SOURCE_CAMERA, SOURCE_FILE, SOURCE_IMAGES, SOURCE_STREAM };
enum framing_kind { FRAMING_RAW, FRAMING_DIFF, FRAMING_COMPRESSED, FRAMING_MULTIPART };
enum codec_kind { CODEC_JPEG, CODEC_PNG };

// Largest picture side the server makes or accepts (also the raw frame limit).
constexpr int MAX_PICTURE_SIDE = 4096;
// Size of the test pattern when --size is not given.
constexpr int PATTERN_WIDTH = 640;
constexpr int PATTERN_HEIGHT = 480;

struct server_options {
    source_kind source;                    // where pictures come from
    std::string source_path;               // camera device, video file or stream URL
    std::vector<std::string> image_paths;  // images: folders and files, as given
    bool loop;                             // a video file starts over at its end
    bool rtsp_udp;                         // rtsp:// streams come over UDP, not TCP
    framing_kind framing;                  // how each picture goes on the wire
    codec_kind codec;                      // compressed and multipart frames
    int quality;                           // JPEG quality, 1 to 100
    int full_share;                        // diff: full frame when more than this % changed
    bool udp;                              // serve over UDP instead of TCP
    int datagram_size;                     // UDP: largest datagram, bytes
    int udp_rate_mb;                       // UDP: sending rate, megabytes per second
    int udp_gap_ms;                        // UDP: pause after each frame (down to half, to keep fps)
    int fps;                               // frames per second; 0: as fast as sending goes
    int width;                             // picture size; 0: the source's own
    int height;
    std::string address;                   // dotted IPv4 address to listen on
    int port;                              // port to listen on; 0: any free port
    long long frames;                      // stop after this many frames; 0: never
    int repeat;                            // frame this many pictures once, then send them again; 0: off
    bool prepare;                          // make all `frames` frames before serving
    bool quiet;                            // no progress line and no notices
    bool stamp;                            // draw each frame's number into its picture (wire/stamp.h)
    std::string stamp_log;                 // write when each frame's last byte was sent here; "": nowhere
    int max_viewers;                       // viewers served at once
};

// Puts every option to its default: each flag's row's default, no paths,
// the source's own size.
void reset_server_options(server_options &options);

// ---------------------------------------------------------------------------
// Flags: one row per flag drives parsing, range checks, the messages,
// --help, the defaults and the list of accepted flags.

// How a flag takes its value.
enum flag_kind {
    FLAG_SWITCH,  // no value: turns a bool on
    FLAG_NUMBER,  // a whole number, digits only, from low to high
    FLAG_TEXT,    // a value the row's own reader understands
    FLAG_HELP,    // asks for the help text; any value is ignored
    FLAG_VERSION, // asks for the version line; any value is ignored
};

// One spelling a flag's value may take and what it stands for. Unlisted
// spellings are accepted but named neither in --help nor in the messages.
struct flag_choice {
    const char *name;  // null ends a list
    int value;         // the enum value it stands for
    bool listed;
};

struct server_flag;

// Reads value into options for flag. false when the value is not accepted;
// options may then be half-set.
using flag_reader = bool (*)(const server_flag &flag, const std::string &value, server_options &options);

// In the texts (help and accepted) "{default}" stands for the default value,
// "{range}" for "low to high" ("low up" when there is no top) and
// "{choices}" for the listed choices, joined by " | " in --help and by ", "
// in the messages.
struct server_flag {
    const char *name;                  // "--quality"
    const char *alias;                 // another spelling ("-h"), never listed; or null
    flag_kind kind;
    const char *section;               // the --help heading it is listed under
    const char *value_name;            // --help's name for the value ("N"); null when it takes none
    const char *default_value;         // as it would be typed; null: none (a switch is off)
    long long low;                     // FLAG_NUMBER, and readers that check a range
    long long high;
    int server_options::*number;       // FLAG_NUMBER: the field set ...
    long long server_options::*wide;   // ... or this one
    bool server_options::*on;          // FLAG_SWITCH: the field turned on
    flag_reader read;                  // FLAG_TEXT
    const flag_choice *choices;        // FLAG_TEXT: the names its value may be; or null
    const char *accepted;              // FLAG_TEXT: what the messages say it takes
    const char *help;                  // the --help lines after the flag, '\n' between them
};

// Every flag, in the order --help lists them.
extern const server_flag SERVER_FLAGS[];
extern const std::size_t SERVER_FLAG_COUNT;

// The --help text: every flag of SERVER_FLAGS under its heading, with its
// default.
std::string server_help();

// The --version line: "QuillvaneSrv 1.0.1" and a newline. The number is the
// project's, which the build passes in as QUILLVANE_VERSION.
std::string server_version();

// The names --framing and --codec take for a framing and a codec.
const char *framing_name(framing_kind framing);
const char *codec_name(codec_kind codec);

// Results of parse_server_args().
constexpr int PARSE_OK = 0;    // options are complete and valid
constexpr int PARSE_HELP = 1;     // --help was given: print server_help(), exit 0
constexpr int PARSE_BAD = 2;      // message holds the one-line error
constexpr int PARSE_VERSION = 3;  // --version was given: print server_version(), exit 0

// Reads argv[1..argc-1] ("--flag value" or "--flag=value") over the defaults.
// PARSE_BAD at the first bad argument, with message naming it and the values
// it accepts (no trailing newline); options are then half-filled and unused.
// Checks only the text: whether a source opens is open_source()'s business.
int parse_server_args(int argc, const char *const *argv, server_options &options, std::string &message);

// ---------------------------------------------------------------------------
// Sources

// One file of an images source.
struct image_file {
    std::string path;
    bool reported;  // its fault has been told once; it is not told again
};

// A stream's reader thread and what it hands over (server/capture.h).
struct stream_reader;

struct frame_source {
    source_kind kind;
    std::string name;                 // for messages: "camera /dev/video0", "file x.avi", "stream rtsp://***@cam/" ...
    std::string path;                 // camera device, video file or stream URL (with its password: never shown)
    cv::VideoCapture capture;         // file
    std::vector<image_file> images;   // images: every file, folders expanded, in order
    std::size_t next_image;           // images: index of the next one to read
    std::vector<std::string> notices; // images, cameras and streams: lines for the caller to show and clear
    bool loop;                        // file: start over at the end
    int width;                        // size pictures are scaled to; 0: their own
    int height;
    long long frame_number;           // pictures handed out so far
    cv::Mat first;                    // read while opening; handed out first, unless a live source has a newer one
    std::shared_ptr<stream_reader> stream;  // camera and stream: its reader; null for the other kinds
    bool pass_through;                // camera and stream: each picture is the camera's own JPEG, as a 1-row 8-bit Mat of its bytes
    int own_width;                    // pass_through: the camera's or the stream's size
    int own_height;
};

// The test pattern, frame frame_number at width x height (8-bit BGR): a
// still colour gradient crossed by a rainbow band that scrolls 4 pixels a
// frame, and the frame number written at the top left. The same arguments
// always give the same picture; a side of 0 gives an empty one.
cv::Mat pattern_frame(long long frame_number, int width, int height);

// Opens the source the options name and reads its first picture, so that a
// source which cannot deliver is refused at start. 0 when open. 1 with
// message (one line, no newline) naming the source and the fault; nothing
// is left open. Image files that cannot be read (cut short, damaged, not
// readable by this user) are left out with a line each in notices; only
// when none can be read is the source refused. A stream is refused when it
// does not open within 10 s (nothing listens, no such path, wrong password,
// no video) or gives no picture within 5 s more; a camera when its device is
// missing, busy or no capture device, or gives no picture within 5 s. A
// camera is opened at the size asked for or, without one, at the size it is
// set to now, and asked for options.fps. Once open, a camera or a stream has
// a reader thread of its own that takes its pictures as they come.
int open_source(frame_source &source, const server_options &options, std::string &message);

// The next picture, 8-bit BGR, scaled to the size asked for. 0 with a picture
// in frame. 1 with message when the source is done for: the end of a file
// without --loop, no image file that can be read any more. frame is then left empty: no part picture is ever
// handed out. An image file that cannot be read is passed over for the next
// one and tried again on the next round; the first time it fails a line goes
// to notices.
//
// A stream whose pictures are JPEG (MJPEG over HTTP or RTSP), or a camera
// that offers JPEG pictures (asked for them), is passed through when the framing is compressed or multipart with --codec jpeg,
// nothing asks for another size, and nothing is drawn into the pictures
// (--stamp): then pass_through is set and each picture is the camera's JPEG
// as it came, undecoded (its bytes as one row of an 8-bit Mat), every one
// checked from its start marker through its frame header to its end marker
// first; one that is not whole is passed over.
//
// A camera or a stream never waits and is never done for: 0 with the newest
// picture (those that came in between are skipped), or SOURCE_NOTHING_NEW at
// once when none has come since the last. When it drops (a camera unplugged,
// or silent for 5 s), its reader says so in one notice, reopens it, pausing
// 1 s, 2 s, 4 s ... up to 30 s between tries, and says so again when it is
// back; in between read_source() gives SOURCE_NOTHING_NEW.
int read_source(frame_source &source, cv::Mat &frame, std::string &message);

// read_source(): a source that delivers at its own pace (a camera, a network
// stream) has no new picture yet; frame is left empty.
constexpr int SOURCE_NOTHING_NEW = 2;

// A descriptor that becomes readable when a source that delivers at its own
// pace has a new picture or a notice waiting, until read_source() takes them;
// -1 for sources read on demand.
int source_wake_fd(const frame_source &source);

// A live source: moves the notices its reader has into notices and quiets
// source_wake_fd() until the next picture or notice, leaving the newest
// picture for read_source(). Nothing for the other kinds.
void take_source_notices(frame_source &source);

// Releases the camera or file; stops a stream's reader and waits for it: at
// once, unless it is inside FFmpeg opening or reading a stream that does
// not answer (10 s at most).
void close_source(frame_source &source);

// ---------------------------------------------------------------------------
// Encoder

struct frame_encoder {
    framing_kind framing;
    codec_kind codec;
    int quality;
    int full_share;
    cv::Mat last_sent;  // diff: the picture the viewer holds; empty: none yet
};

// Sets the encoder up for the options, with no viewer picture.
void reset_encoder(frame_encoder &encoder, const server_options &options);

// A new viewer holds nothing yet: the next differential frame is a full one.
void forget_viewer(frame_encoder &encoder);

// The raw frame that brings the viewer from last_sent to picture: a full
// frame when last_sent is empty or of another size, when more than
// full_share percent of the pixels changed, or when the records would not be
// smaller than a full payload; otherwise the changed pixels as records.
// last_sent becomes picture. *sent_full (if given) tells which was chosen.
wire_frame raw_diff_frame(cv::Mat &last_sent, const cv::Mat &picture, int full_share, bool *sent_full);

// The records that bring a viewer from held to picture, in out. false (out
// untouched) when a full frame must go instead, by the rules above.
bool changes_frame(const cv::Mat &held, const cv::Mat &picture, int full_share, wire_frame &out);

// Frames picture in the encoder's framing. 0 with the frame in out. 1 with
// message when the picture cannot be framed: larger than a raw frame carries
// (raw and diff), or refused by the image encoder. The viewer's picture is
// then unchanged.
int encode_frame(frame_encoder &encoder, const cv::Mat &picture, wire_frame &out, std::string &message);

// A passed-through picture (a camera's JPEG, as a 1-row 8-bit Mat of its
// bytes) in the encoder's framing, compressed or multipart, as it came.
wire_frame passed_through_frame(const frame_encoder &encoder, const cv::Mat &jpeg);

// ---------------------------------------------------------------------------
// Serving

struct server_listener {
    int socket_fd = -1;  // listening TCP socket or bound UDP socket
    bool udp = false;
    std::string address;
    int port = 0;        // the port actually bound (useful after --port 0)
};

// Binds (and for TCP listens on) options.address:options.port, and forgets
// any earlier stop request. 0 when bound. 1 with message; nothing is left open.
int open_listener(server_listener &listener, const server_options &options, std::string &message);

// Closes the listening socket.
void close_listener(server_listener &listener);

// Serves pictures from source to viewers until options.frames frames have
// been sent or a stop is requested (SERVER_EXIT_OK), or the source or the
// socket fails (SERVER_EXIT_FAILED, after a message); SERVER_EXIT_USAGE,
// after a message, when the --stamp-log file cannot be written or the
// --prepare frames cannot be made.
//
// Each picture is read and framed once for every viewer; each viewer gets
// the newest picture whenever it can take a frame, and a viewer that cannot
// is skipped to the next. Every new viewer starts with a full frame.
//
// --stamp: pictures are numbered from 0 in the order they are made, and each
// carries its number (its low 16 bits). --stamp-log: one line per frame sent
// to a viewer, "number time_ns", the time (CLOCK_MONOTONIC, nanoseconds) at
// which the send of its last byte returned. --prepare: every frame is made
// before the first viewer comes, and every viewer gets them from the first.
// TCP: up to --max-viewers connections; one more is told and closed. UDP: a
// viewer is an address that sent the two greetings; each greeting is
// answered with one 3-byte datagram, and a greeting from a viewer already
// served starts it over. A viewer whose port the network reports
// unreachable has left.
int serve_frames(server_listener &listener, frame_source &source, const server_options &options);

// Asks serve_frames() to end after the frame it is sending (at once if the
// TCP viewer is not taking it). Safe in a signal handler and from another
// thread; a waiting loop notices within 0.2 s.
void request_server_stop();

// The whole program: parses argv, opens the source and the listener, serves
// and cleans up. Returns the exit status.
int server_main(int argc, const char *const *argv);
