// Images in the client's row layout (see image.h).

#include "frames/image.h"

#include <opencv2/core.hpp>

#include <climits>
#include <new>

// Points the header fields at the pixels of storage, whose rows are
// width_step bytes apart.
static void describe(bgr_image &image, cv::Mat pixels, int width, int height)
{
    image.width = width;
    image.height = height;
    image.width_step = pixels.empty() ? padded_row_bytes(width) : static_cast<int>(pixels.step[0]);
    image.image_size = static_cast<std::size_t>(image.width_step) * static_cast<std::size_t>(height);
    image.pixels = std::move(pixels);
    image.image_data = image.pixels.data;
}

bool create_bgr_image(bgr_image &image, int width, int height, bool cleared)
{
    if (width < 0 || height < 0 || width > (INT_MAX - 3) / 3)
        return false;
    cv::Mat pixels;
    if (width > 0 && height > 0) {
        try {
            // One byte per column of the padded row, then a 3-channel view
            // of the pixel columns: the view keeps the padded row step.
            cv::Mat storage(height, padded_row_bytes(width), CV_8UC1);
            if (cleared)
                storage = cv::Scalar(0);
            pixels = storage.colRange(0, 3 * width).reshape(3);
        } catch (const cv::Exception &) {
            return false;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    describe(image, std::move(pixels), width, height);
    return true;
}

bool install_decoded_image(bgr_image &image, const cv::Mat &decoded)
{
    if (decoded.isContinuous() && decoded.step[0] == static_cast<std::size_t>(padded_row_bytes(decoded.cols))) {
        describe(image, decoded, decoded.cols, decoded.rows);
        return true;
    }
    bgr_image padded;
    if (!create_bgr_image(padded, decoded.cols, decoded.rows))
        return false;
    decoded.copyTo(padded.pixels);
    image = std::move(padded);
    return true;
}

void release_bgr_image(bgr_image &image)
{
    image = bgr_image();
}
