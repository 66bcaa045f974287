// A picture as a source hands it over: in the form it came in, so that
// nothing is converted until a viewer's framing needs it. A camera's
// YUYV or JPEG pictures are handed over as the camera gave them; the
// serving side makes them BGR (picture_to_bgr()) only to stamp them, to
// frame them raw or differential, or to encode them, and passes a JPEG on
// untouched where the framing allows (may_pass_through()).
#pragma once

#include <opencv2/core/mat.hpp>

// What a source_picture holds.
enum picture_kind {
    PICTURE_BGR,   // 8-bit BGR: CV_8UC3, height rows of width pixels
    PICTURE_JPEG,  // a whole JPEG's bytes (checked by whole_jpeg(), tables added): CV_8UC1, 1 row
    PICTURE_YUYV,  // YUV 4:2:2 as V4L2's YUYV: CV_8UC2, height rows of width pixels, each pair
                   // of pixels Y0 U Y1 V; rows continuous (step = 2 * width); width is even
};

struct source_picture {
    picture_kind kind = PICTURE_BGR;
    cv::Mat data;     // the pixels or bytes, as kind says; empty: no picture
    int width = 0;    // the picture's size in pixels (a JPEG's from its frame header)
    int height = 0;

    bool empty() const { return data.empty(); }
};

// picture as 8-bit BGR at width x height (0: its own size), scaled where
// the sizes differ, into bgr (which may then share data with picture when
// it is BGR already at that size). false, bgr empty, when picture is empty
// or cannot be decoded (a JPEG libjpeg refuses).
bool picture_to_bgr(const source_picture &picture, int width, int height, cv::Mat &bgr);

// A BGR picture as a source_picture that shares its pixels.
source_picture bgr_picture(const cv::Mat &bgr);

// Makes picture 8-bit BGR at width x height (0: its own size): grey and
// BGRA made BGR, 16-bit narrowed, scaled where the sizes differ. false
// when it holds nothing.
bool normalise_picture(cv::Mat &picture, int width, int height);
