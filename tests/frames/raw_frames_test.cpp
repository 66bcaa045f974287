// The frame header and raw frames through receive_frame() over a real
// loopback stream: full and differential frames, the limits, size
// adoption, and the messages on standard output.

#include "tests/support/session.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The size settings, the image and the buffer after a frame that succeeded.
void expect_size(int width, int height)
{
    EXPECT_EQ(display_image.width, width);
    EXPECT_EQ(display_image.height, height);
    EXPECT_EQ(settings.videoimgwidth, width);
    EXPECT_EQ(settings.videoimgheight, height);
    EXPECT_EQ(display_image.width_step, padded_row_bytes(width));
    EXPECT_EQ(display_image.image_size,
              static_cast<std::size_t>(padded_row_bytes(width)) * static_cast<std::size_t>(height));
    EXPECT_EQ(transfer_buffer.size, display_image.image_size + 12);
}

// A 5 x 2 picture: rows of 16 bytes, 15 pixel bytes and 1 pad byte; 32 bytes.
constexpr int W = 5, H = 2, SIZE = 32;

// ---------------------------------------------------------------------------
// Full frames

TEST(RawFrame, FullFrameCopiesEveryRowWithItsPadBytes)
{
    struct size_case {
        int width, height;
    } cases[] = {{5, 2}, {641, 3}, {4, 3}, {1, 1}, {2, 5}, {7, 1}};
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        cv::Mat first(c.height, c.width, CV_8UC3), second(c.height, c.width, CV_8UC3);
        cv::randu(first, 0, 256);
        cv::randu(second, 0, 256);
        // Pad bytes of their own value, to see them copied.
        bytes marked = padded_pixels(first);
        const std::size_t row = wire_row_bytes(c.width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(c.height); y++)
            for (std::size_t x = 3 * static_cast<std::size_t>(c.width); x < row; x++)
                marked[y * row + x] = 0xA5;

        loopback_peer peer;
        peer.send(full(c.width, c.height, marked)).send(full_frame(second));
        client_session session;  // 640 x 480, as start-up leaves it
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(output, "");
        expect_size(c.width, c.height);
        EXPECT_EQ(display_bytes(), marked);
        EXPECT_EQ(cv::norm(display_image.pixels, first, cv::NORM_INF), 0);

        // The same size again: copied into the same image.
        const unsigned char *image_data = display_image.image_data;
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(display_image.image_data, image_data);
        EXPECT_EQ(cv::norm(display_image.pixels, second, cv::NORM_INF), 0);
    }
}

// A payload of exactly image_size bytes is the whole padded image, however
// its bytes arrive and whatever else they could be read as.
TEST(RawFrame, PayloadOfTheImageSizeIsTheWholeImage)
{
    // 7 x 7: rows of 24 bytes, 168 bytes, as long as 24 pixel records. These
    // records' offsets would all be refused, so a reader that took them for
    // records would fail the frame.
    std::vector<pixel_record> records;
    for (int i = 0; i < 24; i++)
        records.push_back({0xFFFFFFFFu, static_cast<unsigned char>(i), 1, 2});
    struct whole_case {
        const char *name;
        int session_width, session_height;  // the image before the frame
        int width, height;                  // the frame's
        bytes payload;
        int split;  // bytes of the header sent, a pause, then the rest; 0: all at once
    };
    const whole_case cases[] = {
        {"largest frame", W, H, 4096, 4096, pattern(4096, 4096, 3), 0},
        {"header split after 1 byte", W, H, W, H, pattern(W, H, 6), 1},
        {"header split after 5 bytes", W, H, W, H, pattern(W, H, 6), 5},
        {"header split after 11 bytes", W, H, W, H, pattern(W, H, 6), 11},
        {"run of records as long as the image", 7, 7, 7, 7, record_bytes(records), 0},
    };
    ASSERT_EQ(cases[0].payload.size() + 12, RAW_MAX_TOTAL_LENGTH);
    for (const whole_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.payload.size(), static_cast<std::size_t>(padded_row_bytes(c.width) * c.height));
        const bytes frame = full(c.width, c.height, c.payload).joined();
        loopback_peer peer;
        if (c.split > 0)
            peer.send(bytes(frame.begin(), frame.begin() + c.split)).pause(100);
        peer.send(bytes(frame.begin() + c.split, frame.end()));
        client_session session(c.session_width, c.session_height);
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(output, "");
        expect_size(c.width, c.height);
        EXPECT_TRUE(display_bytes() == c.payload);  // not EXPECT_EQ: 48 MiB would be printed
    }
}

