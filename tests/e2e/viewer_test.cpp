// The whole viewer against the scripted loopback peer as its camera server:
// the real QuillvaneCli in its own working directory, a real window on the X
// display (Xvfb in CI), keys typed with xdotool, pixels read back from the
// screen (see harness.h for the facts of the viewer every script obeys).

#include "frames/frames.h"
#include "tests/e2e/harness.h"
#include "tests/support/peer.h"
#include "wire/wire.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

class Viewer : public viewer_fixture {
protected:
    // Starts the peer with one picture to send, then nothing, and the viewer
    // on it with a width x height image area and captureperiod 0, so that
    // after the picture it waits for a key however long a check takes.
    void serve_one_picture(loopback_peer &peer, const cv::Mat &picture, int width, int height,
                           int windowresize = 0)
    {
        peer.send(full_frame(picture));
        peer.start();
        settings_file s{peer.port_text(), width, height, 0};
        s.udp = peer.datagram() ? 1 : 0;
        s.windowresize = windowresize;
        start_viewer(s);
    }
};

// A peer that keeps frames coming for a few seconds, so that a key typed
// meanwhile is seen after the next frame.
void stream_frames(loopback_peer &peer, const cv::Mat &image, int count, int gap_ms)
{
    const wire_frame frame = full_frame(image);
    for (int i = 0; i < count; i++)
        peer.send(frame).pause(gap_ms);
}

// A frame for an image area of 640 x 480, and the image area it must leave:
// the frame's size when the window follows it, else the configured one,
// the picture stretched (or shrunk) to it without keeping its aspect, each
// pixel of the area taking the nearest pixel of the frame.
struct window_case {
    const char *name;
    int width, height;  // of the frame
    int windowresize;
    int window_width, window_height;
    unsigned seed;
};

// 321 pixels make rows of 963 bytes, padded to 964 on the wire: a pad byte
// taken for a pixel shears the picture. 5 x 2 is the smallest frame with
// padded rows; 100 x 81 stretches by a ratio that is no whole number; 900 x
// 560 is shrunk.
const window_case WINDOW_CASES[] = {
    {"frame_of_the_configured_size", 640, 480, 0, 640, 480, 7},
    {"odd_sized_frame_with_windowresize", 321, 240, 1, 321, 240, 11},
    {"odd_sized_frame_without_windowresize", 321, 240, 0, 640, 480, 13},
    {"tiny_frame_without_windowresize", 5, 2, 0, 640, 480, 17},
    {"frame_of_odd_ratio_without_windowresize", 100, 81, 0, 640, 480, 19},
    {"larger_frame_without_windowresize", 900, 560, 0, 640, 480, 23},
};

void PrintTo(const window_case &c, std::ostream *out)
{
    *out << c.name;
}

class ViewerWindow : public Viewer, public ::testing::WithParamInterface<window_case> {};

std::string window_case_name(const ::testing::TestParamInfo<window_case> &info)
{
    return info.param.name;
}

}  // namespace

// ---------------------------------------------------------------------------
// The window and what it shows

