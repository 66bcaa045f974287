// Encoded-image frames: compressed and multipart (see frames.h).
//
// A compressed frame carries rows x cols bytes of an encoded image behind
// the marker word; a multipart frame a short text part header whose
// Content-Length line gives the byte count. Either way the bytes are
// received straight into one matrix, decoded, and the picture becomes the
// display image in the padded row layout that raw frames address.

#include "frames/frames.h"

#include "base/settings.h"
#include "base/trace.h"
#include "frames/private_file.h"
#include "link/link.h"

#include <opencv2/imgcodecs.hpp>
#include <turbojpeg.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// JPEG through libjpeg-turbo's own interface
//
// Most cameras send JPEG, so it gets a path of its own: the picture is
// decoded straight into the padded rows of display_image when its size is
// unchanged, with no allocation and no copy. It gives the same pixels as the
// general decoder (the same library underneath). Whatever this path does not
// take on as the general decoder would (EXIF orientation, CMYK, sizes past
// the general decoder's limits, damaged data) goes to the
// general decoder, which then settles the outcome.

// The general decoder's default limits on a picture's size.
constexpr int DECODE_MAX_SIDE = 1 << 20;
constexpr std::int64_t DECODE_MAX_PIXELS = std::int64_t(1) << 30;

static bool is_jpeg(const unsigned char *data, std::size_t size)
{
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// True when an APP1 "Exif" segment stands among the markers before the
// image data: the general decoder turns such pictures upright.
static bool has_exif(const unsigned char *data, std::size_t size)
{
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const unsigned char marker = data[at + 1];
        if (marker == 0xDA)  // start of scan: no more header segments
            return false;
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (marker == 0xE1 && at + 10 <= size && std::memcmp(data + at + 4, "Exif", 4) == 0)
            return true;
        at += 2 + length;
    }
    return false;
}

// The one decompressor, made on first use. After a failure it is made
// anew: the library leaves a handle that has failed in a state that
// misreads the next header (every size 0).
static tjhandle jpeg_handle = nullptr;

static tjhandle jpeg_decoder()
{
    if (!jpeg_handle)
        jpeg_handle = tjInitDecompress();
    return jpeg_handle;
}

static bool jpeg_failed()
{
    tjDestroy(jpeg_handle);
    jpeg_handle = nullptr;
    return false;
}

// Decodes a JPEG into display_image. false when the general decoder must
// take the data instead (display_image may then hold a half-written picture
// of its old size, which is never shown unless a later decode replaces it).
static bool decode_jpeg(const unsigned char *data, std::size_t size)
{
    if (!is_jpeg(data, size) || has_exif(data, size) || size > static_cast<std::size_t>(ULONG_MAX))
        return false;
    tjhandle decoder = jpeg_decoder();
    if (!decoder)
        return false;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colorspace) != 0)
        return jpeg_failed();
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || width <= 0 || height <= 0 ||
        width > DECODE_MAX_SIDE || height > DECODE_MAX_SIDE ||
        static_cast<std::int64_t>(width) * height > DECODE_MAX_PIXELS)
        return false;

    const bool in_place = width == display_image.width && height == display_image.height &&
                          display_image.image_data;
    bgr_image fresh;
    if (!in_place && !create_bgr_image(fresh, width, height))
        return false;
    bgr_image &target = in_place ? display_image : fresh;
    // Damaged data (even data the library only warns about, such as a
    // picture cut short) is left to the general decoder, whose way of
    // filling in the gaps decides what is shown.
    if (tjDecompress2(decoder, data, static_cast<unsigned long>(size), target.image_data, width,
                      target.width_step, height, TJPF_BGR, 0) != 0)
        return jpeg_failed();
    if (!in_place)
        display_image = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------------------
// Compressed frames

