// Network camera streams as a source, against real servers on 127.0.0.1:
// ffmpeg's HTTP listener sending MJPEG, and GStreamer's RTSP server
// (scripts/rtsp_server.py) sending H.264 or JPEG over RTP, each a child
// process. Without ffmpeg or the GStreamer pieces the tests that need them
// skip, saying what is missing.

#include "tests/support/peer.h"
#include "tests/server/stderr_catcher.h"
#include "server/server.h"
#include "server/capture.h"
#include "wire/stamp.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Debian's own Python, which has the GStreamer bindings.
const char PYTHON[] = "/usr/bin/python3";

// ---------------------------------------------------------------------------
// Servers

// A program run as a child process, its standard output read a line at a
// time (standard error goes to /dev/null); ended with SIGTERM, and waited
// for, when stopped or gone out of scope.
class child_process {
public:
    explicit child_process(const std::vector<std::string> &argv)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~child_process() { stop(); }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // The next line it writes, waiting up to seconds; "" when none comes.
    std::string read_line(int seconds)
    {
        const steady::time_point until = steady::now() + std::chrono::seconds(seconds);
        std::string line;
        while (out_ >= 0 && steady::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c = 0;
            if (read(out_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A loopback port nobody listens on (as long as nobody takes it meanwhile),
// TCP's or, with SOCK_DGRAM, UDP's.
int free_port(int type = SOCK_STREAM)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    const bool bound = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    close(s);
    return bound ? ntohs(address.sin_port) : 0;
}

// Whether something listens on 127.0.0.1:port over TCP, from the kernel's
// table: connecting to ask would use up ffmpeg's one client.
bool listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

bool wait_until(int seconds, const std::function<bool()> &done)
{
    const steady::time_point until = steady::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (steady::now() >= until)
            return false;
        usleep(20000);
    }
    return true;
}

// What the servers need that is not installed, one line for a skip; "" when
// all is there.
std::string missing_ffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0 ? "" : "needs ffmpeg (Debian package ffmpeg)";
}

std::string missing_gstreamer()
{
    static const std::string missing = [] {
        if (access(PYTHON, X_OK) != 0)
            return std::string("needs ") + PYTHON + " (Debian package python3)";
        child_process check({PYTHON, QUILLVANE_RTSP_SERVER, "--check"});
        const std::string line = check.read_line(30);
        return line.empty() ? std::string() : "needs GStreamer's pieces; " + line;
    }();
    return missing;
}

// A camera server of one kind on 127.0.0.1, started and stopped at will on
// the port it took first.
enum server_kind { HTTP_MJPEG, RTSP_H264, RTSP_MJPEG };

class camera_server {
public:
    explicit camera_server(server_kind kind, const std::string &user = "", const std::string &password = "")
        : kind_(kind), user_(user), password_(password)
    {
    }

    // What stops it from running here, for a skip; "" when nothing does.
    std::string missing() const { return kind_ == HTTP_MJPEG ? missing_ffmpeg() : missing_gstreamer(); }

    // Starts it (on the same port as before, after the first time). false,
    // failing the test, when it does not come up within 20 s.
    bool start()
    {
        if (kind_ == HTTP_MJPEG) {
            if (port_ == 0)
                port_ = free_port();
            url_ = "http://127.0.0.1:" + std::to_string(port_) + "/cam";
            // The colour bars; -listen 1 serves one client, which the
            // reader is.
            child_ = std::make_unique<child_process>(std::vector<std::string>{
                "ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
                "smptebars=size=640x480:rate=25", "-f", "mpjpeg", "-listen", "1", url_});
            const bool up = wait_until(20, [&] { return listening(port_); });
            EXPECT_TRUE(up) << "ffmpeg does not listen on port " << port_;
            return up;
        }
        std::vector<std::string> argv = {PYTHON, QUILLVANE_RTSP_SERVER, "--port", std::to_string(port_), "--codec",
                                          kind_ == RTSP_H264 ? "h264" : "mjpeg"};
        if (!user_.empty())
            argv.insert(argv.end(), {"--user", user_, "--password", password_});
        child_ = std::make_unique<child_process>(argv);
        url_ = child_->read_line(20);
        EXPECT_EQ(url_.compare(0, 7, "rtsp://"), 0) << "rtsp_server.py said '" << url_ << "'";
        if (port_ == 0)
            port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
        return url_.compare(0, 7, "rtsp://") == 0;
    }

    void stop() { child_.reset(); }

    // Its stream's URL, with the user name and password when it wants them.
    std::string url() const
    {
        return user_.empty() ? url_ : "rtsp://" + user_ + ":" + password_ + "@" + url_.substr(7);
    }

private:
    server_kind kind_;
    std::string user_, password_;
    int port_ = 0;
    std::string url_;
    std::unique_ptr<child_process> child_;
};

// Whether the camera server can run here; when it cannot, what it lacks is
// noted under the case's name for the test's one skip line.
bool can_run(const camera_server &server, const std::string &name, std::string &skipped)
{
    if (server.missing().empty())
        return true;
    skipped += std::string(skipped.empty() ? "" : "; ") + name + ": " + server.missing();
    return false;
}

// ---------------------------------------------------------------------------
// Reading

server_options stream_options(const std::string &url, bool rtsp_udp = false, int width = 320, int height = 240)
{
    server_options options;
    reset_server_options(options);
    options.source = SOURCE_STREAM;
    options.source_path = url;
    options.rtsp_udp = rtsp_udp;
    options.width = width;
    options.height = height;
    return options;
}

// What a source has handed out so far.
struct seen_so_far {
    int pictures = 0;
    cv::Mat last;
    std::vector<std::string> notices;
    int pictures_after_notice = 0;  // pictures since the last notice

    bool told(const std::string &fragment) const
    {
        for (const std::string &line : notices)
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }
};

// Reads the source as a serving loop does, waking on its descriptor, until
// done() or seconds pass (false). Checks every answer read_source() gives:
// a picture, or nothing new and no picture; never "done for".
bool read_until(frame_source &source, seen_so_far &seen, int seconds, const std::function<bool()> &done)
{
    const steady::time_point until = steady::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (steady::now() >= until)
            return false;
        pollfd p{source_wake_fd(source), POLLIN, 0};
        EXPECT_GE(p.fd, 0);
        poll(&p, 1, 100);
        cv::Mat frame;
        std::string message;
        const int status = read_source(source, frame, message);
        if (status != 0 && status != SOURCE_NOTHING_NEW) {
            ADD_FAILURE() << "read_source gave " << status << ": " << message;
            return false;
        }
        EXPECT_EQ(frame.empty(), status == SOURCE_NOTHING_NEW);
        if (!source.notices.empty())
            seen.pictures_after_notice = 0;
        seen.notices.insert(seen.notices.end(), source.notices.begin(), source.notices.end());
        source.notices.clear();
        if (status == 0) {
            seen.pictures++;
            seen.pictures_after_notice++;
            seen.last = frame;
        }
    }
    return true;
}

// The top two thirds of both servers' colour bars, left to right: which of
// blue, green and red is on in each. GStreamer's are at full strength,
// ffmpeg's at 75 %; JPEG blurs the edges, so each is looked at mid-bar.
const bool BARS[7][3] = {
    {true, true, true},    // white
    {false, true, true},   // yellow
    {true, true, false},   // cyan
    {false, true, false},  // green
    {true, false, true},   // magenta
    {false, false, true},  // red
    {true, false, false},  // blue
};

void expect_colour_bars(const cv::Mat &picture, int width, int height)
{
    ASSERT_EQ(picture.type(), CV_8UC3);
    ASSERT_EQ(picture.cols, width);
    ASSERT_EQ(picture.rows, height);
    for (int bar = 0; bar < 7; bar++) {
        const cv::Rect middle((2 * bar + 1) * width / 14 - 2, height / 4 - 2, 5, 5);
        const cv::Scalar colour = cv::mean(picture(middle));
        for (int channel = 0; channel < 3; channel++) {
            SCOPED_TRACE("bar " + std::to_string(bar) + ", channel " + std::to_string(channel));
            if (BARS[bar][channel])
                EXPECT_GT(colour[channel], 150);
            else
                EXPECT_LT(colour[channel], 60);
        }
    }
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// URLs

TEST(StreamUrls, PasswordsAreMaskedAndEverythingElseKept)
{
    struct masking {
        const char *url;
        const char *shown;
    };
    const masking cases[] = {
        {"rtsp://user:pass@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
        {"rtsp://user@cam/live", "rtsp://***@cam/live"},
        {"https://user:pass@cam.example/video.mjpg", "https://***@cam.example/video.mjpg"},
        {"rtsp://cam:554/live", "rtsp://cam:554/live"},
        {"http://cam/snap?mail=me@example.org", "http://cam/snap?mail=me@example.org"},
        {"http://cam/streams/a@b/live", "http://cam/streams/a@b/live"},
        {"http://cam:8080/a@b", "http://cam:8080/a@b"},
        {"http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
        {"rtsp://user:p@ss@cam/live", "rtsp://***@cam/live"},
        {"RTSP://User:Pass@Cam", "RTSP://***@Cam"},
        {"rtsp://user:pa/ss@cam/live", "rtsp://***@cam/live"},
        {"rtsp://user:pa?ss@cam/live", "rtsp://***@cam/live"},
        {"rtsp://me@mail.example:se/cret@192.168.1.5/live", "rtsp://***@192.168.1.5/live"},
        {"rtsp://me@mail.example:554/live@noon", "rtsp://***@mail.example:554/live@noon"},
        {"rtsp://user:pass@cam?x=1#top", "rtsp://***@cam?x=1#top"},
        {"udp://@:1234", "udp://@:1234"},
        {"rtsp://@cam/live", "rtsp://@cam/live"},
        {"rtsp://", "rtsp://"},
        {"rtsp://user:pass@", "rtsp://***@"},
        {"not a url user:pass@cam", "not a url user:pass@cam"},
        {"", ""},
    };
    for (const masking &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(masked_url(c.url), c.shown);
    }
}

// ---------------------------------------------------------------------------
// Streams

TEST(StreamSource, EachKindOfStreamDeliversItsPicturesWholeAndScaled)
{
    struct kind {
        const char *name;
        server_kind server;
        bool rtsp_udp;
    };
    const kind cases[] = {
        {"HTTP MJPEG from ffmpeg", HTTP_MJPEG, false},
        {"RTSP H.264 over TCP", RTSP_H264, false},
        {"RTSP H.264 over UDP", RTSP_H264, true},
        {"RTSP JPEG over TCP", RTSP_MJPEG, false},
    };
    std::string skipped;
    for (const kind &c : cases) {
        SCOPED_TRACE(c.name);
        camera_server server(c.server);
        if (!can_run(server, c.name, skipped))
            continue;
        ASSERT_TRUE(server.start());
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, stream_options(server.url(), c.rtsp_udp), message), 0) << message;
        EXPECT_EQ(source.name, "stream " + server.url());
        expect_colour_bars(source.first, 320, 240);

        // The first picture, then a new one as the reader takes it in.
        seen_so_far seen;
        EXPECT_TRUE(read_until(source, seen, 10, [&] { return seen.pictures >= 2; }));
        expect_colour_bars(seen.last, 320, 240);
        EXPECT_TRUE(seen.notices.empty()) << seen.notices.front();
        close_source(source);
        EXPECT_EQ(source_wake_fd(source), -1);
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

TEST(StreamSource, DroppedStreamIsReopenedAndDeliversAgain)
{
    std::string skipped;
    for (const server_kind kind : {HTTP_MJPEG, RTSP_H264}) {
        const char *name = kind == HTTP_MJPEG ? "HTTP" : "RTSP";
        SCOPED_TRACE(name);
        camera_server server(kind);
        if (!can_run(server, name, skipped))
            continue;
        ASSERT_TRUE(server.start());
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, stream_options(server.url()), message), 0) << message;
        seen_so_far seen;
        ASSERT_TRUE(read_until(source, seen, 10, [&] { return seen.pictures >= 2; }));

        // The camera goes away: one notice, and nothing new meanwhile.
        server.stop();
        EXPECT_TRUE(read_until(source, seen, 20, [&] { return seen.told("dropped"); }));
        ASSERT_EQ(seen.notices.size(), 1u);
        EXPECT_TRUE(starts_with(seen.notices[0], "stream " + server.url() + " dropped")) << seen.notices[0];
        EXPECT_NE(seen.notices[0].find("; reopening"), std::string::npos) << seen.notices[0];
        const int before = seen.pictures;
        read_until(source, seen, 1, [] { return false; });
        EXPECT_EQ(seen.pictures, before);
        EXPECT_EQ(seen.notices.size(), 1u);

        // It comes back on the same port: one notice, pictures again.
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(read_until(source, seen, 40, [&] { return seen.told(" back") && seen.pictures_after_notice >= 2; }));
        ASSERT_EQ(seen.notices.size(), 2u);
        EXPECT_TRUE(starts_with(seen.notices[1], "stream " + server.url() + " back ")) << seen.notices[1];
        expect_colour_bars(seen.last, 320, 240);
        close_source(source);
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// Once an H.264 camera pauses, the picture handed out is the last it sent
// but one: the decoder holds none back. (libavformat's H.264 parser keeps
// the last, as it learns that a picture has ended only when the next
// begins; a decoder with a frame thread per core keeps one more for each
// thread beyond the first, until more come, however long.) The camera is
// rtsp_server.py fed stamped pictures on its standard input.
TEST(StreamSource, H264DecoderHoldsNoPictureBack)
{
    if (!missing_gstreamer().empty())
        GTEST_SKIP() << missing_gstreamer();
    constexpr int width = 320;
    constexpr int height = 240;
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t camera = fork();
    if (camera == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(PYTHON, PYTHON, QUILLVANE_RTSP_SERVER, "--codec", "h264", "--size", "320x240", "--stdin",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string url;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        url += c;
    close(out[0]);

    // Colour bars and the number, 25 a second until told to stop.
    std::atomic<bool> feeding{true};
    std::atomic<int> last_fed{-1};
    std::thread feeder([&] {
        for (unsigned number = 1; feeding; number++) {
            cv::Mat picture(height, width, CV_8UC3);
            for (int bar = 0; bar < 7; bar++)
                picture.colRange(bar * width / 7, (bar + 1) * width / 7)
                    .setTo(cv::Scalar(BARS[bar][0] ? 255 : 0, BARS[bar][1] ? 255 : 0, BARS[bar][2] ? 255 : 0));
            draw_stamp(picture, number);
            const std::size_t size = picture.total() * picture.elemSize();
            if (write(in[1], picture.data, size) != static_cast<ssize_t>(size))
                return;
            last_fed = static_cast<int>(number);
            usleep(40000);
        }
    });

    EXPECT_EQ(url.compare(0, 7, "rtsp://"), 0) << "rtsp_server.py said '" << url << "'";
    frame_source source;
    std::string message;
    const bool opened = open_source(source, stream_options(url, false, width, height), message) == 0;
    EXPECT_TRUE(opened) << message;
    seen_so_far seen;
    std::string too_slow;
    if (opened) {
        EXPECT_TRUE(read_until(source, seen, 10, [&] { return seen.pictures >= 25; }));
        // A machine that cannot encode and decode the stream as fast as it
        // is fed (emulated, or far too busy) falls ever further behind, and
        // what comes out after the pause says nothing of the decoder.
        const int behind = seen.last.empty() ? 0 : last_fed - read_stamp(seen.last, height);
        feeding = false;
        feeder.join();
        if (behind > 10) {
            too_slow = "Skipping: the camera's pictures reach the reader " + std::to_string(behind) +
                       " behind what it was fed: this machine cannot run the stream in real time";
        } else {
            // Within the time the stream may be silent before it counts as dropped.
            int newest = -1;
            EXPECT_TRUE(read_until(source, seen, 3, [&] {
                newest = seen.last.empty() ? -1 : read_stamp(seen.last, height);
                return newest == last_fed - 1;
            })) << "newest handed out " << newest << ", last sent " << last_fed;
        }
        expect_colour_bars(seen.last, width, height);
        close_source(source);
    }
    feeding = false;
    kill(camera, SIGTERM);
    waitpid(camera, nullptr, 0);
    if (feeder.joinable())
        feeder.join();
    close(in[1]);
    if (!too_slow.empty())
        GTEST_SKIP() << too_slow;
}

// A stream of JPEG pictures is handed on as the camera sent them when the
// framing would only encode them again: compressed or multipart JPEG, no
// other size, nothing drawn in. Each passed picture is a whole JPEG (start
// marker, frame header, end marker) of the stream's own size, that decodes
// to the camera's picture. Anything else asks for pictures decoded.
TEST(StreamSource, JpegStreamIsPassedThroughOnlyWhenNothingAsksToChangeIt)
{
    struct pass_case {
        const char *name;
        server_kind server;
        framing_kind framing;
        codec_kind codec;
        int width;  // --size; 0: none
        int height;
        bool stamp;
        bool passed;
    };
    const pass_case cases[] = {
        {"HTTP MJPEG, compressed JPEG", HTTP_MJPEG, FRAMING_COMPRESSED, CODEC_JPEG, 0, 0, false, true},
        {"HTTP MJPEG, multipart JPEG", HTTP_MJPEG, FRAMING_MULTIPART, CODEC_JPEG, 0, 0, false, true},
        {"HTTP MJPEG, its own size asked", HTTP_MJPEG, FRAMING_COMPRESSED, CODEC_JPEG, 640, 480, false, true},
        // Learning the size takes a connection of its own: ffmpeg's listener
        // takes one alone, GStreamer's RTSP server any number.
        {"RTSP JPEG, another size", RTSP_MJPEG, FRAMING_COMPRESSED, CODEC_JPEG, 320, 240, false, false},
        {"HTTP MJPEG, --stamp", HTTP_MJPEG, FRAMING_COMPRESSED, CODEC_JPEG, 0, 0, true, false},
        {"HTTP MJPEG, PNG", HTTP_MJPEG, FRAMING_COMPRESSED, CODEC_PNG, 0, 0, false, false},
        {"HTTP MJPEG, raw", HTTP_MJPEG, FRAMING_RAW, CODEC_JPEG, 0, 0, false, false},
        {"RTSP JPEG, compressed JPEG", RTSP_MJPEG, FRAMING_COMPRESSED, CODEC_JPEG, 0, 0, false, true},
        {"RTSP H.264, compressed JPEG", RTSP_H264, FRAMING_COMPRESSED, CODEC_JPEG, 0, 0, false, false},
    };
    std::string skipped;
    for (const pass_case &c : cases) {
        SCOPED_TRACE(c.name);
        camera_server server(c.server);
        if (!can_run(server, c.name, skipped))
            continue;
        ASSERT_TRUE(server.start());
        server_options options = stream_options(server.url(), false, c.width, c.height);
        options.framing = c.framing;
        options.codec = c.codec;
        options.stamp = c.stamp;
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, options, message), 0) << message;
        EXPECT_EQ(source.pass_through, c.passed);
        seen_so_far seen;
        EXPECT_TRUE(read_until(source, seen, 10, [&] { return seen.pictures >= 3; }));
        if (c.passed && !seen.last.empty()) {
            ASSERT_EQ(seen.last.type(), CV_8UC1);
            ASSERT_EQ(seen.last.rows, 1);
            const std::vector<unsigned char> jpeg(seen.last.data, seen.last.data + seen.last.total());
            EXPECT_EQ(jpeg_fault(jpeg), nullptr);
            int width = 0;
            int height = 0;
            EXPECT_TRUE(jpeg_size(jpeg, width, height));
            EXPECT_EQ(width, source.own_width);
            EXPECT_EQ(height, source.own_height);
            expect_colour_bars(cv::imdecode(jpeg, cv::IMREAD_COLOR), 640, 480);
        } else if (!seen.last.empty()) {
            EXPECT_EQ(seen.last.type(), CV_8UC3);
        }
        close_source(source);
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// An MJPEG camera over HTTP that sends a damaged picture between whole ones
// (its part cut short, as when a network camera's encoder or link hiccups):
// the damaged one never goes out, the whole ones do, as they came.
TEST(StreamSource, JpegPictureCutShortIsNotPassedThrough)
{
    std::vector<unsigned char> red;
    std::vector<unsigned char> blue;
    std::vector<unsigned char> green;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)), red));
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(255, 0, 0)), blue));
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 255, 0)), green));
    green.resize(green.size() * 2 / 3);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::atomic<bool> stopping{false};
    // The camera: one client, 25 parts a second, laid out as ffmpeg's mpjpeg
    // muxer lays them out.
    std::thread camera([&] {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        char request[4096];
        const ssize_t asked = recv(client, request, sizeof request, 0);
        (void)asked;
        const std::string header =
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n\r\n";
        bool up = send(client, header.data(), header.size(), MSG_NOSIGNAL) > 0;
        for (int n = 0; up && !stopping && n < 250; n++) {
            const std::vector<unsigned char> &picture = n % 3 == 0 ? red : n % 3 == 1 ? green : blue;
            std::string part = "--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: " +
                               std::to_string(picture.size()) + "\r\n\r\n";
            part.append(picture.begin(), picture.end());
            part += "\r\n";
            up = send(client, part.data(), part.size(), MSG_NOSIGNAL) > 0;
            usleep(40000);
        }
        close(client);
    });

    server_options options = stream_options("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cam",
                                            false, 0, 0);
    options.framing = FRAMING_COMPRESSED;
    frame_source source;
    std::string message;
    EXPECT_EQ(open_source(source, options, message), 0) << message;
    EXPECT_TRUE(source.pass_through);
    int whole = 0;
    int damaged = 0;
    seen_so_far seen;
    read_until(source, seen, 10, [&] {
        if (seen.last.empty())
            return false;
        const std::vector<unsigned char> jpeg(seen.last.data, seen.last.data + seen.last.total());
        (jpeg == red || jpeg == blue ? whole : damaged)++;
        seen.last.release();
        return whole >= 10;
    });
    EXPECT_GE(whole, 10);
    EXPECT_EQ(damaged, 0);
    close_source(source);
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    camera.join();
}