TEST_P(ViewerWindow, SitsAtScreenOriginSizedAsSetAndShowsTheFramePixelForPixel)
{
    const window_case &c = GetParam();
    const cv::Mat picture = noise(c.width, c.height, c.seed);
    loopback_peer peer;
    serve_one_picture(peer, picture, 640, 480, c.windowresize);

    skip_startup_pause();
    const geometry expected = {0, 0, c.window_width, c.window_height};
    EXPECT_EQ(wait_for_geometry(expected), expected);
    cv::Mat shown;
    cv::resize(picture, shown, cv::Size(c.window_width, c.window_height), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(wait_for_screen(shown), 0) << "pixels on screen that differ from the frame sent";

    quit_with_escape();
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, ViewerWindow, ::testing::ValuesIn(WINDOW_CASES), window_case_name);

// A window made smaller by hand is filled too, also while no frame comes:
// the viewer, idle, draws its last picture again over the new image area.
TEST_F(Viewer, WindowResizedByHandIsFilledWhileIdle)
{
    if (!native_viewer())
        GTEST_SKIP() << "the window is resized through X, which a Windows window under Wine does not follow alike";
    const cv::Mat picture = noise(160, 120, 29);
    loopback_peer peer;
    peer.send(full_frame(picture)).pause(3000);  // then the link closes: a missed redraw or ESC ends with 1
    peer.start();
    settings_file s{peer.port_text(), 320, 240};  // captureperiod 5
    s.timeout = 100;
    start_viewer(s);

    skip_startup_pause();
    cv::Mat shown;
    cv::resize(picture, shown, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    ASSERT_EQ(wait_for_screen(shown), 0) << "the frame was not stretched over the window";
    ASSERT_EQ(run_command("xdotool windowsize " + window_ + " 200 150"), 0);
    const geometry smaller = {0, 0, 200, 150};
    ASSERT_EQ(wait_for_geometry(smaller), smaller);
    cv::resize(picture, shown, cv::Size(200, 150), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(wait_for_screen(shown), 0) << "the window resized by hand was not filled";

    quit_with_escape();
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
    quit_with_escape();
}

// Closing the window is not quitting: the next frame shown opens a new
// window "Client", and ESC there ends the viewer as usual.
TEST_F(Viewer, ClosingTheWindowKeepsTheStreamGoing)
{
    const cv::Mat picture = noise(160, 120, 5);
    loopback_peer peer;
    stream_frames(peer, picture, 200, 50);
    peer.start();
    start_viewer({peer.port_text(), 160, 120});

    skip_startup_pause();
    ASSERT_EQ(wait_for_screen(picture), 0);
    const std::string first = window_;
    ASSERT_TRUE(close_window(first));
    const auto start = clock_type::now();
    std::string second;
    while (elapsed_ms(start) < WINDOW_WAIT_MS && running()) {
        second = wait_for_window();
        if (!second.empty() && second != first)
            break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(running()) << "closing the window ended the viewer";
    ASSERT_FALSE(second.empty()) << "no window after the close";
    ASSERT_NE(second, first) << "no new window after the close";
    quit_with_escape();
}

// While no data comes the viewer still serves its window: ESC ends it with
// status 0 and nothing printed, over TCP and UDP, before the first frame
// and after one. How long the viewer took to end after the key is kept as
// a property of the test (escape_ms_...).
TEST_F(Viewer, EscapeEndsAnIdleViewer)
{
    struct idle_case {
        const char *name;
        bool udp;
        bool frame_first;
    };
    const idle_case cases[] = {
        {"tcp_before_the_first_frame", false, false},
        {"tcp_after_a_frame", false, true},
        {"udp_before_the_first_frame", true, false},
        {"udp_after_a_frame", true, true},
    };
    const cv::Mat first = solid(160, 120, {0, 0, 255});
    for (const idle_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer(c.udp);
        if (c.udp)
            answer_greetings(peer);
        if (c.frame_first)
            peer.send(full_frame(first));
        peer.pause(4000);  // then the script ends: the link closes, and a missed ESC ends with 1
        peer.start();
        settings_file s{peer.port_text(), 160, 120};  // captureperiod 5
        s.timeout = 100;
        s.udp = c.udp ? 1 : 0;
        start_viewer(s);

        skip_startup_pause();
        ASSERT_GE(wait_for_connection(peer), 0) << "the viewer never reached the peer";
        if (c.frame_first) {
            ASSERT_EQ(wait_for_screen(first), 0);
        }
        std::this_thread::sleep_for(milliseconds(300));  // idle
        const auto pressed = clock_type::now();
        press("Escape");
        EXPECT_EQ(wait_for_exit(), 0);
        RecordProperty(std::string("escape_ms_") + c.name, static_cast<int>(elapsed_ms(pressed)));
        EXPECT_EQ(printed(), "");
    }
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

// A window side the display cannot hold is refused like a side below 1: the
// setting's message, and the default size on screen.
TEST_F(Viewer, WindowLargerThanTheDisplayCanHoldGetsMessagesAndTheDefaultSize)
{
    dead_port nobody;
    start_viewer({nobody.port_text(), 100000, 40000});

    // Looked at during the start-up pause: the refused link ends the run
    // right after it.
    ASSERT_NE(wait_for_window(), "") << "the window \"Client\" never came up";
    const geometry default_size = {0, 0, DEFAULT_WIDTH, DEFAULT_HEIGHT};
    EXPECT_EQ(wait_for_geometry(default_size), default_size);
    press("space");
    EXPECT_EQ(wait_for_exit(), 1);
    EXPECT_EQ(printed(), "Invalid parameter : videoimgwidth.\nInvalid parameter : videoimgheight.\n");
}

// Without a display to draw on, the viewer says so in one line on standard
// error and ends with status 1; standard output keeps only its own messages.
TEST_F(Viewer, WithoutDisplayEndsWithStatusOneAndOneLineOnStandardError)
{
    if (!native_viewer())
        GTEST_SKIP() << "the display check is the X build's; Wine needs no display to start";
    struct no_display_case {
        const char *name;
        std::vector<std::string> launcher;
    };
    // No X server answers on display 4091's socket, nor its TCP port.
    const no_display_case cases[] = {
        {"DISPLAY unset", {"/usr/bin/env", "-u", "DISPLAY"}},
        {"display that refuses", {"/usr/bin/env", "DISPLAY=:4091"}},
    };
    dead_port nobody;
    for (const no_display_case &c : cases) {
        SCOPED_TRACE(c.name);
        start_viewer({nobody.port_text(), 160, 120}, c.launcher);
        EXPECT_EQ(wait_for_exit(), 1);
        EXPECT_EQ(printed(), "");
        const std::string error = printed_on_error();
        EXPECT_NE(error.find("display"), std::string::npos) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
}

// ---------------------------------------------------------------------------
// Encoded pictures

// Every format the decoder knows but JPEG (whose decoding the viewer does
// its own way), one compressed frame each, each let in by a key
// (captureperiod 0): the window shows each decoded picture exactly, which
// for all but JPEG 2000's lossy coding is the picture itself. Each picture
// differs from the one before, so each look sees its own frame.
TEST_F(Viewer, EveryImageFormatIsShownPixelForPixel)
{
    struct format_case {
        const char *extension;
        cv::Mat shown;
    };
    std::vector<format_case> formats;
    loopback_peer peer;
    unsigned seed = 17;
    for (const char *extension : {".png", ".bmp", ".tiff", ".jp2", ".ppm", ".ras"}) {
        bytes encoded;
        ASSERT_TRUE(cv::imencode(extension, noise(161, 121, seed++), encoded)) << extension;
        peer.send(compressed_frame(encoded));
        formats.push_back({extension, cv::imdecode(encoded, cv::IMREAD_COLOR)});
    }
    peer.start();
    start_viewer({peer.port_text(), 161, 121, 0});

    ASSERT_NE(wait_for_window(), "") << "the window \"Client\" never came up";
    for (const auto &f : formats) {
        SCOPED_TRACE(f.extension);
        press("space");  // ends the start-up pause, then lets one frame in
        EXPECT_EQ(wait_for_screen(f.shown), 0) << "pixels on screen that differ from the picture sent";
    }
    quit_with_escape();
}

// A frame the decoder refuses ends the run with status 1 and the decoder's
// message, byte for byte, on standard output.
TEST_F(Viewer, RefusedPictureEndsWithStatusOneAndItsMessage)
{
    loopback_peer peer;
    peer.send(compressed_frame(bytes{0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8}));
    peer.start();
    start_viewer({peer.port_text(), 160, 120});

    skip_startup_pause();
    EXPECT_EQ(wait_for_exit(), 1);
    EXPECT_EQ(printed(), MSG_DECODE_FAILED);
}

// ---------------------------------------------------------------------------
// Start-up pause and key waits

// The key that ends the start-up pause is not looked at: even ESC only
// shortens the pause, and the run goes on to open the link.
TEST_F(Viewer, EscapeEndsStartupPauseEarlyButNotTheRun)
{
    const cv::Mat picture = noise(160, 120, 9);
    loopback_peer peer;
    serve_one_picture(peer, picture, 160, 120);

    ASSERT_NE(wait_for_window(), "");
    EXPECT_FALSE(peer.connected()) << "the link opened before the start-up pause ended";
    press("Escape");
    const long typed_by = elapsed_ms(started_);
    const long connected_at = wait_for_connection(peer);
    ASSERT_GE(connected_at, 0) << "the viewer never connected";
    // A machine so slow that the key came only near the pause's end (two
    // emulated cores) cannot tell the one from the other.
    if (connected_at >= PAUSE_CUT_MS && typed_by >= PAUSE_CUT_MS)
        GTEST_SKIP() << "the key reached the window only " << typed_by
                     << " ms after the viewer started, too late here to tell it from the pause running out";
    EXPECT_LT(connected_at, PAUSE_CUT_MS) << "the link opened only when the " << STARTUP_PAUSE_MS
                                          << " ms pause ran out, not after the key (typed by " << typed_by << " ms)";
    EXPECT_EQ(wait_for_screen(picture), 0) << "the frame was not shown after the pause";

    quit_with_escape();
}

TEST_F(Viewer, WithoutKeyLinkOpensOnlyAfterFullStartupPause)
{
    loopback_peer peer;
    serve_one_picture(peer, noise(160, 120, 9), 160, 120);

    ASSERT_NE(wait_for_window(), "");
    const long connected_at = wait_for_connection(peer, STARTUP_PAUSE_MS + WINDOW_WAIT_MS);
    ASSERT_GE(connected_at, 0) << "the viewer never connected";
    EXPECT_GE(connected_at, PAUSE_CUT_MS) << "the link opened before the start-up pause ran out";

    quit_with_escape();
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

    quit_with_escape();
}

// ---------------------------------------------------------------------------
// The datagram link

TEST_F(Viewer, DatagramLinkGreetsServerThenShowsFrames)
{
    const cv::Mat picture = noise(160, 120, 13);
    loopback_peer peer(true);
    answer_greetings(peer);
    serve_one_picture(peer, picture, 160, 120);

    skip_startup_pause();
    EXPECT_EQ(wait_for_screen(picture), 0) << "pixels on screen that differ from the frame sent";
    EXPECT_EQ(peer.received(), (std::vector<bytes>{GREETING_DATAGRAM, GREETING_DATAGRAM}));

    quit_with_escape();
}
