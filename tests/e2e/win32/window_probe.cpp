// window_probe.exe: where the viewer's window "Client" lies on the screen,
// asked of Windows itself, for the whole-program tests run under Wine
// (harness.h, QUILLVANE_WINDOW_PROBE). Wine draws a window's frame inside
// its X window, so X alone cannot tell where the image area begins.
//
// Prints "outer_x outer_y image_x image_y width height": the window's outer
// top-left corner, then the image area's top-left corner and size, in screen
// pixels. HighGUI draws the image into a child window that fills the
// window's client area; that child is the image area when there is one.
// Exits with 1, printing nothing, when there is no such window.

#include <windows.h>

#include <cstdio>

int main()
{
    HWND window = FindWindowW(nullptr, L"Client");
    if (!window)
        return 1;
    RECT outer;
    if (!GetWindowRect(window, &outer))
        return 1;
    HWND child = FindWindowExW(window, nullptr, nullptr, nullptr);
    HWND image = child ? child : window;
    RECT area;
    POINT origin = {0, 0};
    if (!GetClientRect(image, &area) || !ClientToScreen(image, &origin))
        return 1;
    std::printf("%ld %ld %ld %ld %ld %ld\n", outer.left, outer.top, origin.x, origin.y, area.right, area.bottom);
    return 0;
}
