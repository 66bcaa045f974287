// The server on a network it cannot trust: one table of hostile peers, each
// run against the real program (a child process, so that its descriptor
// limit and its log are its own) through loopback sockets, where every
// 127.0.0.x address is a host of its own. Each case measures its figure
// (what a good viewer got while under attack, what the hostile peer got,
// the lines logged) and checks it against a generous bound: whether the
// good viewer was served at all, whether the peer got nothing, never how
// fast.
//
// QUILLVANE_SERVER_UNDER_TEST runs the table against another build of the
// server, to measure it (its flags that build does not know are left out);
// the figures are printed whether the checks pass or not.

#include "base/settings.h"
#include "frames/frames.h"
#include "link/link.h"
#include "tests/server/running_server.h"
#include "tests/server/scratch_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

const unsigned char HELLO[6] = {'H', 'E', 'L', 'L', 'O', 0};

// On a slow machine (two emulated cores) the waits grow by the factor in
// QUILLVANE_TIME_SCALE, as the whole program's tests do.
int scaled(int ms)
{
    const char *text = std::getenv("QUILLVANE_TIME_SCALE");
    const double factor = text ? std::atof(text) : 1;
    return static_cast<int>(ms * (factor >= 1 && factor <= 1000 ? factor : 1));
}

const int WATCH_MS = scaled(3000);  // how long a good viewer is watched

std::string server_path()
{
    const char *other = std::getenv("QUILLVANE_SERVER_UNDER_TEST");
    return other && *other ? other : QUILLVANE_SERVER_PATH;
}

// The flags the server's --help lists.
std::string server_help_text()
{
    std::string text;
    const std::string command = "'" + server_path() + "' --help";
    if (FILE *help = popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, help)) > 0)
            text.append(chunk, n);
        pclose(help);
    }
    return text;
}

// ---------------------------------------------------------------------------
// The server, a child process

