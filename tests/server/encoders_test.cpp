// The encoding workers: pictures handed over come back framed, each once,
// with their numbers; a camera's YUYV is encoded from its planes; the
// workers take no more than they can encode at once.

#include "server/encoders.h"
#include "tests/server/running_server.h"
#include "tests/support/peer.h"
#include "wire/stamp.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

server_options jpeg_options(framing_kind framing)
{
    server_options options;
    reset_server_options(options);
    options.framing = framing;
    options.codec = CODEC_JPEG;
    options.quality = 85;
    return options;
}

// A grey YUYV picture, luma rising from left to right.
source_picture yuyv_picture(int width, int height)
{
    source_picture picture;
    picture.kind = PICTURE_YUYV;
    picture.data.create(height, width, CV_8UC2);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.data.at<cv::Vec2b>(y, x) = cv::Vec2b(static_cast<unsigned char>(16 + x * 219 / width), 128);
    picture.width = width;
    picture.height = height;
    return picture;
}

// Waits (bounded) until n frames came back, taking them.
std::vector<encoded_picture> take_all(encoder_pool &pool, std::size_t n)
{
    std::vector<encoded_picture> all;
    for (int turns = 0; turns < 100 && all.size() < n; turns++) {
        pollfd wake = {pool.wake_fd(), POLLIN, 0};
        poll(&wake, 1, 100);
        for (encoded_picture &made : pool.take())
            all.push_back(std::move(made));
    }
    return all;
}

// The JPEG of a compressed frame.
cv::Mat decoded_frame(const sendable &frame)
{
    const bytes whole = frame.frame.joined();
    const std::vector<unsigned char> jpeg(whole.begin() + 12, whole.end());
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

TEST(EncoderPool, EveryPictureComesBackFramedOnceWithItsNumber)
{
    const server_options options = jpeg_options(FRAMING_COMPRESSED);
    encoder_pool pool(2, options, 0, 0);
    ASSERT_GE(pool.wake_fd(), 0);
    EXPECT_TRUE(pool.has_room());
    pool.submit(7, yuyv_picture(64, 48));
    cv::Mat bgr(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));
    pool.submit(8, bgr_picture(bgr));
    // Two workers, two pictures: no room for a third until one is taken.
    EXPECT_FALSE(pool.has_room());
    std::vector<encoded_picture> all = take_all(pool, 2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].number, 7);
    EXPECT_EQ(all[1].number, 8);
    EXPECT_EQ(pool.in_flight(), 0);
    EXPECT_TRUE(pool.has_room());
    for (const encoded_picture &made : all) {
        ASSERT_TRUE(made.frame) << made.error;
        EXPECT_EQ(made.frame->number, made.number);
        const cv::Mat picture = decoded_frame(*made.frame);
        ASSERT_EQ(picture.size(), cv::Size(64, 48));
    }
    // The YUYV ramp: black at the left, near white at the right.
    const cv::Mat ramp = decoded_frame(*all[0].frame);
    EXPECT_LT(ramp.at<cv::Vec3b>(24, 1)[1], 20);
    EXPECT_GT(ramp.at<cv::Vec3b>(24, 62)[1], 235);
    // The BGR picture stays red.
    const cv::Vec3b red = decoded_frame(*all[1].frame).at<cv::Vec3b>(24, 32);
    EXPECT_GT(red[2], 240);
    EXPECT_LT(red[0], 15);
    // Nothing more comes.
    EXPECT_TRUE(pool.take().empty());
}

// What cannot be framed comes back saying so: a JPEG that does not decode
// is passed over, a picture the encoder refuses is an error.
TEST(EncoderPool, AJpegThatDoesNotDecodeIsPassedOverAndARefusedPictureIsAnError)
{
    const server_options options = jpeg_options(FRAMING_MULTIPART);
    encoder_pool pool(1, options, 0, 0);
    source_picture broken;
    broken.kind = PICTURE_JPEG;
    broken.data = cv::Mat(1, 4, CV_8UC1, cv::Scalar(0xFF));
    broken.width = 64;
    broken.height = 48;
    pool.submit(1, broken);
    std::vector<encoded_picture> all = take_all(pool, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].passed_over);
    EXPECT_FALSE(all[0].frame);

    source_picture odd = yuyv_picture(64, 48);
    odd.width = 63;  // a YUYV width its samples cannot have
    pool.submit(2, odd);
    all = take_all(pool, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].frame);
    EXPECT_NE(all[0].error.find("odd"), std::string::npos) << all[0].error;
}

