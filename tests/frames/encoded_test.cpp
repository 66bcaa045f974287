// Compressed and multipart frames: every decoder format, the refusals and
// their messages, the part header, and the padded layout raw frames rely on.

#include "tests/support/session.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>

namespace {

// A picture with detail in every channel, so that a wrong row step or a
// swapped channel shows, in the pixel type asked for.
cv::Mat detailed_picture(int width, int height, int type = CV_8UC3)
{
    // The picture is built in 8-bit BGR first and converted afterwards, so the types share the
    // same detail. The casts keep the low byte: at x = 36, y = 32 blue is 36 * 7 + 32 = 284,
    // stored as 28, green is 160 and red (36 ^ 32) * 3 = 12.
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 7 + y), static_cast<uchar>(y * 5),
                                                  static_cast<uchar>((x ^ y) * 3));
    cv::Mat out;
    switch (type) {
    case CV_8UC1: cv::cvtColor(image, out, cv::COLOR_BGR2GRAY); return out;
    case CV_8UC4: cv::cvtColor(image, out, cv::COLOR_BGR2BGRA); return out;
    // 257 spreads 0..255 over the whole 16-bit range, since 255 * 257 = 65535. Both bytes of each
    // sample then equal the 8-bit value, so no detail is lost in the low byte when the decoder
    // goes back to 8 bits.
    case CV_16UC3: image.convertTo(out, CV_16UC3, 257.0); return out;
    default: return image;
    }
}

