// A camera's YUV pictures (YUYV, NV12) made JPEG as they are: the luma and
// chroma go into libjpeg-turbo's compressor as planes, with no conversion
// to BGR and back. The compressor's own colour conversion (BGR to YCbCr) and
// chroma downsampling are the larger part of an encode's cost, and a board
// encoding a camera's YUYV at 720p on one core spends most of its time on
// them.
//
// A camera's YUV is video range (luma 16-235, chroma 16-240) unless the
// driver says otherwise; JPEG's is full range. Each sample is stretched
// through a table while the planes are laid out, so the picture a viewer
// decodes has the colours OpenCV's conversion to BGR gives.
#pragma once

#include "wire/wire.h"

#include <string>

// How a camera lays out its YUV samples.
enum yuv_layout {
    YUV_YUYV,  // 4:2:2 packed: Y0 U Y1 V for each pair of pixels, one row after another
    YUV_NV12,  // 4:2:0: the luma plane, then rows of interleaved U V at half height
};

// The chroma of the JPEG made. YUYV carries a chroma sample for every two
// pixels of every row; 4:2:0 averages each two rows' samples, which leaves
// a third fewer blocks to compress (as OpenCV's encoder and most MJPEG
// cameras do); 4:2:2 keeps them all. NV12 is always 4:2:0.
enum yuv_chroma { CHROMA_420, CHROMA_422 };

// One YUV picture in memory as the camera gave it; the encoder only reads it.
struct yuv_picture {
    const unsigned char *data = nullptr;
    std::size_t size = 0;     // bytes at data
    int width = 0;
    int height = 0;
    int stride = 0;           // bytes from one row to the next (each plane's); 0: the layout's least
    yuv_layout layout = YUV_YUYV;
    bool full_range = false;  // the samples already span 0-255 (JPEG's range)
};

// A compressor and the planes it is fed from, kept from one picture to the
// next. One per thread: it is not shared.
class yuv_jpeg_encoder {
public:
    yuv_jpeg_encoder();
    ~yuv_jpeg_encoder();
    yuv_jpeg_encoder(const yuv_jpeg_encoder &) = delete;
    yuv_jpeg_encoder &operator=(const yuv_jpeg_encoder &) = delete;

    // The picture as a JPEG file at quality (1 to 100) in out. false, with
    // message (one line) and out empty, when the picture cannot be encoded:
    // a width that is odd or a side of 0 or over 4096, a stride shorter
    // than a row, fewer bytes than the picture needs, a quality out of
    // range, or the compressor refusing.
    bool encode(const yuv_picture &picture, int quality, yuv_chroma chroma, bytes &out, std::string &message);

private:
    void *handle_ = nullptr;           // tjhandle
    unsigned char *buffer_ = nullptr;  // the compressor's output, tjAlloc'd, buffer_size_ bytes
    unsigned long buffer_size_ = 0;
    bytes planes_;                     // Y, then Cb, then Cr
};
