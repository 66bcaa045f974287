// The link on BSD sockets: what only they can show. Signals that interrupt
// calls, and descriptors as the count of what the process holds.

#include "tests/link/link_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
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

}  // namespace
