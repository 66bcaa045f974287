// The client's start-up, display loop and shutdown (see client.h).

#include "app/client.h"

#include "app/config.h"
#include "app/settings.h"
#include "app/window.h"
#include "frames/frames.h"
#include "link/link.h"

const char MSG_CALLOC_FAILED[] = "calloc() failed.\n";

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
        if (receive_frame() != 0)
            return 1;
        show_display_image();
        if (is_escape(window->wait_key(settings.captureperiod)))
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

    if (!create_bgr_image(display_image, settings.videoimgwidth, settings.videoimgheight)) {
        print_message(MSG_CREATE_IMAGE_FAILED);
        window->destroy();
        return 1;
    }
    if (!allocate_block(transfer_buffer, display_image.image_size + BUFFER_SURPLUS)) {
        print_message(MSG_CALLOC_FAILED);
        release_bgr_image(display_image);
        window->destroy();
        return 1;
    }
    const int opened = settings.udp != 0 ? open_udp_link() : open_tcp_link();
    if (opened != 0) {
        free_block(transfer_buffer);
        release_bgr_image(display_image);
        window->destroy();
        return 1;
    }
    if (settings.udp != 0)
        greet_server(transfer_buffer.data);

    const int status = display_loop();

    close_link();
    free_block(transfer_buffer);
    release_bgr_image(display_image);
    window->destroy();
    return status;
}
