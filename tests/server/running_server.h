// The companion server on a thread of its own, and the viewer's own link
// set up to watch it, for the tests that run the two together on loopback.
#pragma once

#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

// A server on a thread of its own; stopped and joined when the test ends,
// however it ends.
class running_server {
public:
    explicit running_server(const server_options &options) : options_(options)
    {
        std::string message;
        opened_ = open_source(source_, options_, message) == 0 && open_listener(listener_, options_, message) == 0;
        EXPECT_TRUE(opened_) << message;
        if (opened_)
            thread_ = std::thread([this] { status_ = serve_frames(listener_, source_, options_); });
    }
    ~running_server() { stop(); }
    running_server(const running_server &) = delete;
    running_server &operator=(const running_server &) = delete;

    int port() const { return listener_.port; }

    // Waits for the server to end by itself (--frames) and returns its status.
    int finish()
    {
        if (thread_.joinable())
            thread_.join();
        return status_;
    }

    // Asks the server to stop, waits for it and returns its status.
    int stop()
    {
        request_server_stop();
        finish();
        close_listener(listener_);
        close_source(source_);
        return status_;
    }

private:
    server_options options_;
    frame_source source_;
    server_listener listener_;
    std::thread thread_;
    int status_ = -1;
    bool opened_ = false;
};

// The viewer as the client sets itself up: default settings but the port and
// the link kind, a picture of the configured size and its transfer buffer,
// then the link and, on UDP, the greeting.
inline bool open_viewer(int port, bool udp)
{
    reset_settings();
    std::snprintf(settings.port, sizeof settings.port, "%d", port);
    settings.udp = udp ? 1 : 0;
    if (create_display_state(settings.videoimgwidth, settings.videoimgheight) != 0)
        return false;
    if ((udp ? open_udp_link() : open_tcp_link()) != 0)
        return false;
    if (udp)
        greet_server(transfer_buffer.data);
    return true;
}

inline void close_viewer()
{
    close_link();
    release_display_state();
}
