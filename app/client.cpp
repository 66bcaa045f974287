// The client's start-up, display loop and shutdown (see client.h).

#include "app/client.h"

#include "app/config.h"
#include "base/settings.h"
#include "base/trace.h"
#include "frames/frames.h"
#include "link/link.h"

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
static int display_loop()
{
    for (;;) {
        int ready = wait_readable();
        if (ready < 0)
            return 1;
        if (ready == 0)
            continue;
        trace(TRACE_READY);
        if (receive_frame() != 0)
            return 1;
        trace(TRACE_DECODED);
        show_display_image();
        trace(TRACE_SHOWN);
        const int key = window->wait_key(settings.captureperiod);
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
