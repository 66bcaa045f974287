// Frame numbers drawn into pictures, for timing frames from the server's
// send to the screen: the server draws the number of each frame it sends,
// and whoever looks at the screen (or at a decoded picture) reads it back.
// It lives with the wire format because the server, the tests and the
// benchmarks all need the one layout, and it needs nothing beyond
// opencv_core.
//
// The code is a band across the top of the picture, STAMP_BAND_SHARE of its
// height, cut into STAMP_CELLS equal cells across its width: three guard
// cells at each end (white, black, white on the left; black, white, black on
// the right) and, between them, 16 cells black or white, the number's bits,
// most significant first (white is 1). Everything is a share of the
// picture's size, so the code reads at any scale and aspect, and its cells
// (29 x 32 on a 640 x 480 picture, 16 x 16 from 352 x 240 up) are large and
// flat enough to survive JPEG at quality 50.
#pragma once

#include <opencv2/core/mat.hpp>

constexpr int STAMP_BITS = 16;
constexpr int STAMP_GUARD_CELLS = 3;  // at each end
constexpr int STAMP_CELLS = STAMP_BITS + 2 * STAMP_GUARD_CELLS;
constexpr int STAMP_BAND_SHARE = 15;  // the band is 1/15 of the height
// Numbers wrap: the code holds the low STAMP_BITS bits.
constexpr unsigned STAMP_MODULUS = 1u << STAMP_BITS;

// Rows from the top that the code takes in a picture height rows high: all
// a reader needs to read.
int stamp_band_rows(int height);

// Draws the low 16 bits of number into an 8-bit 3-channel picture. A
// picture too small for one pixel a cell (below 22 x 15) is left as it is.
void draw_stamp(cv::Mat &bgr, unsigned number);

// Reads the code from an 8-bit 3-channel image: the picture, or just its top
// rows (at least stamp_band_rows(height)) when height, the picture's full
// height, is given; the picture may have been scaled to any size. The
// number (0 to 65535), or -1 when the image holds no code: its guard cells
// are not black and white, or a cell is neither clearly black nor clearly
// white, or not flat.
int read_stamp(const cv::Mat &bgr, int height = 0);
