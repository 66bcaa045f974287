// What the whole-program tests share: child processes in working
// directories of their own, the viewer's settings file, its window on the X
// display, keys typed with xdotool and pixels read back from the screen with
// ImageMagick.
//
// Two facts of the viewer shape every script. It reads keys in the key wait
// after each frame and, while no data comes, every 100 ms: an ESC typed
// while a frame is being read waits for the end of that frame. And it
// pauses 5 s at start-up unless a key ends the pause, so most tests type
// one as soon as the window is up.
//
// Run on an X server started with -noreset (scripts/test.sh does): one that
// resets whenever its last client leaves refuses a viewer that connects
// meanwhile.
#pragma once

#include "app/client.h"
#include "tests/support/peer.h"
#include "tests/support/settings_file.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

using clock_type = std::chrono::steady_clock;

// How many times longer than on an ordinary machine the tests wait for
// something to happen: the factor in QUILLVANE_TIME_SCALE (default 1; 4
// suits two emulated cores under qemu-user), read once, here alone. A slow
// machine then gets the time it needs while a fast one still fails a
// missing window or frame quickly. Only waits for an outcome stretch: what
// the viewer itself times (its start-up pause, its key waits) and a test's
// pause that shows something does NOT happen stay as they are. Text that is
// not a number of at least 1 counts as 1, with one line on standard error.
double time_scale();

// ms stretched by time_scale().
int scaled_ms(int ms);

// Splits "the key ended the pause" from "the pause ran out": the pause
// starts after the process does and, even with a coarse timer, cannot run
// out this soon after it. A fact of the viewer's clock, not a wait: never
// scaled.
constexpr int PAUSE_CUT_MS = 4000;
// How long the tests wait for the window, for a picture or a geometry on
// screen, and for the viewer to end.
inline const int WINDOW_WAIT_MS = scaled_ms(10000);
inline const int SCREEN_WAIT_MS = scaled_ms(5000);
inline const int EXIT_WAIT_MS = scaled_ms(8000);

// Milliseconds since a point in time.
long elapsed_ms(clock_type::time_point since);

// Runs a shell command; its standard output goes to *output when given.
// Returns its exit status, or -1 when it could not be run or was killed.
int run_command(const std::string &command, std::string *output = nullptr);

// The whole file; "" when it cannot be read.
std::string read_text(const std::filesystem::path &path);

// ---------------------------------------------------------------------------
// Child processes

// A program run in a working directory with its standard output and error
// going to files there.
struct child_process {
    pid_t pid = -1;        // -1: not started, or ended and reaped
    int exit_status = -1;  // once ended: its status, 128 + signal when killed
};

// Starts argv[0] with argv in dir, standard output to dir/out_name and
// standard error to dir/err_name; it inherits no descriptor beyond those
// three. 0 when started, -1 when fork failed (child is then left unstarted).
// A child that cannot enter dir or open its files ends with 126, one that
// cannot run the program with 127.
int start_child(child_process &child, const std::filesystem::path &dir, const std::vector<std::string> &argv,
                const std::string &out_name, const std::string &err_name);

// Whether the child is still running; once it has ended it is reaped and
// its exit status kept in child.exit_status (-1 when it could not be had).
bool child_running(child_process &child);

// Waits up to deadline_ms for the child to end: its exit status, or -1 after
// killing a child that overran the deadline (the child is reaped either way)
// or when its status could not be had.
int wait_child(child_process &child, int deadline_ms);

// Kills a child that still runs with SIGKILL and reaps it; nothing if none.
void kill_child(child_process &child);

// ---------------------------------------------------------------------------
// The viewer's window

