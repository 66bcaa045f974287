// What HighGUI alone costs a viewer: shows one picture after another in a
// window made as the client makes it (1:1, at the top left), each followed
// by the client's key wait, and nothing else: no link, no decoding.
// bench/e2e_viewer.py times it beside the viewer so that the share of the
// window and the key wait in a frame's cost can be told apart.
//
// Usage: highgui_baseline WIDTH HEIGHT FRAMES [DELAY_MS]

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FRAMES [DELAY_MS]\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const int frames = std::atoi(argv[3]);
    const int delay = argc > 4 ? std::atoi(argv[4]) : 1;
    if (width < 1 || height < 1 || frames < 0 || delay < 1) {
        std::fprintf(stderr, "%s: sizes and the delay must be positive\n", argv[0]);
        return 2;
    }

    cv::setNumThreads(0);  // as the viewer runs
    const char name[] = "Baseline";
    cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL);
    cv::moveWindow(name, 0, 0);
    cv::resizeWindow(name, width, height);

    // A picture with detail, changed a little every frame so that no layer
    // can skip a repaint.
    cv::Mat picture(height, width, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    for (int n = 0; n < frames; n++) {
        picture.at<cv::Vec3b>(n % height, n % width) = cv::Vec3b(n & 255, 0, 255);
        cv::imshow(name, picture);
        cv::waitKey(delay);
    }
    cv::destroyWindow(name);
    return 0;
}
