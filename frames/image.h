// Images in the client's row layout.
//
// The display image holds 8-bit blue, green, red pixels, top row first, each
// row width_step bytes: 3 x width rounded up to a multiple of 4, so a row
// ends in 0 to 3 pad bytes. Raw frames address exactly this layout, pad
// bytes included.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>

struct bgr_image {
    int width = 0;
    int height = 0;
    int width_step = 0;             // bytes per row, pad included
    std::size_t image_size = 0;     // width_step x height
    unsigned char *image_data = nullptr;  // first byte of the top row, or null
    cv::Mat pixels;  // height x width CV_8UC3 over image_data; owns the storage
};

// Bytes in one row of an image width pixels wide: 3 x width rounded up to 4.
inline int padded_row_bytes(int width)
{
    return (3 * width + 3) & ~3;
}

// Makes image a black width x height image, or one whose bytes are not set
// when cleared is false (for a caller that writes every byte, pad included).
// An image with no pixels (width or height 0) has no storage. Returns false,
// and leaves image as it was, when the storage cannot be had.
bool create_bgr_image(bgr_image &image, int width, int height, bool cleared = true);

// Makes image the decoded picture (8-bit, 3 channels), in the row layout
// above: taken over as it is where its rows need no padding, copied into a
// new padded image otherwise. Returns false, leaving image as it was, when
// memory runs out.
bool install_decoded_image(bgr_image &image, const cv::Mat &decoded);

// Frees the storage; image becomes an empty 0 x 0 image.
void release_bgr_image(bgr_image &image);