// A size asked for, or a stamp, takes a YUYV picture through BGR; the
// picture served is at the size asked for.
TEST(EncoderPool, ASizeAskedForIsServed)
{
    const server_options options = jpeg_options(FRAMING_COMPRESSED);
    encoder_pool pool(1, options, 32, 24);
    EXPECT_FALSE(encodes_from_yuv(yuyv_picture(64, 48), options, 32, 24));
    EXPECT_TRUE(encodes_from_yuv(yuyv_picture(64, 48), options, 64, 48));
    pool.submit(1, yuyv_picture(64, 48));
    const std::vector<encoded_picture> all = take_all(pool, 1);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].frame) << all[0].error;
    EXPECT_EQ(decoded_frame(*all[0].frame).size(), cv::Size(32, 24));
}

// A network camera on loopback: one client, HTTP multipart JPEG at 25
// pictures a second, each with its number stamped into it; last_sent is the
// newest number sent.
class stamped_camera {
public:
    stamped_camera()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback_address(0);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~stamped_camera()
    {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cam"; }
    std::atomic<int> last_sent{-1};

private:
    void serve()
    {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        char request[4096];
        const ssize_t asked = recv(client, request, sizeof request, 0);
        (void)asked;
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=cam\r\n\r\n";
        bool up = send(client, header.data(), header.size(), MSG_NOSIGNAL) > 0;
        for (int n = 0; up && !stopping_ && n < 2000; n++) {
            cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(90, 140, 60));
            draw_stamp(picture, static_cast<unsigned>(n));
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
            std::string part = "--cam\r\nContent-type: image/jpeg\r\nContent-length: " + std::to_string(jpeg.size()) +
                               "\r\n\r\n";
            part.append(jpeg.begin(), jpeg.end());
            part += "\r\n";
            up = send(client, part.data(), part.size(), MSG_NOSIGNAL) > 0;
            last_sent = n;
            usleep(40000);
        }
        close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A viewer of compressed PNG frames: the number stamped into the next one.
int next_stamp(int fd)
{
    auto receive = [fd](unsigned char *into, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd, into + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    unsigned char header[12];
    if (!receive(header, sizeof header))
        return -2;
    std::uint32_t words[3];
    std::memcpy(words, header, sizeof words);
    if (words[0] != 0xFFFFFFFFu)
        return -3;
    std::vector<unsigned char> png(static_cast<std::size_t>(words[1]) * words[2]);
    if (!receive(png.data(), png.size()))
        return -2;
    return read_stamp(cv::imdecode(png, cv::IMREAD_COLOR));
}

int connect_viewer(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// While nobody watches nothing is framed; a viewer who comes after a pause
// gets the camera's newest picture first, not the one framed for the
// viewer before it. (PNG, so the camera's JPEG is decoded and framed by the
// workers, and the stamps read back exactly.)
TEST(EncoderPool, ANewViewersFirstPictureIsTheCamerasNewest)
{
    stamped_camera camera;
    server_options options;
    reset_server_options(options);
    options.source = SOURCE_STREAM;
    options.source_path = camera.url();
    options.framing = FRAMING_COMPRESSED;
    options.codec = CODEC_PNG;
    options.port = 0;
    options.quiet = true;
    running_server server(options);

    const int first = connect_viewer(server.port());
    ASSERT_GE(first, 0);
    int seen = -1;
    for (int i = 0; i < 5; i++)
        seen = next_stamp(first);
    EXPECT_GE(seen, 0);
    close(first);

    // A second of pictures passes with nobody watching.
    const int before = camera.last_sent;
    for (int i = 0; i < 100 && camera.last_sent < before + 25; i++)
        usleep(20000);
    const int second = connect_viewer(server.port());
    ASSERT_GE(second, 0);
    const int newest_then = camera.last_sent;
    const int stamp = next_stamp(second);
    close(second);
    EXPECT_GE(stamp, newest_then - 3) << "the first viewer's last was " << seen;
}

TEST(EncoderPool, WorkersFollowTheCoresUpToAFew)
{
    EXPECT_EQ(encoder_count(0), 1);
    EXPECT_EQ(encoder_count(2), 2);
    EXPECT_EQ(encoder_count(15), MOST_ENCODERS);
}

}  // namespace
