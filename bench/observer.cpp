// The screen observer: watches one window on the X display and writes, for
// each frame number (wire/stamp.h) that appears in it, the CLOCK_MONOTONIC
// time at which it first appeared. Beside the server's --stamp-log it gives
// each frame's time from the server's send to the screen, for any viewer
// that shows the pictures it receives.
//
// It asks the X server (DAMAGE extension) to say whenever the window's
// pixels change, reads back just the band the code lies in after each such
// report, and notes a number the first time it reads it. The time is that
// of the report, which the X server sends once it has drawn: what the
// readback then shows was on the screen from that moment. Reports that
// bring no new number (the window repainted, another part of it changed)
// are passed over. The window may be scaled: the code is read in proportion
// to the window's size. No window manager is needed.
//
// Usage: observer [--name NAME | --size WxH] [--count N] [--seconds S] [--out FILE]
//   --name NAME   the window whose title is NAME (default "Client")
//   --size WxH    instead, the first window of that size mapped from now on
//                 (for a viewer whose window has no title)
//   --count N     end after N numbers (default: no limit)
//   --seconds S   end after S seconds in all (default 60)
//   --out FILE    write the "number time_ns" lines there (default: standard output)
// It also ends when the window is unmapped or destroyed. Exit status: 0, 1
// when the window never came, 2 on bad arguments or no display with DAMAGE.

#include "wire/stamp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// After OpenCV: Xlib's macros (Status, None ...) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <vector>

namespace {

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct arguments {
    std::string name = "Client";
    int width = 0;  // --size: look for a window of this size instead of the name
    int height = 0;
    long long count = 0;
    double seconds = 60;
    std::string out;
};

bool parse_arguments(int argc, char **argv, arguments &a)
{
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (flag == "--name")
            a.name = value;
        else if (flag == "--size") {
            if (std::sscanf(value, "%dx%d", &a.width, &a.height) != 2 || a.width < 1 || a.height < 1)
                return false;
        } else if (flag == "--count")
            a.count = std::atoll(value);
        else if (flag == "--seconds")
            a.seconds = std::atof(value);
        else if (flag == "--out")
            a.out = value;
        else
            return false;
    }
    return a.seconds > 0 && a.count >= 0;
}

// An X error (a window that went away between a report and the readback)
// must not end the observer as Xlib's default handler would.
int x_error_count = 0;
int count_x_error(Display *, XErrorEvent *)
{
    x_error_count++;
    return 0;
}

bool has_name(Display *display, Window window, const std::string &name)
{
    char *title = nullptr;
    if (!XFetchName(display, window, &title) || !title)
        return false;
    const bool same = name == title;
    XFree(title);
    return same;
}

// The viewable window under top with that title, searched depth first; 0
// when none.
Window find_named(Display *display, Window top, const std::string &name)
{
    XWindowAttributes attributes;
    if (top != DefaultRootWindow(display) &&
        (!XGetWindowAttributes(display, top, &attributes) || attributes.map_state != IsViewable))
        return 0;
    if (top != DefaultRootWindow(display) && has_name(display, top, name))
        return top;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, top, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = count; i-- > 0 && !found;)  // top of the stack first
        found = find_named(display, children[i], name);
    if (children)
        XFree(children);
    return found;
}

// Waits up to ms for the X connection to have something to read.
void wait_for_x(Display *display, int ms)
{
    if (XPending(display))
        return;
    pollfd p = {ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, ms < 0 ? 0 : ms);
}

int ms_until(long long deadline)
{
    const long long left = (deadline - monotonic_ns()) / 1000000;
    return left < 0 ? 0 : left > 100 ? 100 : static_cast<int>(left);
}

