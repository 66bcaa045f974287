// Several viewers on one server, on loopback: each gets every picture right
// from its first frame, a viewer that stops reading holds nobody back, one
// viewer too many is refused at once, and a UDP viewer that greets again
// starts over from a full frame.
//
// The viewer's link and frame reader keep their state in globals, one
// viewer a process; so each real viewer here is this test program started
// again as a child (QUILLVANE_CHILD_VIEWER), which reads frames and checks
// them, and ends with status 0 when every one was right.

#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/server/running_server.h"
#include "tests/server/stderr_catcher.h"
#include "server/server.h"
#include "wire/stamp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr int WIDTH = 352;  // the smallest size at which the stamp's cells are 16 x 16
constexpr int HEIGHT = 240;
constexpr int CHILD_FRAMES = 40;
// A child's status when every frame was right: not 0, which a child that ran
// as a plain test program would end with too.
constexpr int CHILD_SAW_EVERY_FRAME = 10;

// The picture the server makes for number: the pattern with the number
// stamped across its top.
cv::Mat expected_picture(int number)
{
    cv::Mat picture = pattern_frame(number, WIDTH, HEIGHT);
    draw_stamp(picture, static_cast<unsigned>(number));
    return picture;
}

// ---------------------------------------------------------------------------
// The child: one viewer

// Reads CHILD_FRAMES frames as the viewer does and checks each against the
// picture its stamp names; numbers must rise. The exit status tells.
int run_child_viewer(int port, bool udp)
{
    if (!open_viewer(port, udp)) {
        std::fprintf(stderr, "child viewer: cannot connect\n");
        return 2;
    }
    int last = -1;
    for (int n = 0; n < CHILD_FRAMES; n++) {
        if (receive_frame() != 0) {
            std::fprintf(stderr, "child viewer: frame %d failed\n", n);
            return 3;
        }
        const int number = read_stamp(display_image.pixels);
        if (number <= last || display_image.width != WIDTH || display_image.height != HEIGHT ||
            cv::norm(display_image.pixels, expected_picture(number), cv::NORM_INF) != 0) {
            std::fprintf(stderr, "child viewer: frame %d (number %d after %d) is wrong\n", n, number, last);
            return 4;
        }
        last = number;
    }
    close_viewer();
    return CHILD_SAW_EVERY_FRAME;
}

// Runs the child's part when this process is a child, before the one test
// it is started with (gtest sets up its environments only when a test is to
// run).
class child_viewer_environment : public testing::Environment {
public:
    void SetUp() override
    {
        const char *port = std::getenv("QUILLVANE_CHILD_VIEWER");
        if (!port)
            return;
        const char *udp = std::getenv("QUILLVANE_CHILD_VIEWER_UDP");
        std::fflush(stdout);
        std::_Exit(run_child_viewer(std::atoi(port), udp && std::strcmp(udp, "1") == 0));
    }
};

const testing::Environment *const child_environment = testing::AddGlobalTestEnvironment(new child_viewer_environment);

// A child viewer of the server at port; its exit status comes from finish().
class child_viewer {
public:
    child_viewer(int port, bool udp)
    {
        std::vector<std::string> words = {"/proc/self/exe", "--gtest_filter=ChildViewer.StartsOnlyWhenAsked"};
        std::vector<std::string> environment;
        for (char **e = environ; *e; e++)
            environment.push_back(*e);
        environment.push_back("QUILLVANE_CHILD_VIEWER=" + std::to_string(port));
        environment.push_back(std::string("QUILLVANE_CHILD_VIEWER_UDP=") + (udp ? "1" : "0"));
        std::vector<char *> argv, envp;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string &e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
    }
    ~child_viewer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

