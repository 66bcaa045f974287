// The whole viewer: the real QuillvaneCli in its own working directory, a
// real window on the X display (Xvfb in CI), keys typed with xdotool, pixels
// read back from the screen with ImageMagick, and the scripted loopback peer
// as the camera server.
//
// Two facts of the viewer shape every script here. It serves its window
// only inside key waits, so a key typed while it polls an idle link takes
// effect after the next frame has been shown: a peer that must see an ESC
// keeps frames coming. And it pauses 5 s at start-up unless a key ends the
// pause, so most tests type one as soon as the window is up.
//
// Run them on an X server started with -noreset (scripts/test.sh does): one
// that resets whenever its last client leaves refuses a viewer that
// connects meanwhile.

#include "tests/support/peer.h"
#include "tools/wire.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int STARTUP_PAUSE_MS = 5000;
// Splits "the key ended the pause" from "the pause ran out": the pause
// starts after the process does and, even with a coarse timer, cannot run
// out this soon after it.
constexpr int PAUSE_CUT_MS = 4000;
constexpr int WINDOW_WAIT_MS = 10000;
constexpr int SCREEN_WAIT_MS = 5000;
constexpr int EXIT_WAIT_MS = 8000;

long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(clock_type::now() - since).count());
}

// Runs a shell command; its standard output goes to *output when given.
// Returns its exit status, or -1 when it could not be run.
int run_command(const std::string &command, std::string *output = nullptr)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The eight settings as the viewer's configuration file holds them.
struct viewer_settings {
    std::string port;
    int width = 640;
    int height = 480;
    int captureperiod = 5;
    int timeout = 0;
    int udp = 0;
    int windowresize = 0;
};

void write_config(const std::filesystem::path &dir, const viewer_settings &s)
{
    std::ofstream out(dir / "QuillvaneCli.txt");
    out << "% Quillvane viewer settings for one whole-program test\n"
        << "127.0.0.1\n"
        << s.port << "\n"
        << s.width << "\n"
        << s.height << "\n"
        << s.captureperiod << "\n"
        << s.timeout << "\n"
        << s.udp << "\n"
        << s.windowresize << "\n";
}

// Where the window's image area lies on the screen.
struct geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const geometry &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

std::ostream &operator<<(std::ostream &out, const geometry &g)
{
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

int field_after(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + at + label.size());
}

geometry window_geometry(const std::string &window_id)
{
    std::string text;
    if (run_command("timeout 10 xwininfo -id " + window_id + " 2>/dev/null", &text) != 0)
        return {};
    return {field_after(text, "Absolute upper-left X:"), field_after(text, "Absolute upper-left Y:"),
            field_after(text, "Width:"), field_after(text, "Height:")};
}

// Solid images of one colour, for frames told apart at a glance.
cv::Mat solid(int width, int height, const cv::Scalar &bgr)
{
    return cv::Mat(height, width, CV_8UC3, bgr);
}

// A picture in which every byte counts: a pixel shifted, a channel swapped
// or a row pad shown would change what the screen holds.
cv::Mat noise(int width, int height, unsigned seed)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// The pixels that differ between two images, or -1 when the sizes differ.
long differing_pixels(const cv::Mat &a, const cv::Mat &b)
{
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat any;
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    return cv::countNonZero(any);
}