TEST(RawFrame, PayloadLongerThanTheImageIsRefusedUnread)
{
    struct long_case {
        const char *name;
        int width, height;
    } cases[] = {{"same size", W, H}, {"new size", 8, 4}};
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t total = 13 + static_cast<std::uint32_t>(padded_row_bytes(c.width) * c.height);
        loopback_peer peer;
        peer.send(raw_frame(total, c.width, c.height, text_bytes("QRS")));
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        const bytes before = display_bytes();
        std::string output;
        EXPECT_EQ(session.frame(&output), 1);
        EXPECT_EQ(output, MSG_BAD_COMPRESSION);
        expect_size(c.width, c.height);  // a new size is adopted all the same
        if (c.width == W) {
            EXPECT_EQ(display_bytes(), before);
        }
        unsigned char rest[3];
        ASSERT_EQ(recv_exact(rest, 3), LINK_OK);
        EXPECT_EQ(std::string(rest, rest + 3), "QRS");
    }
}

// ---------------------------------------------------------------------------
// Differential frames

// Each case: a full frame of a known picture, then one record.
TEST(DifferentialFrame, EveryOffsetUpToImageSizeLessThreeIsWritten)
{
    struct offset_case {
        std::uint32_t offset;
        bool accepted;
    } cases[] = {
        {0, true},            // record 0 of the payload is applied too
        {15, true},           // the pad byte of row 0 and two bytes of row 1
        {SIZE - 3, true},     // the image's last three bytes
        {SIZE - 2, false},
        {SIZE, false},
        {0x80000000u, false}, // unsigned: never a negative offset
        {0xFFFFFFFDu, false},
        {0xFFFFFFFFu, false},
    };
    const bytes base = pattern(W, H, 1);
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.offset);
        loopback_peer peer;
        peer.send(full(W, H, base)).send(differential_frame(W, H, {{c.offset, 0xB0, 0xB1, 0xB2}}));
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        ASSERT_EQ(session.frame(), 0);
        const state_snapshot before = snapshot();
        std::string output;
        EXPECT_EQ(session.frame(&output), c.accepted ? 0 : 1);
        EXPECT_EQ(output, c.accepted ? "" : MSG_BAD_COMPRESSION);
        bytes expected = base;
        if (c.accepted) {
            expected[c.offset] = 0xB0;
            expected[c.offset + 1] = 0xB1;
            expected[c.offset + 2] = 0xB2;
        }
        EXPECT_EQ(display_bytes(), expected);
        EXPECT_EQ(display_image.image_data, before.image_data);
        EXPECT_EQ(transfer_buffer.data, before.buffer);
    }
}

TEST(DifferentialFrame, RecordNearerTheStartWinsEachByte)
{
    const bytes base = pattern(W, H, 2);
    loopback_peer peer;
    peer.send(full(W, H, base))
        .send(differential_frame(W, H, {{3, 1, 2, 3}, {4, 4, 5, 6}, {3, 7, 8, 9}, {20, 10, 11, 12}}));
    client_session session(W, H);
    ASSERT_TRUE(session.connect(peer));
    ASSERT_EQ(session.frame(), 0);
    ASSERT_EQ(session.frame(), 0);
    bytes expected = base;
    const unsigned char changed[] = {1, 2, 3, 6};
    for (int i = 0; i < 4; i++)
        expected[3 + i] = changed[i];
    expected[20] = 10;
    expected[21] = 11;
    expected[22] = 12;
    EXPECT_EQ(display_bytes(), expected);
}

// Records apply from the last back to the first, so a refused payload leaves
// applied exactly the records after its fault: after a bad offset, those
// behind it; after a length that is not a whole number of records, none.
// Zero bytes read as records name offset 0 and black, so a reader that
// applied any of them before refusing the length would blacken byte 0.
TEST(DifferentialFrame, RefusedPayloadLeavesOnlyTheRecordsAfterItsFaultApplied)
{
    struct refused_case {
        std::string name;
        int width, height;
        bytes payload;
        std::vector<pixel_record> applied;  // the records the picture shows after
    };
    // 8 x 4: 96 bytes, room for the five records of the first case.
    std::vector<refused_case> cases = {
        {"offset past the image in record 3 of 5", 8, 4,
         record_bytes({{0, 0xC0, 0xC0, 0xC0}, {6, 0xC1, 0xC1, 0xC1}, {12, 0xC2, 0xC2, 0xC2},
                       {96 - 2, 0xC3, 0xC3, 0xC3}, {20, 0xC4, 0xC5, 0xC6}}),
         {{20, 0xC4, 0xC5, 0xC6}}},
    };
    for (int length : {1, 6, 8, 13, 15, 20, 30, 31})  // 30: the unpadded picture
        cases.push_back({"length " + std::to_string(length), W, H, bytes(length, 0), {}});
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes base = pattern(c.width, c.height, 3);
        loopback_peer peer;
        peer.send(full(c.width, c.height, base)).send(full(c.width, c.height, c.payload));
        client_session session(c.width, c.height);
        ASSERT_TRUE(session.connect(peer));
        ASSERT_EQ(session.frame(), 0);
        std::string output;
        EXPECT_EQ(session.frame(&output), 1);
        EXPECT_EQ(output, MSG_BAD_COMPRESSION);
        bytes expected = base;
        for (const pixel_record &r : c.applied) {
            expected[r.offset] = r.b0;
            expected[r.offset + 1] = r.b1;
            expected[r.offset + 2] = r.b2;
        }
        EXPECT_EQ(display_bytes(), expected);
    }
}

