// The eight client settings, in the order of the configuration file.
//
// They are program-wide: read_config() loads them, the link reads the
// address, port and time-out, and the frame reader keeps videoimgwidth and
// videoimgheight equal to the size of the image on screen.
#pragma once

#include <cstring>

constexpr int SETTING_TEXT_SIZE = 256;  // 255 characters and a NUL

struct client_settings {
    char address[SETTING_TEXT_SIZE];  // server IPv4 address, dotted text
    char port[SETTING_TEXT_SIZE];     // server port, decimal text
    int videoimgwidth;                // window image area and current frame width
    int videoimgheight;               // ... and height, in pixels
    int captureperiod;                // key wait after each frame, ms; 0 waits for a key
    int timeout;                      // readiness wait, ms; 0 polls
    int udp;                          // non-zero: datagram link with greeting
    int windowresize;                 // non-zero: the window follows the frame size
};

inline client_settings settings;

constexpr int DEFAULT_WIDTH = 640;
constexpr int DEFAULT_HEIGHT = 480;
constexpr int DEFAULT_CAPTURE_PERIOD = 5;

// The largest side of the window's image area that the display can hold.
// X11 addresses a window's and a pixmap's pixels with signed 16-bit
// coordinates, so no side can pass 32767; and at 32767 x 32767 the window's
// 32-bit backing image (4 bytes a pixel) still stays below the 4 GiB that
// Qt's shared-memory image can take. Past this HighGUI fails to draw, and at
// 32768 x 32768 Qt crashes.
constexpr int WINDOW_MAX_SIDE = 32767;

// Puts every setting back to its default.
inline void reset_settings()
{
    std::memset(&settings, 0, sizeof settings);
    std::strcpy(settings.address, "127.0.0.1");
    std::strcpy(settings.port, "27254");
    settings.videoimgwidth = DEFAULT_WIDTH;
    settings.videoimgheight = DEFAULT_HEIGHT;
    settings.captureperiod = DEFAULT_CAPTURE_PERIOD;
    settings.timeout = 0;
    settings.udp = 0;
    settings.windowresize = 0;
}
