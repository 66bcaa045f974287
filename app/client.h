// The client: start-up, the display loop and the shutdown.
#pragma once

#include "base/window.h"

constexpr int ESC_KEY = 27;               // compared with the key code's low 8 bits
constexpr int STARTUP_PAUSE_MS = 5000;    // key wait before the link is opened
constexpr int IDLE_SERVICE_MS = 100;      // while no data comes, the window is served this often

// Runs the client to its end with the window in `window`: loads the
// settings, brings up the window, the display image, the transfer buffer
// and the link, then shows every frame until ESC (result 0) or the first
// failure (result 1). Every exit releases what was acquired, newest first.
int run_client();

// The real window, through OpenCV's HighGUI.
client_window &highgui_window();
