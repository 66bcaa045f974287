// The viewer against its companion server: the real QuillvaneSrv and the
// real QuillvaneCli as two child processes on loopback, what the window
// shows read back from the X display.
//
// The server serves still pictures the test writes, so that what the screen
// must hold is known: exactly the picture for the lossless framings, the
// picture within JPEG's loss for the others. It listens on a port of its own
// choosing (--port 0) and names it in its first notice.

#include "base/byte_order.h"
#include "tests/e2e/harness.h"
#include "wire/wire.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;

const int SERVER_START_MS = scaled_ms(5000);
const int SERVER_STOP_MS = scaled_ms(5000);

// ---------------------------------------------------------------------------
// Pictures

// An outdoor scene with the detail of a photograph: smooth sky, hills,
// sharp-edged shapes, thin lines, lettering and fine grain, so that a codec
// has edges and texture to lose and a shifted or swapped pixel shows.
cv::Mat natural_picture(int width, int height, unsigned seed)
{
    cv::Mat picture(height, width, CV_8UC3);
    const int horizon = height * 3 / 5;
    for (int y = 0; y < height; y++) {
        cv::Vec3b *row = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; x++) {
            if (y < horizon)
                row[x] = cv::Vec3b(static_cast<unsigned char>(235 - 60 * y / horizon),
                                   static_cast<unsigned char>(170 + 40 * y / horizon),
                                   static_cast<unsigned char>(110 + 90 * y / horizon));
            else
                row[x] = cv::Vec3b(static_cast<unsigned char>(40 + 30 * x / width),
                                   static_cast<unsigned char>(120 - 50 * (y - horizon) / (height - horizon)),
                                   static_cast<unsigned char>(70 + 60 * x / width));
        }
    }
    cv::RNG rng(seed);
    cv::ellipse(picture, cv::Point(width / 4, horizon), cv::Size(width / 3, height / 5), 0, 180, 360,
                cv::Scalar(60, 110, 80), cv::FILLED, cv::LINE_AA);
    cv::ellipse(picture, cv::Point(width * 3 / 4, horizon), cv::Size(width / 4, height / 7), 0, 180, 360,
                cv::Scalar(70, 130, 90), cv::FILLED, cv::LINE_AA);
    cv::circle(picture, cv::Point(width * 4 / 5, height / 6), height / 10, cv::Scalar(120, 230, 255), cv::FILLED,
               cv::LINE_AA);
    for (int i = 0; i < 6; i++) {
        const int x = rng.uniform(10, width - 10);
        const int y = rng.uniform(horizon, height - 10);
        cv::rectangle(picture, cv::Rect(x - 2, y - 18, 4, 18), cv::Scalar(30, 60, 90), cv::FILLED);
        cv::circle(picture, cv::Point(x, y - 22), 9, cv::Scalar(rng.uniform(20, 60), rng.uniform(90, 160), 40),
                   cv::FILLED, cv::LINE_AA);
    }
    for (int i = 0; i < 5; i++)
        cv::line(picture, cv::Point(rng.uniform(0, width), rng.uniform(0, horizon)),
                 cv::Point(rng.uniform(0, width), rng.uniform(0, horizon)), cv::Scalar(50, 50, 50), 1, cv::LINE_AA);
    cv::putText(picture, "Quillvane 42", cv::Point(width / 20, height / 8), cv::FONT_HERSHEY_SIMPLEX,
                height / 400.0, cv::Scalar(20, 20, 20), 1, cv::LINE_AA);

    // Grain in brightness only, a pixel or two across, as a camera's is.
    cv::Mat grain(height, width, CV_32F);
    rng.fill(grain, cv::RNG::NORMAL, 0, 8);
    cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
    cv::Mat grain3;
    cv::merge(std::vector<cv::Mat>{grain, grain, grain}, grain3);
    cv::Mat shaded;
    picture.convertTo(shaded, CV_32FC3);
    shaded += grain3;
    shaded.convertTo(picture, CV_8UC3);  // rounds and saturates
    return picture;
}

// How far a picture on screen is from the one expected, over every channel
// value: the mean and the largest absolute difference.
struct likeness {
    double mean;
    int max;
};

likeness compare(const cv::Mat &seen, const cv::Mat &expected)
{
    if (seen.empty() || seen.size() != expected.size() || seen.type() != expected.type())
        return {1e9, 255};
    cv::Mat diff;
    cv::absdiff(seen, expected, diff);
    double max = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &max);
    const cv::Scalar per_channel = cv::mean(diff);
    return {(per_channel[0] + per_channel[1] + per_channel[2]) / 3, static_cast<int>(max)};
}