// A JPEG's size is read from its frame header; a picture without one, or
// cut within it, has none.
TEST(StreamSource, JpegSizeComesFromTheFrameHeader)
{
    std::vector<unsigned char> baseline;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)), baseline));
    std::vector<unsigned char> progressive;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(30, 50, CV_8UC3, cv::Scalar(0, 255, 0)), progressive,
                             {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const unsigned char frame_header[] = {0xFF, 0xC0};
    const auto header = std::search(baseline.begin(), baseline.end(), std::begin(frame_header), std::end(frame_header));
    ASSERT_NE(header, baseline.end());
    const std::vector<unsigned char> cut(baseline.begin(), header + 6);
    std::vector<unsigned char> no_header(baseline);
    no_header[static_cast<std::size_t>(header - baseline.begin()) + 1] = 0xC4;  // another segment's code
    const struct {
        const char *name;
        const std::vector<unsigned char> &data;
        bool found;
        int width;
        int height;
    } cases[] = {
        {"baseline", baseline, true, 64, 48},
        {"progressive", progressive, true, 50, 30},
        {"cut in its frame header", cut, false, 0, 0},
        {"no frame header", no_header, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int width = 0;
        int height = 0;
        EXPECT_EQ(jpeg_size(c.data, width, height), c.found);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// A camera's JPEG without Huffman tables (as USB cameras send them) gets the
// standard ones ahead of its picture data and decodes to the same picture;
// one that has its own is left as it is.
TEST(StreamSource, JpegWithoutHuffmanTablesGetsTheStandardOnes)
{
    cv::Mat picture(48, 64, CV_8UC3);
    for (int y = 0; y < picture.rows; y++)
        for (int x = 0; x < picture.cols; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(4 * x), static_cast<unsigned char>(5 * y), 90);
    std::vector<unsigned char> whole;
    ASSERT_TRUE(cv::imencode(".jpg", picture, whole));
    // The same JPEG with every table segment taken out.
    std::vector<unsigned char> bare(whole.begin(), whole.begin() + 2);
    std::size_t at = 2;
    int tables = 0;
    while (at + 4 <= whole.size() && whole[at + 1] != 0xDA) {
        const std::size_t length = static_cast<std::size_t>(whole[at + 2]) << 8 | whole[at + 3];
        if (whole[at + 1] == 0xC4)
            tables++;
        else
            bare.insert(bare.end(), whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(at + 2 + length));
        at += 2 + length;
    }
    bare.insert(bare.end(), whole.begin() + static_cast<long>(at), whole.end());
    ASSERT_GT(tables, 0);

    std::vector<unsigned char> mended = bare;
    add_huffman_tables(mended);
    EXPECT_EQ(mended.size(), whole.size());
    EXPECT_EQ(jpeg_fault(mended), nullptr);
    const cv::Mat decoded = cv::imdecode(mended, cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(cv::norm(decoded, cv::imdecode(whole, cv::IMREAD_COLOR), cv::NORM_INF), 0);

    std::vector<unsigned char> unchanged = whole;
    add_huffman_tables(unchanged);
    EXPECT_EQ(unchanged, whole);
}

// A JPEG may put fill bytes (0xFF) ahead of any marker, and TEM or RSTn
// markers, which head no segment, between segments. Such a picture is
// passed on whole, at its own size, with the tables added when it has none.
TEST(StreamSource, JpegWithFillBytesOrLoneMarkersIsPassedOnWhole)
{
    cv::Mat source(48, 64, CV_8UC3);
    for (int y = 0; y < source.rows; y++)
        for (int x = 0; x < source.cols; x++)
            source.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(4 * x), 70, static_cast<unsigned char>(5 * y));
    std::vector<unsigned char> whole;
    ASSERT_TRUE(cv::imencode(".jpg", source, whole));
    const cv::Mat expected = cv::imdecode(whole, cv::IMREAD_COLOR);

    // The segments' markers up to the scan header's, which is last.
    const auto markers = [](const std::vector<unsigned char> &jpeg) {
        std::vector<std::size_t> at;
        for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF; i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3])) {
            at.push_back(i);
            if (jpeg[i + 1] == 0xDA)
                break;
        }
        return at;
    };
    std::vector<unsigned char> bare(whole.begin(), whole.begin() + 2);
    const std::vector<std::size_t> at = markers(whole);
    ASSERT_GT(at.size(), 2u);
    for (std::size_t k = 0; k + 1 < at.size(); k++)
        if (whole[at[k] + 1] != 0xC4)
            bare.insert(bare.end(), whole.begin() + static_cast<long>(at[k]), whole.begin() + static_cast<long>(at[k + 1]));
    bare.insert(bare.end(), whole.begin() + static_cast<long>(at.back()), whole.end());
    // put(jpeg, {k, bytes}...): the bytes ahead of segment k's marker.
    const auto put = [&](std::vector<unsigned char> jpeg, std::vector<std::pair<std::size_t, std::vector<unsigned char>>> what) {
        const std::vector<std::size_t> places = markers(jpeg);
        std::sort(what.begin(), what.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &[k, bytes] : what) {
            const std::size_t place = k == SIZE_MAX ? places.back() : places.at(k);
            jpeg.insert(jpeg.begin() + static_cast<long>(place), bytes.begin(), bytes.end());
        }
        return jpeg;
    };
    struct variant {
        const char *name;
        std::vector<unsigned char> data;
    };
    const variant cases[] = {
        {"fill bytes ahead of the first segment and the scan", put(whole, {{0, {0xFF, 0xFF}}, {SIZE_MAX, {0xFF}}})},
        {"no tables, fill bytes ahead of the first segment and the scan", put(bare, {{0, {0xFF, 0xFF}}, {SIZE_MAX, {0xFF}}})},
        {"no tables, a TEM marker ahead of the first segment", put(bare, {{0, {0xFF, 0x01}}})},
        {"no tables, an RST0 marker ahead of the scan", put(bare, {{SIZE_MAX, {0xFF, 0xD0}}})},
    };
    for (const variant &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(jpeg_fault(c.data), nullptr);
        int width = 0;
        int height = 0;
        std::vector<unsigned char> data = c.data;
        add_huffman_tables(data);
        ASSERT_TRUE(jpeg_size(data, width, height));
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        cv::Mat picture;
        data = c.data;
        ASSERT_TRUE(whole_jpeg(data, picture));
        const cv::Mat decoded = cv::imdecode(picture, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0);
    }
}

