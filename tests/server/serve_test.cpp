// The real server against the viewer's own link and frame reader, on
// loopback: TCP and UDP, every framing, and a second viewer after the first.

#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/server/running_server.h"
#include "tests/server/scratch_folder.h"
#include "tests/server/stderr_catcher.h"
#include "server/server.h"
#include "wire/stamp.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// A server of the pattern at WIDTH x HEIGHT on a free loopback port, as
// fast as the link goes, with no notices.
server_options pattern_options(bool udp, framing_kind framing, codec_kind codec, long long frames, int repeat = 0)
{
    server_options options;
    reset_server_options(options);
    options.udp = udp;
    options.framing = framing;
    options.codec = codec;
    options.frames = frames;
    options.repeat = repeat;
    options.fps = 0;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.port = 0;
    options.quiet = true;
    return options;
}

// A viewer that joins a differential stream late holds no picture: its
// first frames must bring the whole still background of the pattern, not
// only the pixels that changed since the last viewer's frame.
void expect_whole_background(const cv::Mat &still)
{
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(receive_frame(), 0);
        ASSERT_EQ(display_image.height, HEIGHT);
        EXPECT_EQ(cv::norm(display_image.pixels.rowRange(HEIGHT * 3 / 4, HEIGHT), still, cv::NORM_INF), 0)
            << "frame " << n;
    }
}

struct smoke_case {
    const char *name;
    bool udp;
    framing_kind framing;
    codec_kind codec;
    double least_psnr;  // 0: the picture must arrive exactly
};

// In failure messages and test lists, a case by its name, not its bytes.
void PrintTo(const smoke_case &c, std::ostream *out)
{
    *out << c.name;
}

class ServerSmoke : public testing::TestWithParam<smoke_case> {};

// Names the cases of a suite whose parameter is "over UDP".
std::string link_name(const testing::TestParamInfo<bool> &info)
{
    return info.param ? "udp" : "tcp";
}

}  // namespace

// The viewer shows every frame the server sends, in order, and the server
// ends with status 0 after --frames.
TEST_P(ServerSmoke, ViewerShowsEveryFrameInOrder)
{
    const smoke_case &c = GetParam();
    constexpr int FRAMES = 6;
    running_server server(pattern_options(c.udp, c.framing, c.codec, FRAMES));
    ASSERT_TRUE(open_viewer(server.port(), c.udp));
    for (int n = 0; n < FRAMES; n++) {
        ASSERT_EQ(receive_frame(), 0) << "frame " << n;
        ASSERT_EQ(display_image.width, WIDTH);
        ASSERT_EQ(display_image.height, HEIGHT);
        EXPECT_EQ(settings.videoimgwidth, WIDTH);
        const cv::Mat expected = pattern_frame(n, WIDTH, HEIGHT);
        if (c.least_psnr == 0)
            EXPECT_EQ(cv::norm(display_image.pixels, expected, cv::NORM_INF), 0) << "frame " << n;
        else
            EXPECT_GT(cv::PSNR(display_image.pixels, expected), c.least_psnr) << "frame " << n;
    }
    EXPECT_EQ(server.finish(), SERVER_EXIT_OK);
    close_viewer();
}

INSTANTIATE_TEST_SUITE_P(
    Framings, ServerSmoke,
    testing::Values(smoke_case{"tcp_raw", false, FRAMING_RAW, CODEC_JPEG, 0},
                    smoke_case{"tcp_diff", false, FRAMING_DIFF, CODEC_JPEG, 0},
                    smoke_case{"tcp_compressed_png", false, FRAMING_COMPRESSED, CODEC_PNG, 0},
                    smoke_case{"tcp_multipart_jpeg", false, FRAMING_MULTIPART, CODEC_JPEG, 25},
                    smoke_case{"udp_raw", true, FRAMING_RAW, CODEC_JPEG, 0},
                    smoke_case{"udp_diff", true, FRAMING_DIFF, CODEC_JPEG, 0},
                    smoke_case{"udp_multipart_png", true, FRAMING_MULTIPART, CODEC_PNG, 0}),
    [](const testing::TestParamInfo<smoke_case> &info) { return std::string(info.param.name); });

class SecondViewer : public testing::TestWithParam<bool> {};

// After the first viewer leaves, the next one starts from nothing: it must
// get a full frame, or its picture would lack the still background that only
// a full frame carries.
TEST_P(SecondViewer, StartsWithAFullFrame)
{
    const bool udp = GetParam();
    running_server server(pattern_options(udp, FRAMING_DIFF, CODEC_JPEG, 0));
    const cv::Mat still = pattern_frame(0, WIDTH, HEIGHT).rowRange(HEIGHT * 3 / 4, HEIGHT);

    ASSERT_TRUE(open_viewer(server.port(), udp));
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(receive_frame(), 0);
        EXPECT_EQ(cv::norm(display_image.pixels, pattern_frame(n, WIDTH, HEIGHT), cv::NORM_INF), 0);
    }
    close_viewer();

    ASSERT_TRUE(open_viewer(server.port(), udp));
    expect_whole_background(still);
    close_viewer();
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Links, SecondViewer, testing::Values(false, true), link_name);

