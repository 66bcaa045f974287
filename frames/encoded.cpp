// Encoded-image frames: compressed and multipart (see frames.h).
//
// A compressed frame carries rows x cols bytes of an encoded image behind
// the marker word; a multipart frame a short text part header whose
// Content-Length line gives the byte count. Either way the bytes are
// received straight into one matrix, decoded, and the picture becomes the
// display image in the padded row layout that raw frames address.

#include "frames/frames.h"

#include "app/settings.h"
#include "link/link.h"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// Compressed frames

// Decodes the bytes and makes the picture display_image. false when the
// decoder refuses the data, in whatever way it reports it, or memory runs
// out; display_image is then as it was.
static bool decode_into_display_image(const cv::Mat &encoded)
{
    try {
        // The decoder gives no result code when it cannot tell the format:
        // an empty image is its only sign of failure, so it always decodes
        // into a fresh image.
        cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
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