// Where the window lies on the screen: its outer top-left corner, where the
// viewer places it, and the size of its image area. Without a window
// manager an X window has no frame, and both corners are the same; a
// Windows window (under Wine) keeps its frame, and the image area begins
// inside it (image_x, image_y, which == leaves out).
struct geometry {
    int x = -1, y = -1, width = -1, height = -1;
    int image_x = -1, image_y = -1;
    bool operator==(const geometry &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

std::ostream &operator<<(std::ostream &out, const geometry &g);

// The geometry of the window with this X id; all -1 when it cannot be had.
// Read with xwininfo, or, when QUILLVANE_WINDOW_PROBE names a command, from
// that command's line "outer_x outer_y image_x image_y width height" (the
// Windows build's window_probe.exe under Wine asks Windows itself).
geometry window_geometry(const std::string &window_id);

// The words of the command that runs the viewer: QUILLVANE_VIEWER_COMMAND
// split at spaces ("wine64 .../QuillvaneCli.exe"), or the viewer built
// beside the tests.
std::vector<std::string> viewer_command();

// Whether the viewer under test is the one built beside the tests (not the
// Windows build under Wine): what only the X build does is tested on it
// alone.
bool native_viewer();

// Asks the window to close as its close box does (WM_DELETE_WINDOW); false
// when the message could not be sent.
bool close_window(const std::string &window_id);

// ---------------------------------------------------------------------------
// Pictures

// A solid image of one colour, for frames told apart at a glance.
cv::Mat solid(int width, int height, const cv::Scalar &bgr);

// A picture in which every byte counts: a pixel shifted, a channel swapped
// or a row pad shown would change what the screen holds.
cv::Mat noise(int width, int height, unsigned seed);

// The pixels that differ between two images, or -1 when either is empty or
// their sizes or types differ.
long differing_pixels(const cv::Mat &a, const cv::Mat &b);

// ---------------------------------------------------------------------------
// The viewer under test: the fixture owns a working directory and the
// viewer's process, and kills a viewer that outlives the test. Skips the
// test when there is no X display; fails it when a tool is missing.

class viewer_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file, led by a comment line, and starts the viewer
    // in the working directory, its output going to stdout.txt and
    // stderr.txt there; through the launcher's words when some are given
    // ("/usr/bin/env", "-u", "DISPLAY").
    void start_viewer(const settings_file &s, const std::vector<std::string> &launcher = {});

    // Waits for the window "Client" to be on screen and remembers it; its X
    // id, or "" when it never came (or the viewer ended first).
    std::string wait_for_window();

    // Types one key (an X keysym name) into the window, focusing it first.
    void press(const std::string &key);

    // Waits for the window to come up and ends the start-up pause.
    void skip_startup_pause();

    // The width x height pixels at the top-left corner of the window's
    // image area (of the screen, before the window is known), BGR; empty on
    // failure.
    cv::Mat screenshot(int width, int height);

    // Waits until the window's image area shows exactly the image at its
    // top-left corner.
    // Returns the pixels that still differed at the last look (0: shown),
    // -1 when no screenshot could be taken.
    long wait_for_screen(const cv::Mat &expected);

    // Waits until the window's image area has this geometry; returns the
    // geometry seen last.
    geometry wait_for_geometry(const geometry &expected);

    // Whether the viewer is still running; once it has ended, its exit
    // status (128 + signal when killed) is kept in viewer_.exit_status.
    bool running();

    // Waits for the viewer to end: its exit status, or -1 (and a test
    // failure) after killing a viewer that overran the deadline.
    int wait_for_exit(int deadline_ms = EXIT_WAIT_MS);

    // Types ESC into the window; the viewer must then end with status 0,
    // having printed nothing.
    void quit_with_escape();

    // Waits until the peer has taken the viewer's connection or datagram;
    // the milliseconds since the viewer started, or -1 when it never came.
    long wait_for_connection(loopback_peer &peer, int deadline_ms = WINDOW_WAIT_MS);

    // What the viewer printed on standard output so far.
    std::string printed();

    // What the viewer printed on standard error so far.
    std::string printed_on_error();

    std::filesystem::path dir_;  // the working directory, removed after the test
    child_process viewer_;
    std::string window_;         // X id of the window "Client", once seen
    clock_type::time_point started_;  // when the viewer was started
};