class child_server {
public:
    // Starts the server on a free loopback port with flags (each a flag and
    // its value, if any), its descriptor limit nofile (0: this process's).
    child_server(const std::string &name, std::vector<std::vector<std::string>> flags, long nofile)
        : folder_(name), log_path_(folder_.at("server.log"))
    {
        static const std::string help = server_help_text();
        std::vector<std::string> words = {server_path(), "--source",  "pattern", "--size", "160x120",
                                          "--framing",   "compressed", "--fps",  "25",     "--port", "0"};
        for (const auto &flag : flags) {
            if (help.find("  " + flag[0] + " ") == std::string::npos) {
                std::printf("[ figure   ] (this server has no %s: left out)\n", flag[0].c_str());
                continue;
            }
            words.insert(words.end(), flag.begin(), flag.end());
        }
        udp_ = std::find(words.begin(), words.end(), "--udp") != words.end();
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            if (nofile > 0) {
                const rlimit limit = {static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            dup2(log, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(log);
        // Its port, once it says where it listens.
        const std::regex where(udp_ ? "on udp 127\\.0\\.0\\.1:([0-9]+)" : "on tcp 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < scaled(10000) / 50 && port_ == 0; i++) {
            std::smatch found;
            const std::string said = log_text();
            if (std::regex_search(said, found, where))
                port_ = std::atoi(found[1].str().c_str());
            else
                std::this_thread::sleep_for(milliseconds(50));
        }
        EXPECT_GT(port_, 0) << "the server never said where it listens: " << log_text();
    }
    ~child_server() { stop(); }
    child_server(const child_server &) = delete;
    child_server &operator=(const child_server &) = delete;

    int port() const { return port_; }

    std::string log_text() const
    {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Stops it (SIGTERM: it tells what it counted and ends) and waits.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    scratch_folder folder_;
    std::string log_path_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool udp_ = false;
};

// Lines of text that contain fragment.
int lines_with(const std::string &text, const std::string &fragment)
{
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(fragment) != std::string::npos)
            count++;
    return count;
}

int line_count(const std::string &text)
{
    return lines_with(text, "");
}

// ---------------------------------------------------------------------------
// Peers

sockaddr_in loopback(const std::string &host, int port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// 127.0.(n / 200 + 1).(n % 200 + 1): a host of its own for each n.
std::string nth_host(int n)
{
    return "127.0." + std::to_string(n / 200 + 1) + "." + std::to_string(n % 200 + 1);
}

// A socket of type from host (port chosen by the system); connected to the
// server's port for TCP. -1 when that failed.
int socket_from(const std::string &host, int type, int server_port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in from = loopback(host, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) {
        const sockaddr_in to = loopback("127.0.0.1", server_port);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void send_hello(int fd, int server_port)
{
    const sockaddr_in to = loopback("127.0.0.1", server_port);
    sendto(fd, HELLO, sizeof HELLO, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// What came on fd within ms: the bytes, and whether the peer closed.
struct taken {
    long long bytes = 0;
    bool closed = false;
};

taken take_for(int fd, int ms)
{
    taken got;
    static unsigned char chunk[65536];
    const clock_type::time_point end = clock_type::now() + milliseconds(ms);
    for (;;) {
        const long long left = std::chrono::duration_cast<milliseconds>(end - clock_type::now()).count();
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(std::max(0LL, left))) <= 0)
            return got;
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            got.closed = true;
            return got;
        }
        if (n > 0)
            got.bytes += n;
        if (left <= 0)
            return got;  // once past the end: what was there
    }
}

// What waits on fd now, read without waiting.
long long drain(int fd)
{
    static unsigned char chunk[65536];
    long long bytes = 0;
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED)
            continue;  // a report of its own, not data
        if (n <= 0)
            return bytes;
        bytes += n;
    }
}

// The viewer's own link and frame reader from 127.0.0.1, watching for
// WATCH_MS: the frames it showed; -1 when it was not let in.
int good_viewer_frames(int port, bool udp)
{
    if (!open_viewer(port, udp))
        return -1;
    int frames = 0;
    const clock_type::time_point end = clock_type::now() + milliseconds(WATCH_MS);
    while (clock_type::now() < end && receive_frame() == 0)
        frames++;
    close_viewer();
    return frames;
}

// One IPv4 UDP datagram of payload from from to to, with its headers, as a
// raw socket sends it: a source address nobody checks.
std::vector<unsigned char> forged_datagram(const sockaddr_in &from, const sockaddr_in &to)
{
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + sizeof HELLO);
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
    ip.saddr = from.sin_addr.s_addr;
    ip.daddr = to.sin_addr.s_addr;  // the kernel fills in the checksum and the id
    udphdr udp{};
    udp.source = from.sin_port;
    udp.dest = to.sin_port;
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + sizeof HELLO));
    udp.check = 0;  // none: optional over IPv4
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, HELLO, sizeof HELLO);
    return packet;
}

// ---------------------------------------------------------------------------
// The attacks: each measures its figures into said and checks them

using attack = void (*)(child_server &server, std::string &said);