// A UDP viewer says nothing when it quits; the server learns of it from the
// network's report that the viewer's port is closed, says so as it does for
// a TCP viewer, and serves the next one to greet from a full frame.
TEST(UdpViewer, ThatQuitsIsNoticedAndTheNextOneStartsWithAFullFrame)
{
    stderr_catcher caught;
    server_options options = pattern_options(true, FRAMING_DIFF, CODEC_JPEG, 0);
    options.quiet = false;
    running_server server(options);
    const cv::Mat still = pattern_frame(0, WIDTH, HEIGHT).rowRange(HEIGHT * 3 / 4, HEIGHT);

    ASSERT_TRUE(open_viewer(server.port(), true));
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(receive_frame(), 0);
    close_viewer();
    ASSERT_TRUE(caught.wait_for(" left; waiting for the next one", 20)) << caught.text();
    const std::string said = caught.text();
    const std::size_t from = said.find("viewer 127.0.0.1:");
    const std::size_t to = said.find(" greeted", from);
    ASSERT_NE(to, std::string::npos) << said;
    EXPECT_NE(said.find(said.substr(from, to - from) + " left; waiting for the next one\n"), std::string::npos)
        << said;

    ASSERT_TRUE(open_viewer(server.port(), true));
    expect_whole_background(still);
    close_viewer();
    server.stop();
}

// An image file cut short while it is being served is passed over with one
// notice, and the viewer is served on from the others.
TEST(ImageStream, GoesOnPastAFileCutShortWithOneNotice)
{
    scratch_folder folder("serve_images");
    const cv::Mat first = pattern_frame(0, WIDTH, HEIGHT);
    ASSERT_TRUE(cv::imwrite(folder.at("a.png"), first));
    ASSERT_TRUE(cv::imwrite(folder.at("b.png"), pattern_frame(1, WIDTH, HEIGHT)));
    stderr_catcher caught;
    constexpr int FRAMES = 5;
    server_options options = pattern_options(false, FRAMING_RAW, CODEC_JPEG, FRAMES);
    options.source = SOURCE_IMAGES;
    options.image_paths = {folder.path.string()};
    options.quiet = false;
    running_server server(options);
    std::ofstream(folder.at("b.png"), std::ios::binary | std::ios::trunc) << "\x89PNG\r\n\x1a\n";

    ASSERT_TRUE(open_viewer(server.port(), false));
    for (int n = 0; n < FRAMES; n++) {
        ASSERT_EQ(receive_frame(), 0) << "frame " << n;
        ASSERT_EQ(display_image.height, HEIGHT);
        EXPECT_EQ(cv::norm(display_image.pixels, first, cv::NORM_INF), 0) << "frame " << n;
    }
    EXPECT_EQ(server.finish(), SERVER_EXIT_OK);
    close_viewer();
    caught.release();
    const std::string said = caught.text();
    const std::string notice = "images " + folder.at("b.png") + ": the file is cut short; skipped\n";
    const std::size_t at = said.find(notice);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(notice, at + 1), std::string::npos) << said;
}

class RepeatedFrames : public testing::TestWithParam<bool> {};

