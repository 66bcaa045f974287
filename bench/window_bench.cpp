// window_bench: what showing one frame costs, through the real HighGUI
// window on an X display (run it under xvfb-run): the window's show() and
// a 1 ms key wait, in which HighGUI paints the picture, for a frame of the
// image area's size (handed on as it is) and for frames stretched or
// shrunk to it. The CPU time is the figure (the wall time holds the key
// wait's sleep); the X server's own work is not in it.
//
// Usage: xvfb-run -a build/window_bench [--benchmark_... flags]

#include "app/client.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

namespace {

struct window_size {
    int frame_width, frame_height, area_width, area_height;
};

const window_size SIZES[] = {
    {640, 480, 640, 480},      // the area's size: no stretching
    {321, 240, 640, 480},      // stretched
    {5, 2, 640, 480},          // stretched from a tiny frame
    {900, 560, 640, 480},      // shrunk
    {1920, 1080, 1920, 1080},  // the area's size
    {1280, 720, 1920, 1080},   // stretched
};

void show_frame(benchmark::State &state)
{
    const window_size &s = SIZES[state.range(0)];
    client_window &window = highgui_window();
    window.create();
    window.move(0, 0);
    window.resize(s.area_width, s.area_height);
    window.wait_key(200);  // the window comes up and takes its size
    cv::Mat picture(s.frame_height, s.frame_width, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    window.show(picture);
    window.wait_key(50);
    for (auto _ : state) {
        // One pixel changed per frame, so that no layer can skip a repaint.
        picture.at<cv::Vec3b>(0, 0)[0]++;
        window.show(picture);
        window.wait_key(1);
    }
    state.SetLabel(std::to_string(s.frame_width) + "x" + std::to_string(s.frame_height) + " in " +
                   std::to_string(s.area_width) + "x" + std::to_string(s.area_height));
    window.destroy();
    window.wait_key(50);
}

}  // namespace

BENCHMARK(show_frame)->DenseRange(0, sizeof SIZES / sizeof SIZES[0] - 1)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    cv::setNumThreads(0);  // as the viewer runs
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
