// A camera's YUV pictures made JPEG from their planes: the picture a viewer
// decodes against OpenCV's conversion to BGR encoded at the same quality,
// the sizes and buffers refused, and the quality honoured.

#include "server/yuv_jpeg.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A camera's picture in video range: soft gradients in luma and chroma, and
// coloured blocks with hard edges, where chroma subsampling and range
// handling show most.
cv::Mat camera_yuyv(int width, int height)
{
    cv::Mat yuyv(height, width, CV_8UC2);
    for (int y = 0; y < height; y++) {
        unsigned char *row = yuyv.ptr<unsigned char>(y);
        for (int x = 0; x < width; x += 2) {
            const bool block = ((x / 48) + (y / 40)) % 3 == 0;
            const int luma = 16 + (219 * (x + y)) / (width + height);
            const int u = block ? 60 : 128 + (x * 80) / width - 40;
            const int v = block ? 200 : 128 + (y * 80) / height - 40;
            row[2 * x] = static_cast<unsigned char>(luma);
            row[2 * x + 1] = static_cast<unsigned char>(u);
            row[2 * x + 2] = static_cast<unsigned char>(std::min(235, luma + 3));
            row[2 * x + 3] = static_cast<unsigned char>(v);
        }
    }
    return yuyv;
}

yuv_picture of(const cv::Mat &samples, int width, int height, yuv_layout layout = YUV_YUYV)
{
    yuv_picture picture;
    picture.data = samples.data;
    picture.size = samples.total() * samples.elemSize();
    picture.width = width;
    picture.height = height;
    picture.layout = layout;
    return picture;
}

double mean_difference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar mean = cv::mean(difference);
    return (mean[0] + mean[1] + mean[2]) / 3;
}

