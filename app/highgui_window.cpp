// The real window, through OpenCV's HighGUI (see client.h).

#include "app/client.h"

#include "base/settings.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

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

// The window stretches every picture over its image area itself, without
// keeping the aspect, the way OpenCV 4.6's Qt window draws (nearest pixel),
// and hands HighGUI a picture of exactly the image area's size. HighGUI's
// own stretching is not relied on: OpenCV 4.10's Qt window centres a
// smaller picture at its own size (and still shrinks a larger one), and
// Win32's window stretches with its own rounding. A picture that already
// has the image area's size is handed on as it is, with no copy.
//
// The image area is the size last asked through resize() until the window
// reports that size, then whatever the window reports, so that a window
// the user resized is filled too. Right after a resize the window still
// reports its old size; on 4.10 it reports the size of its view, which
// follows the picture shown (so there a window made larger by hand keeps a
// border round the picture until the next resize()).
struct highgui : client_window {
    cv::Size asked;          // the image area last asked through resize()
    bool reported = false;   // the window has reported the size asked since
    cv::Mat last;            // the picture last shown (not a copy), for a redraw
    cv::Size drawn;          // the size it was drawn at
    cv::Mat stretched;       // the stretched picture, kept between frames

    void create() override
    {
        require_display();
        // Resizable, no toolbar and no status bar; the window's own
        // stretching is never used (see above).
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
        asked = cv::Size(width, height);
        reported = false;
        quietly([&] { cv::resizeWindow(WINDOW_NAME, width, height); });
    }
    // The image area the picture must fill; empty when the window on screen
    // is not the one create() made: closed, or the auto-sized window that
    // HighGUI opens in its place, which takes each picture's own size.
    cv::Size image_area()
    {
        double mode = -1;
        cv::Rect rect(0, 0, -1, -1);
        quietly([&] {
            mode = cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_AUTOSIZE);
            if (mode == cv::WINDOW_NORMAL)
                rect = cv::getWindowImageRect(WINDOW_NAME);
        });
        if (mode != cv::WINDOW_NORMAL)
            return cv::Size();
        if (rect.width > 0 && rect.height > 0 && (reported || rect.size() == asked)) {
            reported = true;
            return rect.size();
        }
        return asked;
    }
    void draw(const cv::Mat &image, cv::Size area)
    {
        quietly([&] {
            if (area.empty() || image.size() == area) {
                cv::imshow(WINDOW_NAME, image);
            } else {
                cv::resize(image, stretched, area, 0, 0, cv::INTER_NEAREST);
                cv::imshow(WINDOW_NAME, stretched);
            }
        });
        drawn = area;
    }
    void show(const cv::Mat &image) override
    {
        last = image;
        draw(image, image_area());
    }
    int wait_key(int delay) override
    {
        int key = -1;
        quietly([&] { key = cv::waitKey(delay); });
        // The image area changed while no frame came (the user resized the
        // window, or a resize asked for has taken effect): the last picture
        // is drawn again to fill it.
        if (!last.empty() && !drawn.empty()) {
            const cv::Size area = image_area();
            if (!area.empty() && area != drawn)
                draw(last, area);
        }
        return key;
    }
    void destroy() override
    {
        quietly([] { cv::destroyWindow(WINDOW_NAME); });
        last.release();
        stretched.release();
        drawn = cv::Size();
    }
};

}  // namespace

client_window &highgui_window()
{
    static highgui instance;
    return instance;
}