// JPEG at the server's quality 85 takes a picture with detail far from
// itself: natural_picture() comes back with a mean difference of 2.2 and a
// largest of 93, where the sun's yellow meets the blue sky (colour is kept
// at half resolution). So the screen is held to the picture as the same
// JPEG decodes here, which any faithful decoder gives within rounding (the
// viewer's gives it exactly); the mean and the largest difference must stay
// below these bounds.
constexpr likeness JPEG_DECODER_TOLERANCE = {0.5, 16};
constexpr int JPEG_QUALITY = 85;

// Flat colours come back from JPEG within a level or two.
constexpr likeness FLAT_JPEG_TOLERANCE = {3.0, 40};

// The picture as a JPEG at this quality shows it.
cv::Mat jpeg_round_trip(const cv::Mat &picture, int quality)
{
    std::vector<unsigned char> encoded;
    cv::imencode(".jpg", picture, encoded, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

bool within(const likeness &l, const likeness &tolerance)
{
    return l.mean < tolerance.mean && l.max < tolerance.max;
}

std::string describe(const likeness &l)
{
    return "mean difference " + std::to_string(l.mean) + ", largest " + std::to_string(l.max);
}

// ---------------------------------------------------------------------------
// A byte-counting relay between the server and the viewer (TCP only): it
// takes one viewer on a loopback port of its own, connects to the server and
// passes everything on unchanged, noting the length of every raw frame it
// relayed (from the total length each frame header starts with).

class counting_proxy {
public:
    counting_proxy()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback_address(0);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(listener_, 1) == 0) {
            socklen_t size = sizeof address;
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
            port_ = ntohs(address.sin_port);
        }
    }

    ~counting_proxy()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    counting_proxy(const counting_proxy &) = delete;
    counting_proxy &operator=(const counting_proxy &) = delete;

    int port() const { return port_; }

    // Starts relaying to the server on this loopback port once the viewer
    // connects.
    void start(int server_port)
    {
        thread_ = std::thread([this, server_port] { run(server_port); });
    }

    // The lengths of the whole raw frames relayed so far, in order.
    std::vector<std::size_t> frame_sizes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }

