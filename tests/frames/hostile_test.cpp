// A hostile or broken server through receive_frame() over real loopback
// links: frames cut off anywhere, servers that dawdle or fall silent, a long
// run of differential frames on the largest picture, and datagrams that are
// lost, duplicated or reordered on the way.

#include "tests/support/session.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A 5 x 2 picture: rows of 16 bytes, 15 pixel bytes and 1 pad byte.
constexpr int W = 5, H = 2;

// A random picture of the session's size.
cv::Mat small_scene()
{
    cv::Mat image(H, W, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// What every frame that succeeded leaves behind, whatever bytes it was made of.
void expect_consistent_after_success()
{
    EXPECT_EQ(settings.videoimgwidth, display_image.width);
    EXPECT_EQ(settings.videoimgheight, display_image.height);
    EXPECT_EQ(display_image.width_step, padded_row_bytes(display_image.width));
    EXPECT_EQ(display_image.image_size, static_cast<std::size_t>(display_image.width_step) *
                                            static_cast<std::size_t>(display_image.height));
    EXPECT_EQ(transfer_buffer.size, display_image.image_size + 12);
}

// The frame's offsets at which each of its pieces begins, and its end.
std::vector<std::size_t> piece_starts(const wire_frame &frame)
{
    std::vector<std::size_t> starts{0};
    for (const bytes &piece : frame.pieces)
        starts.push_back(starts.back() + piece.size());
    return starts;
}

// ---------------------------------------------------------------------------
// Frames cut off by the server closing

struct framing_case {
    const char *name;
    wire_frame frame;  // of the session's size, different from its picture
    bool torn_when_cut = false;  // a cut inside its payload leaves a torn picture
};

std::vector<framing_case> framings()
{
    const bytes image = encoded_as(".png", small_scene());
    return {
        {"raw full frame", full(W, H, pattern(W, H, 2)), true},
        // Four records, so that cuts fall inside the first and the later ones.
        {"differential frame",
         differential_frame(W, H, {{0, 1, 2, 3}, {3, 4, 5, 6}, {16, 7, 8, 9}, {29, 10, 11, 12}})},
        {"compressed frame", compressed_frame(image)},
        {"multipart frame", multipart_frame(image, "image/png")},
    };
}

// Failed assertions so far in the running test.
int failures()
{
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Walks the cut over every byte of each framing: header, payload, each
// field of a multipart part header, the image. Only the whole frame applies.
// This walk is the suite's one check of a server closing mid-frame.
TEST(CutOffFrame, EveryPrefixOfAFrameFailsSilentlyAndAppliesNothing)
{
    for (const framing_case &c : framings()) {
        const bytes whole = c.frame.joined();
        const int failures_before = failures();
        for (std::size_t cut = 0; cut <= whole.size(); cut++) {
            SCOPED_TRACE(std::string(c.name) + ": close after " + std::to_string(cut) + " of " +
                         std::to_string(whole.size()) + " bytes");
            loopback_peer peer;
            if (cut > 0)
                peer.send(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
            peer.close();
            client_session session(W, H);
            const bytes start = pattern(W, H, 1);
            std::copy(start.begin(), start.end(), display_image.image_data);
            ASSERT_TRUE(session.connect(peer));
            state_snapshot before = snapshot();
            std::string output;
            const int result = session.frame(&output);
            if (cut == whole.size()) {
                // The uncut frame is valid and changes the picture, so the
                // cuts above prove something.
                EXPECT_EQ(result, 0);
                EXPECT_EQ(output, "");
                EXPECT_NE(display_bytes(), before.image_bytes);
            } else {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(output, "");
                // A whole raw image is received straight into the picture:
                // cut inside it, the picture is torn (never to be shown, as
                // the run ends), but the size and the buffer stay.
                if (c.torn_when_cut && cut > FRAME_HEADER_SIZE)
                    before.image_bytes = display_bytes();
                expect_unchanged(before);
            }
            if (failures() > failures_before)
                break;  // one failing cut tells this framing's fault; the rest would repeat it
        }
    }
}

// ---------------------------------------------------------------------------
// Slow and silent servers

// A multipart frame dawdling for over a second inside each of its fields
// (header, 41-byte block, carriage-return search, 3 bytes, image) is read
// whole, and the stream goes on at the next frame's first byte.
TEST(SlowServer, FrameWithPausesInsideEveryFieldIsStillRead)
{
    const cv::Mat scene = small_scene();
    const wire_frame frame = multipart_frame(encoded_as(".png", scene), "image/png");
    const bytes whole = frame.joined();
    const std::vector<std::size_t> starts = piece_starts(frame);
    // Pieces: the mark, the block, one per carriage-return byte, the 3
    // bytes, the image. Cut inside (or, for one byte, just after) each field.
    const std::size_t cr_bytes = frame.pieces.size() - 4;
    ASSERT_GE(cr_bytes, 2u);
    const std::vector<std::size_t> cuts{
        5,                                       // inside the mark
        starts[1] + 20,                          // inside the 41-byte block
        starts[2] + 1,                           // inside the carriage-return search
        starts[2 + cr_bytes] + 1,                // inside the 3 bytes
        starts[3 + cr_bytes] + frame.pieces.back().size() / 2,  // inside the image
    };
    const bytes next = pattern(W, H, 5);
    loopback_peer peer;
    std::size_t sent = 0;
    for (std::size_t cut : cuts) {
        peer.send(bytes(whole.begin() + static_cast<std::ptrdiff_t>(sent),
                        whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        peer.pause(1200);
        sent = cut;
    }
    peer.send(bytes(whole.begin() + static_cast<std::ptrdiff_t>(sent), whole.end()));
    peer.send(full(W, H, next)).close();
    client_session session(W, H);
    ASSERT_TRUE(session.connect(peer));
    std::string output;
    ASSERT_EQ(session.frame(&output), 0);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(same_pixels(shown_pixels(), scene));
    ASSERT_EQ(session.frame(&output), 0);
    EXPECT_EQ(display_bytes(), next);
}

// The one frame that waits out the link's 10-second receive time-out: the
// header loop is the frame reader's own, so a time-out there must end the
// frame, not be retried. The peer keeps the connection open until the
// client closes it; the CTest time limit catches a reader that never ends.
TEST(SlowServer, ServerFallingSilentInsideTheHeaderEndsTheFrameSilently)
{
    const bytes header = frame_header(12 + 32, W, H);
    loopback_peer peer;
    peer.send(bytes(header.begin(), header.begin() + 5));
    client_session session(W, H);
    ASSERT_TRUE(session.connect(peer));
    const state_snapshot before = snapshot();
    std::string output;
    EXPECT_EQ(session.frame(&output), 1);
    EXPECT_EQ(output, "");
    expect_unchanged(before);
}

// ---------------------------------------------------------------------------
// Many differential frames on the largest picture

TEST(DifferentialFrame, LargestPictureStaysExactThroughManyRandomFrames)
{
    constexpr int SIDE = static_cast<int>(RAW_MAX_SIDE);
    cv::Mat expected(SIDE, SIDE, CV_8UC3);
    cv::randu(expected, 0, 256);
    // 3 x 4096 is a multiple of 4: the wire rows have no pad bytes, so a
    // record's offset indexes the matrix's bytes directly.
    const std::size_t image_size = expected.total() * expected.elemSize();
    ASSERT_EQ(image_size, static_cast<std::size_t>(wire_row_bytes(SIDE)) * SIDE);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint32_t> offset(0, static_cast<std::uint32_t>(image_size - 3));
    std::uniform_int_distribution<int> count(1, 3000);
    std::uniform_int_distribution<int> value(0, 255);

    loopback_peer peer;
    peer.send(full_frame(expected));
    constexpr int FRAMES = 200;
    for (int f = 0; f < FRAMES; f++) {
        std::vector<pixel_record> records(static_cast<std::size_t>(count(random)));
        for (pixel_record &r : records)
            r = {offset(random), static_cast<unsigned char>(value(random)), static_cast<unsigned char>(value(random)),
                 static_cast<unsigned char>(value(random))};
        peer.send(differential_frame(SIDE, SIDE, records));
        // The viewer's rule: every record, the last first, so a byte named
        // twice keeps the value of the record nearer the start.
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            unsigned char *at = expected.data + r->offset;
            at[0] = r->b0;
            at[1] = r->b1;
            at[2] = r->b2;
        }
    }
    peer.close();

    client_session session;  // the full frame brings the size change
    ASSERT_TRUE(session.connect(peer));
    std::string output;
    ASSERT_EQ(session.frame(&output), 0);
    ASSERT_EQ(display_image.width, SIDE);
    ASSERT_EQ(display_image.height, SIDE);
    for (int f = 0; f < FRAMES; f++) {
        ASSERT_EQ(session.frame(&output), 0) << "differential frame " << f;
        ASSERT_EQ(output, "") << "differential frame " << f;
    }
    EXPECT_TRUE(same_pixels(shown_pixels(), expected));
}

// ---------------------------------------------------------------------------
// Datagrams lost, duplicated or reordered

struct datagram_case {
    const char *name;
    std::vector<bytes> datagrams;  // what is left of one frame's datagrams
};

std::vector<bytes> without(std::vector<bytes> list, std::size_t index)
{
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    return list;
}

std::vector<bytes> swapped(std::vector<bytes> list, std::size_t a, std::size_t b)
{
    std::swap(list[a], list[b]);
    return list;
}

std::vector<bytes> doubled(std::vector<bytes> list, std::size_t index)
{
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), list[index]);
    return list;
}

std::vector<datagram_case> datagram_cases()
{
    const bytes image = encoded_as(".png", small_scene());
    const std::vector<bytes> raw = datagrams(full(W, H, pattern(W, H, 2)), 60000);        // header, payload
    const std::vector<bytes> raw_small = datagrams(full(W, H, pattern(W, H, 3)), 10);     // 10+2, 10+10+10+2
    const std::vector<bytes> diff = datagrams(
        differential_frame(W, H, {{0, 1, 2, 3}, {3, 4, 5, 6}, {16, 7, 8, 9}, {29, 10, 11, 12}}), 7);
    const std::vector<bytes> compressed = datagrams(compressed_frame(image), 60000);       // header, image
    const std::vector<bytes> multipart = datagrams(multipart_frame(image, "image/png"), 60000);
    const std::size_t tail = multipart.size() - 2;  // the 3 bytes after the carriage return
    return {
        {"raw header twice", doubled(raw, 0)},
        {"raw payload twice", doubled(raw, 1)},
        {"raw payload before its header", swapped(raw, 0, 1)},
        {"raw header's second part lost", without(raw_small, 1)},
        {"raw payload's middle lost", without(raw_small, 3)},
        {"raw payload's last part lost", without(raw_small, 5)},
        {"differential record lost", without(diff, 4)},
        {"differential record twice", doubled(diff, 3)},
        {"compressed header twice", doubled(compressed, 0)},
        {"compressed image lost", without(compressed, 1)},
        {"compressed image before its header", swapped(compressed, 0, 1)},
        {"multipart 41-byte block twice", doubled(multipart, 1)},
        {"multipart 41-byte block lost", without(multipart, 1)},
        {"multipart carriage-return byte lost", without(multipart, 3)},
        {"multipart carriage-return byte twice", doubled(multipart, 3)},
        {"multipart 3 bytes before the carriage return", swapped(multipart, tail - 1, tail)},
        {"multipart image lost", without(multipart, multipart.size() - 1)},
        {"multipart mark lost", without(multipart, 0)},
    };
}

// Nothing on a datagram link repairs the stream; whatever the bytes come to,
// each frame ends with one of the reader's own outcomes, and the empty
// datagram at the end stops the stream in every case. A whole frame follows
// the damaged one, for a reader that finds its footing again.
TEST(DatagramStream, DamagedDatagramsEndInDefinedOutcomesOnly)
{
    const std::vector<bytes> next = datagrams(full(W, H, pattern(W, H, 4)), 60000);
    const std::vector<std::string> defined{"",
                                           MSG_RESOLUTION_ERROR,
                                           MSG_BAD_COMPRESSION,
                                           MSG_CREATE_IMAGE_FAILED,
                                           MSG_REALLOC_FAILED,
                                           MSG_CREATE_MAT_FAILED,
                                           MSG_DECODE_FAILED};
    for (const datagram_case &c : datagram_cases()) {
        SCOPED_TRACE(c.name);
        loopback_peer peer(true);
        answer_greetings(peer);
        for (const bytes &d : c.datagrams)
            peer.send(d);
        for (const bytes &d : next)
            peer.send(d);
        peer.close();
        client_session session(W, H);
        ASSERT_TRUE(session.connect(peer));
        greet_server(transfer_buffer.data);
        // Every frame takes at least one datagram, so the stream must end
        // before the datagrams run out.
        int result = 0;
        std::size_t frames = 0;
        while (result == 0 && frames <= c.datagrams.size() + next.size()) {
            std::string output;
            result = session.frame(&output);
            frames++;
            EXPECT_NE(std::find(defined.begin(), defined.end(), output), defined.end()) << "printed: " << output;
            if (result == 0) {
                EXPECT_EQ(output, "");
                expect_consistent_after_success();
            }
        }
        EXPECT_EQ(result, 1) << "the stream did not end at the empty datagram";
    }
}

}  // namespace