// What the decoder itself makes of the bytes: the picture the window must show.
cv::Mat reference(const bytes &encoded)
{
    // IMREAD_COLOR gives 8-bit BGR whatever was encoded, so grey, alpha and 16-bit sources compare
    // in one layout. Decoding the same bytes also makes lossy formats comparable pixel for pixel,
    // which the source picture would not be.
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

// The type is that of the picture handed to the encoder. The decoded picture has three 8-bit
// channels in every case.
struct format_case {
    const char *extension;
    int type;
};

TEST(EncodedFrame, EveryFormatIsShownAsTheDecoderReadsIt)
{
    std::vector<format_case> cases = {
        {".jpg", CV_8UC3}, {".jpg", CV_8UC1}, {".png", CV_8UC3}, {".png", CV_16UC3},
        {".png", CV_8UC1}, {".png", CV_8UC4}, {".bmp", CV_8UC3}, {".ppm", CV_8UC3},
        {".pgm", CV_8UC1}, {".tiff", CV_8UC3}, {".ras", CV_8UC3},
    };
    // JPEG 2000 support depends on how OpenCV was built, so the case is added only when the
    // encoding step below can succeed.
    if (cv::haveImageWriter(".jp2"))
        cases.push_back({".jp2", CV_8UC3});
    for (const format_case &c : cases) {
        for (bool multipart : {false, true}) {
            SCOPED_TRACE(std::string(c.extension) + " type " + std::to_string(c.type) +
                         (multipart ? " multipart" : " compressed"));
            // 37 pixels make rows of 111 bytes, an odd count, so the padded row step checked below
            // differs from the packed one.
            const bytes encoded = encoded_as(c.extension, detailed_picture(37, 33, c.type));
            loopback_peer peer;
            peer.send(multipart ? multipart_frame(encoded) : compressed_frame(encoded));
            client_session session;
            ASSERT_TRUE(session.connect(peer));
            std::string output;
            ASSERT_EQ(session.frame(&output), 0);
            EXPECT_EQ(output, "");
            EXPECT_TRUE(same_pixels(shown_pixels(), reference(encoded)));
            EXPECT_EQ(display_image.width_step, padded_row_bytes(37));
            EXPECT_EQ(settings.videoimgwidth, 37);
            EXPECT_EQ(settings.videoimgheight, 33);
            // The buffer must have grown or shrunk with the adopted size: raw frames that follow
            // are received into it, and its surplus is counted on top of the padded image.
            EXPECT_EQ(transfer_buffer.size, display_image.image_size + BUFFER_SURPLUS);
        }
    }
}

TEST(EncodedFrame, RowsOnlyCountTheBytes)
{
    bytes encoded = encoded_as(".png", detailed_picture(40, 30));
    // The count must be even for the two-row split. With 1001 bytes, 2 x 500 would announce one
    // byte fewer than the image has; with one byte added, both 1 x 1002 and 2 x 501 cover it all.
    if (encoded.size() % 2)
        encoded.push_back(0);  // trailing bytes after the image end are ignored
    const int n = static_cast<int>(encoded.size());
    for (int rows : {1, 2}) {
        SCOPED_TRACE(rows);
        loopback_peer peer;
        peer.send(compressed_frame_sized(encoded, rows, n / rows));
        // The session already has the picture's size, so decoding brings no size change and any
        // new buffer or window call would be a needless one.
        client_session session(40, 30);
        ASSERT_TRUE(session.connect(peer));
        const unsigned char *buffer_before = transfer_buffer.data;
        ASSERT_EQ(session.frame(), 0);
        EXPECT_TRUE(same_pixels(shown_pixels(), reference(encoded)));
        // Same size: the settings, the window and the buffer stay.
        EXPECT_EQ(transfer_buffer.data, buffer_before);
        EXPECT_TRUE(session.screen.calls.empty());
    }
}

// 128 bytes and "DICM": a medical image format the viewer does not read,
// whose reader ends the process on data it cannot parse.
bytes dicom_preamble()
{
    // 128 zero bytes and the 4-byte mark make 132, the column count that the refusal table
    // announces for this case.
    bytes out(132, 0);
    std::memcpy(out.data() + 128, "DICM", 4);
    return out;
}

// rows and cols are the words announced in the frame header, whose product is the byte count;
// payload is what follows them on the wire.
struct refusal_case {
    const char *name;
    std::int32_t rows, cols;
    bytes payload;
    std::string output;
};

TEST(EncodedFrame, RefusalsPrintTheirMessageAndKeepTheImage)
{
    const bytes junk(64, 0x42);
    // The message depends on the order of the checks. A negative word is refused first, and on its
    // own: INT_MIN x INT_MIN has a positive product. Then come no columns and a count that is too
    // large: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits. Zero rows with 5 columns
    // passes both and fails only at decoding.
    const std::vector<refusal_case> cases = {
        {"negative rows", -1, 10, {}, MSG_BAD_COMPRESSION},
        {"negative cols", 10, -1, {}, MSG_BAD_COMPRESSION},
        {"both at the most negative", INT_MIN, INT_MIN, {}, MSG_BAD_COMPRESSION},
        {"no columns", 5, 0, {}, MSG_CREATE_MAT_FAILED},
        {"no columns, no rows", 0, 0, {}, MSG_CREATE_MAT_FAILED},
        {"byte count past 32 bits", 65536, 65536, {}, MSG_CREATE_MAT_FAILED},
        {"largest words", INT_MAX, INT_MAX, {}, MSG_CREATE_MAT_FAILED},
        {"no rows", 0, 5, {}, MSG_DECODE_FAILED},
        {"bytes of no known format", 1, 64, junk, MSG_DECODE_FAILED},
        {"a cut-off PNG", 1, 40, encoded_as(".png", detailed_picture(20, 20)), MSG_DECODE_FAILED},
        {"a DICOM preamble", 1, 132, dicom_preamble(), MSG_DECODE_FAILED},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        wire_frame frame = compressed_frame_sized({}, c.rows, c.cols);
        bytes payload = c.payload;
        // Cuts the payload to the announced columns, which is how the PNG case gets only its first
        // 40 bytes. The max with 0 matters for negative cols, which would turn into a huge size
        // when cast.
        if (payload.size() > static_cast<std::size_t>(std::max(c.cols, 0)))
            payload.resize(static_cast<std::size_t>(c.cols));
        if (!payload.empty())
            frame.pieces.push_back(payload);
        peer.send(frame);
        client_session session(8, 4);
        // Random contents make it very likely that a pixel overwritten by a refused frame differs
        // from what was there.
        cv::randu(display_image.pixels, 0, 255);
        const cv::Mat before = shown_pixels();
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        EXPECT_EQ(session.frame(&output), 1);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(settings.videoimgwidth, 8);
        EXPECT_TRUE(same_pixels(shown_pixels(), before));
    }
}

// The bytes with `with` written at offset `at` (grown with zeros to reach it).
bytes overwritten(bytes data, std::size_t at, const std::string &with)
{
    if (data.size() < at + with.size())
        data.resize(at + with.size(), 0);
    std::memcpy(data.data() + at, with.data(), with.size());
    return data;
}

// Data that a reader outside the list could claim never reaches the
// decoder, whatever listed signature it starts with: the decoder would ask
// that reader first on some release (the DICOM reader aborts the process
// on the first case, found by fuzzing), or before the listed one.
TEST(EncodedFrame, DataAnotherReaderCouldClaimIsRefusedBeforeAnyDecoder)
{
    const bytes png = encoded_as(".png", detailed_picture(40, 30));
    const bytes jpeg = encoded_as(".jpg", detailed_picture(40, 30));
    const bytes code_stream = {0xFF, 0x4F, 0xFF, 0x51};
    const bytes jp2_file = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    const bytes tiff = encoded_as(".tiff", detailed_picture(40, 30));
    struct claimed_case {
        const char *name;
        bytes data;
    };
    std::vector<claimed_case> cases = {
        {"JPEG 2000 code stream, DICM at 128 (DICOM)", overwritten(code_stream, 128, "DICM")},
        {"JPEG 2000 file, DICM at 128 (DICOM)", overwritten(jp2_file, 128, "DICM")},
        {"JPEG, DICM at 128 (DICOM)", overwritten(jpeg, 128, "DICM")},
        {"PNG, DTED at 140 (GDAL)", overwritten(png, 140, "DTED")},
        {"BMP, a VP8 start code at 3 (WebP)", overwritten(encoded_as(".bmp", detailed_picture(40, 30)), 3, "\x9D\x01\x2A")},
        {"TIFF, ftyp at 4 (AVIF)", overwritten(tiff, 4, "ftyp")},
    };
    if (cv::haveImageWriter(".webp"))
        cases.push_back({"WebP itself", encoded_as(".webp", detailed_picture(16, 16))});
    for (const claimed_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const wire_frame &frame : {compressed_frame(c.data), multipart_frame(c.data)})
            expect_decode_refused(frame);
    }
}