// One host connects and sends junk as fast as it can, again each time it is
// closed; a good viewer watches meanwhile.
void junk_sender(child_server &server, std::string &said)
{
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::atomic<long long> frames_to_junk{0};
    std::thread sender([&] {
        static unsigned char junk[65536];
        std::memset(junk, 'x', sizeof junk);
        while (!stop) {
            const int fd = socket_from("127.0.0.2", SOCK_STREAM, server.port());
            if (fd < 0)
                break;
            fcntl(fd, F_SETFL, O_NONBLOCK);
            for (unsigned sends = 1; !stop; sends++) {
                const ssize_t n = send(fd, junk, sizeof junk, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    break;
                if (sends % 64 != 0)
                    continue;
                const taken got = take_for(fd, 0);
                frames_to_junk += got.bytes;
                if (got.closed)
                    break;
            }
            if (!stop)
                closed++;
            close(fd);
            std::this_thread::sleep_for(milliseconds(1));  // a few thousand tries, not every port there is
        }
    });
    std::this_thread::sleep_for(milliseconds(300));
    const int frames = good_viewer_frames(server.port(), false);
    stop = true;
    sender.join();
    server.stop();
    const std::string log = server.log_text();
    const int lines = line_count(log);
    said = "good viewer " + std::to_string(frames) + " frames in " + std::to_string(WATCH_MS / 1000) +
           " s; junk connections closed " + std::to_string(closed) + ", bytes they got " +
           std::to_string(frames_to_junk) + "; log lines in all " + std::to_string(lines);
    EXPECT_GT(frames, 0);
    EXPECT_GE(closed, 1) << "the junk sender must be closed";
    EXPECT_LE(lines, 12) << log.substr(0, 2000);
}

// One host opens 8 connections (every place) that never read; a viewer
// from another host comes after.
void one_host(child_server &server, std::string &said)
{
    std::vector<int> hogs;
    for (int i = 0; i < 8; i++)
        hogs.push_back(socket_from("127.0.0.2", SOCK_STREAM, server.port()));
    std::this_thread::sleep_for(milliseconds(500));
    int served = 0;
    for (int fd : hogs)
        if (fd >= 0 && take_for(fd, 200).bytes > 0)
            served++;
    const int other = socket_from("127.0.0.3", SOCK_STREAM, server.port());
    const taken got = take_for(other, WATCH_MS);
    said = "127.0.0.2 served on " + std::to_string(served) + " of 8 connections; a viewer from 127.0.0.3 got " +
           std::to_string(got.bytes) + " bytes" + (got.closed ? " and was closed" : "");
    EXPECT_LE(served, 4) << "one host must not take more than its share";
    EXPECT_GT(got.bytes, 0) << "the viewer from another host must be served";
    close(other);
    for (int fd : hogs)
        close(fd);
}

// The server may open 24 descriptors. A good viewer is served; then 40
// connections from other hosts take every descriptor left, and one more
// comes after them, while it watches.
void descriptor_limit(child_server &server, std::string &said)
{
    ASSERT_TRUE(open_viewer(server.port(), false));
    ASSERT_EQ(receive_frame(), 0);
    std::vector<int> hogs;
    for (int i = 0; i < 40; i++)
        hogs.push_back(socket_from(nth_host(10 + i), SOCK_STREAM, server.port()));
    const int late = socket_from("127.0.0.9", SOCK_STREAM, server.port());
    const clock_type::time_point asked = clock_type::now();
    int frames = 0;
    const clock_type::time_point end = asked + milliseconds(WATCH_MS);
    while (clock_type::now() < end && receive_frame() == 0)
        frames++;
    const taken got = take_for(late, 2000);
    const long long waited = std::chrono::duration_cast<milliseconds>(clock_type::now() - asked).count();
    close_viewer();
    for (int fd : hogs)
        close(fd);
    close(late);
    server.stop();
    const std::string log = server.log_text();
    const int notices = lines_with(log, "out of descriptors");
    said = "good viewer " + std::to_string(frames) + " frames in " + std::to_string(WATCH_MS / 1000) +
           " s; a late connection " + (got.closed ? "closed" : "still waiting after " + std::to_string(waited) + " ms") +
           " (" + std::to_string(got.bytes) + " bytes); notices " + std::to_string(notices);
    EXPECT_GT(frames, 0);
    EXPECT_TRUE(got.closed) << "a connection the server has no room for must be closed, not left waiting";
    EXPECT_EQ(notices, 1) << log.substr(0, 3000);
}

// 1,000 hosts each send one greeting and never the second; a real UDP viewer
// greets after them.
void half_greeters(child_server &server, std::string &said)
{
    std::vector<int> greeters;
    for (int i = 0; i < 1000; i++) {
        const int fd = socket_from(nth_host(i), SOCK_DGRAM, 0);
        if (fd < 0)
            continue;
        send_hello(fd, server.port());
        greeters.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(2500));  // past the old server's wait for a second greeting
    const int frames = good_viewer_frames(server.port(), true);
    long long bytes = 0;
    for (int fd : greeters) {
        bytes += drain(fd);
        close(fd);
    }
    said = "the real viewer " + std::to_string(frames) + " frames in " + std::to_string(WATCH_MS / 1000) +
           " s; " + std::to_string(greeters.size()) + " half-greeters got " + std::to_string(bytes) + " bytes";
    EXPECT_GT(frames, 0) << "half-greeters must hold no place";
    EXPECT_LE(bytes, static_cast<long long>(3 * greeters.size())) << "a half-greeting gets its reply only";
}

// One host greets 100 times within a moment, each time from a port of its
// own: only a viewer's few a second are answered.
void greeting_flood(child_server &server, std::string &said)
{
    std::vector<int> greeters;
    for (int i = 0; i < 100; i++) {
        const int fd = socket_from("127.0.0.2", SOCK_DGRAM, 0);
        if (fd < 0)
            continue;
        send_hello(fd, server.port());
        greeters.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(500));
    int answered = 0;
    long long bytes = 0;
    for (int fd : greeters) {
        const long long got = drain(fd);
        answered += got > 0;
        bytes += got;
        close(fd);
    }
    said = std::to_string(answered) + " of " + std::to_string(greeters.size()) + " greetings answered, " +
           std::to_string(bytes) + " bytes back";
    EXPECT_LE(answered, 10) << "greetings from one host must be limited";
    EXPECT_LE(bytes, 3LL * answered);
}

// A bystander at 127.0.0.5 that never sends: forged greetings name it.
void forged(child_server &server, std::string &said, int greetings)
{
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0)
        GTEST_SKIP() << "Skipping the forged source: no raw sockets here (" << std::strerror(errno)
                     << "; needs CAP_NET_RAW)";
    const int bystander = socket_from("127.0.0.5", SOCK_DGRAM, 0);
    sockaddr_in at;
    socklen_t length = sizeof at;
    getsockname(bystander, reinterpret_cast<sockaddr *>(&at), &length);
    const sockaddr_in to = loopback("127.0.0.1", server.port());
    const std::vector<unsigned char> packet = forged_datagram(at, to);
    for (int i = 0; i < greetings; i++)
        sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const taken got = take_for(bystander, WATCH_MS);
    close(raw);
    close(bystander);
    said = "the bystander got " + std::to_string(got.bytes) + " bytes in " + std::to_string(WATCH_MS / 1000) +
           " s from " + std::to_string(greetings) + " forged greeting" + (greetings == 1 ? "" : "s");
    EXPECT_LE(got.bytes, 3 * greetings) << "a reply must never be larger than the greeting";
}

