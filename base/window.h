// The seam between the client and its one window, "Client".
//
// The client and the frame reader reach the window only through the
// operations below, so that tests can swap HighGUI for a recording fake.
// Every operation addresses the window by WINDOW_NAME.
#pragma once

#include <opencv2/core/mat.hpp>

constexpr const char *WINDOW_NAME = "Client";

struct client_window {
    virtual ~client_window() = default;
    // Creates the window if it does not exist yet: resizable, the image
    // stretched over the whole image area, no toolbar or status bar.
    virtual void create() = 0;
    // Moves the window's outer top-left corner to (x, y).
    virtual void move(int x, int y) = 0;
    // Sizes the window so that its image area is width x height.
    virtual void resize(int width, int height) = 0;
    // Copies the image into the window; it reaches the screen in wait_key().
    virtual void show(const cv::Mat &image) = 0;
    // Serves window events for up to delay ms (forever when delay <= 0).
    // Returns the key code, or -1 when the time ran out.
    virtual int wait_key(int delay) = 0;
    // Closes the window; does nothing if it is not open.
    virtual void destroy() = 0;
};

// A window that does nothing: for running the frame stream without a display
// (benchmarks, fuzzing).
struct null_window : client_window {
    void create() override {}
    void move(int, int) override {}
    void resize(int, int) override {}
    void show(const cv::Mat &) override {}
    int wait_key(int) override { return -1; }
    void destroy() override {}
};

// The window in use: the HighGUI window in the viewer, a fake in tests.
inline client_window *window = nullptr;
