// The client's state around one loopback peer, as start-up leaves it, for
// tests of the frame reader.
#pragma once

#include "app/settings.h"
#include "app/window.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/support/fake_window.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Settings at their defaults but for the size and the peer's port, a
// recording window, a black display image of the settings' size, its
// transfer buffer, and the link open to the peer. The peer's script must be
// complete before connect().
struct client_session {
    fake_window screen;

    client_session(int width = 640, int height = 480)
    {
        reset_settings();
        settings.videoimgwidth = width;
        settings.videoimgheight = height;
        window = &screen;
        EXPECT_TRUE(create_bgr_image(display_image, width, height));
        EXPECT_TRUE(allocate_block(transfer_buffer, display_image.image_size + BUFFER_SURPLUS));
    }
    ~client_session()
    {
        if (link_socket != NO_SOCKET)
            close_link();
        free_block(transfer_buffer);
        release_bgr_image(display_image);
        window = nullptr;
    }
    // Starts the peer and opens the link to it.
    bool connect(loopback_peer &peer)
    {
        std::strcpy(settings.port, peer.port_text().c_str());
        settings.udp = peer.datagram() ? 1 : 0;
        peer.start();
        return (settings.udp ? open_udp_link() : open_tcp_link()) == 0;
    }
    // receive_frame() with what it printed.
    int frame(std::string *output = nullptr)
    {
        testing::internal::CaptureStdout();
        int result = receive_frame();
        std::string printed = testing::internal::GetCapturedStdout();
        if (output)
            *output = printed;
        return result;
    }
};

// The display image's pixels without the row padding, as a plain BGR matrix.
inline cv::Mat shown_pixels()
{
    return display_image.pixels.clone();
}
