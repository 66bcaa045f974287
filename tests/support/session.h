// The client's state around one loopback peer, as start-up leaves it, for
// tests of the frame reader.
#pragma once

#include "base/settings.h"
#include "base/window.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/support/fake_window.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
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
        EXPECT_EQ(create_display_state(width, height), 0);
    }
    ~client_session()
    {
        if (link_socket != NO_SOCKET)
            close_link();
        release_display_state();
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

// ---------------------------------------------------------------------------
// Pictures and state for frame tests

// The display image's bytes, pad bytes included: what raw frames address.
inline bytes display_bytes()
{
    return bytes(display_image.image_data, display_image.image_data + display_image.image_size);
}

// Image bytes of a width x height picture, pad bytes included, none of them
// zero, different for each seed.
inline bytes pattern(int width, int height, int seed)
{
    bytes out(static_cast<std::size_t>(padded_row_bytes(width)) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<unsigned char>((i * 37 + static_cast<std::size_t>(seed) * 11) % 251 + 1);
    return out;
}

// A raw frame of width x height carrying payload, with the matching length.
inline wire_frame full(int width, int height, const bytes &payload)
{
    return raw_frame(static_cast<std::uint32_t>(12 + payload.size()), static_cast<std::uint32_t>(width),
                     static_cast<std::uint32_t>(height), payload);
}

// The image encoded in the format of the file extension (".png", ".jpg" ...).
inline bytes encoded_as(const std::string &extension, const cv::Mat &image)
{
    bytes out;
    EXPECT_TRUE(cv::imencode(extension, image, out)) << extension;
    return out;
}

inline bool same_pixels(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// What a failed frame must leave as it was.
struct state_snapshot {
    int width, height, set_width, set_height;
    const unsigned char *image_data;
    const unsigned char *buffer;
    std::size_t buffer_size;
    bytes image_bytes;  // display_bytes()
};

inline state_snapshot snapshot()
{
    return {display_image.width, display_image.height, settings.videoimgwidth, settings.videoimgheight,
            display_image.image_data, transfer_buffer.data, transfer_buffer.size, display_bytes()};
}

inline void expect_unchanged(const state_snapshot &before)
{
    EXPECT_EQ(display_image.width, before.width);
    EXPECT_EQ(display_image.height, before.height);
    EXPECT_EQ(settings.videoimgwidth, before.set_width);
    EXPECT_EQ(settings.videoimgheight, before.set_height);
    EXPECT_EQ(display_image.image_data, before.image_data);
    EXPECT_EQ(transfer_buffer.data, before.buffer);
    EXPECT_EQ(transfer_buffer.size, before.buffer_size);
    EXPECT_EQ(display_bytes(), before.image_bytes);
}

// Sends one frame to a viewer whose 8 x height picture holds noise and
// checks that the frame is refused with "cvDecodeImage() failed." and
// leaves everything as it was.
inline void expect_decode_refused(const wire_frame &frame, int height = 4)
{
    loopback_peer peer;
    peer.send(frame);
    client_session session(8, height);
    cv::randu(display_image.pixels, 0, 256);
    ASSERT_TRUE(session.connect(peer));
    const state_snapshot before = snapshot();
    std::string output;
    EXPECT_EQ(session.frame(&output), 1);
    EXPECT_EQ(output, MSG_DECODE_FAILED);
    expect_unchanged(before);
}
