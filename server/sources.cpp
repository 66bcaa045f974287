// Where the server's pictures come from (see server.h).

#include "server/server.h"
#include "server/jpeg.h"
#include "server/reader.h"
#include "server/url.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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
    // Every band row is the same, and the background's blue depends on x
    // alone and its green on y alone: each is worked out once a picture
    // (at 1920x1080 the picture is otherwise drawn slower than it is
    // encoded).
    std::vector<cv::Vec3b> band_row(width);
    std::vector<cv::Vec3b> background_row(width);
    for (int x = 0; x < width; x++) {
        band_row[x] = rainbow((x + shift) % width, width);
        background_row[x] = cv::Vec3b(static_cast<unsigned char>(40 + 150 * x / width), 0, 110);
    }
    for (int y = 0; y < height; y++) {
        cv::Vec3b *row = picture.ptr<cv::Vec3b>(y);
        if (y >= band_top && y < band_bottom) {
            std::copy(band_row.begin(), band_row.end(), row);
            continue;
        }
        const auto green = static_cast<unsigned char>(40 + 150 * y / height);
        for (int x = 0; x < width; x++) {
            row[x] = background_row[x];
            row[x][1] = green;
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
    return normalise_picture(picture, source.width, source.height);
}

// Faults of an image file, as the notices name them.
static const char CUT_SHORT[] = "the file is cut short";
static const char DAMAGED[] = "the file is damaged";
static const char CHECKSUM_WRONG[] = "the file is damaged (a checksum does not match)";
static const char NOT_AN_IMAGE[] = "the file cannot be read as an image";
static const char UNKNOWN_FORMAT[] = "not an image file the decoder knows";

static std::uint32_t big_endian_32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

static std::uint32_t little_endian_32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

static const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Why a PNG cannot give a whole picture; null when every chunk is there, from
// the header to IEND, with a matching checksum. libpng prints its complaint
// about a cut or damaged file on standard error before it gives up, and
// OpenCV offers no way to turn that off; a file that passes here decodes
// without a word.
static const char *png_fault(const std::vector<unsigned char> &data)
{
    const std::size_t size = data.size();
    std::size_t at = sizeof PNG_SIGNATURE;
    bool header = false;
    bool pixels = false;
    for (;;) {
        if (size - at < 12)
            return CUT_SHORT;
        const std::uint32_t length = big_endian_32(&data[at]);
        if (length > 0x7fffffff)
            return DAMAGED;
        if (size - at - 12 < length)
            return CUT_SHORT;
        const unsigned char *type = &data[at + 4];
        if (crc32(crc32(0, Z_NULL, 0), type, 4 + length) != big_endian_32(type + 4 + length))
            return CHECKSUM_WRONG;
        if (!header && std::memcmp(type, "IHDR", 4) != 0)
            return DAMAGED;
        header = true;
        if (std::memcmp(type, "IDAT", 4) == 0)
            pixels = true;
        if (std::memcmp(type, "IEND", 4) == 0)
            return pixels ? nullptr : DAMAGED;
        at += 12 + length;
    }
}

// A BMP shorter than its header says it is: OpenCV's reader would print its
// own complaint about the missing rows on standard error.
static const char *bmp_fault(const std::vector<unsigned char> &data)
{
    if (data.size() < 14)
        return CUT_SHORT;
    const std::uint32_t declared = little_endian_32(&data[2]);  // some writers leave it 0
    const std::uint32_t pixels_at = little_endian_32(&data[10]);
    return declared > data.size() || pixels_at >= data.size() ? CUT_SHORT : nullptr;
}

// Why the bytes of an image file cannot give a whole picture, for the
// formats this file knows by their first bytes; null when they look whole.
// checked tells whether the format was one of those: the others are left to
// the decoder.
static const char *structure_fault(const std::vector<unsigned char> &data, bool &checked)
{
    checked = true;
    if (data.size() >= sizeof PNG_SIGNATURE && std::memcmp(data.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0)
        return png_fault(data);
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return jpeg_fault(data);
    if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M')
        return bmp_fault(data);
    checked = false;
    return nullptr;
}

// Why a file cannot be opened, in a few words.
static std::string open_fault(int error)
{
    if (error == EACCES || error == EPERM)
        return "permission denied";
    if (error == ENOENT)
        return "no such file";
    return "the file cannot be opened (" + std::string(std::strerror(error)) + ")";
}

// Reads the whole file into data. false with fault.
static bool read_file(const std::string &path, std::vector<unsigned char> &data, std::string &fault)
{
    data.clear();
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        fault = open_fault(errno);
        return false;
    }
    unsigned char chunk[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        fault = "the file cannot be read (" + std::string(std::strerror(error)) + ")";
        return false;
    }
    return true;
}

// Reads an image file and checks it; with decode, decodes it into picture
// too. false with fault. Without decode, a file of a format whose structure
// is checked here is not decoded: at start every file is checked, and
// decoding a folder of photographs would hold the server up for long.
//
// The file is read here and decoded from memory, not by imread(), so that
// the reason it cannot be read is known (permission, gone), and so that the
// decoders, which complain on standard error, only ever see whole files.
static bool load_image(const std::string &path, bool decode, cv::Mat &picture, std::string &fault)
{
    picture.release();
    std::vector<unsigned char> data;
    if (!read_file(path, data, fault))
        return false;
    if (data.empty()) {
        fault = "the file is empty";
        return false;
    }
    bool checked = false;
    if (const char *found = structure_fault(data, checked)) {
        fault = found;
        return false;
    }
    if (checked && !decode)
        return true;
    try {
        picture = cv::imdecode(data, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        picture.release();
    }
    if (picture.empty()) {
        fault = NOT_AN_IMAGE;
        return false;
    }
    return true;
}

// A file the server may not open: it cannot tell whether it holds an image,
// so it reads it as one, and the check at start says why it is left out.
static bool cannot_open(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file)
        std::fclose(file);
    return !file;
}

// The files a folder holds, by name: every one is checked at start, and
// those that hold no image are skipped with a notice each.
static std::vector<std::string> files_in_folder(const std::string &folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file(error))
            found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Expands folders into their files. A folder must hold some file, and a
// file named must be there; whether each holds an image is checked next.
static int list_images(frame_source &source, const std::vector<std::string> &paths, std::string &message)
{
    std::error_code error;
    for (const std::string &path : paths) {
        if (fs::is_directory(path, error)) {
            std::vector<std::string> found = files_in_folder(path);
            if (found.empty()) {
                message = "images " + path + ": the folder holds no image files";
                return 1;
            }
            for (const std::string &file : found)
                source.images.push_back({file, false});
        } else if (!fs::exists(path, error)) {
            message = "images " + path + ": no such file or folder";
            return 1;
        } else {
            source.images.push_back({path, false});
        }
    }
    return 0;
}

static std::string skipped(const std::string &path, const std::string &fault)
{
    return "images " + path + ": " + fault + "; skipped";
}

// Leaves out the files that cannot be read, with a notice for each. 1 with
// message when none is left: the fault of a lone file, which then has no
// notice of its own.
static int drop_unreadable_images(frame_source &source, std::string &message)
{
    std::vector<image_file> readable;
    std::string fault;
    for (const image_file &file : source.images) {
        cv::Mat unused;
        // A file of no format the decoder knows (by its first bytes) is
        // not read whole: a folder may hold a video or an archive beside
        // its pictures. One the server may not open says why below.
        if (!cv::haveImageReader(file.path) && !cannot_open(file.path)) {
            fault = UNKNOWN_FORMAT;
            source.notices.push_back(skipped(file.path, fault));
        } else if (load_image(file.path, false, unused, fault)) {
            readable.push_back(file);
        } else {
            source.notices.push_back(skipped(file.path, fault));
        }
    }
    if (readable.empty()) {
        message = source.images.size() == 1 ? "images " + source.images[0].path + ": " + fault
                                            : "images: none of the image files can be read";
        if (source.images.size() == 1)
            source.notices.clear();
        return 1;
    }
    source.images = readable;
    return 0;
}

// The next image that can be read. One that cannot (being rewritten,
// deleted, its permission taken away) is passed over and tried again on the
// next round; its fault is told the first time only, as a file that fails
// now and then would otherwise fill the terminal.
static int read_image(frame_source &source, cv::Mat &picture, std::string &message)
{
    std::string fault;
    for (std::size_t tried = 0; tried < source.images.size(); tried++) {
        image_file &file = source.images[source.next_image];
        source.next_image = (source.next_image + 1) % source.images.size();
        if (load_image(file.path, true, picture, fault)) {
            if (normalise(source, picture))
                return 0;
            fault = NOT_AN_IMAGE;
        }
        picture.release();
        if (!file.reported)
            source.notices.push_back(skipped(file.path, fault));
        file.reported = true;
    }
    message = source.images.size() == 1 ? "images " + source.images[0].path + ": " + fault
                                        : "images: none of the image files can be read any more";
    return 1;
}

// A file that ends starts over when looping.
static int read_capture(frame_source &source, cv::Mat &picture, std::string &message)
{
    if (source.capture.read(picture) && normalise(source, picture))
        return 0;
    picture.release();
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

// Opens the file. 0 when open.
static int open_capture(frame_source &source, std::string &message)
{
    std::error_code error;
    if (!fs::is_regular_file(source.path, error)) {
        message = source.name + ": no such file";
        return 1;
    }
    try {
        if (!source.capture.open(source.path, VIDEO_FILE_BACKEND)) {
            message = source.name + ": cannot be opened as a video (unknown container or codec?)";
            return 1;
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
    source.notices.clear();
    source.loop = options.loop;
    source.width = options.width;
    source.height = options.height;
    source.frame_number = 0;
    source.first.release();
    source.stream.reset();
    source.pass_through = false;
    source.own_width = 0;
    source.own_height = 0;
    std::size_t listed = 0;  // image files named or found in folders

    switch (source.kind) {
    case SOURCE_PATTERN:
        source.name = "pattern";
        if (source.width == 0) {
            source.width = PATTERN_WIDTH;
            source.height = PATTERN_HEIGHT;
        }
        break;
    case SOURCE_CAMERA:
        // Read by a thread of its own, as a stream is.
        source.name = "camera " + source.path;
        return open_stream(source, options, message);
    case SOURCE_FILE:
        source.name = "file " + source.path;
        break;
    case SOURCE_STREAM:
        // The URL may carry a password, which no message may show.
        source.name = "stream " + masked_url(source.path);
        return open_stream(source, options, message);
    case SOURCE_IMAGES:
        source.name = "images";
        if (list_images(source, options.image_paths, message) != 0)
            return 1;
        listed = source.images.size();
        if (drop_unreadable_images(source, message) != 0)
            return 1;
        break;
    }
    if (source.kind == SOURCE_FILE && open_capture(source, message) != 0)
        return 1;

    // A file that opens may still hold nothing this build can decode.
    const bool looping = source.loop;
    source.loop = false;
    const int status = next_picture(source, source.first, message);
    source.loop = looping;
    if (status != 0) {
        if (source.kind == SOURCE_FILE)
            message = source.name + ": holds no picture that can be decoded";
        // A lone file's fault is the message; it needs no notice as well.
        if (source.kind == SOURCE_IMAGES && listed > 1)
            message = "images: none of the image files can be read";
        else if (source.kind == SOURCE_IMAGES)
            source.notices.clear();
        close_source(source);
        return 1;
    }
    return 0;
}

int read_source_picture(frame_source &source, source_picture &picture, std::string &message)
{
    if (source.stream) {
        // Its first picture is its reader's newest until a newer one comes.
        source.first.release();
        const int status = read_stream(source, picture);
        if (status == 0)
            source.frame_number++;
        return status;
    }
    cv::Mat frame;
    if (!source.first.empty()) {
        frame = source.first;
        source.first.release();
    } else if (next_picture(source, frame, message) != 0) {
        picture = source_picture();
        return 1;
    }
    source.frame_number++;
    picture = bgr_picture(frame);
    return 0;
}

int read_source(frame_source &source, cv::Mat &frame, std::string &message)
{
    source_picture picture;
    const int status = read_source_picture(source, picture, message);
    frame.release();
    if (status != 0)
        return status;
    if (picture.kind == PICTURE_JPEG && source.pass_through) {
        frame = picture.data;
        return 0;
    }
    if (!picture_to_bgr(picture, source.width, source.height, frame)) {
        // A live source's picture that does not decode is passed over, as
        // one cut short is.
        return SOURCE_NOTHING_NEW;
    }
    return 0;
}

int source_wake_fd(const frame_source &source)
{
    return source.stream ? source.stream->wake_fd : -1;
}

void close_source(frame_source &source)
{
    close_stream(source);
    source.capture.release();
    source.first.release();
}