// The 198-byte multipart part the fuzzer found, byte for byte (also kept in
// fuzz/regressions/frame_stream/): on Debian 12 it ended the viewer with
// SIGABRT inside the DICOM reader.
TEST(EncodedFrame, JpegTwoThousandStartWithDicomMarkIsRefused)
{
    const std::string part_header = "Content-Type: image/x-j2c-jp2\r\nContent-Length: 132\r\n\r\n";
    ASSERT_EQ(part_header.size(), 54u);
    bytes image(132, 0);
    image = overwritten(overwritten(image, 0, "\xFF\x4F\xFF\x51"), 128, "DICM");
    wire_frame frame = multipart_frame_with_header(part_header, image);
    ASSERT_EQ(frame.joined().size(), 198u);
    expect_decode_refused(frame);
}

// ---------------------------------------------------------------------------
// The multipart part header

struct part_header_case {
    const char *name;
    std::string header;  // the part header; "%d" stands for the image's length
    int result;
    std::string output;
};

std::string with_length(std::string header, std::size_t length)
{
    // Only the first mark is replaced: with 300 bytes, "Content-Length: %d" becomes
    // "Content-Length: 300". A header without the mark, such as the negative or zero length, goes
    // out unchanged.
    auto at = header.find("%d");
    if (at != std::string::npos)
        header.replace(at, 2, std::to_string(length));
    return header;
}

