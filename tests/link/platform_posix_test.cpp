// The link on BSD sockets: what only they can show. Signals that interrupt
// calls, and descriptors as the count of what the process holds.

#include "tests/link/link_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

bool socket_is_open(socket_handle s)
{
    return fcntl(static_cast<int>(s), F_GETFD) != -1;
}

namespace {

int open_descriptors()
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Interrupted calls

void on_signal(int)
{
}

// Keeps interrupting one thread with a signal whose handler does not ask
// for restarted calls, until destroyed.
class interrupter {
public:
    interrupter() : target_(pthread_self())
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~interrupter()
    {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction previous_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(link_test, InterruptedWaitsAndReceivesCarryOn)
{
    loopback_peer peer;
    peer.pause(300).send(bytes{1}).pause(300).send(bytes{2, 3}).pause(300).send(text_bytes("4\r"));
    ASSERT_EQ(open_to(peer), 0);
    settings.timeout = 5000;
    unsigned char buffer[10] = {};
    interrupter signals;
    EXPECT_GT(wait_readable(), 0);
    EXPECT_EQ(recv_exact(buffer, 1), LINK_OK);
    EXPECT_EQ(recv_exact(buffer, 2), LINK_OK);
    EXPECT_EQ(buffer[1], 3);
    EXPECT_EQ(recv_through_cr(buffer), LINK_OK);
    EXPECT_EQ(buffer[1], '\r');
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(link_test, StreamToPortWithoutListenerFailsAndHoldsNothing)
{
    dead_port nobody;
    std::strcpy(settings.port, nobody.port_text().c_str());
    const int before = open_descriptors();
    EXPECT_EQ(open_tcp_link(), 1);
    EXPECT_EQ(open_descriptors(), before);
}

// ---------------------------------------------------------------------------
// Receive buffer of the datagram link

// What the link asks for (platform_posix.cpp); Linux grants at most
// net.core.rmem_max of it.
constexpr long DATAGRAM_BUFFER_ASKED = 16L * 1024 * 1024;

long system_value(const char *path)
{
    long value = 0;
    std::ifstream(path) >> value;
    return value;
}

long link_receive_buffer()
{
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(static_cast<int>(link_socket), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
        return -1;
    return size;
}

TEST_F(link_test, DatagramLinkReceiveBufferIsWhatItAskedOrTheSystemMaximum)
{
    const long rmem_max = system_value("/proc/sys/net/core/rmem_max");
    ASSERT_GT(rmem_max, 0);
    loopback_peer peer(true);
    ASSERT_EQ(open_to(peer, true), 0);
    // Linux reports twice the size granted (its bookkeeping share), so this
    // is a floor.
    EXPECT_GE(link_receive_buffer(), std::min(DATAGRAM_BUFFER_ASKED, rmem_max));
}

// A raw 640x480 frame is about 920 KB: more than the default receive buffer.
// The server sends it while the viewer is still busy with the last one; all
// of it must be waiting when the viewer reads.
TEST_F(link_test, DatagramLinkKeepsABurstLargerThanTheDefaultBufferUntilRead)
{
    constexpr int DATAGRAM = 16384;
    constexpr int COUNT = 64;  // 1 MiB
    const long rmem_max = system_value("/proc/sys/net/core/rmem_max");
    if (rmem_max < 2L * DATAGRAM * COUNT)
        GTEST_SKIP() << "net.core.rmem_max is " << rmem_max
                     << " bytes: no receive buffer here can hold 1 MiB of datagrams";
    loopback_peer peer(true);
    answer_greetings(peer);
    for (int i = 0; i < COUNT; i++)
        peer.send(bytes(DATAGRAM, static_cast<unsigned char>(i)));
    open_greeted(peer);
    peer.finish();  // every datagram sent before the first read
    std::vector<unsigned char> buffer(static_cast<std::size_t>(DATAGRAM) * COUNT);
    settings.timeout = 0;
    ASSERT_EQ(recv_exact(buffer.data(), static_cast<int>(buffer.size())), LINK_OK);
    for (int i = 0; i < COUNT; i++)
        ASSERT_EQ(buffer[static_cast<std::size_t>(i) * DATAGRAM + DATAGRAM - 1], i) << "datagram " << i;
}

}  // namespace
