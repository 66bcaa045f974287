// The encoder: raw differential frames against what the viewer holds, and
// the encoded framings.

#include "base/byte_order.h"
#include "frames/frames.h"
#include "server/server.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A viewer's picture, brought up to date by raw frames the way the viewer
// does it: a payload of image_size bytes is copied, a shorter one is a run of
// pixel records. skip_first_record makes it leave the payload's first record
// out, as a reader may.
struct viewer_picture {
    bgr_image image;
    bool skip_first_record = false;

    void apply(const wire_frame &frame)
    {
        const bytes header = frame.pieces.at(0);
        ASSERT_EQ(header.size(), 12u);
        const int width = static_cast<int>(read_word(header.data() + 4));
        const int height = static_cast<int>(read_word(header.data() + 8));
        if (width != image.width || height != image.height) {
            ASSERT_TRUE(create_bgr_image(image, width, height));
        }
        const int n = static_cast<int>(read_word(header.data())) - 12;
        ASSERT_LE(n, static_cast<int>(image.image_size));
        if (n <= 0)
            return;
        const bytes &payload = frame.pieces.at(1);
        ASSERT_EQ(payload.size(), static_cast<std::size_t>(n));
        if (n == static_cast<int>(image.image_size)) {
            std::memcpy(image.image_data, payload.data(), payload.size());
            return;
        }
        const int skip = skip_first_record ? PIXEL_RECORD_SIZE : 0;
        ASSERT_EQ(apply_pixel_records(image, payload.data() + skip, n - skip), 0);
    }
};

bool is_full(const wire_frame &frame, const cv::Mat &picture)
{
    return frame.size() == 12 + wire_row_bytes(picture.cols) * static_cast<std::size_t>(picture.rows);
}

// picture with a share of its pixels, spread over it, changed.
cv::Mat with_changed_share(const cv::Mat &picture, int percent)
{
    cv::Mat changed = picture.clone();
    const int total = static_cast<int>(picture.total());
    const int count = total * percent / 100;
    for (int i = 0; i < count; i++) {
        const int at = static_cast<int>(static_cast<long long>(i) * total / count);
        cv::Vec3b &pixel = changed.at<cv::Vec3b>(at / picture.cols, at % picture.cols);
        pixel = cv::Vec3b(static_cast<unsigned char>(~pixel[0]), pixel[1], pixel[2]);
    }
    return changed;
}

}  // namespace

TEST(DifferentialFrames, MostlyStillPictureCostsFarLessThanAFullFrame)
{
    cv::Mat last;
    bool full = false;
    const wire_frame first = raw_diff_frame(last, pattern_frame(0, 640, 480), 40, &full);
    EXPECT_TRUE(full);
    const wire_frame second = raw_diff_frame(last, pattern_frame(1, 640, 480), 40, &full);
    EXPECT_FALSE(full);
    EXPECT_LT(second.size() * 2, first.size());
}

// Pictures in a row, at widths with 0 to 3 pad bytes per row: the viewer's
// picture equals each one after its frame, whether or not the reader applies
// a payload's first record.
TEST(DifferentialFrames, RecordsReproduceTheExactPicture)
{
    const cv::Size sizes[] = {{640, 480}, {37, 23}, {5, 2}, {2, 9}, {1, 1}};
    for (const cv::Size &size : sizes) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (skip ? " skipping record 0" : ""));
            cv::Mat last;
            viewer_picture viewer;
            viewer.skip_first_record = skip;
            for (long long n = 0; n < 6; n++) {
                cv::Mat picture = pattern_frame(n, size.width, size.height);
                if (n == 4)
                    picture = with_changed_share(picture, 10);  // a scattered change too
                viewer.apply(raw_diff_frame(last, picture, 40, nullptr));
                ASSERT_FALSE(HasFatalFailure());
                EXPECT_EQ(cv::norm(viewer.image.pixels, picture, cv::NORM_INF), 0) << "frame " << n;
            }
        }
    }
}

TEST(DifferentialFrames, FullFrameOnceTheShareOfChangedPixelsIsExceeded)
{
    struct share_case {
        int changed_percent;
        int full_share;
        bool expect_full;
    };
    const share_case cases[] = {
        {10, 40, false}, {30, 40, false}, {30, 20, true}, {1, 0, true},
        // Above 3/7 of the pixels the records outweigh a full payload, whatever the flag says.
        {50, 100, true}, {100, 100, true},
    };
    const cv::Mat before = pattern_frame(0, 64, 48);
    for (const share_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.changed_percent) + "% changed, share " + std::to_string(c.full_share));
        cv::Mat last = before.clone();
        const cv::Mat after = with_changed_share(before, c.changed_percent);
        bool full = false;
        const wire_frame frame = raw_diff_frame(last, after, c.full_share, &full);
        EXPECT_EQ(full, c.expect_full);
        EXPECT_EQ(is_full(frame, after), c.expect_full);
        EXPECT_EQ(cv::norm(last, after, cv::NORM_INF), 0);
    }
}

