// A camera's YUYV picture made JPEG at quality 85, the two ways the server
// has had: converted to BGR by OpenCV and encoded by OpenCV (as before),
// and handed to libjpeg-turbo as planes (server/yuv_jpeg.h), with 4:2:0
// chroma (what the server sends) and with 4:2:2 (all the camera's chroma).
// One thread: OpenCV's own threads are turned off, so each figure is the
// CPU one picture takes.
//
//   build-bench/camera_encode [--benchmark_filter=...]

#include "server/yuv_jpeg.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <benchmark/benchmark.h>

namespace {

// vivid's colour bars as YUYV, with a soft ramp over them so that the
// blocks are not all flat.
cv::Mat camera_picture(int width, int height)
{
    cv::Mat bgr(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int bar = x * 8 / width;
            const int ramp = (x + y) % 64;
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>((bar & 1 ? 191 : 0) + ramp / 2),
                                                static_cast<unsigned char>((bar & 2 ? 0 : 191) + ramp / 3),
                                                static_cast<unsigned char>((bar & 4 ? 0 : 191) + ramp / 4));
        }
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    cv::Mat yuyv(height, width, CV_8UC2);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x += 2) {
            const cv::Vec3b a = yuv.at<cv::Vec3b>(y, x);
            const cv::Vec3b b = yuv.at<cv::Vec3b>(y, x + 1);
            // Video range, as a camera sends it.
            auto luma = [](int v) { return static_cast<unsigned char>(16 + v * 219 / 255); };
            auto tint = [](int v) { return static_cast<unsigned char>(128 + (v - 128) * 224 / 255); };
            yuyv.at<cv::Vec2b>(y, x) = cv::Vec2b(luma(a[0]), tint((a[1] + b[1]) / 2));
            yuyv.at<cv::Vec2b>(y, x + 1) = cv::Vec2b(luma(b[0]), tint((a[2] + b[2]) / 2));
        }
    return yuyv;
}

void through_bgr(benchmark::State &state)
{
    cv::setNumThreads(1);
    const cv::Mat yuyv = camera_picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<unsigned char> jpeg;
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void from_planes(benchmark::State &state, yuv_chroma chroma)
{
    const cv::Mat yuyv = camera_picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    yuv_picture picture;
    picture.data = yuyv.data;
    picture.size = yuyv.total() * yuyv.elemSize();
    picture.width = yuyv.cols;
    picture.height = yuyv.rows;
    yuv_jpeg_encoder encoder;
    bytes jpeg;
    std::string message;
    for (auto _ : state) {
        if (!encoder.encode(picture, 85, chroma, jpeg, message)) {
            state.SkipWithError(message.c_str());
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void planes_420(benchmark::State &state) { from_planes(state, CHROMA_420); }
void planes_422(benchmark::State &state) { from_planes(state, CHROMA_422); }

#define SIZES Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)
BENCHMARK(through_bgr)->SIZES;
BENCHMARK(planes_420)->SIZES;
BENCHMARK(planes_422)->SIZES;

}  // namespace

BENCHMARK_MAIN();