cv::Mat decoded(const bytes &jpeg)
{
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

// What the server gave before: OpenCV's conversion to BGR, encoded by OpenCV.
cv::Mat through_bgr(const cv::Mat &bgr, int quality)
{
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

struct layout_case {
    const char *name;
    yuv_layout layout;
    yuv_chroma chroma;
};

class AsOpenCvSeesIt : public testing::TestWithParam<layout_case> {};

// The picture decoded is the one OpenCV's conversion gives, as near to it as
// OpenCV's own JPEG of it is, give or take a level.
TEST_P(AsOpenCvSeesIt, WithinALevelOfOpenCvsOwnJpeg)
{
    const int width = 640, height = 480;
    const cv::Mat yuyv = camera_yuyv(width, height);
    cv::Mat samples = yuyv, truth;
    if (GetParam().layout == YUV_NV12) {
        // The same picture as NV12: luma, then each two rows' chroma.
        samples.create(height * 3 / 2, width, CV_8UC1);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                samples.at<unsigned char>(y, x) = yuyv.at<cv::Vec2b>(y, x)[0];
        for (int y = 0; y < height / 2; y++)
            for (int x = 0; x < width; x++)
                samples.at<unsigned char>(height + y, x) = yuyv.at<cv::Vec2b>(2 * y, x)[1];
        cv::cvtColor(samples, truth, cv::COLOR_YUV2BGR_NV12);
    } else {
        cv::cvtColor(yuyv, truth, cv::COLOR_YUV2BGR_YUYV);
    }
    for (int quality : {50, 85, 95}) {
        SCOPED_TRACE(quality);
        yuv_jpeg_encoder encoder;
        bytes jpeg;
        std::string message;
        ASSERT_TRUE(encoder.encode(of(samples, width, height, GetParam().layout), quality, GetParam().chroma, jpeg,
                                   message))
            << message;
        const cv::Mat ours = decoded(jpeg);
        ASSERT_EQ(ours.cols, width);
        ASSERT_EQ(ours.rows, height);
        const cv::Mat theirs = through_bgr(truth, quality);
        EXPECT_LT(mean_difference(ours, truth), mean_difference(theirs, truth) + 1.0);
        EXPECT_LT(mean_difference(ours, theirs), 2.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AsOpenCvSeesIt,
                         testing::Values(layout_case{"yuyv_420", YUV_YUYV, CHROMA_420},
                                         layout_case{"yuyv_422", YUV_YUYV, CHROMA_422},
                                         layout_case{"nv12", YUV_NV12, CHROMA_420}),
                         [](const testing::TestParamInfo<layout_case> &info) { return std::string(info.param.name); });

// Video range is stretched to JPEG's full range: the camera's black (16) and
// white (235) are 0 and 255; samples said to be full range are kept.
TEST(YuvJpeg, VideoRangeIsStretchedAndFullRangeKept)
{
    struct range_case {
        int luma;
        bool full_range;
        int grey;
    };
    for (const range_case c : {range_case{16, false, 0}, range_case{235, false, 255}, range_case{126, false, 128},
                               range_case{235, true, 235}, range_case{16, true, 16}}) {
        SCOPED_TRACE(c.luma);
        SCOPED_TRACE(c.full_range);
        cv::Mat flat(32, 32, CV_8UC2, cv::Scalar(c.luma, 128));
        yuv_picture picture = of(flat, 32, 32);
        picture.full_range = c.full_range;
        yuv_jpeg_encoder encoder;
        bytes jpeg;
        std::string message;
        ASSERT_TRUE(encoder.encode(picture, 95, CHROMA_420, jpeg, message)) << message;
        const cv::Scalar mean = cv::mean(decoded(jpeg));
        for (int channel = 0; channel < 3; channel++)
            EXPECT_NEAR(mean[channel], c.grey, 1.5);
    }
}

// A lower quality gives a smaller file and a picture further from the
// camera's: the quality asked for is the one used.
TEST(YuvJpeg, QualityIsHonoured)
{
    const cv::Mat yuyv = camera_yuyv(320, 240);
    cv::Mat truth;
    cv::cvtColor(yuyv, truth, cv::COLOR_YUV2BGR_YUYV);
    yuv_jpeg_encoder encoder;
    std::string message;
    bytes low, high;
    ASSERT_TRUE(encoder.encode(of(yuyv, 320, 240), 20, CHROMA_420, low, message)) << message;
    ASSERT_TRUE(encoder.encode(of(yuyv, 320, 240), 95, CHROMA_420, high, message)) << message;
    EXPECT_LT(low.size() * 2, high.size());
    EXPECT_GT(mean_difference(decoded(low), truth), mean_difference(decoded(high), truth) + 1.0);
}

// An odd height is no trouble for either chroma (its last row stands alone);
// a padded stride is followed; the encoder is used again at another size.
TEST(YuvJpeg, OddHeightsAndPaddedRowsAreEncoded)
{
    yuv_jpeg_encoder encoder;
    for (const cv::Size size : {cv::Size(64, 33), cv::Size(2, 1), cv::Size(1280, 720), cv::Size(66, 35)}) {
        for (const yuv_chroma chroma : {CHROMA_420, CHROMA_422}) {
            SCOPED_TRACE(size);
            // Rows 16 bytes longer than the picture, the padding bright.
            cv::Mat padded(size.height, size.width + 8, CV_8UC2, cv::Scalar(235, 128));
            camera_yuyv(size.width, size.height).copyTo(padded(cv::Rect(0, 0, size.width, size.height)));
            yuv_picture picture = of(padded, size.width, size.height);
            picture.stride = static_cast<int>(padded.step);
            bytes jpeg;
            std::string message;
            ASSERT_TRUE(encoder.encode(picture, 85, chroma, jpeg, message)) << message;
            const cv::Mat ours = decoded(jpeg);
            ASSERT_EQ(ours.size(), size);
            cv::Mat truth;
            cv::cvtColor(camera_yuyv(size.width, size.height), truth, cv::COLOR_YUV2BGR_YUYV);
            EXPECT_LT(mean_difference(ours, truth), 6.0);
        }
    }
}

// What the encoder refuses, each with a line that says why.
TEST(YuvJpeg, RefusesWhatItCannotEncode)
{
    const cv::Mat yuyv = camera_yuyv(64, 48);
    struct refused_case {
        const char *why;
        yuv_picture picture;
        int quality;
        const char *said;
    };
    yuv_picture odd = of(yuyv, 63, 48);
    odd.stride = 128;
    yuv_picture narrow = of(yuyv, 64, 48);
    narrow.stride = 100;
    yuv_picture short_buffer = of(yuyv, 64, 48);
    short_buffer.size -= 1;
    yuv_picture nv12_short = of(yuyv, 64, 48, YUV_NV12);
    nv12_short.size = 64 * 48 + 64 * 23;
    yuv_picture none = of(yuyv, 64, 48);
    none.data = nullptr;
    const refused_case cases[] = {
        {"odd width", odd, 85, "odd"},
        {"no rows", of(yuyv, 64, 0), 85, "1 to 4096"},
        {"too wide", of(yuyv, 4098, 2), 85, "1 to 4096"},
        {"stride short of a row", narrow, 85, "shorter"},
        {"a byte short", short_buffer, 85, "needs"},
        {"NV12 chroma short", nv12_short, 85, "needs"},
        {"no data", none, 85, "needs"},
        {"quality 0", of(yuyv, 64, 48), 0, "quality"},
        {"quality 101", of(yuyv, 64, 48), 101, "quality"},
    };
    yuv_jpeg_encoder encoder;
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.why);
        bytes jpeg = {1, 2, 3};
        std::string message;
        EXPECT_FALSE(encoder.encode(c.picture, c.quality, CHROMA_420, jpeg, message));
        EXPECT_TRUE(jpeg.empty());
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
    }
    // And the encoder still works after them.
    bytes jpeg;
    std::string message;
    EXPECT_TRUE(encoder.encode(of(yuyv, 64, 48), 85, CHROMA_420, jpeg, message)) << message;
}

}  // namespace