private:
    // Waits for fd to become readable; false on a stop request.
    bool wait_readable(int fd)
    {
        while (!stop_) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }

    // Sends all n bytes; false when the viewer is gone or a stop came.
    bool send_all(int fd, const unsigned char *data, std::size_t n)
    {
        while (n > 0 && !stop_) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return n == 0;
    }

    void count(const unsigned char *data, std::size_t n)
    {
        while (n > 0) {
            if (header_have_ < sizeof header_) {
                const std::size_t take = std::min(n, sizeof header_ - header_have_);
                std::memcpy(header_ + header_have_, data, take);
                header_have_ += take;
                data += take;
                n -= take;
                if (header_have_ < sizeof header_)
                    return;
                frame_size_ = read_word(header_);
                payload_left_ = frame_size_ > sizeof header_ ? frame_size_ - sizeof header_ : 0;
            }
            const std::size_t take = std::min(n, payload_left_);
            payload_left_ -= take;
            data += take;
            n -= take;
            if (payload_left_ == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                sizes_.push_back(frame_size_);
                header_have_ = 0;
            }
        }
    }

    void run(int server_port)
    {
        if (!wait_readable(listener_))
            return;
        const int viewer = accept(listener_, nullptr, nullptr);
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback_address(server_port);
        if (viewer >= 0 && connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            // A viewer that stops reading must not hold up a stop request.
            timeval wake = {0, 200 * 1000};
            setsockopt(viewer, SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
            relay(server, viewer);
        }
        ::close(server);
        if (viewer >= 0)
            ::close(viewer);
    }

    // Until either side closes or a stop comes.
    void relay(int server, int viewer)
    {
        unsigned char buffer[65536];
        while (!stop_) {
            pollfd p[2] = {{server, POLLIN, 0}, {viewer, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            if (p[1].revents) {  // the viewer never sends: this is its close
                if (recv(viewer, buffer, sizeof buffer, 0) <= 0)
                    return;
            }
            if (p[0].revents) {
                const ssize_t n = recv(server, buffer, sizeof buffer, 0);
                if (n <= 0 || !send_all(viewer, buffer, static_cast<std::size_t>(n)))
                    return;
                count(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::size_t> sizes_;
    unsigned char header_[12] = {};  // the frame header being read
    std::size_t header_have_ = 0;    // bytes of it read so far
    std::size_t frame_size_ = 0;     // total length of the frame being read
    std::size_t payload_left_ = 0;   // bytes of its payload still to come
};

// ---------------------------------------------------------------------------
// The fixture: the viewer's, plus the server as a second child process in
// the same working directory.

class ServerToViewer : public viewer_fixture {
protected:
    void TearDown() override
    {
        kill_child(server_);
        if (HasFailure() && !dir_.empty())
            std::printf("server stderr:\n%s\n", read_text(dir_ / "server_stderr.txt").c_str());
        viewer_fixture::TearDown();
    }

    // Starts the server with these flags on a free loopback port and waits
    // for it to listen. Its port, or -1 when it ended or never said.
    int start_server(std::vector<std::string> flags)
    {
        flags.insert(flags.begin(), QUILLVANE_SERVER_PATH);
        flags.insert(flags.end(), {"--address", "127.0.0.1", "--port", "0"});
        // The port is read from this file: none from an earlier run may linger.
        std::filesystem::remove(dir_ / "server_stderr.txt");
        if (start_child(server_, dir_, flags, "server_stdout.txt", "server_stderr.txt") != 0)
            return -1;
        const auto start = clock_type::now();
        while (elapsed_ms(start) < SERVER_START_MS) {
            const std::string said = server_said();
            for (const char *label : {" on tcp 127.0.0.1:", " on udp 127.0.0.1:"}) {
                const std::size_t at = said.find(label);
                if (at != std::string::npos)
                    return std::atoi(said.c_str() + at + std::strlen(label));
            }
            if (!child_running(server_))
                return -1;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return -1;
    }

    // Asks the server to stop as its users do (SIGTERM): its exit status, or
    // -1 after killing one that would not stop.
    int stop_server()
    {
        if (child_running(server_))
            kill(server_.pid, SIGTERM);
        return wait_child(server_, SERVER_STOP_MS);
    }

    // Everything the server wrote on standard error: notices, the progress
    // line and errors (these begin "QuillvaneSrv:").
    std::string server_said() { return read_text(dir_ / "server_stderr.txt"); }

    // Writes the picture into the working directory; its path.
    std::string write_picture(const std::string &name, const cv::Mat &picture)
    {
        const std::string path = (dir_ / name).string();
        EXPECT_TRUE(cv::imwrite(path, picture)) << "cannot write " << path;
        return path;
    }

    // Waits until the screen shows the picture within the tolerance; how
    // far the last look was from it.
    likeness wait_for_likeness(const cv::Mat &expected, const likeness &tolerance)
    {
        const auto start = clock_type::now();
        likeness seen = {1e9, 255};
        do {
            seen = compare(screenshot(expected.cols, expected.rows), expected);
            if (within(seen, tolerance))
                return seen;
            std::this_thread::sleep_for(milliseconds(50));
        } while (elapsed_ms(start) < SCREEN_WAIT_MS);
        return seen;
    }

    // ESC ends the viewer with status 0 and no message; the server, left
    // without a viewer, then stops on request with status 0 and no error.
    // Its standard error, a file here, holds lines, none redrawn in place.
    void end_both()
    {
        quit_with_escape();
        EXPECT_EQ(stop_server(), 0);
        const std::string said = server_said();
        EXPECT_EQ(said.find("QuillvaneSrv:"), std::string::npos) << "the server reported an error";
        EXPECT_EQ(said.find('\r'), std::string::npos) << "a line redrawn in place in a log:\n" << said;
        EXPECT_NE(said.find("\nsent "), std::string::npos) << "no count of the frames sent:\n" << said;
    }

    child_process server_;
};

// ---------------------------------------------------------------------------
// Every framing over both links

// One way of the server's to frame a picture, and whether it loses detail
// (JPEG at JPEG_QUALITY).
struct served_framing {
    const char *name;
    std::vector<std::string> flags;  // framing and codec
    bool lossy;
};

const served_framing FRAMINGS[] = {
    {"raw", {"--framing", "raw"}, false},
    {"diff", {"--framing", "diff"}, false},
    {"compressed_png", {"--framing", "compressed", "--codec", "png"}, false},
    {"compressed_jpeg", {"--framing", "compressed", "--codec", "jpeg"}, true},
    {"multipart_png", {"--framing", "multipart", "--codec", "png"}, false},
    {"multipart_jpeg", {"--framing", "multipart", "--codec", "jpeg"}, true},
};

// One link, with the picture size and the frame rate it is served at.
struct served_link {
    const char *name;
    bool udp;
    int width, height;
    const char *fps;
};

// 321 and 161 pixels make rows of 963 and 483 bytes, padded on the wire: a
// pad byte taken for a pixel shears the picture.
//
// UDP has no flow control: a datagram that finds the viewer's receive buffer
// full is lost, and the viewer cannot survive a loss. The default buffer of
// about 200 kB holds only a few 16 kB datagrams, and the viewer stalls for
// a while whenever the X server is busy, as it is with each screenshot (it
// reads the whole 1920x1200 screen). So pictures over UDP are small (at most
// 4 datagrams a frame) and come more slowly: then the buffer outlasts a stall.
const served_link LINKS[] = {
    {"tcp", false, 321, 241, "10"},
    {"udp", true, 161, 121, "5"},
};

// Name the case in failure messages.
void PrintTo(const served_framing &f, std::ostream *out)
{
    *out << f.name;
}

void PrintTo(const served_link &l, std::ostream *out)
{
    *out << l.name;
}

using framing_case = std::tuple<served_framing, served_link>;

class ServedFraming : public ServerToViewer, public ::testing::WithParamInterface<framing_case> {};

// "raw_tcp", "multipart_jpeg_udp" ...
std::string case_name(const ::testing::TestParamInfo<framing_case> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

}  // namespace

TEST_P(ServedFraming, ViewerShowsTheServedPicture)
{
    const auto &[framing, link] = GetParam();
    const cv::Mat picture = natural_picture(link.width, link.height, 21);
    std::vector<std::string> flags = {"--source", "images:" + write_picture("picture.png", picture), "--fps",
                                      link.fps};
    flags.insert(flags.end(), framing.flags.begin(), framing.flags.end());
    if (framing.lossy)
        flags.insert(flags.end(), {"--quality", std::to_string(JPEG_QUALITY)});
    if (link.udp)
        flags.push_back("--udp");
    const int port = start_server(flags);
    ASSERT_GT(port, 0) << "the server did not start:\n" << server_said();
    settings_file s{std::to_string(port), link.width, link.height};  // captureperiod 5
    s.udp = link.udp ? 1 : 0;
    start_viewer(s);

    skip_startup_pause();
    if (framing.lossy) {
        const cv::Mat expected = jpeg_round_trip(picture, JPEG_QUALITY);
        const likeness seen = wait_for_likeness(expected, JPEG_DECODER_TOLERANCE);
        EXPECT_TRUE(within(seen, JPEG_DECODER_TOLERANCE)) << describe(seen) << " from the picture's JPEG";
        RecordProperty("jpeg_mean_difference", std::to_string(seen.mean));
        RecordProperty("jpeg_largest_difference", seen.max);
        const likeness loss = compare(expected, picture);
        RecordProperty("jpeg_loss_mean", std::to_string(loss.mean));
        RecordProperty("jpeg_loss_largest", loss.max);
    } else {
        EXPECT_EQ(wait_for_screen(picture), 0) << "pixels on screen that differ from the picture served";
    }
    end_both();
}

INSTANTIATE_TEST_SUITE_P(EveryFramingAndLink, ServedFraming,
                         ::testing::Combine(::testing::ValuesIn(FRAMINGS), ::testing::ValuesIn(LINKS)), case_name);

// ---------------------------------------------------------------------------
// Differential frames

// Two pictures that differ in one small rectangle, served in turn: after the
// first whole picture, differential mode carries only the rectangle's
// pixels, full mode the whole picture every time; and the viewer, patching
// its picture with the records, ends up with each picture exactly.
TEST_F(ServerToViewer, DifferentialModeSendsOnlyChangedPixelsAndShowsExactPictures)
{
    const cv::Mat first = natural_picture(321, 241, 31);
    cv::Mat second = first.clone();
    cv::Mat patch = second(cv::Rect(150, 90, 24, 16));
    cv::bitwise_not(patch, patch);
    const std::string list = "images:" + write_picture("a.png", first) + "," + write_picture("b.png", second);
    const std::size_t full_size = full_frame(first).size();
    const std::size_t diff_size = applied_differential_frame(321, 241, changed_pixels(first, second)).size();
    constexpr std::size_t FRAMES_LOOKED_AT = 6;

    struct {
        const char *framing;
        std::vector<std::size_t> sizes;  // of the first FRAMES_LOOKED_AT frames relayed
    } runs[] = {{"raw", {}}, {"diff", {}}};
    for (auto &run : runs) {
        SCOPED_TRACE(std::string("--framing ") + run.framing);
        const int port = start_server({"--source", list, "--framing", run.framing, "--fps", "5"});
        ASSERT_GT(port, 0) << "the server did not start:\n" << server_said();
        counting_proxy proxy;
        ASSERT_GT(proxy.port(), 0);
        proxy.start(port);
        start_viewer({std::to_string(proxy.port()), 321, 241});

        skip_startup_pause();
        EXPECT_EQ(wait_for_screen(first), 0) << "the first picture was never shown exactly";
        EXPECT_EQ(wait_for_screen(second), 0) << "the second picture was never shown exactly";
        const auto start = clock_type::now();
        while (proxy.frame_sizes().size() < FRAMES_LOOKED_AT && elapsed_ms(start) < SCREEN_WAIT_MS)
            std::this_thread::sleep_for(milliseconds(50));
        end_both();
        run.sizes = proxy.frame_sizes();
        ASSERT_GE(run.sizes.size(), FRAMES_LOOKED_AT) << "too few frames came through";
        run.sizes.resize(FRAMES_LOOKED_AT);
    }

    const std::vector<std::size_t> &raw = runs[0].sizes;
    const std::vector<std::size_t> &diff = runs[1].sizes;
    EXPECT_EQ(raw, std::vector<std::size_t>(FRAMES_LOOKED_AT, full_size));
    std::vector<std::size_t> expected_diff(FRAMES_LOOKED_AT, diff_size);
    expected_diff[0] = full_size;  // a new viewer holds nothing yet
    EXPECT_EQ(diff, expected_diff);
    std::size_t raw_total = 0, diff_total = 0;
    for (std::size_t i = 0; i < FRAMES_LOOKED_AT; i++) {
        raw_total += raw[i];
        diff_total += diff[i];
    }
    EXPECT_LT(diff_total, raw_total);
    RecordProperty("full_frame_bytes", std::to_string(full_size));
    RecordProperty("differential_frame_bytes", std::to_string(diff_size));
    RecordProperty("raw_bytes_first_frames", std::to_string(raw_total));
    RecordProperty("diff_bytes_first_frames", std::to_string(diff_total));
}

// ---------------------------------------------------------------------------
// A video file

// A short MJPEG video of flat colours, served at one frame a second: the
// screen goes through the colours in the file's order, each in turn, from
// the first frame on. On a slow machine (QUILLVANE_TIME_SCALE) each colour
// stays for as many frames as the scale, so that screenshots taken further
// apart still see every one.
TEST_F(ServerToViewer, VideoFileFramesAreShownOneByOneInOrder)
{
    const cv::Scalar colours[] = {{0, 0, 230}, {0, 200, 0}, {220, 40, 40}, {40, 220, 220}};
    constexpr int COLOURS = 4;
    const int repeats = scaled_ms(1000) / 1000;
    const std::string video = (dir_ / "colours.avi").string();
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 1, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened()) << "cannot write an MJPEG video";
        for (const cv::Scalar &colour : colours)
            for (int i = 0; i < repeats; i++)
                writer.write(solid(160, 120, colour));
    }
    const int port = start_server({"--source", "file:" + video, "--loop", "--fps", "1"});
    ASSERT_GT(port, 0) << "the server did not start:\n" << server_said();
    start_viewer({std::to_string(port), 160, 120});

    // The colours in the order the screen showed them, each change once;
    // anything else on screen (the empty window) is passed over.
    std::vector<int> seen;
    skip_startup_pause();
    const auto start = clock_type::now();
    while (seen.size() <= COLOURS && elapsed_ms(start) < (COLOURS * repeats + 3) * 1000) {
        const cv::Mat screen = screenshot(160, 120);
        for (int i = 0; i < COLOURS; i++) {
            const likeness l = compare(screen, solid(160, 120, colours[i]));
            if (within(l, FLAT_JPEG_TOLERANCE) && (seen.empty() || seen.back() != i))
                seen.push_back(i);
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    // Every colour, in order, and back to the first when the file loops.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 0}));
    end_both();
}