// ---------------------------------------------------------------------------
// The viewer under test: the fixture owns its working directory and its
// process, and kills a process that outlives the test.

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (DISPLAY is unset); run under xvfb-run";
        char pattern[] = "/tmp/quillvane-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char *tool : {"xdotool", "xwininfo", "import"})
            ASSERT_EQ(run_command(std::string("command -v ") + tool + " >/dev/null"), 0)
                << tool << " is not installed";
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (HasFailure() && !dir_.empty())
            std::printf("viewer stderr:\n%s\n", read_text(dir_ / "stderr.txt").c_str());
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Writes the settings and starts the viewer in the working directory,
    // its output going to files there.
    void start_viewer(const viewer_settings &s)
    {
        write_config(dir_, s);
        const std::string dir = dir_.string();
        const std::string out = (dir_ / "stdout.txt").string();
        const std::string err = (dir_ / "stderr.txt").string();
        started_ = clock_type::now();
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(dir.c_str()) != 0 || o < 0 || e < 0)
                _exit(126);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            close_range(3, ~0U, 0);  // the peer's sockets stay with the peer
            execl(QUILLVANE_VIEWER_PATH, QUILLVANE_VIEWER_PATH, static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid_, 0) << "fork failed";
    }

    // Waits for the window "Client" to be on screen; "" when it never came.
    std::string wait_for_window()
    {
        const auto start = clock_type::now();
        while (elapsed_ms(start) < WINDOW_WAIT_MS) {
            std::string ids;
            run_command("timeout 10 xdotool search --onlyvisible --name '^Client$' 2>/dev/null", &ids);
            const std::string first = ids.substr(0, ids.find('\n'));
            if (!first.empty()) {
                window_ = first;
                return window_;
            }
            if (!running())
                break;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return "";
    }

    // Types one key (an X keysym name) into the window.
    void press(const std::string &key)
    {
        ASSERT_FALSE(window_.empty()) << "no window to type into";
        ASSERT_EQ(run_command("timeout 10 xdotool windowfocus --sync " + window_ + " && timeout 10 xdotool key " + key),
                  0)
            << "xdotool could not type " << key;
    }

    // Waits for the window to come up and ends the start-up pause.
    void skip_startup_pause()
    {
        ASSERT_NE(wait_for_window(), "") << "the window \"Client\" never came up";
        press("space");
    }

    // The screen's top-left width x height pixels, BGR; empty on failure.
    cv::Mat screenshot(int width, int height)
    {
        const std::filesystem::path file = dir_ / "screen.png";
        std::filesystem::remove(file);
        const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
        if (run_command("timeout 20 import -window root -crop " + crop + " +repage '" + file.string() + "'") != 0)
            return {};
        return cv::imread(file.string(), cv::IMREAD_COLOR);
    }

    // Waits until the screen shows exactly the image at its top-left corner.
    // Returns the pixels that still differed at the last look (0: shown),
    // -1 when no screenshot could be taken.
    long wait_for_screen(const cv::Mat &expected)
    {
        const auto start = clock_type::now();
        long differing = -1;
        do {
            differing = differing_pixels(screenshot(expected.cols, expected.rows), expected);
            if (differing == 0)
                return 0;
            std::this_thread::sleep_for(milliseconds(50));
        } while (elapsed_ms(start) < SCREEN_WAIT_MS);
        return differing;
    }

    // Waits until the window's image area has this geometry; returns the
    // geometry seen last.
    geometry wait_for_geometry(const geometry &expected)
    {
        const auto start = clock_type::now();
        geometry seen;
        do {
            seen = window_geometry(window_);
            if (seen == expected)
                break;
            std::this_thread::sleep_for(milliseconds(50));
        } while (elapsed_ms(start) < SCREEN_WAIT_MS);
        return seen;
    }

    // Whether the viewer is still running; once it has ended, its exit
    // status (128 + signal when killed) is kept in exit_status_.
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == 0)
            return true;
        pid_ = -1;
        if (done < 0)
            exit_status_ = -1;
        else
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    // Waits for the viewer to end: its exit status, or -1 after killing a
    // viewer that overran the deadline.
    int wait_for_exit(int deadline_ms = EXIT_WAIT_MS)
    {
        const auto start = clock_type::now();
        while (running()) {
            if (elapsed_ms(start) > deadline_ms) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                ADD_FAILURE() << "the viewer did not end within " << deadline_ms << " ms; killed";
                return -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return exit_status_;
    }

    // Waits until the peer has taken the viewer's connection or datagram;
    // the milliseconds since the viewer started, or -1 when it never came.
    long wait_for_connection(loopback_peer &peer, int deadline_ms = WINDOW_WAIT_MS)
    {
        const auto start = clock_type::now();
        while (!peer.connected()) {
            if (elapsed_ms(start) > deadline_ms || !running())
                return peer.connected() ? elapsed_ms(started_) : -1;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return elapsed_ms(started_);
    }

    std::string printed() { return read_text(dir_ / "stdout.txt"); }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::string window_;
    clock_type::time_point started_;
};

// A peer that keeps frames coming for a few seconds, so that a key typed
// meanwhile is seen after the next frame.
void stream_frames(loopback_peer &peer, const cv::Mat &image, int count, int gap_ms)
{
    const wire_frame frame = full_frame(image);
    for (int i = 0; i < count; i++)
        peer.send(frame).pause(gap_ms);
}

}  // namespace

