// Where the server's pictures come from (see server.h).

#include "tools/server.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

// Video files are read through FFmpeg, which knows every common container
// and codec. Letting OpenCV try each backend in turn also wakes the camera
// libraries (gPhoto2 enumerates USB devices and leaks the list) for nothing.
constexpr int VIDEO_FILE_BACKEND = cv::CAP_FFMPEG;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Test pattern

constexpr int PATTERN_SCROLL = 4;  // pixels the band moves each frame

// One colour of a rainbow that runs red, yellow, green, cyan, blue, magenta
// and back to red over period steps.
static cv::Vec3b rainbow(long long step, int period)
{
    const long long h = step * 6 * 256 / period;
    const int segment = static_cast<int>(h / 256) % 6;
    const auto f = static_cast<unsigned char>(h % 256);
    const auto g = static_cast<unsigned char>(255 - f);
    switch (segment) {
    case 0: return {0, f, 255};
    case 1: return {0, 255, g};
    case 2: return {f, 255, 0};
    case 3: return {255, g, 0};
    case 4: return {255, 0, f};
    default: return {g, 0, 255};
    }
}

cv::Mat pattern_frame(long long frame_number, int width, int height)
{
    if (width <= 0 || height <= 0)
        return cv::Mat();
    cv::Mat picture(height, width, CV_8UC3);
    // The background stays put, so that differential frames carry only the
    // band and the counter; the band shows at a glance that frames flow.
    const int band_top = height * 7 / 16;
    const int band_bottom = height * 9 / 16;
    const long long shift = (frame_number % width) * PATTERN_SCROLL;
    for (int y = 0; y < height; y++) {
        cv::Vec3b *row = picture.ptr<cv::Vec3b>(y);
        const bool in_band = y >= band_top && y < band_bottom;
        for (int x = 0; x < width; x++) {
            if (in_band)
                row[x] = rainbow((x + shift) % width, width);
            else
                row[x] = cv::Vec3b(static_cast<unsigned char>(40 + 150 * x / width),
                                   static_cast<unsigned char>(40 + 150 * y / height), 110);
        }
    }

    const std::string text = "frame " + std::to_string(frame_number);
    const double scale = std::max(0.3, 1.2 * height / PATTERN_HEIGHT);
    const int thickness = std::max(1, height / 240);
    int baseline = 0;
    const cv::Size extent = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    const int margin = std::max(2, height / 60);
    cv::rectangle(picture, cv::Rect(0, 0, extent.width + 2 * margin, extent.height + baseline + 2 * margin),
                  cv::Scalar(0, 0, 0), cv::FILLED);
    cv::putText(picture, text, cv::Point(margin, margin + extent.height), cv::FONT_HERSHEY_SIMPLEX, scale,
                cv::Scalar(255, 255, 255), thickness, cv::LINE_AA);
    return picture;
}

// ---------------------------------------------------------------------------
// Pictures from outside

