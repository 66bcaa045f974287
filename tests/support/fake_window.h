// A window that records what the client does with it, for the tests.
#pragma once

#include "base/window.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct fake_window : client_window {
    std::vector<std::string> calls;   // "create", "move 0 0", "resize 640 480", "show 5x2", "wait 5000", "destroy"
    std::vector<cv::Mat> shown;       // a copy of every image shown
    std::deque<int> keys;             // returned by wait_key in turn; -1 when empty
    std::function<void(int delay)> on_wait;  // if set, called at the start of every wait_key

    void create() override { calls.push_back("create"); }
    void move(int x, int y) override { calls.push_back("move " + std::to_string(x) + " " + std::to_string(y)); }
    void resize(int width, int height) override
    {
        calls.push_back("resize " + std::to_string(width) + " " + std::to_string(height));
    }
    void show(const cv::Mat &image) override
    {
        calls.push_back("show " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
        shown.push_back(image.clone());
    }
    int wait_key(int delay) override
    {
        calls.push_back("wait " + std::to_string(delay));
        if (on_wait)
            on_wait(delay);
        if (keys.empty())
            return -1;
        int key = keys.front();
        keys.pop_front();
        return key;
    }
    void destroy() override { calls.push_back("destroy"); }
};
