// Pictures as sources hand them over, and their conversion to BGR (see
// picture.h).

#include "server/picture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <new>

// Works in a fixed order: depth first, then channels, then size, so that the colour conversion and
// scaling already work on 8-bit pixels. picture_to_bgr() ends here for each kind.
bool normalise_picture(cv::Mat &picture, int width, int height)
{
    if (picture.empty())
        return false;
    if (picture.depth() != CV_8U) {
        cv::Mat narrow;
        // Dividing by 256 maps 16-bit onto 8-bit: 32768 becomes 128, and 65535 rounds to 256,
        // which saturates to 255. Other depths keep their values, saturated.
        picture.convertTo(narrow, CV_8U, picture.depth() == CV_16U ? 1.0 / 256 : 1.0);
        picture = narrow;
    }
    if (picture.channels() == 1)
        cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
    else if (picture.channels() == 4)
        cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
    if (width > 0 && (picture.cols != width || picture.rows != height)) {
        const bool shrink = width < picture.cols && height < picture.rows;
        cv::Mat scaled;
        // Area averaging needs both sides to shrink: 1280x720 to 640x480 uses it, to 640x960 is
        // linear.
        cv::resize(picture, scaled, cv::Size(width, height), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
        picture = scaled;
    }
    // Two-channel input, for one, passes both conversions unchanged and is refused here.
    return picture.type() == CV_8UC3;
}

source_picture bgr_picture(const cv::Mat &bgr)
{
    source_picture picture;
    picture.kind = PICTURE_BGR;
    picture.data = bgr;
    picture.width = bgr.cols;
    picture.height = bgr.rows;
    return picture;
}

bool picture_to_bgr(const source_picture &picture, int width, int height, cv::Mat &bgr)
{
    bgr.release();
    if (picture.empty())
        return false;
    try {
        switch (picture.kind) {
        case PICTURE_BGR:
            bgr = picture.data;
            break;
        case PICTURE_YUYV:
            // Two pixels share one U and V, so an odd width would split a pair.
            if (picture.data.type() != CV_8UC2 || picture.data.cols % 2 != 0)
                return false;
            cv::cvtColor(picture.data, bgr, cv::COLOR_YUV2BGR_YUYV);
            break;
        case PICTURE_JPEG:
            // IMREAD_COLOR gives BGR whatever the JPEG's own colours (grey too).
            bgr = cv::imdecode(picture.data, cv::IMREAD_COLOR);
            break;
        }
        // An undecodable JPEG arrives here empty; the comma expression clears bgr, then yields
        // false.
        return normalise_picture(bgr, width, height) || (bgr.release(), false);
    } catch (const cv::Exception &) {
    } catch (const std::bad_alloc &) {
    }
    // A throw while scaling can leave bgr already filled.
    bgr.release();
    return false;
}