// Makes picture 8-bit BGR at the size the source asks for. false when the
// picture has nothing in it.
static bool normalise(const frame_source &source, cv::Mat &picture)
{
    if (picture.empty())
        return false;
    if (picture.depth() != CV_8U) {
        cv::Mat narrow;
        picture.convertTo(narrow, CV_8U, picture.depth() == CV_16U ? 1.0 / 256 : 1.0);
        picture = narrow;
    }
    if (picture.channels() == 1)
        cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
    else if (picture.channels() == 4)
        cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
    if (source.width > 0 && (picture.cols != source.width || picture.rows != source.height)) {
        const bool shrink = source.width < picture.cols && source.height < picture.rows;
        cv::Mat scaled;
        cv::resize(picture, scaled, cv::Size(source.width, source.height), 0, 0,
                   shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
        picture = scaled;
    }
    return picture.type() == CV_8UC3;
}

// The image files a folder holds, those the image decoder knows, by name.
static std::vector<std::string> images_in_folder(const std::string &folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file(error) && cv::haveImageReader(path))
            found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Expands folders into their image files; every file named must be an image.
static int list_images(frame_source &source, const std::vector<std::string> &paths, std::string &message)
{
    std::error_code error;
    for (const std::string &path : paths) {
        if (fs::is_directory(path, error)) {
            std::vector<std::string> found = images_in_folder(path);
            if (found.empty()) {
                message = "images " + path + ": the folder holds no image files";
                return 1;
            }
            source.images.insert(source.images.end(), found.begin(), found.end());
        } else if (!fs::exists(path, error)) {
            message = "images " + path + ": no such file or folder";
            return 1;
        } else if (!cv::haveImageReader(path)) {
            message = "images " + path + ": not an image file the decoder knows";
            return 1;
        } else {
            source.images.push_back(path);
        }
    }
    return 0;
}

static int read_image(frame_source &source, cv::Mat &picture, std::string &message)
{
    const std::string &path = source.images[source.next_image];
    source.next_image = (source.next_image + 1) % source.images.size();
    picture = cv::imread(path, cv::IMREAD_COLOR);
    if (!normalise(source, picture)) {
        picture.release();
        message = "images " + path + ": the file cannot be read as an image";
        return 1;
    }
    return 0;
}

// A file that ends starts over when looping; a camera that stops is gone.
static int read_capture(frame_source &source, cv::Mat &picture, std::string &message)
{
    if (source.capture.read(picture) && normalise(source, picture))
        return 0;
    picture.release();
    if (source.kind == SOURCE_CAMERA) {
        message = source.name + ": the camera stopped delivering pictures (unplugged or taken by another program?)";
        return 1;
    }
    if (!source.loop) {
        message = source.name + ": reached the end of the video (--loop starts it over)";
        return 1;
    }
    source.capture.release();
    if (source.capture.open(source.path, VIDEO_FILE_BACKEND) && source.capture.read(picture) && normalise(source, picture))
        return 0;
    picture.release();
    message = source.name + ": the video cannot be read again from its start";
    return 1;
}

// One picture from the source, whatever its kind; OpenCV may throw.
static int next_picture(frame_source &source, cv::Mat &picture, std::string &message)
{
    try {
        switch (source.kind) {
        case SOURCE_PATTERN:
            picture = pattern_frame(source.frame_number, source.width, source.height);
            return 0;
        case SOURCE_IMAGES:
            return read_image(source, picture, message);
        default:
            return read_capture(source, picture, message);
        }
    } catch (const cv::Exception &) {
        picture.release();
        message = source.name + ": the video and image library failed while reading it";
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Opening and reading

// Opens the camera or the file. 0 when open.
static int open_capture(frame_source &source, std::string &message)
{
    std::error_code error;
    if (source.kind == SOURCE_FILE && !fs::is_regular_file(source.path, error)) {
        message = source.name + ": no such file";
        return 1;
    }
    if (source.kind == SOURCE_CAMERA && !fs::exists(source.path, error)) {
        message = source.name + ": no such device";
        return 1;
    }
    try {
        const int backend = source.kind == SOURCE_CAMERA ? cv::CAP_V4L2 : VIDEO_FILE_BACKEND;
        if (!source.capture.open(source.path, backend)) {
            message = source.kind == SOURCE_CAMERA
                          ? source.name + ": cannot be opened as a V4L2 camera (busy, or no capture device?)"
                          : source.name + ": cannot be opened as a video (unknown container or codec?)";
            return 1;
        }
        if (source.kind == SOURCE_CAMERA) {
            // Pictures are taken only while a viewer is served; a deep driver
            // queue would hand the next viewer pictures from long ago.
            source.capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
            // Ask for the size wanted; whatever the camera gives is scaled.
            if (source.width > 0) {
                source.capture.set(cv::CAP_PROP_FRAME_WIDTH, source.width);
                source.capture.set(cv::CAP_PROP_FRAME_HEIGHT, source.height);
            }
        }
    } catch (const cv::Exception &) {
        source.capture.release();
        message = source.name + ": the video library failed to open it";
        return 1;
    }
    return 0;
}

int open_source(frame_source &source, const server_options &options, std::string &message)
{
    source.kind = options.source;
    source.path = options.source_path;
    source.images.clear();
    source.next_image = 0;
    source.loop = options.loop;
    source.width = options.width;
    source.height = options.height;
    source.frame_number = 0;
    source.first.release();

    switch (source.kind) {
    case SOURCE_PATTERN:
        source.name = "pattern";
        if (source.width == 0) {
            source.width = PATTERN_WIDTH;
            source.height = PATTERN_HEIGHT;
        }
        break;
    case SOURCE_CAMERA:
        source.name = "camera " + source.path;
        break;
    case SOURCE_FILE:
        source.name = "file " + source.path;
        break;
    case SOURCE_IMAGES:
        source.name = "images";
        if (list_images(source, options.image_paths, message) != 0)
            return 1;
        break;
    }
    if ((source.kind == SOURCE_CAMERA || source.kind == SOURCE_FILE) && open_capture(source, message) != 0)
        return 1;

    // A file that opens may still hold nothing this build can decode.
    const bool looping = source.loop;
    source.loop = false;
    const int status = next_picture(source, source.first, message);
    source.loop = looping;
    if (status != 0) {
        if (source.kind == SOURCE_FILE)
            message = source.name + ": holds no picture that can be decoded";
        close_source(source);
        return 1;
    }
    return 0;
}

int read_source(frame_source &source, cv::Mat &frame, std::string &message)
{
    // A camera's first picture only proved that it delivers; by the time a
    // viewer comes it is stale.
    if (source.kind == SOURCE_CAMERA)
        source.first.release();
    if (!source.first.empty()) {
        frame = source.first;
        source.first.release();
    } else if (next_picture(source, frame, message) != 0) {
        return 1;
    }
    source.frame_number++;
    return 0;
}

void close_source(frame_source &source)
{
    source.capture.release();
    source.first.release();
}