TEST(MultipartFrame, PartHeaderVariants)
{
    const std::string type = "Content-Type: image/png  \r\n";  // 26 bytes
    // A length that is not found ends the frame with 1 and no message, while one that is found
    // goes through the same checks as rows and cols: -5 and 0 get their messages. The name must
    // match in case and be followed directly by the colon; spaces and a plus sign may precede the
    // number. The two texts with NULs pass their length of 25, since std::string would otherwise
    // stop at the first NUL, after 10 characters.
    const std::vector<part_header_case> cases = {
        {"usual layout", type + "Content-Length: %d\r\n\r\n", 0, ""},
        {"no space after the colon", type + "Content-Length:%d\r\n\r\n", 0, ""},
        {"several spaces", "Content-Type: image/png\r\nContent-Length:   %d\r\n\r\n", 0, ""},
        {"plus sign", type + "Content-Length: +%d\r\n\r\n", 0, ""},
        {"length on the first line", "Content-Length: %d\r\nX-Padding: 12345678901\r\n\r\n", 0, ""},
        {"first of two counts", "Content-Length: %d\r\nContent-Length: 99999\r\n\r\n", 0, ""},
        {"lower case name", type + "content-length: %d\r\n\r\n", 1, ""},
        {"space before the colon", type + "Content-Length : %d\r\n\r\n", 1, ""},
        {"no length at all", type + "Content-Range: bytes 0-9\r\n\r\n", 1, ""},
        {"no number", type + "Content-Length: many\r\n\r\n", 1, ""},
        {"negative length", type + "Content-Length: -5\r\n\r\n", 1, MSG_BAD_COMPRESSION},
        {"zero length", type + "Content-Length: 0\r\n\r\n", 1, MSG_CREATE_MAT_FAILED},
        {"carriage return too late", "Content-Length: %d" + std::string(40, ' ') + "\r\n\r\n", 1, ""},
        // The 3 bytes after the carriage return are stored at the first NUL,
        // so a lone NUL is covered; a second one ends the text.
        {"one NUL is covered by the last bytes", std::string("X-Pad: abc\0defghijklmno\r\n", 25) +
                                                      "Content-Length: %d\r\n\r\n", 0, ""},
        {"a second NUL ends the text", std::string("X-Pad: abc\0defg\0ijklmno\r\n", 25) +
                                           "Content-Length: %d\r\n\r\n", 1, ""},
    };
    const bytes encoded = encoded_as(".png", detailed_picture(12, 9));
    for (const part_header_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        peer.send(multipart_frame_with_header(with_length(c.header, encoded.size()), encoded));
        client_session session(12, 9);
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        EXPECT_EQ(session.frame(&output), c.result);
        EXPECT_EQ(output, c.output);
        if (c.result == 0) {
            EXPECT_TRUE(same_pixels(shown_pixels(), reference(encoded)));
        }
    }
}

TEST(MultipartFrame, JunkPartHeaderIsNeverReadPastItsArea)
{
    // 2048 bytes without a carriage return: the reader stops after 41 + 10.
    loopback_peer peer;
    peer.send(multipart_frame_with_header(std::string(2048, 'x'), {}));
    client_session session;
    ASSERT_TRUE(session.connect(peer));
    std::string output;
    // No carriage return is treated like no length: status 1 without a message.
    EXPECT_EQ(session.frame(&output), 1);
    EXPECT_EQ(output, "");
}

// ---------------------------------------------------------------------------
// Decoded images and the raw frames that follow them

