// libFuzzer target: the frame reader fed through a real socket.
//
// The input is the byte stream a server would send. It goes into one end of
// a local stream socket pair whose other end becomes link_socket, and the
// writing end is shut right after it, so the stream ends as it does when a
// server closes. receive_frame() then runs until it fails, which it must at
// the latest at the end of the stream: one input is a whole run of frames,
// size changes and the end-of-stream path included.
//
// Built three times (see CMakeLists.txt): FUZZ_FIRST_FRAME says which mark,
// if any, is sent ahead of the input.
//
// Besides the sanitizers, every applied frame is checked against the state
// the display loop relies on (settings, image layout, buffer size), and every
// byte of the image it would show is read.

#include "base/settings.h"
#include "base/window.h"
#include "frames/frames.h"
#include "link/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#define FIRST_FRAME_ANY 0
#define FIRST_FRAME_COMPRESSED 1
#define FIRST_FRAME_MULTIPART 2
#ifndef FUZZ_FIRST_FRAME
#define FUZZ_FIRST_FRAME FIRST_FRAME_ANY
#endif

namespace {

#if FUZZ_FIRST_FRAME == FIRST_FRAME_COMPRESSED
const unsigned char FIRST_MARK[] = {0xFF, 0xFF, 0xFF, 0xFF};
const std::size_t FIRST_MARK_SIZE = sizeof FIRST_MARK;
#elif FUZZ_FIRST_FRAME == FIRST_FRAME_MULTIPART
const unsigned char FIRST_MARK[] = "--boundary\r\n";
const std::size_t FIRST_MARK_SIZE = sizeof FIRST_MARK - 1;
#else
const unsigned char *const FIRST_MARK = nullptr;
const std::size_t FIRST_MARK_SIZE = 0;
#endif

// A small start-up size keeps the first full frames short.
constexpr int START_WIDTH = 16;
constexpr int START_HEIGHT = 8;

null_window quiet_window;

// Where the checksum of each applied image goes, so that reading it stays.
volatile unsigned shown_checksum;

// ---------------------------------------------------------------------------
// The client's state at the start of its display loop

// As start-up leaves it, with windowresize on so that size changes reach the
// window seam. false when memory for the start-up size is refused.
bool start_client()
{
    reset_settings();
    settings.videoimgwidth = START_WIDTH;
    settings.videoimgheight = START_HEIGHT;
    settings.windowresize = 1;
    window = &quiet_window;
    return create_display_state(START_WIDTH, START_HEIGHT) == 0;
}

// As every exit of the display loop leaves it.
void stop_client()
{
    release_display_state();
}

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr,
                 "applied frame broke the display state: %s\n"
                 "  settings %dx%d, image %dx%d step %d size %zu data %p, buffer %zu\n",
                 what, settings.videoimgwidth, settings.videoimgheight, display_image.width,
                 display_image.height, display_image.width_step, display_image.image_size,
                 static_cast<void *>(display_image.image_data), transfer_buffer.size);
    std::abort();
}

// What the display loop relies on after a frame that succeeded: the size
// settings follow the image, the image has the padded BGR layout raw frames
// address, and the buffer takes any raw payload of that size.
void check_applied_frame()
{
    const bgr_image &image = display_image;
    if (settings.videoimgwidth != image.width || settings.videoimgheight != image.height)
        broken("size settings differ from the image");
    if (image.width < 0 || image.height < 0)
        broken("negative image size");
    if (image.width_step != padded_row_bytes(image.width))
        broken("row step is not 3 x width rounded up to 4");
    if (image.image_size != static_cast<std::size_t>(image.width_step) * static_cast<std::size_t>(image.height))
        broken("image size is not step x height");
    if (!transfer_buffer.data || transfer_buffer.size != image.image_size + BUFFER_SURPLUS)
        broken("transfer buffer is not image size + 12");
    if (image.image_size == 0)
        return;
    if (!image.image_data || image.pixels.data != image.image_data)
        broken("image data missing or not the pixels shown");
    if (image.pixels.type() != CV_8UC3 || image.pixels.cols != image.width || image.pixels.rows != image.height ||
        image.pixels.step[0] != static_cast<std::size_t>(image.width_step))
        broken("pixels shown are not width x height BGR at the row step");

    // Showing reads the whole image, pad bytes and all: so does this, with
    // the sanitizer watching.
    unsigned sum = 0;
    for (std::size_t i = 0; i < image.image_size; i++)
        sum += image.image_data[i];
    shown_checksum = sum;
}

// ---------------------------------------------------------------------------
// The server's end of the socket

// Sends what the socket takes without blocking. The count sent, or -1 when
// the socket failed.
long send_some(int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    return static_cast<long>(sent);
}

// Blocking send of the rest; stops when the reader has gone.
void send_rest(int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// The server's side of one run. Most inputs fit the socket buffer and are
// written before the reader starts, which keeps runs reproducible; a longer
// one is finished by a thread, which the reader's close always unblocks.
struct stream_writer {
    int fd = -1;
    std::thread rest;

    void start(int socket, const std::uint8_t *data, std::size_t size)
    {
        fd = socket;
        int wanted = 4 << 20;  // the kernel caps it at its own maximum
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
        if (send_some(fd, FIRST_MARK, FIRST_MARK_SIZE) != static_cast<long>(FIRST_MARK_SIZE)) {
            shutdown(fd, SHUT_WR);
            return;
        }
        const long sent = send_some(fd, data, size);
        if (sent < 0 || static_cast<std::size_t>(sent) == size) {
            shutdown(fd, SHUT_WR);
            return;
        }
        const std::size_t done = static_cast<std::size_t>(sent);
        rest = std::thread([this, data, size, done] {
            send_rest(fd, data + done, size - done);
            shutdown(fd, SHUT_WR);
        });
    }

    // Call after the reader's end is closed.
    void finish()
    {
        if (rest.joinable())
            rest.join();
        close(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    if (!start_client()) {
        std::fprintf(stderr, "no memory for a %dx%d start-up image\n", START_WIDTH, START_HEIGHT);
        std::abort();
    }
    stream_writer writer;
    writer.start(ends[0], data, size);

    // The link's own 10-second receive time-out, as the opening sets it: the
    // writer always closes, so a read that waits that long is a hang the
    // fuzzer's -timeout reports.
    link_socket = ends[1];
    set_link_timeouts(link_socket);
    // Every frame consumes its 12 header bytes at least: the loop ends.
    while (receive_frame() == 0)
        check_applied_frame();

    close(link_socket);
    link_socket = NO_SOCKET;
    writer.finish();
    stop_client();
    return 0;
}