// With nobody watching, the serving loop still tells of a stream that drops
// and comes back: the next viewer is not the first to find out.
TEST(StreamSource, DropAndReturnAreToldWhileNobodyWatches)
{
    camera_server server(HTTP_MJPEG);
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.start());
    server_options options = stream_options(server.url());
    options.port = 0;
    frame_source source;
    server_listener listener;
    std::string message;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    ASSERT_EQ(open_listener(listener, options, message), 0) << message;
    stderr_catcher caught;
    int status = -1;
    std::thread serving([&] { status = serve_frames(listener, source, options); });

    server.stop();
    EXPECT_TRUE(caught.wait_for("stream " + server.url() + " dropped", 20)) << caught.text();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(caught.wait_for("stream " + server.url() + " back after", 40)) << caught.text();

    request_server_stop();
    serving.join();
    caught.release();
    EXPECT_EQ(status, SERVER_EXIT_OK);
    close_listener(listener);
    close_source(source);
}

TEST(StreamSource, UrlThatDoesNotAnswerIsRefusedAtStartInOneLine)
{
    camera_server rtsp(RTSP_H264);
    const bool have_rtsp = rtsp.missing().empty() && rtsp.start();
    // A listener that never accepts: the connection is made, the request
    // goes unanswered.
    loopback_peer silent;
    struct refusal {
        std::string url;
        const char *fault;
    };
    std::vector<refusal> cases = {
        {"http://127.0.0.1:" + std::to_string(free_port()) + "/cam", "nothing listens there"},
        {"rtsp://127.0.0.1:" + std::to_string(free_port()) + "/cam", "nothing listens there"},
        {"http://127.0.0.1:" + silent.port_text() + "/cam", "no answer within 10 s"},
        {"nosuchscheme://127.0.0.1/cam", "FFmpeg cannot open nosuchscheme:// URLs"},
    };
    if (have_rtsp)
        cases.push_back({rtsp.url().substr(0, rtsp.url().rfind('/')) + "/nothing-here", "no such stream (404"});
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.url);
        frame_source source;
        std::string message;
        EXPECT_EQ(open_source(source, stream_options(c.url), message), 1);
        EXPECT_TRUE(starts_with(message, "stream " + c.url + ": ")) << message;
        EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        // Nothing is left open.
        EXPECT_EQ(source.stream, nullptr);
        EXPECT_EQ(source_wake_fd(source), -1);
    }
    if (!rtsp.missing().empty())
        GTEST_SKIP() << "the RTSP case: " << rtsp.missing();
}

