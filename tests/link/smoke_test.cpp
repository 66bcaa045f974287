/*
 * Checks over a loopback stream that one 12-byte read spans two separate sends.
 */
#include "app/settings.h"
#include "link/link.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

TEST(Link, ReceivesSplitHeaderInOrder)
{
    reset_settings();
    loopback_peer peer;
    peer.send(bytes{1, 2, 3, 4, 5}).pause(50).send(bytes{6, 7, 8, 9, 10, 11, 12});
    std::strcpy(settings.port, peer.port_text().c_str());
    peer.start();
    ASSERT_EQ(open_tcp_link(), 0);
    unsigned char buffer[12];
    EXPECT_EQ(recv_exact(buffer, 12), LINK_OK);
    // Index 11 is filled only by the second send, after the pause.
    EXPECT_EQ(buffer[11], 12);
    close_link();
}
