// What the two ways of decoding a JPEG frame cost, beside the copy HighGUI
// makes of every shown picture: the viewer's (libjpeg-turbo's accurate
// inverse DCT and smooth chroma upsampling, colour-converted to BGR rows,
// the pixels OpenCV's own decoder gives) and the way GStreamer's jpegdec
// decodes by default (the fast, less accurate inverse DCT, handing out the
// YUV planes as they are). For the latency figures of docs/PERFORMANCE.md.
//
// Usage: decode_choices [REPEATS]   (default 300 a picture size)
// Prints the median time of each way at 640x480 and 1920x1080, the moving
// test pattern with its frame stamp, JPEG quality 85.

#include "server/server.h"
#include "wire/stamp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double median_us(int repeats, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; i++) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
    return times[repeats / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    cv::setNumThreads(0);  // as the viewer runs
    tjhandle decoder = tjInitDecompress();
    std::printf("%-10s %14s %14s %14s\n", "size", "viewer BGR us", "peer YUV us", "BGR->RGB us");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
        cv::Mat picture = pattern_frame(7, size.width, size.height);
        draw_stamp(picture, 7);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});

        // The display image's padded rows: 3 x width rounded up to 4.
        const int step = (3 * size.width + 3) & ~3;
        std::vector<unsigned char> bgr(static_cast<std::size_t>(step) * size.height);
        const double viewer = median_us(repeats, [&] {
            tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), size.width, step, size.height, TJPF_BGR, 0);
        });
        std::vector<unsigned char> yuv(tjBufSizeYUV2(size.width, 4, size.height, TJSAMP_420));
        const double peer = median_us(repeats, [&] {
            tjDecompressToYUV2(decoder, jpeg.data(), jpeg.size(), yuv.data(), size.width, 4, size.height,
                               TJFLAG_FASTDCT);
        });
        const cv::Mat shown(size, CV_8UC3, bgr.data(), step);
        cv::Mat rgb;
        const double copy = median_us(repeats, [&] { cv::cvtColor(shown, rgb, cv::COLOR_BGR2RGB); });
        std::printf("%4dx%-5d %14.0f %14.0f %14.0f\n", size.width, size.height, viewer, peer, copy);
    }
    tjDestroy(decoder);
    return 0;
}