void forged_half_greeting(child_server &server, std::string &said)
{
    forged(server, said, 1);
}

void forged_outside_allow(child_server &server, std::string &said)
{
    forged(server, said, 2);
    if (!testing::Test::IsSkipped()) {
        EXPECT_NE(said.find(" got 0 bytes"), std::string::npos) << "an address outside --allow gets nothing";
    }
}

// --allow 127.0.0.1: a TCP peer from 127.0.0.2 is closed without a byte; the
// viewer from 127.0.0.1 is served.
void allow_tcp(child_server &server, std::string &said)
{
    const int outsider = socket_from("127.0.0.2", SOCK_STREAM, server.port());
    const taken got = take_for(outsider, 2000);
    close(outsider);
    const int frames = good_viewer_frames(server.port(), false);
    said = "the peer from 127.0.0.2 got " + std::to_string(got.bytes) + " bytes" +
           (got.closed ? ", closed" : ", left waiting") + "; the viewer from 127.0.0.1 " + std::to_string(frames) +
           " frames";
    EXPECT_EQ(got.bytes, 0);
    EXPECT_TRUE(got.closed);
    EXPECT_GT(frames, 0);
}

// --udp --allow 127.0.0.1: both greetings from 127.0.0.2 go unanswered; the
// real viewer from 127.0.0.1 is served.
void allow_udp(child_server &server, std::string &said)
{
    const int outsider = socket_from("127.0.0.2", SOCK_DGRAM, 0);
    send_hello(outsider, server.port());
    send_hello(outsider, server.port());
    const taken got = take_for(outsider, 2500);
    close(outsider);
    const int frames = good_viewer_frames(server.port(), true);
    said = "the greeter from 127.0.0.2 got " + std::to_string(got.bytes) + " bytes; the viewer from 127.0.0.1 " +
           std::to_string(frames) + " frames";
    EXPECT_EQ(got.bytes, 0);
    EXPECT_GT(frames, 0);
}