// ---------------------------------------------------------------------------
// The header

TEST(FrameHeader, OnePastEachLimitIsRefusedAndChangesNothing)
{
    struct limit_case {
        const char *name;
        bytes header;
    } cases[] = {
        {"total length one past", frame_header(0x300000D, 4, 4)},
        {"width 4097", frame_header(12, 4097, 1)},
        {"height 4097", frame_header(12, 1, 4097)},
        {"width 0xFFFFFFFF", frame_header(12, 0xFFFFFFFF, 1)},
        {"height 0xFFFFFFFF", frame_header(12, 1, 0xFFFFFFFF)},
        {"total length 0x80000000", frame_header(0x80000000, 1, 1)},
        {"total length one below the compressed mark", frame_header(0xFFFFFFFE, 1, 1)},
        {"multipart mark but its last byte", text_bytes("--boundary\r\r")},
        {"multipart mark shifted", text_bytes("-boundary\r\n-")},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        peer.send(full(W, H, pattern(W, H, 5))).send(c.header);
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        settings.windowresize = 1;
        ASSERT_EQ(session.frame(), 0);
        const state_snapshot before = snapshot();
        std::string output;
        EXPECT_EQ(session.frame(&output), 1);
        EXPECT_EQ(output, MSG_RESOLUTION_ERROR);
        expect_unchanged(before);
        EXPECT_TRUE(session.screen.calls.empty());
    }
}

// On a datagram link every read must end where a datagram ends: a frame
// sent whole in one datagram fails the header read, and is lost with it.
TEST(FrameHeader, FrameInOneDatagramFailsSilentlyAndIsLost)
{
    const bytes payload = pattern(W, H, 12);
    loopback_peer peer(true);
    answer_greetings(peer);
    peer.send(full(W, H, pattern(W, H, 13)).joined()).send(full(W, H, payload));
    client_session session(W, H);
    ASSERT_TRUE(session.connect(peer));
    greet_server(transfer_buffer.data);
    std::string output;
    EXPECT_EQ(session.frame(&output), 1);
    EXPECT_EQ(output, "");
    ASSERT_EQ(session.frame(&output), 0);
    EXPECT_EQ(display_bytes(), payload);
}

// A total length of 12 or less carries no payload; the bytes that follow
// are the next frame's.
TEST(FrameHeader, NoPayloadReadsNothingButAdoptsTheSize)
{
    const bytes next = pattern(8, 4, 7);
    for (std::uint32_t total : {0u, 1u, 11u, 12u}) {
        SCOPED_TRACE(total);
        loopback_peer peer;
        peer.send(full(W, H, pattern(W, H, 8))).send(frame_header(total, 8, 4)).send(full(8, 4, next));
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        settings.windowresize = 1;
        ASSERT_EQ(session.frame(), 0);
        const unsigned char *old_buffer = transfer_buffer.data;
        std::string output;
        EXPECT_EQ(session.frame(&output), 0);
        EXPECT_EQ(output, "");
        expect_size(8, 4);
        EXPECT_NE(transfer_buffer.data, old_buffer);
        EXPECT_EQ(display_bytes(), bytes(display_image.image_size, 0)) << "a new image starts black";
        EXPECT_EQ(session.screen.calls, std::vector<std::string>{"resize 8 4"});
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(display_bytes(), next);
    }
}

TEST(FrameHeader, EmptyPicturesAreAcceptedAndHoldNoPixels)
{
    struct empty_case {
        int width, height;
    } cases[] = {{0, 5}, {5, 0}, {0, 0}};
    const bytes after = pattern(W, H, 9);
    for (const empty_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        loopback_peer peer;
        peer.send(frame_header(12, c.width, c.height))
            .send(full(W, H, after))
            .send(frame_header(12, c.width, c.height))
            .send(raw_frame(13, c.width, c.height, bytes{1}));
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(output, "");
        expect_size(c.width, c.height);
        EXPECT_EQ(display_image.image_size, 0u);
        EXPECT_EQ(display_image.image_data, nullptr);
        // A picture of its own again, then empty, then a byte it cannot hold.
        ASSERT_EQ(session.frame(&output), 0);
        expect_size(W, H);
        EXPECT_EQ(display_bytes(), after);
        ASSERT_EQ(session.frame(&output), 0);
        EXPECT_EQ(session.frame(&output), 1);
        EXPECT_EQ(output, MSG_BAD_COMPRESSION);
    }
}