TEST(StreamSource, PasswordInTheUrlNeverShows)
{
    const std::string user = "camuser";
    const std::string password = "Sw0rdf1sh";
    camera_server server(RTSP_H264, user, password);
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.start());
    const std::string url = server.url();
    const std::string shown = "stream rtsp://***@" + url.substr(url.find('@') + 1);
    const auto expect_hidden = [&](const std::string &text) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        EXPECT_EQ(text.find(user), std::string::npos) << text;
    };

    // The right password: it opens, and its name, its notices when it drops
    // and comes back, show neither the user nor the password.
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, stream_options(url), message), 0) << message;
    EXPECT_EQ(source.name, shown);
    seen_so_far seen;
    server.stop();
    EXPECT_TRUE(read_until(source, seen, 20, [&] { return seen.told("dropped"); }));
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(read_until(source, seen, 40, [&] { return seen.told(" back"); }));
    EXPECT_EQ(seen.notices.size(), 2u);
    for (const std::string &line : seen.notices) {
        EXPECT_TRUE(starts_with(line, shown)) << line;
        expect_hidden(line);
    }
    close_source(source);

    // A wrong one: refused with the server's reason, and still not shown.
    const std::string wrong = "rtsp://" + user + ":Wr0ngPass@" + url.substr(url.find('@') + 1);
    EXPECT_EQ(open_source(source, stream_options(wrong), message), 1);
    EXPECT_TRUE(starts_with(message, shown)) << message;
    EXPECT_NE(message.find("401"), std::string::npos) << message;
    EXPECT_EQ(message.find("Wr0ngPass"), std::string::npos) << message;
    expect_hidden(message);
}

