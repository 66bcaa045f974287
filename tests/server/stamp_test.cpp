// Frame numbers drawn into the server's pictures: they must read back after
// whatever a picture goes through on its way to the screen (JPEG, PNG,
// scaling of the window), and nothing must read as a code where none is.

#include "server/server.h"
#include "wire/stamp.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

cv::Mat through_codec(const cv::Mat &picture, const std::string &extension, std::vector<int> parameters)
{
    std::vector<unsigned char> encoded;
    EXPECT_TRUE(cv::imencode(extension, picture, encoded, parameters));
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

cv::Mat scaled(const cv::Mat &picture, cv::Size size)
{
    cv::Mat out;
    cv::resize(picture, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

struct passage {
    const char *name;
    std::function<cv::Mat(const cv::Mat &)> apply;
};

const passage PASSAGES[] = {
    {"as drawn", [](const cv::Mat &p) { return p; }},
    {"JPEG quality 50", [](const cv::Mat &p) { return through_codec(p, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 50}); }},
    {"JPEG quality 85", [](const cv::Mat &p) { return through_codec(p, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 85}); }},
    {"PNG", [](const cv::Mat &p) { return through_codec(p, ".png", {}); }},
    {"scaled 2x", [](const cv::Mat &p) { return scaled(p, p.size() * 2); }},
    {"scaled 0.5x", [](const cv::Mat &p) { return scaled(p, cv::Size(p.cols / 2, p.rows / 2)); }},
    {"scaled to 333x251", [](const cv::Mat &p) { return scaled(p, cv::Size(333, 251)); }},
    {"JPEG quality 50, then scaled 0.5x", [](const cv::Mat &p) {
         return scaled(through_codec(p, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 50}), cv::Size(p.cols / 2, p.rows / 2));
     }},
};

TEST(Stamp, NumbersReadBackAfterEveryPassage)
{
    for (unsigned number : {0u, 1u, 12345u, 65535u}) {
        cv::Mat picture = pattern_frame(number, PATTERN_WIDTH, PATTERN_HEIGHT);
        draw_stamp(picture, number);
        for (const passage &p : PASSAGES) {
            SCOPED_TRACE(std::to_string(number) + ", " + p.name);
            EXPECT_EQ(read_stamp(p.apply(picture)), static_cast<int>(number));
        }
    }
}

// A reader may take just the band the code lies in, when it tells the
// picture's whole height.
TEST(Stamp, ReadsFromTheTopRowsAlone)
{
    for (int height : {480, 251, 960}) {
        SCOPED_TRACE(height);
        cv::Mat picture = scaled(pattern_frame(3, PATTERN_WIDTH, PATTERN_HEIGHT), cv::Size(PATTERN_WIDTH, height));
        draw_stamp(picture, 40000);
        const cv::Mat band = picture.rowRange(0, stamp_band_rows(height));
        EXPECT_EQ(read_stamp(band, height), 40000);
    }
}

// The number wraps at 16 bits.
TEST(Stamp, KeepsTheLow16Bits)
{
    cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    draw_stamp(picture, STAMP_MODULUS + 7);
    EXPECT_EQ(read_stamp(picture), 7);
}

// Pictures without a code: flat ones, the test pattern, noise, and black
// and white stripes that pass for guards but not for flat cells.
TEST(Stamp, NoCodeWhereNoneWasDrawn)
{
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, 0, 256);
    cv::Mat stripes(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int x = 0; x < stripes.cols; x += 8)
        stripes.colRange(x, x + 4).setTo(cv::Scalar(255, 255, 255));
    const std::vector<std::pair<const char *, cv::Mat>> pictures = {
        {"black", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0))},
        {"white", cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 255, 255))},
        {"pattern", pattern_frame(12345, PATTERN_WIDTH, PATTERN_HEIGHT)},
        {"noise", noise},
        {"stripes", stripes},
        {"too small to hold a code", cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 255, 255))},
        {"not BGR", cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))},
    };
    for (const auto &p : pictures) {
        SCOPED_TRACE(p.first);
        EXPECT_EQ(read_stamp(p.second), -1);
    }
}

}  // namespace