// ---------------------------------------------------------------------------
// The window and what it shows

TEST_F(Viewer, WindowSitsAtScreenOriginAndShowsRawFramePixelForPixel)
{
    const cv::Mat picture = noise(640, 480, 7);
    loopback_peer peer;
    peer.send(full_frame(picture));
    peer.start();
    start_viewer({peer.port_text(), 640, 480, 0});

    skip_startup_pause();
    EXPECT_EQ(wait_for_geometry({0, 0, 640, 480}), (geometry{0, 0, 640, 480}));
    EXPECT_EQ(wait_for_screen(picture), 0) << "pixels on screen that differ from the frame sent";

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

// 321 pixels make rows of 963 bytes, padded to 964 on the wire: a pad byte
// taken for a pixel shears the picture.
TEST_F(Viewer, WindowFollowsOddSizedFrameWhenWindowresizeIsSet)
{
    const cv::Mat picture = noise(321, 240, 11);
    loopback_peer peer;
    peer.send(full_frame(picture));
    peer.start();
    viewer_settings s{peer.port_text(), 640, 480, 0};
    s.windowresize = 1;
    start_viewer(s);

    skip_startup_pause();
    EXPECT_EQ(wait_for_geometry({0, 0, 321, 240}), (geometry{0, 0, 321, 240}));
    EXPECT_EQ(wait_for_screen(picture), 0) << "pixels on screen that differ from the frame sent";

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

// ---------------------------------------------------------------------------
// Ending the run

TEST_F(Viewer, EscapeEndsWithStatusZeroAndPrintsNothing)
{
    loopback_peer peer;
    stream_frames(peer, noise(160, 120, 3), 60, 50);
    peer.start();
    start_viewer({peer.port_text(), 160, 120});  // captureperiod 5, timeout 0

    skip_startup_pause();
    ASSERT_GE(wait_for_connection(peer), 0) << "the viewer never connected";
    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

// While the link is idle the viewer polls it and leaves its window alone:
// an ESC typed then waits in the window's queue for the next frame.
TEST_F(Viewer, EscapeTypedWhileLinkIsIdleTakesEffectAfterNextFrame)
{
    const cv::Mat first = solid(160, 120, {0, 0, 255});
    loopback_peer peer;
    peer.send(full_frame(first)).pause(4000);
    stream_frames(peer, solid(160, 120, {255, 0, 0}), 20, 50);
    peer.start();
    start_viewer({peer.port_text(), 160, 120});

    skip_startup_pause();
    ASSERT_EQ(wait_for_screen(first), 0);
    std::this_thread::sleep_for(milliseconds(200));  // past the 5 ms key wait
    press("Escape");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(running()) << "the viewer acted on ESC with no frame between";
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

TEST_F(Viewer, ServerClosingEndsWithStatusOneAndPrintsNothing)
{
    loopback_peer peer;
    peer.send(full_frame(noise(160, 120, 5))).close();
    peer.start();
    start_viewer({peer.port_text(), 160, 120});

    skip_startup_pause();
    EXPECT_EQ(wait_for_exit(), 1);
    EXPECT_TRUE(peer.connected());
    EXPECT_EQ(printed(), "");
}

TEST_F(Viewer, NoServerListeningEndsWithStatusOneAndPrintsNothing)
{
    dead_port nobody;
    start_viewer({nobody.port_text(), 160, 120});

    skip_startup_pause();
    EXPECT_EQ(wait_for_exit(), 1);
    EXPECT_EQ(printed(), "");
}

// ---------------------------------------------------------------------------
// Start-up pause and key waits

// The key that ends the start-up pause is not looked at: even ESC only
// shortens the pause, and the run goes on to open the link.
TEST_F(Viewer, EscapeEndsStartupPauseEarlyButNotTheRun)
{
    const cv::Mat picture = noise(160, 120, 9);
    loopback_peer peer;
    peer.send(full_frame(picture));
    peer.start();
    start_viewer({peer.port_text(), 160, 120, 0});

    ASSERT_NE(wait_for_window(), "");
    EXPECT_FALSE(peer.connected()) << "the link opened before the start-up pause ended";
    press("Escape");
    const long connected_at = wait_for_connection(peer);
    ASSERT_GE(connected_at, 0) << "the viewer never connected";
    EXPECT_LT(connected_at, PAUSE_CUT_MS) << "the link opened only when the " << STARTUP_PAUSE_MS
                                          << " ms pause ran out, not after the key";
    EXPECT_EQ(wait_for_screen(picture), 0) << "the frame was not shown after the pause";

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

TEST_F(Viewer, WithoutKeyLinkOpensOnlyAfterFullStartupPause)
{
    loopback_peer peer;
    peer.send(full_frame(noise(160, 120, 9)));
    peer.start();
    start_viewer({peer.port_text(), 160, 120, 0});

    ASSERT_NE(wait_for_window(), "");
    const long connected_at = wait_for_connection(peer, STARTUP_PAUSE_MS + WINDOW_WAIT_MS);
    ASSERT_GE(connected_at, 0) << "the viewer never connected";
    EXPECT_GE(connected_at, PAUSE_CUT_MS) << "the link opened before the start-up pause ran out";

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
}

// With captureperiod 0 the key wait after each frame has no limit: all the
// frames are on the wire at once, yet each key lets exactly one more in, and
// no key but ESC ends the run, function and arrow keys included.
TEST_F(Viewer, ZeroCaptureperiodShowsOneMoreFramePerKey)
{
    const struct {
        const char *key;  // typed to let this frame in
        cv::Scalar colour;
    } steps[] = {
        {"space", {0, 0, 255}},  // ends the start-up pause
        {"a", {0, 255, 0}},
        {"F1", {255, 0, 0}},
        {"Left", {255, 255, 255}},
        {"Next", {0, 255, 255}},
    };
    loopback_peer peer;
    for (const auto &step : steps)
        peer.send(full_frame(solid(160, 120, step.colour)));
    peer.start();
    start_viewer({peer.port_text(), 160, 120, 0});

    ASSERT_NE(wait_for_window(), "") << "the window \"Client\" never came up";
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string("after the key ") + step.key);
        const cv::Mat expected = solid(160, 120, step.colour);
        press(step.key);
        ASSERT_EQ(wait_for_screen(expected), 0) << "the screen never showed this frame alone";
        // No further frame may come in without a key.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(differing_pixels(screenshot(160, 120), expected), 0) << "a frame came in without a key";
        ASSERT_TRUE(running()) << "the key ended the run";
    }

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}

// ---------------------------------------------------------------------------
// The datagram link

TEST_F(Viewer, DatagramLinkGreetsServerThenShowsFrames)
{
    const cv::Mat picture = noise(160, 120, 13);
    loopback_peer peer(true);
    peer.receive().send(bytes{'O', 'K', 0}).receive().send(bytes{'O', 'K', 0}).send(full_frame(picture));
    peer.start();
    viewer_settings s{peer.port_text(), 160, 120, 0};
    s.udp = 1;
    start_viewer(s);

    skip_startup_pause();
    EXPECT_EQ(wait_for_screen(picture), 0) << "pixels on screen that differ from the frame sent";
    const bytes hello = {'H', 'E', 'L', 'L', 'O', 0};
    EXPECT_EQ(peer.received(), (std::vector<bytes>{hello, hello}));

    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(printed(), "");
}
