// JPEG frames take a path of their own: whatever the JPEG, the picture
// shown must be the one the general decoder makes of the same bytes.

#include "tests/support/session.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>

namespace {

cv::Mat scene(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2);
    cv::circle(image, {width / 3, height / 2}, height / 3, {20, 240, 60}, 3);
    return image;
}

// Encodes with libjpeg-turbo directly, for the subsamplings and colour
// spaces the general encoder does not offer.
bytes turbo_encode(const cv::Mat &bgr, int subsampling, int pixel_format = TJPF_BGR)
{
    cv::Mat source = bgr;
    if (pixel_format == TJPF_CMYK) {
        source.create(bgr.rows, bgr.cols, CV_8UC4);
        for (int y = 0; y < bgr.rows; y++)
            for (int x = 0; x < bgr.cols; x++) {
                cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
                source.at<cv::Vec4b>(y, x) = cv::Vec4b(255 - p[2], 255 - p[1], 255 - p[0], 0);
            }
    }
    tjhandle encoder = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder, source.data, source.cols, static_cast<int>(source.step[0]), source.rows,
                          pixel_format, &out, &size, subsampling, 85, 0), 0);
    bytes encoded(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return encoded;
}

// Puts an APP1 Exif segment saying "rotate 90 degrees" behind the SOI marker.
bytes with_exif_rotation(const bytes &jpeg)
{
    const unsigned char exif[] = {
        0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,         // APP1, length 34
        'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,             // TIFF header, IFD at 8
        0x01, 0x00,                                               // one entry
        0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,           // Orientation, SHORT, 1
        0x06, 0x00, 0x00, 0x00,                                   // value 6: rotate 90
        0x00, 0x00, 0x00, 0x00,                                   // no next IFD
    };
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), std::begin(exif), std::end(exif));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

struct jpeg_case {
    const char *name;
    bytes jpeg;
};

TEST(JpegFrame, ShowsWhatTheGeneralDecoderShows)
{
    const cv::Mat picture = scene(61, 47);  // odd width: padded rows
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    bytes progressive, general, grey_jpeg;
    cv::imencode(".jpg", picture, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    cv::imencode(".jpg", picture, general, {cv::IMWRITE_JPEG_QUALITY, 85});
    cv::imencode(".jpg", grey, grey_jpeg);

    const std::vector<jpeg_case> cases = {
        {"4:2:0", turbo_encode(picture, TJSAMP_420)},
        {"4:2:2", turbo_encode(picture, TJSAMP_422)},
        {"4:4:4", turbo_encode(picture, TJSAMP_444)},
        {"grey", grey_jpeg},
        {"progressive", progressive},
        {"CMYK", turbo_encode(picture, TJSAMP_444, TJPF_CMYK)},
        {"EXIF orientation", with_exif_rotation(general)},
    };
    // Each case twice: into a new image, then in place at the same size.
    for (const jpeg_case &c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat expected = cv::imdecode(c.jpeg, cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty());
        loopback_peer peer;
        peer.send(compressed_frame(c.jpeg)).send(multipart_frame(c.jpeg));
        client_session session(8, 8);
        ASSERT_TRUE(session.connect(peer));
        for (int round = 0; round < 2; round++) {
            std::string output;
            ASSERT_EQ(session.frame(&output), 0);
            EXPECT_EQ(output, "");
            EXPECT_EQ(cv::norm(shown_pixels(), expected, cv::NORM_INF), 0);
            EXPECT_EQ(settings.videoimgwidth, expected.cols);
            EXPECT_EQ(settings.videoimgheight, expected.rows);
            EXPECT_EQ(display_image.width_step, padded_row_bytes(expected.cols));
        }
    }
}

// The count of leading rows that are not all black; every row after them
// must be black.
int rows_before_black(const cv::Mat &image)
{
    int rows = image.rows;
    while (rows > 0 && cv::countNonZero(image.row(rows - 1).reshape(1)) == 0)
        rows--;
    return rows;
}

// Fills a freed block of the picture's size with a pattern, so that a
// decoder handed uncleared memory of that size shows it.
void dirty_the_heap(std::size_t size)
{
    unsigned char *block = static_cast<unsigned char *>(std::malloc(size));
    if (!block)
        return;
    std::memset(block, 0xA5, size);
    asm volatile("" : : "r"(block) : "memory");  // the writes must happen
    std::free(block);
}

// A JPEG cut short (714 of its 1071 bytes) shows the rows decoded before
// its data ended, exactly as the general decoder decodes them, and black
// below: the same pixels every time, into a new picture or over the old
// one, whatever the uncleared memory held.
TEST(JpegFrame, CutShortShowsTheRowsDecodedAndBlackBelowThem)
{
    const cv::Mat picture = scene(61, 47);
    bytes cut;
    cv::imencode(".jpg", picture, cut, {cv::IMWRITE_JPEG_QUALITY, 85});
    cut.resize(cut.size() * 2 / 3);
    const cv::Mat general = cv::imdecode(cut, cv::IMREAD_COLOR);
    ASSERT_FALSE(general.empty());

    loopback_peer peer;
    peer.send(compressed_frame(cut)).send(multipart_frame(cut)).send(compressed_frame(cut));
    client_session session(8, 8);
    ASSERT_TRUE(session.connect(peer));
    cv::Mat first;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round == 0 ? "into a new picture" : "over the picture before");
        if (round > 0)
            cv::randu(display_image.pixels, 1, 256);
        dirty_the_heap(display_image.image_size);
        ASSERT_EQ(session.frame(), 0);
        const cv::Mat shown = shown_pixels();
        ASSERT_EQ(shown.size(), picture.size());
        const int decoded = rows_before_black(shown);
        EXPECT_GT(decoded, 0);
        EXPECT_LT(decoded, shown.rows);
        EXPECT_EQ(cv::norm(shown.rowRange(0, decoded), general.rowRange(0, decoded), cv::NORM_INF), 0);
        if (round == 0)
            first = shown;
        else
            EXPECT_TRUE(same_pixels(shown, first)) << "a damaged picture shown differently the second time";
    }
}

