// The pictures the benchmark frames are made of (see bench.h).

#include "bench/bench.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

// Makes repeatable test pictures, varies them and encodes them. A picture starts as a smooth
// gradient, gets seeded random shapes and a blur, and ends with noise; a second function copies a
// picture and alters a chosen number of its pixels, and a third turns one into image file bytes.
// They share no state: the seeds passed in drive all the randomness.
cv::Mat natural_picture(int width, int height, unsigned seed)
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; y++) {
        cv::Vec3b *row = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; x++)
            row[x] = cv::Vec3b(static_cast<unsigned char>(30 + 180 * x / width),
                               static_cast<unsigned char>(50 + 150 * y / height),
                               static_cast<unsigned char>(70 + 160 * (x + y) / (width + height)));
    }

    // A few dozen shapes at 1920 x 1080, fewer on smaller pictures, so that
    // edges cover a similar share of every size.
    cv::RNG rng(seed);
    const int side = std::min(width, height);
    // 1920 x 1080 gives 12 + 34 = 46 shapes, 640 x 480 gives 12 + 5 = 17.
    const int shapes = 12 + width * height / 60000;
    for (int i = 0; i < shapes; i++) {
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        // The upper bound is exclusive: a side of 1080 gives radii from 28 to 181. The added 1 and
        // 2 keep the radius positive and the range non-empty on tiny pictures.
        const int radius = rng.uniform(side / 40 + 1, side / 6 + 2);
        switch (i % 4) {
        case 0:
            cv::circle(picture, centre, radius, colour, cv::FILLED, cv::LINE_AA);
            break;
        case 1:
            cv::rectangle(picture, cv::Rect(centre.x, centre.y, 2 * radius, radius), colour, cv::FILLED,
                          cv::LINE_AA);
            break;
        case 2:
            cv::ellipse(picture, centre, cv::Size(radius, radius / 2 + 1), rng.uniform(0, 180), 0, 360, colour,
                        std::max(1, side / 200), cv::LINE_AA);
            break;
        default:
            cv::line(picture, centre, cv::Point(rng.uniform(0, width), rng.uniform(0, height)), colour,
                     std::max(1, side / 150), cv::LINE_AA);
            break;
        }
    }
    // Blurring has to come before the noise, which it would otherwise smooth away.
    cv::GaussianBlur(picture, picture, cv::Size(5, 5), 0);

    // Sensor-like noise: what keeps an encoder from finding flat areas.
    cv::Mat noise(height, width, CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    // Signed 16-bit sums can leave 0 to 255; converting back clamps them, so 2 - 5 ends as 0
    // rather than wrapping to 253.
    cv::Mat wide;
    picture.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(picture, CV_8UC3);
    return picture;
}

cv::Mat with_changed_pixels(const cv::Mat &before, std::size_t count, unsigned seed)
{
    cv::Mat after = before.clone();
    const int width = before.cols;
    // Shuffling one index per pixel makes the first count entries distinct, so no pixel is altered
    // twice and turned back.
    std::vector<int> pixels(static_cast<std::size_t>(before.rows) * static_cast<std::size_t>(width));
    std::iota(pixels.begin(), pixels.end(), 0);
    std::mt19937 random(seed);
    std::shuffle(pixels.begin(), pixels.end(), random);
    count = std::min(count, pixels.size());
    for (std::size_t i = 0; i < count; i++) {
        // At width 1920, index 1925 is row 1, column 5.
        cv::Vec3b &p = after.at<cv::Vec3b>(pixels[i] / width, pixels[i] % width);
        // 255 - v never equals v, so the pixel always changes.
        p = cv::Vec3b(static_cast<unsigned char>(255 - p[0]), p[2], p[1]);
    }
    return after;
}

// Quality applies only to exactly ".jpg"; other extensions use the encoder's defaults. Empty bytes
// mean failure, whether the encoder returned false or threw.
bytes encoded_picture(const cv::Mat &picture, const char *extension, int quality)
{
    bytes out;
    std::vector<int> parameters;
    if (std::string(extension) == ".jpg")
        parameters = {cv::IMWRITE_JPEG_QUALITY, quality};
    try {
        if (!cv::imencode(extension, picture, out, parameters))
            out.clear();
    } catch (const cv::Exception &) {
        out.clear();
    }
    return out;
}
