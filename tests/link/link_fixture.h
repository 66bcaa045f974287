// The fixture of the link tests, shared by the tests that run on every
// platform (link_test.cpp) and those of one socket platform alone.
#pragma once

#include "base/settings.h"
#include "link/link.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <cstring>

constexpr unsigned char CANARY = 0xEE;

// Whether s is still an open socket of this process. Each platform's own
// test file defines it.
bool socket_is_open(socket_handle s);

// Every test starts from the default settings aimed at its own peer and
// leaves no link open behind it, whatever it asserted.
class link_test : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override
    {
        if (link_socket != NO_SOCKET)
            close_link();
    }
    // Starts the peer's script and opens the matching link to it.
    static int open_to(loopback_peer &peer, bool datagram = false)
    {
        std::strcpy(settings.port, peer.port_text().c_str());
        peer.start();
        return datagram ? open_udp_link() : open_tcp_link();
    }
    // Opens the datagram link to the peer and greets it.
    static void open_greeted(loopback_peer &peer)
    {
        ASSERT_EQ(open_to(peer, true), 0);
        unsigned char scratch[12];
        greet_server(scratch);
    }
};
