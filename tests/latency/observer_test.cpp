// The screen observer (bench/observer.cpp) on the real viewer under the X
// display: the viewer against QuillvaneSrv --stamp, the observer reading
// frame numbers off the window. Only the order is checked here; how late
// frames reach the screen is bench/latency.py's to measure, not a test's.

#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int SERVER_START_MS = scaled_ms(5000);
constexpr int FRAMES = 20;
constexpr int OBSERVER_SECONDS = 40;  // its own limit; it ends long before

// The viewer's window size, its settings' lines 3 and 4.
struct window_size {
    int width, height;
};

void PrintTo(const window_size &w, std::ostream *out)
{
    *out << w.width << "x" << w.height;
}

class ObserverOnViewer : public viewer_fixture, public testing::WithParamInterface<window_size> {
protected:
    void TearDown() override
    {
        kill_child(observer_);
        kill_child(server_);
        if (HasFailure() && !dir_.empty())
            std::printf("server stderr:\n%s\nobserver stderr:\n%s\n",
                        read_text(dir_ / "server_stderr.txt").c_str(),
                        read_text(dir_ / "observer_stderr.txt").c_str());
        viewer_fixture::TearDown();
    }

    // Starts the server with these flags on a free loopback port; its port
    // as its first notice names it, or -1 when it never said.
    int start_server(std::vector<std::string> flags)
    {
        flags.insert(flags.begin(), QUILLVANE_SERVER_PATH);
        flags.insert(flags.end(), {"--address", "127.0.0.1", "--port", "0"});
        if (start_child(server_, dir_, flags, "server_stdout.txt", "server_stderr.txt") != 0)
            return -1;
        const auto start = clock_type::now();
        while (elapsed_ms(start) < SERVER_START_MS && child_running(server_)) {
            const std::string said = read_text(dir_ / "server_stderr.txt");
            const std::size_t at = said.find(" on tcp 127.0.0.1:");
            if (at != std::string::npos)
                return std::atoi(said.c_str() + at + std::strlen(" on tcp 127.0.0.1:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // The numbers in the observer's lines, in the order it wrote them.
    std::vector<long> observed()
    {
        std::ifstream in(dir_ / "seen.txt");
        std::vector<long> numbers;
        long number = 0, at = 0;
        while (in >> number >> at)
            numbers.push_back(number);
        return numbers;
    }

    child_process server_;
    child_process observer_;
};

}  // namespace

// The observer finds the window "Client" as the viewer opens it, ends by
// itself when the window goes (the server stops after FRAMES frames, which
// ends the viewer), and has seen the numbers in the order they were sent,
// none twice and none that was not sent. A frame that followed another
// within one readback may be missed, so not all of them are required. The
// viewer's window is the pictures' size, or smaller or larger with the
// pictures scaled to fit it.
TEST_P(ObserverOnViewer, SeesTheStampedNumbersInOrder)
{
    // --prepare: the viewer gets the pictures from number 0 however late it
    // comes to take the first (a slow machine's server would otherwise skip
    // it ahead to a newer picture, past FRAMES - 1 at the end).
    const int port = start_server({"--stamp", "--prepare", "--frames", std::to_string(FRAMES), "--size", "640x480",
                                   "--framing", "compressed", "--fps", "10"});
    ASSERT_GT(port, 0);
    ASSERT_EQ(start_child(observer_, dir_,
                          {QUILLVANE_OBSERVER_PATH, "--name", "Client", "--count", std::to_string(FRAMES),
                           "--seconds", std::to_string(OBSERVER_SECONDS), "--out", "seen.txt"},
                          "observer_stdout.txt", "observer_stderr.txt"),
              0);
    settings_file s;
    s.port = std::to_string(port);
    s.videoimgwidth = GetParam().width;
    s.videoimgheight = GetParam().height;
    s.timeout = 100;
    start_viewer(s);
    skip_startup_pause();

    EXPECT_EQ(wait_child(observer_, (OBSERVER_SECONDS + 5) * 1000), 0);
    const std::vector<long> numbers = observed();
    EXPECT_GE(numbers.size(), static_cast<std::size_t>(FRAMES / 2)) << testing::PrintToString(numbers);
    for (std::size_t i = 0; i < numbers.size(); i++) {
        EXPECT_LT(numbers[i], FRAMES) << testing::PrintToString(numbers);
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << testing::PrintToString(numbers);
        }
    }
    wait_for_exit();
}

INSTANTIATE_TEST_SUITE_P(Windows, ObserverOnViewer,
                         testing::Values(window_size{640, 480}, window_size{400, 300}, window_size{900, 560}),
                         [](const testing::TestParamInfo<window_size> &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });
