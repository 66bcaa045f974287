// The server link over real loopback sockets, on every socket platform:
// exact-length loops, the carriage-return read, the readiness wait,
// opening, the datagram greeting and the datagram rules, address and port
// conversion. What one platform alone can show is in platform_posix_test.cpp
// and win32/platform_win32_test.cpp.

#include "tests/link/link_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Exact-length loops on a stream

// A read of 12 bytes when 5 come, then after a pause the other 7 or the
// peer's close: the bytes that came are joined in order and nothing is
// written past them.
TEST_F(link_test, ReceiveJoinsSplitArrivalInOrderAndReportsAMidReadClose)
{
    struct split_case {
        const char *name;
        bool close;  // instead of sending the other 7 bytes
        int result;
        int stored;
    } cases[] = {
        {"the rest arrives", false, LINK_OK, 12},
        {"the peer closes mid-read", true, LINK_CLOSED, 5},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        peer.send(bytes{1, 2, 3, 4, 5}).pause(100);
        if (c.close)
            peer.close();
        else
            peer.send(bytes{6, 7, 8, 9, 10, 11, 12});
        ASSERT_EQ(open_to(peer), 0);
        unsigned char buffer[13];
        std::memset(buffer, CANARY, sizeof buffer);
        EXPECT_EQ(recv_exact(buffer, 12), c.result);
        for (int i = 0; i < 13; i++)
            EXPECT_EQ(buffer[i], i < c.stored ? i + 1 : CANARY) << "byte " << i;
        close_link();
    }
}

// A call would either take the pending bytes or, once they are gone, see the
// close: neither may happen for a length of 0 or less.
TEST_F(link_test, ZeroAndNegativeLengthsMakeNoCall)
{
    loopback_peer peer;
    peer.send(bytes{7, 8, 9}).close();
    ASSERT_EQ(open_to(peer), 0);
    unsigned char buffer[4];
    std::memset(buffer, CANARY, sizeof buffer);
    for (int length : {0, -1, -12, INT32_MIN}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(recv_exact(buffer, length), LINK_OK);
        EXPECT_EQ(send_exact(buffer, length), LINK_OK);
    }
    EXPECT_EQ(buffer[0], CANARY);
    ASSERT_EQ(recv_exact(buffer, 3), LINK_OK);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[2], 9);
    EXPECT_EQ(recv_exact(buffer, 0), LINK_OK);
    EXPECT_EQ(recv_exact(buffer, 1), LINK_CLOSED);
    close_link();
    peer.finish();
    EXPECT_EQ(peer.received_bytes(), 0u);
}

// The one test that waits out the 10-second receive time-out.
TEST_F(link_test, ReceiveFromASilentPeerFailsAsAnError)
{
    loopback_peer peer;  // accepts, then sends nothing and keeps the connection
    ASSERT_EQ(open_to(peer), 0);
    unsigned char buffer[1];
    EXPECT_EQ(recv_exact(buffer, 1), LINK_ERROR);
}