// Damaged data that the general decoder takes (a CMYK JPEG cut short)
// shows the same pixels every time: what its reader leaves unwritten is
// cleared storage, not whatever the memory held before.
TEST(JpegFrame, DamagedPictureOfTheGeneralDecoderIsTheSameEveryTime)
{
    bytes cut = turbo_encode(scene(61, 47), TJSAMP_444, TJPF_CMYK);
    cut.resize(cut.size() * 2 / 3);
    loopback_peer peer;
    for (int i = 0; i < 3; i++)
        peer.send(compressed_frame(cut));
    client_session session(8, 8);
    ASSERT_TRUE(session.connect(peer));
    cv::Mat first;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        dirty_the_heap(static_cast<std::size_t>(61 * 47 * 3));
        ASSERT_EQ(session.frame(), 0);
        if (round == 0)
            first = shown_pixels();
        else
            EXPECT_TRUE(same_pixels(shown_pixels(), first));
    }
}

TEST(JpegFrame, SameSizeFrameIsDecodedInPlace)
{
    const bytes encoded = encoded_as(".jpg", scene(1920, 1080));
    loopback_peer peer;
    peer.send(compressed_frame(encoded));
    client_session session(1920, 1080);
    const unsigned char *image_before = display_image.image_data;
    const unsigned char *buffer_before = transfer_buffer.data;
    ASSERT_TRUE(session.connect(peer));
    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(display_image.image_data, image_before);
    EXPECT_EQ(transfer_buffer.data, buffer_before);
}

TEST(JpegFrame, FastPathRecoversAfterDataItCouldNotRead)
{
    // A JPEG cut short goes to the general decoder; the next whole one of the
    // same size is decoded in place again, right.
    const cv::Mat picture = scene(64, 48);
    const bytes whole = encoded_as(".jpg", picture);
    bytes cut(whole.begin(), whole.begin() + whole.size() / 2);
    loopback_peer peer;
    peer.send(compressed_frame(cut)).send(compressed_frame(whole));
    client_session session(8, 8);
    ASSERT_TRUE(session.connect(peer));
    ASSERT_EQ(session.frame(), 0);
    const unsigned char *image_before = display_image.image_data;
    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(display_image.image_data, image_before);
    EXPECT_EQ(cv::norm(shown_pixels(), cv::imdecode(whole, cv::IMREAD_COLOR), cv::NORM_INF), 0);
}

// The declared size is past the decoders' limits: the frame is refused, and
// the image shown, its buffer and the size settings stay as they were.
TEST(JpegFrame, HugeDeclaredSizeIsRefusedAndTheImageStays)
{
    // A tiny JPEG whose frame header claims 65000 x 65000 pixels.
    bytes jpeg = encoded_as(".jpg", scene(16, 16));
    for (std::size_t at = 2; at + 9 < jpeg.size(); at++) {
        if (jpeg[at] == 0xFF && (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)) {
            jpeg[at + 5] = 0xFD;  // height 0xFDE8
            jpeg[at + 6] = 0xE8;
            jpeg[at + 7] = 0xFD;  // width 0xFDE8
            jpeg[at + 8] = 0xE8;
            break;
        }
    }
    expect_decode_refused(compressed_frame(jpeg), 8);
}

}  // namespace