    // Its exit status, once it ended; -1 when it could not start or died.
    int finish()
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// The server

server_options stamped_options(bool udp, framing_kind framing)
{
    server_options options;
    reset_server_options(options);
    options.udp = udp;
    options.framing = framing;
    options.fps = 100;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.port = 0;
    options.stamp = true;
    options.quiet = true;
    return options;
}

// A TCP connection to the server that reads nothing: a viewer stopped.
int connect_without_reading(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a child is started with; run as a test, it finds itself no child.
TEST(ChildViewer, StartsOnlyWhenAsked)
{
    EXPECT_EQ(std::getenv("QUILLVANE_CHILD_VIEWER"), nullptr);
}

struct viewers_case {
    const char *name;
    bool udp;
    framing_kind framing;
};

class ManyViewers : public testing::TestWithParam<viewers_case> {};

}  // namespace

// Three viewers at once each get the pictures exactly, from a full first
// frame, differential frames made against the picture each one holds.
TEST_P(ManyViewers, EachGetsEveryPictureRight)
{
    const viewers_case &c = GetParam();
    running_server server(stamped_options(c.udp, c.framing));
    child_viewer first(server.port(), c.udp);
    child_viewer second(server.port(), c.udp);
    child_viewer third(server.port(), c.udp);
    EXPECT_EQ(first.finish(), CHILD_SAW_EVERY_FRAME);
    EXPECT_EQ(second.finish(), CHILD_SAW_EVERY_FRAME);
    EXPECT_EQ(third.finish(), CHILD_SAW_EVERY_FRAME);
    EXPECT_EQ(server.stop(), SERVER_EXIT_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, ManyViewers,
                         testing::Values(viewers_case{"tcp_raw", false, FRAMING_RAW},
                                         viewers_case{"tcp_diff", false, FRAMING_DIFF},
                                         viewers_case{"udp_diff", true, FRAMING_DIFF}),
                         [](const testing::TestParamInfo<viewers_case> &info) { return std::string(info.param.name); });

// A viewer that reads nothing (stopped) fills its socket within a few raw
// frames; the others go on getting every picture right, and it is dropped
// once it has taken nothing for 10 s.
TEST(StoppedViewer, HoldsNobodyBackAndIsDroppedAfterTenSeconds)
{
    stderr_catcher caught;
    server_options options = stamped_options(false, FRAMING_RAW);
    options.quiet = false;
    running_server server(options);
    const int stopped = connect_without_reading(server.port());
    ASSERT_GE(stopped, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it fill up first
    child_viewer first(server.port(), false);
    child_viewer second(server.port(), false);
    EXPECT_EQ(first.finish(), CHILD_SAW_EVERY_FRAME);
    EXPECT_EQ(second.finish(), CHILD_SAW_EVERY_FRAME);
    EXPECT_TRUE(caught.wait_for(" took nothing for 10 s; dropped; waiting for the next one\n", 20)) << caught.text();
    close(stopped);
    EXPECT_EQ(server.stop(), SERVER_EXIT_OK);
}

// One viewer past --max-viewers is told on the server and closed at once,
// so that it ends instead of waiting; once a place is free, the next comes
// in.
TEST(ViewerLimit, OneTooManyIsRefusedAtOnce)
{
    stderr_catcher caught;
    server_options options = stamped_options(false, FRAMING_RAW);
    options.max_viewers = 2;
    options.quiet = false;
    running_server server(options);
    const int a = connect_without_reading(server.port());
    const int b = connect_without_reading(server.port());
    ASSERT_TRUE(caught.wait_for(" connected\n", 10));
    const int refused = connect_without_reading(server.port());
    ASSERT_GE(refused, 0);
    // The frames of the two admitted ones aside, the refused one reads the
    // end of its stream and nothing before it.
    unsigned char byte;
    EXPECT_EQ(recv(refused, &byte, 1, 0), 0) << "a refused viewer must be closed, not served";
    EXPECT_TRUE(caught.wait_for(" refused: 2 viewers already\n", 10)) << caught.text();
    close(refused);
    close(a);
    ASSERT_TRUE(caught.wait_for("left; 1 viewer on\n", 10)) << caught.text();
    child_viewer next(server.port(), false);
    EXPECT_EQ(next.finish(), CHILD_SAW_EVERY_FRAME);
    close(b);
    server.stop();
}

// A UDP viewer that greets again (it started over) is answered and starts
// from a full frame: with differential frames, anything else would leave it
// without the picture's still parts.
TEST(UdpViewer, GreetingAgainStartsOverWithAFullFrame)
{
    running_server server(stamped_options(true, FRAMING_DIFF));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    timeval wait = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const unsigned char hello[6] = {'H', 'E', 'L', 'L', 'O', 0};
    static unsigned char datagram[65536];
    const std::size_t full_payload = wire_row_bytes(WIDTH) * HEIGHT;

    // Reads datagrams up to the next greeting reply, then the header of the
    // frame after it: the length it gives (header and payload).
    auto payload_after_reply = [&]() -> long {
        for (;;) {
            const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
            if (n < 0)
                return -1;
            if (n != 3)
                continue;
            for (;;) {
                const ssize_t header = recv(fd, datagram, sizeof datagram, 0);
                if (header < 0)
                    return -1;
                if (header == 12) {
                    long length = 0;
                    std::memcpy(&length, datagram, 4);  // the first word, little-endian
                    return length;
                }
            }
        }
    };

    ASSERT_EQ(send(fd, hello, sizeof hello, 0), 6);
    ASSERT_EQ(send(fd, hello, sizeof hello, 0), 6);
    EXPECT_EQ(payload_after_reply(), static_cast<long>(12 + full_payload)) << "the first frame must be full";
    for (int i = 0; i < 200; i++)  // some frames on, differential ones among them
        ASSERT_GT(recv(fd, datagram, sizeof datagram, 0), 0);
    ASSERT_EQ(send(fd, hello, sizeof hello, 0), 6);
    EXPECT_EQ(payload_after_reply(), static_cast<long>(12 + full_payload)) << "greeting again must bring a full frame";
    close(fd);
    server.stop();
}