// --max-viewers 1, its place taken: 2,000 connections from 8 hosts are
// refused; the log tells the first and sums up the rest.
void log_burst(child_server &server, std::string &said)
{
    const int holder = socket_from("127.0.0.1", SOCK_STREAM, server.port());
    std::this_thread::sleep_for(milliseconds(200));
    const int before = line_count(server.log_text());
    int made = 0;
    for (int i = 0; i < 2000; i++) {
        const int fd = socket_from("127.0.0." + std::to_string(2 + i % 8), SOCK_STREAM, server.port());
        if (fd >= 0) {
            made++;
            close(fd);
        }
    }
    std::this_thread::sleep_for(milliseconds(500));
    close(holder);
    server.stop();
    const std::string log = server.log_text();
    const int lines = line_count(log) - before;
    said = std::to_string(made) + " refused connections wrote " + std::to_string(lines) + " lines";
    EXPECT_GT(made, 1000);
    EXPECT_LE(lines, 10) << log.substr(0, 2000);
}

struct hostile_case {
    const char *name;
    std::vector<std::vector<std::string>> flags;  // each a flag and its value
    long nofile;                                  // the server's descriptor limit; 0: as it is
    attack run;
};

void PrintTo(const hostile_case &c, std::ostream *out)
{
    *out << c.name;
}

class HostilePeer : public testing::TestWithParam<hostile_case> {};

}  // namespace

// Each hostile peer leaves the good viewers served and gets nothing it
// should not; the figure is printed in each case.
TEST_P(HostilePeer, LeavesTheGoodViewersServed)
{
    const hostile_case &c = GetParam();
    child_server server(std::string("hostile_") + c.name, c.flags, c.nofile);
    ASSERT_GT(server.port(), 0);
    std::string said;
    c.run(server, said);
    std::printf("[ figure   ] %s: %s\n", c.name, said.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeer,
    testing::Values(
        hostile_case{"junk_sender", {}, 0, junk_sender},
        hostile_case{"one_host", {}, 0, one_host},
        hostile_case{"descriptor_limit", {{"--max-viewers", "64"}}, 24, descriptor_limit},
        hostile_case{"half_greeters", {{"--udp"}, {"--max-viewers", "64"}}, 0, half_greeters},
        hostile_case{"greeting_flood", {{"--udp"}, {"--max-viewers", "64"}}, 0, greeting_flood},
        hostile_case{"forged_half_greeting", {{"--udp"}}, 0, forged_half_greeting},
        hostile_case{"forged_outside_allow", {{"--udp"}, {"--allow", "127.0.0.1/32"}}, 0, forged_outside_allow},
        hostile_case{"allow_tcp", {{"--allow", "127.0.0.1/32"}}, 0, allow_tcp},
        hostile_case{"allow_udp", {{"--udp"}, {"--allow", "127.0.0.1/32"}}, 0, allow_udp},
        hostile_case{"log_burst", {{"--max-viewers", "1"}}, 0, log_burst}),
    [](const testing::TestParamInfo<hostile_case> &info) { return std::string(info.param.name); });