TEST(DifferentialFrames, UnchangedPictureSendsAHeaderOnly)
{
    cv::Mat last = pattern_frame(3, 64, 48);
    bool full = true;
    const wire_frame frame = raw_diff_frame(last, pattern_frame(3, 64, 48), 40, &full);
    EXPECT_FALSE(full);
    ASSERT_EQ(frame.pieces.size(), 1u);
    EXPECT_EQ(read_word(frame.pieces[0].data()), 12u);
    EXPECT_EQ(read_word(frame.pieces[0].data() + 4), 64u);
    EXPECT_EQ(read_word(frame.pieces[0].data() + 8), 48u);
}

TEST(DifferentialFrames, NewViewerAndNewSizeGetAFullFrame)
{
    server_options options;
    reset_server_options(options);
    options.framing = FRAMING_DIFF;
    frame_encoder encoder;
    reset_encoder(encoder, options);
    wire_frame frame;
    std::string message;
    ASSERT_EQ(encode_frame(encoder, pattern_frame(0, 64, 48), frame, message), 0);
    EXPECT_TRUE(is_full(frame, pattern_frame(0, 64, 48)));
    ASSERT_EQ(encode_frame(encoder, pattern_frame(1, 64, 48), frame, message), 0);
    EXPECT_FALSE(is_full(frame, pattern_frame(1, 64, 48)));

    forget_viewer(encoder);
    ASSERT_EQ(encode_frame(encoder, pattern_frame(2, 64, 48), frame, message), 0);
    EXPECT_TRUE(is_full(frame, pattern_frame(2, 64, 48)));

    ASSERT_EQ(encode_frame(encoder, pattern_frame(3, 32, 24), frame, message), 0);
    EXPECT_TRUE(is_full(frame, pattern_frame(3, 32, 24)));
}

TEST(EncodedFrames, CarryThePictureInTheCodecAsked)
{
    struct codec_case {
        framing_kind framing;
        codec_kind codec;
        int quality;
        double least_psnr;  // 0: must be exact
    };
    const codec_case cases[] = {
        {FRAMING_COMPRESSED, CODEC_PNG, 85, 0},
        {FRAMING_MULTIPART, CODEC_PNG, 85, 0},
        {FRAMING_COMPRESSED, CODEC_JPEG, 95, 30},
        {FRAMING_MULTIPART, CODEC_JPEG, 85, 25},
    };
    const cv::Mat picture = pattern_frame(5, 160, 120);
    std::size_t jpeg_size[2] = {0, 0};
    for (const codec_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.framing) + " " + std::to_string(c.codec));
        server_options options;
        reset_server_options(options);
        options.framing = c.framing;
        options.codec = c.codec;
        options.quality = c.quality;
        frame_encoder encoder;
        reset_encoder(encoder, options);
        wire_frame frame;
        std::string message;
        ASSERT_EQ(encode_frame(encoder, picture, frame, message), 0) << message;
        const bytes header = frame.pieces.front();
        if (c.framing == FRAMING_COMPRESSED)
            EXPECT_EQ(read_word(header.data()), 0xFFFFFFFFu);
        else
            EXPECT_EQ(std::string(header.begin(), header.end()), "--boundary\r\n");
        const bytes &image = frame.pieces.back();
        const cv::Mat decoded = cv::imdecode(image, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(image[0], c.codec == CODEC_PNG ? 0x89 : 0xFF);  // the format's signature
        if (c.least_psnr == 0)
            EXPECT_EQ(cv::norm(decoded, picture, cv::NORM_INF), 0);
        else
            EXPECT_GT(cv::PSNR(decoded, picture), c.least_psnr);
        if (c.codec == CODEC_JPEG)
            jpeg_size[c.quality == 95 ? 1 : 0] = image.size();
    }
    EXPECT_LT(jpeg_size[0], jpeg_size[1]) << "--quality has no effect";
}

TEST(EncodedFrames, PictureTooLargeForARawFrameIsRefused)
{
    server_options options;
    reset_server_options(options);
    frame_encoder encoder;
    reset_encoder(encoder, options);
    wire_frame frame;
    std::string message;
    const cv::Mat wide(2, MAX_PICTURE_SIDE + 1, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(encode_frame(encoder, wide, frame, message), 1);
    EXPECT_NE(message.find("4097x2 is larger than the 4096x4096"), std::string::npos) << message;

    options.framing = FRAMING_COMPRESSED;
    reset_encoder(encoder, options);
    EXPECT_EQ(encode_frame(encoder, wide, frame, message), 0);
}
