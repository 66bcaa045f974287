// The encoding workers: pictures handed over come back framed, each once,
// with their numbers; a camera's YUYV is encoded from its planes; the
// workers take no more than they can encode at once.

#include "server/encoders.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <poll.h>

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

TEST(EncoderPool, WorkersFollowTheCoresUpToAFew)
{
    EXPECT_EQ(encoder_count(0), 1);
    EXPECT_EQ(encoder_count(2), 2);
    EXPECT_EQ(encoder_count(15), MOST_ENCODERS);
}

}  // namespace