TEST_F(link_test, SendToClosedPeerFailsWithoutKillingTheProcess)
{
    loopback_peer peer;
    peer.close();
    ASSERT_EQ(open_to(peer), 0);
    unsigned char byte = 0;
    ASSERT_EQ(recv_exact(&byte, 1), LINK_CLOSED);
    // The first sends may still be taken before the reset comes back; a
    // later one must fail, and without SIGPIPE ending the test.
    int result = LINK_OK;
    for (int i = 0; i < 200 && result == LINK_OK; i++) {
        unsigned char data[1024] = {};
        result = send_exact(data, sizeof data);
        if (result == LINK_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, LINK_ERROR);
}

// ---------------------------------------------------------------------------
// Carriage-return read

TEST_F(link_test, CarriageReturnReadStopsAtTheReturnOrTenBytes)
{
    struct cr_case {
        const char *name;
        std::string sent;
        bool close_after;
        int result;
        int stored;          // bytes the read must have stored
        int next;            // the byte a following read gets; -1: the close
    } cases[] = {
        {"three digits", "123\rX", false, LINK_OK, 4, 'X'},
        {"return alone", "\rX", false, LINK_OK, 1, 'X'},
        {"return then line feed", "12\r\n", false, LINK_OK, 3, '\n'},
        {"nine digits: return as the tenth byte", "123456789\rX", false, LINK_OK, 10, 'X'},
        {"ten digits: the return is never read", "1234567890\r", false, LINK_ERROR, 10, '\r'},
        {"close before a return", "12", true, LINK_CLOSED, 2, -1},
        {"close at once", "", true, LINK_CLOSED, 0, -1},
    };
    for (const cr_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        if (!c.sent.empty())
            peer.send(text_bytes(c.sent));
        if (c.close_after)
            peer.close();
        ASSERT_EQ(open_to(peer), 0);
        unsigned char buffer[16];
        std::memset(buffer, CANARY, sizeof buffer);
        EXPECT_EQ(recv_through_cr(buffer), c.result);
        EXPECT_EQ(std::string(buffer, buffer + c.stored), c.sent.substr(0, c.stored));
        for (int i = c.stored; i < 16; i++)
            EXPECT_EQ(buffer[i], CANARY) << "byte " << i << " written";
        unsigned char next = 0;
        if (c.next < 0) {
            EXPECT_EQ(recv_exact(&next, 1), LINK_CLOSED);
        } else {
            EXPECT_EQ(recv_exact(&next, 1), LINK_OK);
            EXPECT_EQ(next, c.next);
        }
        close_link();
    }
}

// ---------------------------------------------------------------------------
// Readiness wait

TEST_F(link_test, ZeroTimeoutPollsAndReportsNothingPending)
{
    loopback_peer peer;  // sends nothing
    ASSERT_EQ(open_to(peer), 0);
    settings.timeout = 0;
    EXPECT_EQ(wait_readable(), 0);
    settings.timeout = 50;
    EXPECT_EQ(wait_readable(), 0);
}

// The display loop's bound shortens a longer or unlimited wait, and only
// that: data that comes within it is reported at once.
TEST_F(link_test, BoundedWaitEndsAtTheBoundEvenWithoutLimitSet)
{
    loopback_peer peer;
    peer.pause(300).send(bytes{42});
    ASSERT_EQ(open_to(peer), 0);
    for (int timeout : {-1, 10000}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        settings.timeout = timeout;
        EXPECT_EQ(wait_readable(20), 0);
    }
    settings.timeout = -1;
    int ready = 0;
    for (int tries = 0; ready == 0 && tries < 100; tries++)  // 2 s at the most
        ready = wait_readable(20);
    EXPECT_GT(ready, 0) << "the data never came";
}

TEST_F(link_test, WaitReportsDataThatArrivesDuringIt)
{
    loopback_peer peer;
    peer.pause(100).send(bytes{42});
    ASSERT_EQ(open_to(peer), 0);
    settings.timeout = 5000;
    EXPECT_GT(wait_readable(), 0);
    unsigned char byte = 0;
    EXPECT_EQ(recv_exact(&byte, 1), LINK_OK);
    EXPECT_EQ(byte, 42);
    settings.timeout = 0;
    EXPECT_EQ(wait_readable(), 0);
}

TEST_F(link_test, WaitReportsAClosedPeerAsReadableAndTheReceiveTellsIt)
{
    loopback_peer peer;
    peer.pause(100).close();
    ASSERT_EQ(open_to(peer), 0);
    settings.timeout = 5000;
    EXPECT_GT(wait_readable(), 0);
    unsigned char byte = 0;
    EXPECT_EQ(recv_exact(&byte, 1), LINK_CLOSED);
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(link_test, StreamLinkSendsNothingAndCloseReleasesTheSocket)
{
    loopback_peer peer;
    peer.send(bytes{12, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}).pause(100).send(bytes{1, 2, 3});  // a frame header, then 3 bytes
    ASSERT_EQ(open_to(peer), 0);
    settings.timeout = 5000;
    unsigned char buffer[15];
    ASSERT_GT(wait_readable(), 0);
    ASSERT_EQ(recv_exact(buffer, 15), LINK_OK);
    const socket_handle used = link_socket;
    close_link();
    EXPECT_FALSE(socket_is_open(used));
    peer.finish();  // records whatever came until the client's close
    EXPECT_TRUE(peer.connected());
    EXPECT_EQ(peer.received_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// Datagram link: greeting and datagram boundaries

// Each reply is taken whole by the greeting, the bytes past its 3 lost: the
// next read gets the datagram that followed the replies.
TEST_F(link_test, GreetingIsTwoHellosFromOneSocketThenOnlyListening)
{
    struct reply_case {
        const char *name;
        const char *first, *second;  // the replies to the two HELLOs
    } cases[] = {
        {"3-byte replies", "ok1", "ok2"},
        {"a longer first reply is lost and the second greeting still goes", "four", "ok!"},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer(true);
        peer.receive().send(text_bytes(c.first)).receive().send(text_bytes(c.second)).send(text_bytes("frame"));
        open_greeted(peer);
        unsigned char buffer[5];
        ASSERT_EQ(recv_exact(buffer, 5), LINK_OK);
        EXPECT_EQ(std::string(buffer, buffer + 5), "frame");
        close_link();
        peer.finish();
        EXPECT_EQ(peer.received(), (std::vector<bytes>{GREETING_DATAGRAM, GREETING_DATAGRAM}));
        const std::vector<std::string> from = peer.senders();
        ASSERT_EQ(from.size(), 2u);
        EXPECT_EQ(from[0], from[1]);
        EXPECT_EQ(from[0].rfind("127.0.0.1:", 0), 0u) << from[0];
    }
}

TEST_F(link_test, DatagramsShorterThanAskedAddUpToOneRead)
{
    loopback_peer peer(true);
    answer_greetings(peer);
    peer.send(bytes{1, 2, 3, 4, 5}).send(bytes{6, 7, 8, 9, 10, 11, 12});
    open_greeted(peer);
    unsigned char buffer[12];
    ASSERT_EQ(recv_exact(buffer, 12), LINK_OK);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(buffer[i], i + 1) << "byte " << i;
}

TEST_F(link_test, DatagramLongerThanAskedFailsAndIsLost)
{
    loopback_peer peer(true);
    answer_greetings(peer);
    peer.send(bytes{1, 2, 3, 4, 5}).send(bytes{6, 7, 8});
    open_greeted(peer);
    unsigned char buffer[3];
    EXPECT_EQ(recv_exact(buffer, 3), LINK_ERROR);
    ASSERT_EQ(recv_exact(buffer, 3), LINK_OK);
    EXPECT_EQ(buffer[0], 6);
    EXPECT_EQ(buffer[2], 8);
}

TEST_F(link_test, EmptyDatagramEndsTheReadAsClosed)
{
    loopback_peer peer(true);
    answer_greetings(peer);
    peer.send(bytes{1, 2}).close();  // close(): an empty datagram
    open_greeted(peer);
    unsigned char buffer[4];
    std::memset(buffer, CANARY, sizeof buffer);
    EXPECT_EQ(recv_exact(buffer, 4), LINK_CLOSED);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], CANARY);
}

// ---------------------------------------------------------------------------
// Server address

TEST_F(link_test, AddressRecordFollowsInetAddrAndAtoi)
{
    struct address_case {
        const char *address;
        const char *port;
        unsigned char ip[4];
        unsigned port_number;
    } cases[] = {
        {"127.0.0.1", "27254", {127, 0, 0, 1}, 27254},
        {"127.0.0.1", " +27254xyz", {127, 0, 0, 1}, 27254},
        {"127.0.0.1", "\t27254", {127, 0, 0, 1}, 27254},
        {"127.0.0.1", "92790", {127, 0, 0, 1}, 27254},       // low 16 bits
        {"127.0.0.1", "-1", {127, 0, 0, 1}, 65535},
        {"127.0.0.1", "0x6A76", {127, 0, 0, 1}, 0},          // decimal only
        {"127.0.0.1", "xyz", {127, 0, 0, 1}, 0},
        {"127.0.0.1", "", {127, 0, 0, 1}, 0},
        {"127.0.0.1", "2147483648", {127, 0, 0, 1}, 65535},  // held at INT_MAX
        {"127.0.0.1", "-2147483649", {127, 0, 0, 1}, 0},     // held at INT_MIN
        {"127.0.0.1", "99999999999999999999", {127, 0, 0, 1}, 65535},
        {"127.1", "1", {127, 0, 0, 1}, 1},
        {"0x7f.0.0.1", "1", {127, 0, 0, 1}, 1},
        {"10.1.2.3", "1", {10, 1, 2, 3}, 1},
        {"localhost", "1", {255, 255, 255, 255}, 1},         // never looked up
        {"127.0.0.256", "1", {255, 255, 255, 255}, 1},
        {"", "1", {255, 255, 255, 255}, 1},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(std::string("address \"") + c.address + "\" port \"" + c.port + "\"");
        ipv4_address record;
        std::memset(record.bytes, 0xAA, sizeof record.bytes);
        net_build_address(&record, c.address, c.port);
        // AF_INET is 2 on both platforms, in a 16-bit word in host order.
        EXPECT_EQ(record.bytes[0], 2);
        EXPECT_EQ(record.bytes[1], 0);
        EXPECT_EQ(record.bytes[2], c.port_number >> 8);
        EXPECT_EQ(record.bytes[3], c.port_number & 0xFF);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(record.bytes[4 + i], c.ip[i]) << "address byte " << i;
        for (int i = 8; i < 16; i++)
            EXPECT_EQ(record.bytes[i], 0) << "byte " << i;
    }
}

TEST_F(link_test, PaddedPortTextReachesTheServer)
{
    loopback_peer peer;
    peer.send(bytes{99});
    std::strcpy(settings.port, (" +" + peer.port_text() + "xyz").c_str());
    peer.start();
    ASSERT_EQ(open_tcp_link(), 0);
    unsigned char byte = 0;
    ASSERT_EQ(recv_exact(&byte, 1), LINK_OK);
    EXPECT_EQ(byte, 99);
}

}  // namespace