// ---------------------------------------------------------------------------
// Size adoption

// A new image starts black unless the frame fills every byte of it. The
// first 8x4 image (96 bytes) is freed with a picture in it, so that a
// reader which left out the clearing would most likely be handed those
// bytes again for the 4x8 one.
TEST(SizeAdoption, NewImageIsBlackUnlessTheFrameFillsIt)
{
    loopback_peer peer;
    peer.send(full(8, 4, pattern(8, 4, 20)))
        .send(full(5, 5, pattern(5, 5, 21)))
        .send(differential_frame(4, 8, {{12, 0xA0, 0xA1, 0xA2}}))
        .send(full(8, 4, pattern(8, 4, 22)));
    client_session session(W, H);
    ASSERT_TRUE(session.connect(peer));
    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(display_bytes(), pattern(8, 4, 20));
    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(display_bytes(), pattern(5, 5, 21));

    ASSERT_EQ(session.frame(), 0);
    expect_size(4, 8);
    bytes expected(96, 0);
    expected[12] = 0xA0;
    expected[13] = 0xA1;
    expected[14] = 0xA2;
    EXPECT_EQ(display_bytes(), expected);

    ASSERT_EQ(session.frame(), 0);
    EXPECT_EQ(display_bytes(), pattern(8, 4, 22));
}

TEST(SizeAdoption, NewSizeReplacesImageAndBufferAndMovesTheWindowOnlyWhenAsked)
{
    for (int windowresize : {0, 1}) {
        SCOPED_TRACE(windowresize);
        loopback_peer peer;
        peer.send(full(W, H, pattern(W, H, 10)))
            .send(full(W, H, pattern(W, H, 11)))
            .send(differential_frame(4, 3, {{7, 0xD0, 0xD1, 0xD2}}))
            .send(differential_frame(4, 3, {{0, 0xE0, 0xE1, 0xE2}}));
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        settings.windowresize = windowresize;
        const unsigned char *image_data = display_image.image_data;
        const unsigned char *buffer = transfer_buffer.data;

        // Frames of the current size allocate nothing and touch no window.
        ASSERT_EQ(session.frame(), 0);
        ASSERT_EQ(session.frame(), 0);
        EXPECT_EQ(display_image.image_data, image_data);
        EXPECT_EQ(transfer_buffer.data, buffer);
        EXPECT_TRUE(session.screen.calls.empty());

        ASSERT_EQ(session.frame(), 0);
        expect_size(4, 3);
        EXPECT_NE(transfer_buffer.data, buffer);
        bytes expected(display_image.image_size, 0);
        expected[7] = 0xD0;
        expected[8] = 0xD1;
        expected[9] = 0xD2;
        EXPECT_EQ(display_bytes(), expected);
        const std::vector<std::string> resized = {"resize 4 3"};
        EXPECT_EQ(session.screen.calls, windowresize ? resized : std::vector<std::string>{});

        image_data = display_image.image_data;
        buffer = transfer_buffer.data;
        ASSERT_EQ(session.frame(), 0);
        EXPECT_EQ(display_image.image_data, image_data);
        EXPECT_EQ(transfer_buffer.data, buffer);
        expected[0] = 0xE0;
        expected[1] = 0xE1;
        expected[2] = 0xE2;
        EXPECT_EQ(display_bytes(), expected);
        EXPECT_EQ(session.screen.calls, windowresize ? resized : std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Messages

// Every test compares what was printed with the MSG_ constants; this one
// holds their wording to the text that users and their scripts match.
TEST(FrameMessages, EachTextIsTheQuotedOneToTheLetter)
{
    const struct {
        const char *text;
        const char *quoted;
    } cases[] = {
        {MSG_RESOLUTION_ERROR, "Unable to set desired video resolution or transmission error.\n"},
        {MSG_BAD_COMPRESSION, "Bad compression or transmission error.\n"},
        {MSG_CREATE_IMAGE_FAILED, "cvCreateImage() failed.\n"},
        {MSG_REALLOC_FAILED, "realloc() failed.\n"},
        {MSG_CREATE_MAT_FAILED, "cvCreateMat() failed.\n"},
        {MSG_DECODE_FAILED, "cvDecodeImage() failed.\n"},
        {MSG_CALLOC_FAILED, "calloc() failed.\n"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, c.quoted);
}

}  // namespace
