// A viewer that shows every frame a set time late, to prove that the screen
// observer measures what reaches the screen: against the same stream, its
// frames must come out that much later than the real viewer's.
//
// It receives and decodes as the viewer does (the viewer's own link and
// frame reader, on a thread of their own) and shows each picture in a
// window made as the viewer makes it, DELAY_MS after the picture was
// ready, followed by the viewer's key wait. With DELAY_MS 0 it is the
// viewer in all that the observer can see. It ends when the link does,
// after showing what it holds.
//
// Usage: late_viewer PORT DELAY_MS [WINDOW_NAME]   (TCP on 127.0.0.1; name default "Late")

#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

struct held_picture {
    cv::Mat pixels;  // empty: the link ended
    steady::time_point show_at;
};

struct picture_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<held_picture> pictures;

    void push(held_picture picture)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            pictures.push_back(std::move(picture));
        }
        changed.notify_one();
    }

    // The next picture, once its time has come.
    held_picture pop()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return !pictures.empty(); });
        while (steady::now() < pictures.front().show_at)
            changed.wait_until(hold, pictures.front().show_at);
        held_picture next = std::move(pictures.front());
        pictures.pop_front();
        return next;
    }
};

// Receives frames until the link ends, handing each picture on to be shown
// delay after it was ready.
void receive_all(picture_queue &queue, std::chrono::milliseconds delay)
{
    while (receive_frame() == 0)
        if (display_image.image_data)
            queue.push({display_image.pixels.clone(), steady::now() + delay});
    queue.push({cv::Mat(), steady::now()});
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT DELAY_MS [WINDOW_NAME]\n", argv[0]);
        return 2;
    }
    const int delay_ms = std::atoi(argv[2]);
    const std::string name = argc > 3 ? argv[3] : "Late";
    reset_settings();
    std::snprintf(settings.port, sizeof settings.port, "%s", argv[1]);
    settings.captureperiod = 1;
    settings.timeout = 100;
    if (create_display_state(settings.videoimgwidth, settings.videoimgheight) != 0 || open_tcp_link() != 0) {
        std::fprintf(stderr, "late_viewer: cannot reach the server on port %s\n", argv[1]);
        return 1;
    }

    cv::setNumThreads(0);  // as the viewer runs
    cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL);
    cv::moveWindow(name, 0, 0);
    cv::resizeWindow(name, settings.videoimgwidth, settings.videoimgheight);
    cv::waitKey(1);

    picture_queue queue;
    std::thread receiver(receive_all, std::ref(queue), std::chrono::milliseconds(delay_ms));
    for (;;) {
        const held_picture next = queue.pop();
        if (next.pixels.empty())
            break;
        cv::imshow(name, next.pixels);
        cv::waitKey(settings.captureperiod);
    }
    receiver.join();
    close_link();
    release_display_state();
    cv::destroyWindow(name);
    return 0;
}