// The formats the viewer reads, by the signature at the start of the data:
// JPEG, PNG, BMP, TIFF, JPEG 2000 (file and code stream), PBM/PGM/PPM and
// Sun Raster. The general decoder knows more formats, and some of their
// readers end the process on data they cannot parse, so nothing else ever
// reaches it.
static bool is_known_format(const unsigned char *data, std::size_t size)
{
    static const struct {
        const char *bytes;
        std::size_t length;
    } signatures[] = {
        {"\xFF\xD8\xFF", 3},                                  // JPEG
        {"\x89PNG\r\n\x1A\n", 8},                              // PNG
        {"BM", 2},                                             // BMP
        {"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4},  // TIFF, BigTIFF
        {"\0\0\0\x0CjP  \r\n\x87\n", 12},                      // JPEG 2000 file
        {"\xFF\x4F\xFF\x51", 4},                                // JPEG 2000 code stream
        {"\x59\xA6\x6A\x95", 4},                                // Sun Raster
    };
    for (const auto &signature : signatures)
        if (size >= signature.length && std::memcmp(data, signature.bytes, signature.length) == 0)
            return true;
    // PBM, PGM, PPM: 'P', a digit from 1 to 6, white space.
    return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' && std::isspace(data[2]);
}

// Decodes the bytes and makes the picture display_image. false when the
// decoder refuses the data, in whatever way it reports it, or memory runs
// out; the run then ends and display_image is not shown again.
static bool decode_into_display_image(const cv::Mat &encoded)
{
    if (!is_known_format(encoded.data, encoded.total()))
        return false;
    if (decode_jpeg(encoded.data, encoded.total()))
        return true;
    try {
        // The decoder gives no result code when it cannot tell the format:
        // an empty image is its only sign of failure, so it always decodes
        // into a fresh image.
        cv::Mat decoded = needs_file_decoder(encoded.data, encoded.total())
                              ? decode_through_private_file(encoded.data, encoded.total())
                              : cv::imdecode(encoded, cv::IMREAD_COLOR);
        if (decoded.empty() || decoded.type() != CV_8UC3)
            return false;
        return install_decoded_image(display_image, decoded);
    } catch (const cv::Exception &) {
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

int receive_encoded_frame(int rows, int cols)
{
    if (rows < 0 || cols < 0) {
        print_message(MSG_BAD_COMPRESSION);
        return 1;
    }
    // The byte count must fit the receive loop's signed 32-bit length; the
    // matrix refuses no columns at all.
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    if (cols == 0 || count > INT_MAX) {
        print_message(MSG_CREATE_MAT_FAILED);
        return 1;
    }
    cv::Mat encoded;
    try {
        encoded.create(1, static_cast<int>(count), CV_8UC1);
    } catch (const cv::Exception &) {
        print_message(MSG_CREATE_MAT_FAILED);
        return 1;
    }
    if (recv_exact(encoded.data, static_cast<int>(count)) != LINK_OK)
        return 1;
    trace(TRACE_RECEIVED);
    if (count == 0 || !decode_into_display_image(encoded)) {
        print_message(MSG_DECODE_FAILED);
        return 1;
    }
    if (display_image.width == settings.videoimgwidth && display_image.height == settings.videoimgheight)
        return 0;
    return adopt_frame_size();
}

// ---------------------------------------------------------------------------
// Multipart frames

constexpr int PART_HEADER_AREA = 2048;
constexpr int PART_HEADER_BLOCK = 41;  // read as one block before the CR search
constexpr int PART_HEADER_TAIL = 3;    // the bytes after the CR, not examined
static const char CONTENT_LENGTH[] = "Content-Length";

int receive_multipart_frame()
{
    // At most 41 + 10 + 3 bytes are ever written: the text always ends in NUL.
    char area[PART_HEADER_AREA] = {};
    if (recv_exact(area, PART_HEADER_BLOCK) != LINK_OK)
        return 1;
    if (recv_through_cr(reinterpret_cast<unsigned char *>(area) + PART_HEADER_BLOCK) != LINK_OK)
        return 1;
    if (recv_exact(area + std::strlen(area), PART_HEADER_TAIL) != LINK_OK)
        return 1;

    const char *name = std::strstr(area, CONTENT_LENGTH);
    if (!name)
        return 1;
    const char *colon = name + sizeof CONTENT_LENGTH - 1;
    int length = 0;
    if (*colon != ':' || !parse_decimal(colon + 1, &length))
        return 1;
    return receive_encoded_frame(1, length);
}
