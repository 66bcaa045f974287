// The link on Winsock: what only Winsock can show. The library is started
// and ended per process, so a link must hold exactly one start of it while
// open and none after, whether its opening failed or its closing ended it;
// and Winsock's own error for a datagram longer than the read.

#include "tests/link/link_fixture.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <cstring>

bool socket_is_open(socket_handle s)
{
    int type = 0;
    int size = sizeof type;
    return getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size) == 0;
}

namespace {

// Whether some start of the socket library is still in force: only then
// can a socket be made. The probe's own socket is closed at once.
bool socket_library_started()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return WSAGetLastError() != WSANOTINITIALISED;
    closesocket(s);
    return true;
}

// Every test here begins with no start in force, which the peers (each holds
// one for its life) and every earlier test must have left.
class winsock_link_test : public link_test {
protected:
    void SetUp() override
    {
        link_test::SetUp();
        ASSERT_FALSE(socket_library_started()) << "a start of the socket library was left behind";
    }
};

TEST_F(winsock_link_test, AnOpenLinkHoldsOneStartAndClosingEndsIt)
{
    for (bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "datagram" : "stream");
        {
            loopback_peer peer(datagram);
            ASSERT_EQ(open_to(peer, datagram), 0);
        }  // the peer's start ends with it
        EXPECT_TRUE(socket_library_started());
        EXPECT_TRUE(socket_is_open(link_socket));
        close_link();
        EXPECT_FALSE(socket_library_started());
    }
}

TEST_F(winsock_link_test, AFailedOpeningEndsTheStartItMade)
{
    {
        dead_port nobody;
        std::strcpy(settings.port, nobody.port_text().c_str());
        EXPECT_EQ(open_tcp_link(), 1);
        EXPECT_EQ(link_socket, NO_SOCKET);
    }
    EXPECT_FALSE(socket_library_started());
}

// A socket that closesocket() refuses may still be in use: the library must
// not be ended under it.
TEST_F(winsock_link_test, AFailedCloseKeepsTheStart)
{
    {
        loopback_peer peer;
        ASSERT_EQ(open_to(peer), 0);
    }
    ASSERT_EQ(closesocket(static_cast<SOCKET>(link_socket)), 0);  // behind the link's back
    close_link();
    EXPECT_EQ(link_socket, NO_SOCKET);
    EXPECT_TRUE(socket_library_started());
    WSACleanup();  // the start the link kept
}

TEST_F(winsock_link_test, ADatagramLongerThanTheReadFailsWithMessageSize)
{
    loopback_peer peer(true);
    answer_greetings(peer);
    peer.send(bytes{1, 2, 3, 4, 5});
    open_greeted(peer);
    unsigned char buffer[3];
    EXPECT_LT(link_recv(buffer, 3), 0);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

}  // namespace