// --repeat 3 sends pictures 0, 1, 2, 0, 1, 2 ... made once. Differential
// frames must still land on the right picture across the turn from 2 back
// to 0, and a second viewer must start again from a full frame of picture 0.
TEST_P(RepeatedFrames, FirstPicturesComeRoundAgainFromAFullFrame)
{
    const bool udp = GetParam();
    constexpr int REPEAT = 3;
    running_server server(pattern_options(udp, FRAMING_DIFF, CODEC_JPEG, 0, REPEAT));
    for (int viewer = 0; viewer < 2; viewer++) {
        ASSERT_TRUE(open_viewer(server.port(), udp));
        for (int n = 0; n < 2 * REPEAT + 2; n++) {
            ASSERT_EQ(receive_frame(), 0) << "viewer " << viewer << " frame " << n;
            ASSERT_EQ(display_image.height, HEIGHT);
            EXPECT_EQ(cv::norm(display_image.pixels, pattern_frame(n % REPEAT, WIDTH, HEIGHT), cv::NORM_INF), 0)
                << "viewer " << viewer << " frame " << n;
        }
        close_viewer();
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Links, RepeatedFrames, testing::Values(false, true), link_name);

// The datagram conversation seen one datagram at a time: anything but a
// greeting goes unanswered, each greeting gets exactly one 3-byte reply, and
// only after the second do frames come, cut where the viewer's reads end.
TEST(UdpGreeting, EachGreetingGetsOneThreeByteReplyThenFramesFollow)
{
    running_server server(pattern_options(true, FRAMING_RAW, CODEC_JPEG, 1));
    reset_settings();
    std::snprintf(settings.port, sizeof settings.port, "%d", server.port());
    settings.timeout = 300;
    ASSERT_EQ(open_udp_link(), 0);
    const unsigned char hello[6] = {'H', 'E', 'L', 'L', 'O', 0};
    unsigned char datagram[65536];

    ASSERT_EQ(send_exact("HELLO", 5), LINK_OK);  // no NUL: not a greeting
    EXPECT_EQ(wait_readable(), 0);
    for (int greeting = 0; greeting < 2; greeting++) {
        ASSERT_EQ(send_exact(hello, 6), LINK_OK);
        EXPECT_EQ(link_recv(datagram, sizeof datagram), 3) << "reply to greeting " << greeting;
        if (greeting == 0) {
            EXPECT_EQ(wait_readable(), 0) << "a frame came before the second greeting";
        }
    }

    EXPECT_EQ(link_recv(datagram, sizeof datagram), 12);
    const std::size_t payload = wire_row_bytes(WIDTH) * HEIGHT;
    std::size_t received = 0;
    while (received < payload) {
        const long n = link_recv(datagram, sizeof datagram);
        ASSERT_GT(n, 0);
        EXPECT_LE(n, 16384);  // the default datagram size
        received += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, payload);
    EXPECT_EQ(server.finish(), SERVER_EXIT_OK);
    close_link();
}

namespace {

struct stamp_case {
    const char *name;
    bool udp;
    framing_kind framing;
    codec_kind codec;
    bool prepare = false;  // --prepare: every frame made before serving
};

void PrintTo(const stamp_case &c, std::ostream *out)
{
    *out << c.name;
}

class StampedFrames : public testing::TestWithParam<stamp_case> {};

}  // namespace

// --stamp-log: every frame the viewer gets carries its number, whatever the
// framing and the link, made as it goes or all beforehand (--prepare), and
// the log has a line for each, its send times never going back.
TEST_P(StampedFrames, CarryTheirNumbersAndAreLogged)
{
    const stamp_case &c = GetParam();
    constexpr int FRAMES = 5;
    scratch_folder folder(std::string("stamp_") + c.name);
    server_options options = pattern_options(c.udp, c.framing, c.codec, FRAMES);
    options.width = 352;  // the smallest size at which the code's cells are 16 x 16
    options.height = 240;
    options.stamp = true;
    options.stamp_log = folder.at("sent.log");
    options.prepare = c.prepare;
    running_server server(options);
    ASSERT_TRUE(open_viewer(server.port(), c.udp));
    for (int n = 0; n < FRAMES; n++) {
        ASSERT_EQ(receive_frame(), 0) << "frame " << n;
        EXPECT_EQ(read_stamp(display_image.pixels), n);
    }
    EXPECT_EQ(server.finish(), SERVER_EXIT_OK);
    close_viewer();

    std::ifstream log(options.stamp_log);
    long long number = 0, sent_at = 0, last_sent_at = 0;
    int lines = 0;
    while (log >> number >> sent_at) {
        EXPECT_EQ(number, lines);
        EXPECT_GE(sent_at, last_sent_at);
        last_sent_at = sent_at;
        lines++;
    }
    EXPECT_EQ(lines, FRAMES);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, StampedFrames,
    testing::Values(stamp_case{"tcp_raw", false, FRAMING_RAW, CODEC_JPEG},
                    stamp_case{"tcp_diff", false, FRAMING_DIFF, CODEC_JPEG},
                    stamp_case{"tcp_compressed_jpeg", false, FRAMING_COMPRESSED, CODEC_JPEG},
                    stamp_case{"tcp_multipart_png", false, FRAMING_MULTIPART, CODEC_PNG},
                    stamp_case{"udp_diff", true, FRAMING_DIFF, CODEC_JPEG},
                    stamp_case{"udp_multipart_jpeg", true, FRAMING_MULTIPART, CODEC_JPEG},
                    stamp_case{"tcp_diff_prepared", false, FRAMING_DIFF, CODEC_JPEG, true},
                    stamp_case{"udp_multipart_jpeg_prepared", true, FRAMING_MULTIPART, CODEC_JPEG, true}),
    [](const testing::TestParamInfo<stamp_case> &info) { return std::string(info.param.name); });
