// YUV pictures to JPEG through libjpeg-turbo's planar input (see yuv_jpeg.h).

#include "server/yuv_jpeg.h"

#include "server/server.h"

#include <turbojpeg.h>

#include <array>
#include <cstring>

namespace {

using sample_table = std::array<unsigned char, 256>;

// Video range to full range: luma 16-235 to 0-255, chroma 16-240 around 128
// to 0-255 around 128, rounded and clamped (a camera may send values outside
// its range).
sample_table stretch(int low, int span, int centre)
{
    sample_table table{};
    for (int v = 0; v < 256; v++) {
        const double full = centre + (v - low - (centre ? span / 2.0 : 0.0)) * 255.0 / span;
        const long rounded = static_cast<long>(full + (full < 0 ? -0.5 : 0.5));
        table[static_cast<std::size_t>(v)] =
            static_cast<unsigned char>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
    }
    return table;
}

sample_table identity()
{
    sample_table table{};
    for (int v = 0; v < 256; v++)
        table[static_cast<std::size_t>(v)] = static_cast<unsigned char>(v);
    return table;
}

const sample_table LUMA_STRETCH = stretch(16, 219, 0);
const sample_table CHROMA_STRETCH = stretch(16, 224, 128);
const sample_table SAME = identity();

// YUYV rows into the three planes; chroma at full height (4:2:2) or
// averaged over each two rows (4:2:0; a last odd row stands alone).
void split_yuyv(const yuv_picture &p, yuv_chroma chroma, const sample_table &luma, const sample_table &tint,
                unsigned char *y, unsigned char *cb, unsigned char *cr)
{
    const int half = p.width / 2;
    for (int row = 0; row < p.height; row++) {
        const unsigned char *s = p.data + static_cast<std::size_t>(row) * static_cast<std::size_t>(p.stride);
        unsigned char *yr = y + static_cast<std::size_t>(row) * static_cast<std::size_t>(p.width);
        for (int i = 0; i < half; i++) {
            yr[2 * i] = luma[s[4 * i]];
            yr[2 * i + 1] = luma[s[4 * i + 2]];
        }
        if (chroma == CHROMA_422) {
            const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(half);
            for (int i = 0; i < half; i++) {
                cb[at + static_cast<std::size_t>(i)] = tint[s[4 * i + 1]];
                cr[at + static_cast<std::size_t>(i)] = tint[s[4 * i + 3]];
            }
        } else if (row % 2 == 0) {
            const unsigned char *t = row + 1 < p.height ? s + p.stride : s;
            const std::size_t at = static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(half);
            for (int i = 0; i < half; i++) {
                cb[at + static_cast<std::size_t>(i)] = tint[(s[4 * i + 1] + t[4 * i + 1] + 1) >> 1];
                cr[at + static_cast<std::size_t>(i)] = tint[(s[4 * i + 3] + t[4 * i + 3] + 1) >> 1];
            }
        }
    }
}

// NV12's luma plane and its interleaved chroma rows into the three planes.
void split_nv12(const yuv_picture &p, const sample_table &luma, const sample_table &tint, unsigned char *y,
                unsigned char *cb, unsigned char *cr)
{
    const std::size_t stride = static_cast<std::size_t>(p.stride);
    const std::size_t width = static_cast<std::size_t>(p.width);
    for (std::size_t row = 0; row < static_cast<std::size_t>(p.height); row++) {
        const unsigned char *s = p.data + row * stride;
        for (std::size_t x = 0; x < width; x++)
            y[row * width + x] = luma[s[x]];
    }
    const unsigned char *uv = p.data + stride * static_cast<std::size_t>(p.height);
    const std::size_t half = width / 2;
    for (std::size_t row = 0; row < static_cast<std::size_t>((p.height + 1) / 2); row++) {
        const unsigned char *s = uv + row * stride;
        for (std::size_t i = 0; i < half; i++) {
            cb[row * half + i] = tint[s[2 * i]];
            cr[row * half + i] = tint[s[2 * i + 1]];
        }
    }
}

// Bytes the picture needs at data, for its layout and stride.
std::size_t needed_bytes(const yuv_picture &p)
{
    const std::size_t stride = static_cast<std::size_t>(p.stride);
    const std::size_t width = static_cast<std::size_t>(p.width);
    const std::size_t height = static_cast<std::size_t>(p.height);
    if (p.layout == YUV_YUYV)
        return stride * (height - 1) + 2 * width;
    return stride * height + stride * ((height + 1) / 2 - 1) + width;
}

}  // namespace