// The window the arguments name, once it is on screen; 0 at the deadline.
Window wait_for_window(Display *display, const arguments &a, long long deadline)
{
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    std::vector<Window> mapped;  // --size: the windows mapped since the start
    while (monotonic_ns() < deadline) {
        if (a.width == 0) {
            // Titles may be set after mapping: look again after any news.
            if (const Window named = find_named(display, root, a.name))
                return named;
            wait_for_x(display, ms_until(deadline));
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
            }
            continue;
        }
        // A toolkit may map its window at one size and then give it the
        // picture's: a window mapped from now on counts once it has the size.
        wait_for_x(display, ms_until(deadline));
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            Window window = 0;
            if (event.type == MapNotify) {
                window = event.xmap.window;
                mapped.push_back(window);
            } else if (event.type == ConfigureNotify &&
                       std::find(mapped.begin(), mapped.end(), event.xconfigure.window) != mapped.end()) {
                window = event.xconfigure.window;
            }
            XWindowAttributes attributes;
            if (window && XGetWindowAttributes(display, window, &attributes) && attributes.width == a.width &&
                attributes.height == a.height && attributes.map_state == IsViewable)
                return window;
        }
    }
    return 0;
}

// The code band of the window as it is now, 8-bit BGR; empty when it
// cannot be read (the window went, or a screen format this does not know).
cv::Mat read_band(Display *display, Window window, int width, int height)
{
    const int rows = stamp_band_rows(height);
    XImage *image = XGetImage(display, window, 0, 0, width, rows, AllPlanes, ZPixmap);
    if (!image)
        return cv::Mat();
    cv::Mat band;
    if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
        image->blue_mask == 0xff && image->byte_order == LSBFirst) {
        const cv::Mat bgra(rows, width, CV_8UC4, image->data, image->bytes_per_line);
        cv::cvtColor(bgra, band, cv::COLOR_BGRA2BGR);
    }
    XDestroyImage(image);
    return band;
}

}  // namespace

int main(int argc, char **argv)
{
    arguments a;
    if (!parse_arguments(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: %s [--name NAME | --size WxH] [--count N] [--seconds S] [--out FILE]\n", argv[0]);
        return 2;
    }
    const long long deadline = monotonic_ns() + static_cast<long long>(a.seconds * 1e9);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "observer: cannot open the X display\n");
        return 2;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "observer: the X server has no DAMAGE extension\n");
        return 2;
    }
    std::FILE *out = a.out.empty() ? stdout : std::fopen(a.out.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "observer: cannot write %s\n", a.out.c_str());
        return 2;
    }
    XSetErrorHandler(count_x_error);

    const Window window = wait_for_window(display, a, deadline);
    if (!window) {
        std::fprintf(stderr, "observer: no window %s came\n",
                     a.width ? ("of " + std::to_string(a.width) + "x" + std::to_string(a.height)).c_str()
                             : ("\"" + a.name + "\"").c_str());
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);
    XSelectInput(display, window, StructureNotifyMask);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    int width = attributes.width, height = attributes.height;
    // One report whenever the window goes from undamaged to damaged; taking
    // the damage away before each readback makes any later drawing report
    // again, so no change goes unread.
    const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);

    std::vector<bool> seen(STAMP_MODULUS, false);
    long long numbers = 0;
    bool gone = false;
    while (!gone && (a.count == 0 || numbers < a.count) && monotonic_ns() < deadline) {
        wait_for_x(display, ms_until(deadline));
        while (XPending(display) && !gone) {
            XEvent event;
            XNextEvent(display, &event);
            const long long at = monotonic_ns();
            if (event.type == DestroyNotify || event.type == UnmapNotify) {
                gone = true;
            } else if (event.type == ConfigureNotify) {
                width = event.xconfigure.width;
                height = event.xconfigure.height;
            } else if (event.type == damage_event + XDamageNotify) {
                XDamageSubtract(display, damage, None, None);
                const int number = read_stamp(read_band(display, window, width, height), height);
                if (number < 0 || seen[number])
                    continue;
                seen[number] = true;
                numbers++;
                std::fprintf(out, "%d %lld\n", number, at);
                std::fflush(out);
                if (a.count > 0 && numbers >= a.count)
                    break;
            }
        }
    }
    std::fprintf(stderr, "observer: %lld numbers seen%s\n", numbers, gone ? "; the window went" : "");
    if (!gone)
        XDamageDestroy(display, damage);
    XCloseDisplay(display);
    if (out != stdout)
        std::fclose(out);
    return 0;
}
