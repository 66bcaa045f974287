// The display state, the frame header, raw and differential frames, and
// size adoption (see frames.h).

#include "frames/frames.h"

#include "base/byte_order.h"
#include "base/settings.h"
#include "base/window.h"
#include "link/link.h"

#include <cstdlib>
#include <cstring>

const char MSG_RESOLUTION_ERROR[] = "Unable to set desired video resolution or transmission error.\n";
const char MSG_BAD_COMPRESSION[] = "Bad compression or transmission error.\n";
const char MSG_CREATE_IMAGE_FAILED[] = "cvCreateImage() failed.\n";
const char MSG_REALLOC_FAILED[] = "realloc() failed.\n";
const char MSG_CREATE_MAT_FAILED[] = "cvCreateMat() failed.\n";
const char MSG_DECODE_FAILED[] = "cvDecodeImage() failed.\n";
const char MSG_CALLOC_FAILED[] = "calloc() failed.\n";

bgr_image display_image;
byte_block transfer_buffer;

bool allocate_block(byte_block &block, std::size_t size)
{
    void *data = std::calloc(size, 1);
    if (!data)
        return false;
    block.data = static_cast<unsigned char *>(data);
    block.size = size;
    return true;
}

void free_block(byte_block &block)
{
    std::free(block.data);
    block = byte_block();
}

// ---------------------------------------------------------------------------
// The display state

int create_display_state(int width, int height)
{
    if (!create_bgr_image(display_image, width, height)) {
        print_message(MSG_CREATE_IMAGE_FAILED);
        return 1;
    }
    if (!allocate_block(transfer_buffer, display_image.image_size + BUFFER_SURPLUS)) {
        print_message(MSG_CALLOC_FAILED);
        release_bgr_image(display_image);
        return 1;
    }
    return 0;
}

void release_display_state()
{
    free_block(transfer_buffer);
    release_bgr_image(display_image);
}

// ---------------------------------------------------------------------------
// Size adoption

int adopt_frame_size()
{
    settings.videoimgwidth = display_image.width;
    settings.videoimgheight = display_image.height;
    if (settings.windowresize != 0)
        window->resize(settings.videoimgwidth, settings.videoimgheight);
    byte_block fresh;
    if (!allocate_block(fresh, display_image.image_size + BUFFER_SURPLUS)) {
        print_message(MSG_REALLOC_FAILED);
        return 1;
    }
    free_block(transfer_buffer);
    transfer_buffer = fresh;
    return 0;
}

// ---------------------------------------------------------------------------
// Raw frames

int apply_pixel_records(bgr_image &image, const unsigned char *payload, int n)
{
    if (n % PIXEL_RECORD_SIZE != 0) {
        print_message(MSG_BAD_COMPRESSION);
        return 1;
    }
    if (n <= 0)
        return 0;
    // The pixels are written through a byte pointer, which may alias
    // anything: the image's fields are read once, before the loop.
    const std::size_t image_size = image.image_size;
    unsigned char *const pixels = image.image_data;
    if (image_size < 3) {  // too small for any record
        print_message(MSG_BAD_COMPRESSION);
        return 1;
    }
    const std::size_t last_offset = image_size - 3;
    const unsigned char *record = payload + n;
    do {
        record -= PIXEL_RECORD_SIZE;
        const unsigned offset = read_word(record);
        if (offset > last_offset) {
            print_message(MSG_BAD_COMPRESSION);
            return 1;
        }
        std::memcpy(pixels + offset, record + 4, 3);
    } while (record != payload);
    return 0;
}

// A raw frame whose 12-byte header is in header: steps after the dispatch.
static int receive_raw_frame(const unsigned char *header)
{
    const unsigned total_length = read_word(header);
    const unsigned width = read_word(header + 4);
    const unsigned height = read_word(header + 8);
    if (width > RAW_MAX_SIDE || height > RAW_MAX_SIDE || total_length > RAW_MAX_TOTAL_LENGTH) {
        print_message(MSG_RESOLUTION_ERROR);
        return 1;
    }

    settings.videoimgwidth = static_cast<int>(width);
    settings.videoimgheight = static_cast<int>(height);
    if (static_cast<int>(width) != display_image.width || static_cast<int>(height) != display_image.height) {
        // A frame that fills the whole new image, pad bytes included, needs
        // no clearing first.
        const std::size_t new_size = static_cast<std::size_t>(padded_row_bytes(static_cast<int>(width))) * height;
        const bool filled = total_length >= FRAME_HEADER_SIZE && total_length - FRAME_HEADER_SIZE == new_size;
        bgr_image fresh;
        if (!create_bgr_image(fresh, static_cast<int>(width), static_cast<int>(height), !filled)) {
            print_message(MSG_CREATE_IMAGE_FAILED);
            return 1;
        }
        display_image = std::move(fresh);
        if (adopt_frame_size() != 0)
            return 1;
    }

    // Within the limits the image is at most 48 MiB, so int holds every size.
    const int n = static_cast<int>(total_length) - FRAME_HEADER_SIZE;
    const int image_size = static_cast<int>(display_image.image_size);
    if (n > image_size) {
        print_message(MSG_BAD_COMPRESSION);
        return 1;
    }
    if (n <= 0)
        return 0;
    // A whole image goes straight into the pixels, saving a copy of up to
    // 48 MiB a frame. A link that fails half-way leaves a torn image, but
    // the run then ends and it is never shown.
    if (n == image_size)
        return recv_exact(display_image.image_data, n) == LINK_OK ? 0 : 1;
    if (recv_exact(transfer_buffer.data, n) != LINK_OK)
        return 1;
    return apply_pixel_records(display_image, transfer_buffer.data, n);
}

// ---------------------------------------------------------------------------
// The frame header and its dispatch

static const unsigned char MULTIPART_MARK[FRAME_HEADER_SIZE + 1] = "--boundary\r\n";
constexpr unsigned COMPRESSED_MARK = 0xFFFFFFFF;

int receive_frame()
{
    unsigned char header[FRAME_HEADER_SIZE];
    int have = 0;
    while (have < FRAME_HEADER_SIZE) {
        long n = link_recv(header + have, FRAME_HEADER_SIZE - have);
        if (n <= 0)
            return 1;
        have += static_cast<int>(n);
    }
    if (read_word(header) == COMPRESSED_MARK)
        return receive_encoded_frame(static_cast<int>(read_word(header + 4)),
                                     static_cast<int>(read_word(header + 8)));
    if (std::memcmp(header, MULTIPART_MARK, FRAME_HEADER_SIZE) == 0)
        return receive_multipart_frame();
    return receive_raw_frame(header);
}