// The thread ids of this process.
static std::vector<std::string> thread_ids()
{
    std::vector<std::string> ids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(entry.path().filename().string());
    return ids;
}

// Whether the thread blocks the stop signals, from the kernel's own view of
// its mask.
static bool blocks_stop_signals(const std::string &thread)
{
    std::ifstream status("/proc/self/task/" + thread + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "SigBlk:") != 0)
            continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long stops = 1ULL << (SIGINT - 1) | 1ULL << (SIGTERM - 1);
        return (mask & stops) == stops;
    }
    return false;  // the thread has ended
}

// The threads that a stream brings take no signal: a stop request is the
// serving loop's to see, and it waits for one in ppoll(), which a signal
// taken elsewhere would not wake. A udp:// stream's receive thread is
// libavformat's, started as the stream opens, on the main thread; the
// reader and the decoder's threads come after it. The camera is ffmpeg
// sending MPEG-1 video in MPEG-TS to a loopback port.
TEST(StreamSource, ThreadsOfAUdpStreamTakeNoSignal)
{
    if (!missing_ffmpeg().empty())
        GTEST_SKIP() << missing_ffmpeg();
    const std::vector<std::string> before = thread_ids();
    const std::string url = "udp://127.0.0.1:" + std::to_string(free_port(SOCK_DGRAM));
    child_process camera({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
                          "smptebars=size=320x240:rate=25", "-c:v", "mpeg1video", "-f", "mpegts",
                          url + "?pkt_size=1316"});
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, stream_options(url, false, 0, 0), message), 0) << message;
    int started = 0;
    for (const std::string &thread : thread_ids()) {
        if (std::find(before.begin(), before.end(), thread) != before.end())
            continue;
        started++;
        EXPECT_TRUE(blocks_stop_signals(thread)) << "thread " << thread << " takes SIGINT or SIGTERM";
    }
    EXPECT_GE(started, 2) << "the receive thread and the reader";
    close_source(source);
}
