// The real window, through OpenCV's HighGUI (see client.h).

#include "app/client.h"

#include <opencv2/highgui.hpp>

namespace {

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