yuv_jpeg_encoder::yuv_jpeg_encoder() = default;

yuv_jpeg_encoder::~yuv_jpeg_encoder()
{
    if (buffer_)
        tjFree(buffer_);
    if (handle_)
        tjDestroy(handle_);
}

bool yuv_jpeg_encoder::encode(const yuv_picture &given, int quality, yuv_chroma chroma, bytes &out,
                              std::string &message)
{
    out.clear();
    yuv_picture p = given;
    const char *kind = p.layout == YUV_YUYV ? "YUYV" : "NV12";
    const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
    if (p.width <= 0 || p.height <= 0 || p.width > MAX_PICTURE_SIDE || p.height > MAX_PICTURE_SIDE) {
        message = std::string(kind) + " picture " + size + ": each side must be 1 to 4096";
        return false;
    }
    if (p.width % 2 != 0) {
        message = std::string(kind) + " picture " + size + ": its width is odd, which its chroma cannot be";
        return false;
    }
    const int least = p.layout == YUV_YUYV ? 2 * p.width : p.width;
    if (p.stride == 0)
        p.stride = least;
    if (p.stride < least) {
        message = std::string(kind) + " picture " + size + ": rows of " + std::to_string(p.stride) +
                  " bytes are shorter than its " + std::to_string(least);
        return false;
    }
    if (!p.data || p.size < needed_bytes(p)) {
        message = std::string(kind) + " picture " + size + ": " + std::to_string(p.size) + " bytes where it needs " +
                  std::to_string(needed_bytes(p));
        return false;
    }
    if (quality < 1 || quality > 100) {
        message = "JPEG quality " + std::to_string(quality) + " is not 1 to 100";
        return false;
    }
    if (p.layout == YUV_NV12)
        chroma = CHROMA_420;

    const int sampling = chroma == CHROMA_422 ? TJSAMP_422 : TJSAMP_420;
    const std::size_t luma_bytes = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    const int chroma_rows = chroma == CHROMA_422 ? p.height : (p.height + 1) / 2;
    const std::size_t chroma_bytes = static_cast<std::size_t>(p.width / 2) * static_cast<std::size_t>(chroma_rows);
    planes_.resize(luma_bytes + 2 * chroma_bytes);
    unsigned char *y = planes_.data();
    unsigned char *cb = y + luma_bytes;
    unsigned char *cr = cb + chroma_bytes;
    const sample_table &luma = p.full_range ? SAME : LUMA_STRETCH;
    const sample_table &tint = p.full_range ? SAME : CHROMA_STRETCH;
    if (p.layout == YUV_YUYV)
        split_yuyv(p, chroma, luma, tint, y, cb, cr);
    else
        split_nv12(p, luma, tint, y, cb, cr);

    if (!handle_)
        handle_ = tjInitCompress();
    if (!handle_) {
        message = "the JPEG compressor cannot start";
        return false;
    }
    // The largest JPEG the picture can give, allocated once for its size.
    const unsigned long largest = tjBufSize(p.width, p.height, sampling);
    if (largest > buffer_size_) {
        if (buffer_)
            tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(largest));
        buffer_size_ = buffer_ ? largest : 0;
        if (!buffer_) {
            message = "no memory for a " + size + " JPEG";
            return false;
        }
    }
    const unsigned char *planes[3] = {y, cb, cr};
    const int strides[3] = {p.width, p.width / 2, p.width / 2};
    unsigned char *jpeg = buffer_;
    unsigned long jpeg_size = buffer_size_;
    if (tjCompressFromYUVPlanes(handle_, planes, p.width, strides, p.height, sampling, &jpeg, &jpeg_size, quality,
                                TJFLAG_NOREALLOC) != 0) {
        message = std::string("the JPEG compressor refused ") + kind + " picture " + size + ": " +
                  tjGetErrorStr2(handle_);
        return false;
    }
    out.assign(jpeg, jpeg + jpeg_size);
    return true;
}
