// The whole client loop against a loopback peer and a recording window:
// start-up order, the display loop, its three exits and the shutdown.

#include "app/client.h"
#include "app/config.h"
#include "base/settings.h"
#include "base/window.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/support/fake_window.h"
#include "tests/support/peer.h"
#include "tests/support/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The settings of most runs: the peer's port and small 8 x 4 frames.
settings_file small_frames(const std::string &port)
{
    // The fields not set here keep the defaults of settings_file. The tests that expect "wait 5"
    // after a frame rest on its captureperiod being 5.
    settings_file config{port};
    config.videoimgwidth = 8;
    config.videoimgheight = 4;
    return config;
}

// cv::Mat takes the rows first, so height comes before width. The upper bound of randu() is
// exclusive: seed 10 gives bytes from 10 to 109. The values come from OpenCV's running generator,
// so a second call with the same seed makes another picture; a test that compares pixels must keep
// the one it sent.
cv::Mat picture(int width, int height, int seed)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, seed, seed + 100);
    return image;
}

// The window calls of every start-up, whatever windowresize says; an 8 x 4 configuration gives
// "resize 8 4". loop_calls() skips as many entries as this list has, so the two must change
// together.
std::vector<std::string> startup_calls(const settings_file &config)
{
    return {"create", "move 0 0",
            "resize " + std::to_string(config.videoimgwidth) + " " + std::to_string(config.videoimgheight),
            "wait 5000"};
}

// Runs the client in a fresh working directory that holds only its settings
// file, with the recording window; whatever the run leaves is released.
class client_run : public ::testing::Test {
protected:
    // Shared by all the cases a test loops over. Such a test assigns a new fake_window() per case,
    // which clears the record but keeps the address that the global window pointer holds.
    fake_window screen;

