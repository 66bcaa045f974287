// ingest_delay: the delay a network camera source adds between a picture
// going into the camera's encoder and read_source() handing it to the
// serving loop.
//
//   ingest_delay RTSP_SERVER_PY [--codec h264|mjpeg] [--size WxH]
//                [--seconds S] [--udp]
//
// scripts/rtsp_server.py (RTSP_SERVER_PY) serves the raw pictures this
// program writes to its standard input (--stdin), 25 a second, each with its
// number drawn in (wire/stamp.h); the time each is taken whole off the pipe
// (CLOCK_MONOTONIC) is noted. The server's stream is opened as the camera
// server opens it (open_source) and read as its serving loop reads it,
// waking on the source's descriptor; each picture handed out is read back
// for its number. The first WARM_UP_S, while FFmpeg learns the stream, are
// left out. Prints the pictures counted, then median and 95th percentile in
// ms of: stamp -> handed out, and FFmpeg (or the decoder) returned ->
// handed out (what the reader thread itself costs).

#include "server/server.h"
#include "server/capture.h"
#include "wire/stamp.h"

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FPS = 25;
constexpr double WARM_UP_S = 3.0;

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Colour bars with the number's code across the top.
cv::Mat stamped_picture(unsigned number, int width, int height)
{
    static const cv::Scalar bars[7] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                       {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};
    cv::Mat picture(height, width, CV_8UC3);
    for (int i = 0; i < 7; i++)
        picture.colRange(i * width / 7, (i + 1) * width / 7).setTo(bars[i]);
    draw_stamp(picture, number);
    return picture;
}

bool write_all(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(share * (values.size() - 1) + 0.5));
    return values[at];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ingest_delay RTSP_SERVER_PY [--codec h264|mjpeg] [--size WxH] [--seconds S] [--udp]\n");
        return 2;
    }
    std::string script = argv[1];
    std::string codec = "h264";
    int width = 640;
    int height = 480;
    int seconds = 60;
    bool udp = false;
    for (int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--codec" && i + 1 < argc)
            codec = argv[++i];
        else if (arg == "--size" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2)
            i++;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (arg == "--udp")
            udp = true;
        else {
            std::fprintf(stderr, "ingest_delay: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return 1;
    const std::string size_text = std::to_string(width) + "x" + std::to_string(height);
    const pid_t server = fork();
    if (server == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl("/usr/bin/python3", "python3", script.c_str(), "--codec", codec.c_str(), "--size", size_text.c_str(),
              "--stdin", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string url;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        url += c;
    if (url.compare(0, 7, "rtsp://") != 0) {
        std::printf("Skipping the ingest delay: rtsp_server.py did not start (said '%s'; rtsp_server.py --check tells what is missing)\n",
                    url.c_str());
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        return 0;
    }

    // The feeder: a picture every 1/FPS s, its number's time noted once the
    // server has taken it whole off the pipe.
    std::mutex lock;
    std::vector<long long> fed_ns(STAMP_MODULUS, 0);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (unsigned number = 0; !done; number++) {
            const cv::Mat picture = stamped_picture(number, width, height);
            if (!write_all(in[1], picture.data, picture.total() * picture.elemSize()))
                return;
            {
                std::lock_guard<std::mutex> hold(lock);
                fed_ns[number % STAMP_MODULUS] = monotonic_ns();
            }
            next.tv_nsec += 1000000000L / FPS;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });

    server_options options;
    reset_server_options(options);
    options.source = SOURCE_STREAM;
    options.source_path = url;
    options.rtsp_udp = udp;
    frame_source source;
    std::string message;
    int status = open_source(source, options, message);
    std::vector<double> delays;
    std::vector<double> reader_costs;
    int unread = 0;
    if (status != 0) {
        std::fprintf(stderr, "ingest_delay: %s\n", message.c_str());
    } else {
        const long long start = monotonic_ns();
        const long long end = start + static_cast<long long>(seconds) * 1000000000LL;
        while (monotonic_ns() < end) {
            pollfd p{source_wake_fd(source), POLLIN, 0};
            poll(&p, 1, 100);
            cv::Mat frame;
            if (read_source(source, frame, message) != 0)
                continue;
            const long long handed = monotonic_ns();
            if (handed - start < static_cast<long long>(WARM_UP_S * 1e9))
                continue;
            const int number = read_stamp(frame, frame.rows);
            if (number < 0) {
                unread++;
                continue;
            }
            long long fed = 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                fed = fed_ns[static_cast<unsigned>(number)];
            }
            if (fed == 0)
                continue;
            delays.push_back((handed - fed) / 1e6);
            reader_costs.push_back((handed - stream_picture_time(source)) / 1e6);
        }
        close_source(source);
    }
    // The server gone, a write in progress fails at once.
    done = true;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    feeder.join();
    close(in[1]);
    if (status != 0)
        return 1;
    std::printf("%s %s over %s: %zu pictures (%d unreadable); stamp -> handed out %.1f / %.1f ms; "
                "returned -> handed out %.1f / %.1f ms (median / p95)\n",
                codec.c_str(), size_text.c_str(), udp ? "UDP" : "TCP", delays.size(), unread,
                percentile(delays, 0.5), percentile(delays, 0.95), percentile(reader_costs, 0.5),
                percentile(reader_costs, 0.95));
    return 0;
}
