// The client's start-up, display loop and shutdown (see client.h).

#include "app/client.h"

#include "app/config.h"
#include "base/settings.h"
#include "base/trace.h"
#include "frames/frames.h"
#include "link/link.h"

#include <chrono>

// Shows the current display image. An image without pixels cannot be shown:
// the window keeps its last picture.
static void show_display_image()
{
    if (display_image.image_data)
        window->show(display_image.pixels);
}

static bool is_escape(int key)
{
    return (key & 0xFF) == ESC_KEY;
}

// Waits for frames and shows them until ESC (0) or a failure (1).
//
// While no data comes, the window is still served every IDLE_SERVICE_MS (a
// 1 ms key wait: it repaints, and reads keys), so that ESC ends an idle
// viewer as it ends one that is showing frames. A wait for data ends as soon
// as data comes, so bounding it to that period delays no frame; with the
// `timeout` setting 0 the link is still polled without pause in between.
static int display_loop()
{
    using clock = std::chrono::steady_clock;
    const auto idle_period = std::chrono::milliseconds(IDLE_SERVICE_MS);
    auto served = clock::now();  // when the window was last served
    for (;;) {
        int ready = wait_readable(IDLE_SERVICE_MS);
        if (ready < 0)
            return 1;
        if (ready == 0) {
            if (clock::now() - served < idle_period)
                continue;
            const int key = window->wait_key(1);
            served = clock::now();
            if (is_escape(key))
                return 0;
            continue;
        }
        trace(TRACE_READY);
        if (receive_frame() != 0)
            return 1;
        trace(TRACE_DECODED);
        show_display_image();
        trace(TRACE_SHOWN);
        const int key = window->wait_key(settings.captureperiod);
        served = clock::now();
        trace(TRACE_KEY_DONE);
        if (is_escape(key))
            return 0;
    }
}

int run_client()
{
    read_config();
    window->create();
    window->move(0, 0);
    window->resize(settings.videoimgwidth, settings.videoimgheight);
    window->wait_key(STARTUP_PAUSE_MS);  // any key, ESC too, only ends the pause

    if (create_display_state(settings.videoimgwidth, settings.videoimgheight) != 0) {
        window->destroy();
        return 1;
    }
    const int opened = settings.udp != 0 ? open_udp_link() : open_tcp_link();
    if (opened != 0) {
        release_display_state();
        window->destroy();
        return 1;
    }
    if (settings.udp != 0)
        greet_server(transfer_buffer.data);

    const int status = display_loop();

    close_link();
    release_display_state();
    window->destroy();
    return status;
}