    void SetUp() override
    {
        // The process id keeps test programs running side by side apart, the counter the tests
        // within one process.
        static int runs = 0;
        old_dir_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("quillvane-client-" + std::to_string(getpid()) + "-" + std::to_string(runs++));
        // Process ids are reused, so a directory of this name may be left from an earlier run.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        window = &screen;
    }
    void TearDown() override
    {
        // A run that ended as it should has closed its link already. This is for a test that
        // failed on the way, so that the next one starts without a socket.
        if (link_socket != NO_SOCKET)
            close_link();
        release_display_state();
        // The recording window dies with the fixture, so the global pointer must not outlive it.
        window = nullptr;
        // The directory is left before it is deleted: current_path() in the next SetUp() would
        // fail in a working directory that no longer exists.
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    static void write_config(const settings_file &config)
    {
        // A failed ASSERT returns from this helper only; the test is marked as failed but goes on
        // to its run.
        ASSERT_TRUE(write_settings_file(CONFIG_FILE_NAME, config));
    }
    // run_client() with what it printed.
    static int run(std::string *output)
    {
        testing::internal::CaptureStdout();
        const int status = run_client();
        *output = testing::internal::GetCapturedStdout();
        return status;
    }
    // The window calls after the start-up's four.
    std::vector<std::string> loop_calls() const
    {
        // With fewer than four calls begin() + 4 would lie past the end. The empty list makes the
        // caller's comparison fail instead.
        if (screen.calls.size() < 4)
            return {};
        return std::vector<std::string>(screen.calls.begin() + 4, screen.calls.end());
    }
    // Has to run inside the test: TearDown() releases the same state and would hide what a run
    // left behind.
    static void expect_released()
    {
        EXPECT_EQ(link_socket, NO_SOCKET);
        EXPECT_EQ(transfer_buffer.data, nullptr);
        EXPECT_EQ(display_image.image_data, nullptr);
    }
    // Runs the client with these settings and expects it to end with 1
    // during start-up, after printing output: the window is closed right
    // after the start-up pause and nothing is left held.
    void expect_startup_failure(const settings_file &config, const std::string &output)
    {
        write_config(config);
        std::string printed;
        EXPECT_EQ(run(&printed), 1);
        EXPECT_EQ(printed, output);
        std::vector<std::string> expected = startup_calls(config);
        expected.push_back("destroy");
        // The whole record is compared, not just loop_calls(), so a picture shown or a second key
        // wait before "destroy" fails here.
        EXPECT_EQ(screen.calls, expected);
        expect_released();
    }

private:
    std::filesystem::path old_dir_, dir_;
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(client_run, StartsUpInOrderAndOpensTheLinkAfterThePause)
{
    loopback_peer peer;
    // The one changed pixel lies at byte 27: a row of 8 pixels takes 8 * 3 = 24 bytes, and 3 more
    // lead to column 1 of row 1.
    peer.send(differential_frame(8, 4, {{24 + 3, 1, 2, 3}})).close();
    settings_file config = small_frames(peer.port_text());
    config.windowresize = 1;
    write_config(config);
    peer.start();
    // The first key answers the start-up pause (-1: no key), the second the wait after the frame,
    // where 27 ends the run with 0.
    screen.keys = {-1, 27};
    // Without this flag a start-up that skipped the pause would pass, as the checks in the hook
    // would not have run.
    bool checked = false;
    screen.on_wait = [&](int delay) {
        if (delay != 5000)
            return;
        checked = true;
        EXPECT_EQ(link_socket, NO_SOCKET) << "link opened before the pause ended";
        EXPECT_EQ(transfer_buffer.data, nullptr);
        EXPECT_EQ(display_image.image_data, nullptr);
    };
    std::string output;
    EXPECT_EQ(run(&output), 0);
    EXPECT_TRUE(checked);
    EXPECT_EQ(output, "");
    // A first frame of the configured size resizes nothing: the first image
    // was made at that size, and black.
    std::vector<std::string> expected = startup_calls(config);
    expected.insert(expected.end(), {"show 8x4", "wait 5", "destroy"});
    EXPECT_EQ(screen.calls, expected);
    ASSERT_EQ(screen.shown.size(), 1u);
    // The frame carries a single pixel, so all the others show what the first image held before
    // it: they are 0 only if that image was cleared.
    cv::Mat black_but_one(4, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    black_but_one.at<cv::Vec3b>(1, 1) = cv::Vec3b(1, 2, 3);  // row 1 starts at byte 24
    // NORM_INF is the largest difference in any channel of any pixel, so 0 means the pictures are
    // identical.
    EXPECT_EQ(cv::norm(screen.shown[0], black_but_one, cv::NORM_INF), 0);
    expect_released();
}

TEST_F(client_run, NoServerEndsWithOneShowingNothing)
{
    dead_port nobody;
    // The pause takes this escape. The run must still end with 1 for the failed connection, not
    // with 0 as for an escape in the loop.
    screen.keys = {27};
    expect_startup_failure(small_frames(nobody.port_text()), "");
}

// Holds the process to the address space it uses now plus room, until it
// goes out of scope.
class address_space_limit {
public:
    explicit address_space_limit(std::size_t room)
    {
        getrlimit(RLIMIT_AS, &old_);
        long pages = 0;
        // The first number in statm is the total program size in pages. With 50000 pages of 4096
        // bytes and 512 MiB of room the limit becomes 204800000 + 536870912 = 741670912 bytes.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limited = old_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
        setrlimit(RLIMIT_AS, &limited);
    }
    ~address_space_limit() { setrlimit(RLIMIT_AS, &old_); }
    // A copy would restore the old limit when it died, while the first object was still meant to
    // hold it.
    address_space_limit(const address_space_limit &) = delete;
    address_space_limit &operator=(const address_space_limit &) = delete;

private:
    rlimit old_{};
};

// Whether a limit on the address space is kept at all: qemu-user accepts
// setrlimit(RLIMIT_AS) and ignores it (its own map of the guest would not
// fit under one), so there a mapping past the room is still granted.
static bool address_space_limit_holds()
{
    const std::size_t room = std::size_t(64) << 20;
    address_space_limit limit(room);
    void *probe = mmap(nullptr, 4 * room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        return true;
    munmap(probe, 4 * room);
    return false;
}

// Whether this is a ThreadSanitizer build: gcc says so with a macro, clang
// only through __has_feature.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
constexpr bool under_thread_sanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool under_thread_sanitizer = false;
#endif

TEST_F(client_run, StartUpImageThatCannotBeMadeEndsWithItsMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer dies on a failed allocation instead of returning it";
#endif
    if (under_thread_sanitizer)
        GTEST_SKIP() << "the thread sanitizer's allocator ends the whole test program on a failed allocation "
                        "instead of returning it";
    if (!address_space_limit_holds())
        GTEST_SKIP() << "RLIMIT_AS has no effect here (qemu-user ignores it): no allocation can be made to fail";
    loopback_peer peer;
    settings_file config{peer.port_text()};
    config.videoimgwidth = WINDOW_MAX_SIDE;  // 3 GiB of pixels: past the room left below
    config.videoimgheight = WINDOW_MAX_SIDE;
    peer.start();
    std::unique_ptr<address_space_limit> limit;
    screen.on_wait = [&](int delay) {
        if (delay == STARTUP_PAUSE_MS)
            limit = std::make_unique<address_space_limit>(std::size_t(512) << 20);
    };
    expect_startup_failure(config, MSG_CREATE_IMAGE_FAILED);
    limit.reset();
    peer.finish();
    EXPECT_FALSE(peer.connected()) << "the link was opened";
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(client_run, OnlyALowByteOfEscapeInTheLoopEndsTheRun)
{
    struct key_case {
        const char *name;
        std::vector<int> keys;  // the start-up pause's first
        // One frame precedes each key after the first, so this is the number of keys less one:
        // {27, -1, 0x11B} shows 2. Only the low byte counts: 0x1001B and 0x11B end in 0x1B, which
        // is 27, while 0x1B00 ends in 0 and lets the loop go on.
        std::size_t shown;
    } cases[] = {
        {"escape", {-1, 27}, 1},
        {"escape with higher bits", {-1, 0x1001B}, 1},
        {"escape in the pause only shortens it", {27, -1, 0x11B}, 2},
        {"other keys go on", {-1, -1, 'a', 0x1B00, 0x250000, 0xFF, 0x10000, 27}, 7},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        // Eight frames are one more than the longest case shows, so the stream cannot run out
        // before the escape is due.
        for (int i = 0; i < 8; i++)
            peer.send(full_frame(picture(8, 4, i)));
        peer.close();  // a missed escape ends the run with 1, not a hang
        settings_file config = small_frames(peer.port_text());
        write_config(config);
        peer.start();
        screen = fake_window();
        screen.keys.assign(c.keys.begin(), c.keys.end());
        std::string output;
        EXPECT_EQ(run(&output), 0);
        EXPECT_EQ(output, "");
        EXPECT_EQ(screen.shown.size(), c.shown);
        // A key left over would mean that the run ended before the escape was reached.
        EXPECT_TRUE(screen.keys.empty());
        ASSERT_FALSE(screen.calls.empty());
        EXPECT_EQ(screen.calls.back(), "destroy");
        expect_released();
    }
}

// ---------------------------------------------------------------------------
// The display loop

// Time-outs of the readiness wait show nothing; between frames the window
// is only served (1 ms key waits), however long the server pauses.
TEST_F(client_run, EachFrameIsShownOnceThenTheKeyWaitRuns)
{
    struct pace_case {
        int timeout;
        int pause_ms;  // between the server's frames
    } cases[] = {{0, 0}, {0, 200}, {30, 200}};
    for (const pace_case &c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout) + ", pause " + std::to_string(c.pause_ms));
        const std::vector<cv::Mat> frames = {picture(8, 4, 10), picture(8, 4, 20), picture(8, 4, 30)};
        loopback_peer peer;
        for (const cv::Mat &frame : frames)
            peer.send(full_frame(frame)).pause(c.pause_ms);
        peer.close();
        settings_file config = small_frames(peer.port_text());
        // 7 differs from the 1 ms of the idle waits and from the usual 5, so the record tells the
        // wait after a frame from the others and proves that the setting is used.
        config.captureperiod = 7;
        config.timeout = c.timeout;
        write_config(config);
        peer.start();
        screen = fake_window();
        std::string output;
        EXPECT_EQ(run(&output), 1);  // the server closed
        EXPECT_EQ(output, "");
        std::vector<std::string> calls = loop_calls();
        // How many idle waits fall into a pause depends on timing, so they are taken out. What
        // remains must match exactly.
        calls.erase(std::remove(calls.begin(), calls.end(), "wait 1"), calls.end());
        EXPECT_EQ(calls, (std::vector<std::string>{"show 8x4", "wait 7", "show 8x4", "wait 7", "show 8x4", "wait 7",
                                                   "destroy"}));
        ASSERT_EQ(screen.shown.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ(cv::norm(screen.shown[i], frames[i], cv::NORM_INF), 0) << "frame " << i;
        expect_released();
    }
}

// While no data comes the window is served every IDLE_SERVICE_MS, and ESC
// there ends the run with 0 and nothing printed, before the first frame as
// after one, whatever the timeout setting (-1: wait without limit).
TEST_F(client_run, EscapeEndsAnIdleRun)
{
    struct idle_case {
        const char *name;
        bool frame_first;
        int timeout;
    } cases[] = {
        {"before the first frame, timeout 0", false, 0},
        {"after a frame, timeout 100", true, 100},
        {"after a frame, no time limit", true, -1},
    };
    for (const idle_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        if (c.frame_first)
            peer.send(full_frame(picture(8, 4, 10)));
        peer.pause(1500).close();  // a missed escape ends the run with 1, not a hang
        settings_file config = small_frames(peer.port_text());
        config.timeout = c.timeout;
        write_config(config);
        peer.start();
        screen = fake_window();
        // The escape is queued only at a 1 ms wait. The pause (5000) and the wait after a frame
        // (5) queue nothing, so they cannot end the run in its place.
        screen.on_wait = [&](int delay) {
            if (delay == 1)
                screen.keys.push_back(ESC_KEY);
        };
        std::string output;
        EXPECT_EQ(run(&output), 0);
        EXPECT_EQ(output, "");
        const std::vector<std::string> calls = loop_calls();
        // The shows are counted instead of comparing the whole list, because the number of idle
        // waits varies.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "show 8x4"), c.frame_first ? 1 : 0);
        expect_released();
    }
}

TEST_F(client_run, StreamFailureEndsTheRunWithOne)
{
    struct failure_case {
        const char *name;
        bytes last;         // sent after one good frame; empty: the server closes
        std::string output;
    } cases[] = {
        {"server closes", {}, ""},
        {"frame refused", frame_header(12, 4097, 1), MSG_RESOLUTION_ERROR},
        {"frame refused after a size change", frame_header(13 + 16 * 3, 5, 3), MSG_BAD_COMPRESSION},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        peer.send(full_frame(picture(8, 4, 1)));
        if (c.last.empty())
            peer.close();
        else
            peer.send(c.last);
        settings_file config = small_frames(peer.port_text());
        write_config(config);
        peer.start();
        // The new window has no keys queued, so no escape can end the run before the stream fails.
        screen = fake_window();
        std::string output;
        EXPECT_EQ(run(&output), 1);
        EXPECT_EQ(output, c.output);
        // The failing frame leaves neither a show nor a key wait. In the last case this holds
        // although its header already announced a picture of 5 x 3.
        EXPECT_EQ(loop_calls(), (std::vector<std::string>{"show 8x4", "wait 5", "destroy"}));
        expect_released();
    }
}

TEST_F(client_run, ImageOfAnotherSizeIsShownAfterASizeChange)
{
    for (int windowresize : {0, 1}) {
        SCOPED_TRACE(windowresize);
        // A row of 5 pixels is 15 bytes where one of 8 is 24, so the row layout changes along with
        // the size, and the pixel comparison below covers both.
        const cv::Mat small = picture(5, 3, 40);
        loopback_peer peer;
        peer.send(full_frame(picture(8, 4, 30))).send(full_frame(small)).send(full_frame(picture(8, 4, 50))).close();
        settings_file config = small_frames(peer.port_text());
        config.windowresize = windowresize;
        write_config(config);
        peer.start();
        screen = fake_window();
        screen.keys = {-1, -1, -1, 27};
        std::string output;
        EXPECT_EQ(run(&output), 0);
        // The first frame has the configured size and asks for no resize. Later each change of
        // size, to 5 x 3 and back, resizes the window before the new picture is shown, and only if
        // windowresize is set.
        std::vector<std::string> expected = {"show 8x4", "wait 5"};
        if (windowresize)
            expected.push_back("resize 5 3");
        expected.insert(expected.end(), {"show 5x3", "wait 5"});
        if (windowresize)
            expected.push_back("resize 8 4");
        expected.insert(expected.end(), {"show 8x4", "wait 5", "destroy"});
        EXPECT_EQ(loop_calls(), expected);
        // Stops the test if a picture is missing, since shown[1] is read next.
        ASSERT_EQ(screen.shown.size(), 3u);
        EXPECT_EQ(cv::norm(screen.shown[1], small, cv::NORM_INF), 0);
        expect_released();
    }
}

TEST_F(client_run, EmptyPictureIsNotShownButItsKeyWaitRuns)
{
    loopback_peer peer;
    // Each empty frame has one side of zero, first the width, then the height, and follows a real
    // picture that must not be shown a second time.
    peer.send(full_frame(picture(8, 4, 60)))
        .send(frame_header(12, 0, 4))
        .send(full_frame(picture(8, 4, 70)))
        .send(frame_header(12, 8, 0))
        .close();
    settings_file config = small_frames(peer.port_text());
    write_config(config);
    peer.start();
    screen.keys = {-1, -1, -1, -1, 27};  // escape in the wait after the last, empty frame
    std::string output;
    EXPECT_EQ(run(&output), 0);
    EXPECT_EQ(output, "");
    // The second "wait 5" of each pair belongs to an empty frame: it has no show before it.
    EXPECT_EQ(loop_calls(),
              (std::vector<std::string>{"show 8x4", "wait 5", "wait 5", "show 8x4", "wait 5", "wait 5", "destroy"}));
    expect_released();
}

TEST_F(client_run, DatagramRunGreetsThenShowsFrames)
{
    const cv::Mat frame = picture(8, 4, 80);
    loopback_peer peer(true);
    // Queued ahead of the frame, so the peer deals with the client's greetings before it sends a
    // picture.
    answer_greetings(peer);
    peer.send(full_frame(frame)).close();
    settings_file config = small_frames(peer.port_text());
    config.udp = 1;
    write_config(config);
    peer.start();
    screen.keys = {-1, 27};
    std::string output;
    EXPECT_EQ(run(&output), 0);
    EXPECT_EQ(output, "");
    ASSERT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(cv::norm(screen.shown[0], frame, cv::NORM_INF), 0);
    expect_released();
    // The peer is finished before its record is read. The client must have sent exactly two
    // greetings and nothing else, the end of the run included.
    peer.finish();
    EXPECT_EQ(peer.received(), (std::vector<bytes>{GREETING_DATAGRAM, GREETING_DATAGRAM}));
}

}  // namespace
