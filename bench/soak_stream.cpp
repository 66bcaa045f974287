// soak_stream: one long mixed stream for a soak run of the real viewer.
//
// Serves one viewer over TCP on 127.0.0.1 for a set time: every framing in
// turn (a whole raw picture, a differential frame, a JPEG compressed frame,
// a PNG multipart frame, another differential frame, and round again) with
// the picture size changing every 100 frames, among sizes with and without
// row padding. It keeps what the viewer must be showing after each frame
// (a JPEG frame shows what the decoder makes of it, and differential
// frames follow only lossless ones) and every few seconds checks the screen
// against it: the viewer runs with windowresize set, so its image area is
// the frame's size at the screen's top-left corner.
//
// Usage: soak_stream SECONDS [FPS] [CHECK_SECONDS]
// Prints "soak stream on tcp 127.0.0.1:PORT" on standard error once it
// listens, and at the end one line of figures; its exit status is 0 when
// every check found the screen right, 1 otherwise, 2 on bad arguments or
// when no viewer came.

#include "wire/wire.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int FRAMES_PER_SIZE = 100;
constexpr int CHECK_WAIT_MS = 3000;  // how long the screen may take to show a frame
constexpr int KEEP_SERVED_MS = 40;   // empty frames keep the viewer's window served meanwhile

const cv::Size SIZES[] = {{640, 480}, {161, 97}, {800, 600}, {320, 240}};

enum frame_kind { RAW, DIFFERENTIAL, JPEG, PNG };
// A differential frame always follows a lossless one: after a JPEG frame
// nearly every pixel would need a record.
const frame_kind ROUND[] = {RAW, DIFFERENTIAL, JPEG, PNG, DIFFERENTIAL};

// A picture that changes a little from one frame to the next: a still
// background and a square that moves, with the frame number in it.
cv::Mat picture(long frame, cv::Size size)
{
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < size.height; y++)
        for (int x = 0; x < size.width; x++)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / size.width),
                                                  static_cast<uchar>(y * 255 / size.height), 90);
    const int side = std::max(8, size.height / 4);
    const int x = static_cast<int>((frame * 3) % std::max(1, size.width - side));
    cv::rectangle(image, cv::Rect(x, size.height / 3, side, side), cv::Scalar(30, 200, 240), cv::FILLED);
    cv::putText(image, std::to_string(frame), cv::Point(x + 2, size.height / 3 + side / 2),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1, cv::LINE_8);
    return image;
}

bool send_all(int fd, const bytes &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The frame that turns shown into next, of the given kind; shown becomes
// what the viewer then holds.
wire_frame next_frame(frame_kind kind, cv::Mat &shown, const cv::Mat &next)
{
    if (kind == DIFFERENTIAL && shown.size() == next.size()) {
        const std::vector<pixel_record> records = changed_pixels(shown, next);
        // A list as long as the image would read as a whole picture.
        if (records.size() * 7 < wire_row_bytes(next.cols) * static_cast<std::size_t>(next.rows)) {
            shown = next.clone();
            return differential_frame(next.cols, next.rows, records);
        }
    }
    if (kind == JPEG || kind == PNG) {
        bytes encoded;
        cv::imencode(kind == JPEG ? ".jpg" : ".png", next, encoded);
        shown = cv::imdecode(encoded, cv::IMREAD_COLOR);
        return kind == JPEG ? compressed_frame(std::move(encoded)) : multipart_frame(std::move(encoded), "image/png");
    }
    shown = next.clone();
    return full_frame(next);
}

// The screen's top-left corner of the given size, BGR; empty on failure.
cv::Mat screen(cv::Size size, const std::string &file)
{
    const std::string command = "import -window root -crop " + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + "+0+0 +repage '" + file + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return cv::Mat();
    return cv::imread(file, cv::IMREAD_COLOR);
}

// Waits until the screen shows exactly expected, sending header-only
// differential frames (which change nothing) so that the viewer keeps
// serving its window. The bytes still wrong at the last look: 0 when
// shown, -1 when the link broke or no screenshot could be had.
long check_screen(int fd, const cv::Mat &expected, const std::string &file)
{
    const bytes unchanged = differential_frame(expected.cols, expected.rows, {}).joined();
    const auto start = steady::now();
    long wrong = -1;
    do {
        for (int i = 0; i < 5; i++) {
            if (!send_all(fd, unchanged))
                return -1;
            std::this_thread::sleep_for(milliseconds(KEEP_SERVED_MS));
        }
        const cv::Mat seen = screen(expected.size(), file);
        if (seen.size() != expected.size())
            continue;
        cv::Mat differs;
        cv::compare(seen.reshape(1), expected.reshape(1), differs, cv::CMP_NE);
        wrong = cv::countNonZero(differs);
        if (wrong == 0)
            return 0;
    } while (steady::now() - start < milliseconds(CHECK_WAIT_MS));
    return wrong;
}

int listen_on_loopback()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    std::fprintf(stderr, "soak stream on tcp 127.0.0.1:%d\n", ntohs(address.sin_port));
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    const int fps = argc > 2 ? std::atoi(argv[2]) : 25;
    const int check_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (seconds <= 0 || fps <= 0 || check_seconds <= 0) {
        std::fprintf(stderr, "usage: soak_stream SECONDS [FPS] [CHECK_SECONDS]\n");
        return 2;
    }
    const int listener = listen_on_loopback();
    if (listener < 0) {
        std::perror("soak_stream: listen");
        return 2;
    }
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        std::perror("soak_stream: accept");
        return 2;
    }
    const std::string file = "/tmp/quillvane-soak-" + std::to_string(getpid()) + ".png";

    const auto start = steady::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next_check = start + std::chrono::seconds(check_seconds);
    const auto interval = std::chrono::microseconds(1000000 / fps);
    auto due = start;
    long frame = 0, checks = 0, wrong_checks = 0;
    cv::Mat shown;
    bool linked = true;
    while (linked && steady::now() < end) {
        const long in_size = frame % FRAMES_PER_SIZE;
        const cv::Size size = SIZES[(frame / FRAMES_PER_SIZE) % std::size(SIZES)];
        const frame_kind kind = in_size == 0 ? RAW : ROUND[in_size % std::size(ROUND)];
        linked = send_all(fd, next_frame(kind, shown, picture(frame, size)).joined());
        frame++;
        if (linked && steady::now() >= next_check) {
            const long wrong = check_screen(fd, shown, file);
            checks++;
            if (wrong != 0) {
                wrong_checks++;
                std::fprintf(stderr, "frame %ld (%dx%d): %ld bytes wrong on screen\n", frame, size.width,
                             size.height, wrong);
            }
            next_check = steady::now() + std::chrono::seconds(check_seconds);
            due = steady::now();
        }
        due += interval;
        std::this_thread::sleep_until(due);
    }
    std::remove(file.c_str());
    close(fd);
    close(listener);
    std::printf("frames %ld, checks %ld, wrong %ld, link %s\n", frame, checks, wrong_checks,
                linked ? "kept" : "broken");
    return wrong_checks == 0 && linked ? 0 : 1;
}