TEST(EncodedFrame, RawFramesAfterADecodedFrameLandOnTheRightPixels)
{
    // Divided by 4, these row lengths leave 3, 2, 1 and 0, so each amount of padding to a 4-byte
    // boundary is met.
    for (int width : {5, 6, 7, 8}) {  // 3 x width: 15, 18, 21, 24
        SCOPED_TRACE(width);
        const cv::Mat first = detailed_picture(width, 3);
        // A clone is needed because copying a cv::Mat shares its pixels, and the edits below would
        // change first as well.
        cv::Mat second = first.clone();
        // The last pixel of the last row shows a wrong row step best: at width 5 it starts at 2 *
        // 15 + 12 = 42 in packed rows, but at 44 in rows of 16 bytes.
        second.at<cv::Vec3b>(2, width - 1) = cv::Vec3b(1, 2, 3);
        second.at<cv::Vec3b>(0, 1) = cv::Vec3b(9, 8, 7);
        cv::Mat third = detailed_picture(width, 3);
        // Mirrored left to right, so that the full frame differs from the decoded picture it
        // replaces.
        cv::flip(third, third, 1);

        loopback_peer peer;
        // Each raw frame follows a decoded one, so both the differential and the full path write
        // into an image that the decoder has just laid out.
        peer.send(compressed_frame(encoded_as(".png", first)))
            .send(differential_frame(width, 3, changed_pixels(first, second)))
            .send(compressed_frame(encoded_as(".png", first)))
            .send(full_frame(third));
        client_session session(640, 480);
        ASSERT_TRUE(session.connect(peer));
        ASSERT_EQ(session.frame(), 0);
        EXPECT_TRUE(same_pixels(shown_pixels(), first));
        ASSERT_EQ(session.frame(), 0);
        EXPECT_TRUE(same_pixels(shown_pixels(), second));
        ASSERT_EQ(session.frame(), 0);
        ASSERT_EQ(session.frame(), 0);
        EXPECT_TRUE(same_pixels(shown_pixels(), third));
    }
}

TEST(EncodedFrame, SizeChangeIsAdoptedAndTheWindowFollowsOnlyWhenAsked)
{
    for (int windowresize : {0, 1}) {
        SCOPED_TRACE(windowresize);
        loopback_peer peer;
        peer.send(compressed_frame(encoded_as(".jpg", detailed_picture(50, 40))))
            .send(compressed_frame(encoded_as(".jpg", detailed_picture(50, 40))));
        client_session session(640, 480);
        settings.windowresize = windowresize;
        ASSERT_TRUE(session.connect(peer));
        ASSERT_EQ(session.frame(), 0);
        EXPECT_EQ(settings.videoimgwidth, 50);
        EXPECT_EQ(settings.videoimgheight, 40);
        EXPECT_EQ(transfer_buffer.size, display_image.image_size + BUFFER_SURPLUS);
        const std::vector<std::string> resized = {"resize 50 40"};
        EXPECT_EQ(session.screen.calls, windowresize ? resized : std::vector<std::string>());
        // The next frame of that size keeps the buffer and the window.
        const unsigned char *buffer_before = transfer_buffer.data;
        ASSERT_EQ(session.frame(), 0);
        EXPECT_EQ(transfer_buffer.data, buffer_before);
        // 1 * windowresize: still no call when it is 0, and still just the first one when it is 1.
        EXPECT_EQ(session.screen.calls.size(), resized.size() * windowresize);
    }
}

TEST(EncodedFrame, DecodedImagesLargerThanTheRawLimitAreShown)
{
    // Two rows keep the picture small, 4100 * 3 * 2 = 24600 bytes, while its width alone is large.
    // PNG is lossless, so the result is compared with the source itself.
    const cv::Mat wide(2, 4100, CV_8UC3, cv::Scalar(10, 20, 30));
    loopback_peer peer;
    peer.send(compressed_frame(encoded_as(".png", wide)));
    client_session session;
    ASSERT_TRUE(session.connect(peer));
    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(settings.videoimgwidth, 4100);
    EXPECT_TRUE(same_pixels(shown_pixels(), wide));
}

}  // namespace
