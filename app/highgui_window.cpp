// The real window, through OpenCV's HighGUI (see client.h).

#include "app/client.h"

#include "base/settings.h"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef QUILLVANE_X_DISPLAY_CHECK
#include <xcb/xcb.h>
#endif

namespace {

#ifdef QUILLVANE_X_DISPLAY_CHECK
// Whether HighGUI's Qt will draw through X (its default on this platform)
// rather than through a platform plugin named in QT_QPA_PLATFORM.
bool qt_uses_x()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    return platform == nullptr || *platform == '\0' || std::strncmp(platform, "xcb", 3) == 0;
}

// Qt aborts the process, after a screenful about platform plugins, when it
// cannot reach the X display. Connecting first, as Qt's X back end does
// (DISPLAY and the X authority file), turns that into one line and status
// 1. Nothing has been acquired yet when the window is created, so ending
// here leaves nothing behind.
void require_display()
{
    if (!qt_uses_x())
        return;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (!failed)
        return;
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        std::fputs("QuillvaneCli: no display: DISPLAY is not set, and the viewer needs an X display.\n", stderr);
    else
        std::fprintf(stderr, "QuillvaneCli: cannot open the X display \"%s\".\n", display);
    std::exit(1);
}
#else
void require_display() {}
#endif

// HighGUI reports failures by exception; the client looks at no outcome of
// a window operation, so none may escape.
template <typename Call>
void quietly(Call call)
{
    try {
        call();
    } catch (const cv::Exception &) {
    }
}

struct highgui : client_window {
    void create() override
    {
        require_display();
        // Resizable, image stretched to the whole image area, no toolbar
        // and no status bar.
        quietly([] {
            cv::namedWindow(WINDOW_NAME, cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL);
        });
    }
    void move(int x, int y) override
    {
        quietly([&] { cv::moveWindow(WINDOW_NAME, x, y); });
    }
    void resize(int width, int height) override
    {
        // A frame may be larger than the display can hold; the window then
        // stops at the largest size and the picture is scaled into it.
        width = std::min(width, WINDOW_MAX_SIDE);
        height = std::min(height, WINDOW_MAX_SIDE);
        quietly([&] { cv::resizeWindow(WINDOW_NAME, width, height); });
    }
    void show(const cv::Mat &image) override
    {
        quietly([&] { cv::imshow(WINDOW_NAME, image); });
    }
    int wait_key(int delay) override
    {
        int key = -1;
        quietly([&] { key = cv::waitKey(delay); });
        return key;
    }
    void destroy() override
    {
        quietly([] { cv::destroyWindow(WINDOW_NAME); });
    }
};

}  // namespace

client_window &highgui_window()
{
    static highgui instance;
    return instance;
}
