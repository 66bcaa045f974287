// The frame stream: reading one frame from the link and bringing the
// display image up to date with it.
//
// Every frame begins with a 12-byte header of three little-endian 32-bit
// words. Word 0 equal to 0xFFFFFFFF marks a compressed frame (an encoded
// image of rows x cols bytes), the twelve bytes "--boundary\r\n" a multipart
// frame; every other header is a raw frame: total length, width, height,
// then a whole padded BGR image or a run of 7-byte pixel records.
#pragma once

#include "base/text.h"
#include "frames/image.h"

#include <cstddef>

// The messages of the frame stream, printed on standard output.
extern const char MSG_RESOLUTION_ERROR[];   // "Unable to set desired video resolution ..."
extern const char MSG_BAD_COMPRESSION[];    // "Bad compression or transmission error."
extern const char MSG_CREATE_IMAGE_FAILED[];
extern const char MSG_REALLOC_FAILED[];
extern const char MSG_CREATE_MAT_FAILED[];
extern const char MSG_DECODE_FAILED[];
extern const char MSG_CALLOC_FAILED[];

// Raw frame limits.
constexpr unsigned RAW_MAX_SIDE = 4096;
constexpr unsigned RAW_MAX_TOTAL_LENGTH = 0x300000C;  // 12 + 3 x 4096 x 4096
constexpr int FRAME_HEADER_SIZE = 12;
constexpr int PIXEL_RECORD_SIZE = 7;   // offset (4 bytes LE), then 3 bytes
constexpr std::size_t BUFFER_SURPLUS = 12;  // transfer_buffer beyond display_image.image_size

// A zero-filled heap block: raw payloads are received into its start.
struct byte_block {
    unsigned char *data = nullptr;
    std::size_t size = 0;
};

// The image shown in the window. Replaced by the frame stream; the client
// releases whatever it holds at shutdown.
extern bgr_image display_image;
// display_image.image_size + 12 bytes once made; replaced only on a size change.
extern byte_block transfer_buffer;

// Makes the first display_image, black, width x height, then its
// transfer_buffer of image_size + 12 zero bytes. 0 on success. 1 after
// MSG_CREATE_IMAGE_FAILED or MSG_CALLOC_FAILED, with nothing left made.
int create_display_state(int width, int height);
// Frees transfer_buffer, then releases display_image, whichever ones are in
// place at the time; both become empty. Harmless when nothing was made.
void release_display_state();

// Allocates a zero-filled block of size bytes. false on failure.
bool allocate_block(byte_block &block, std::size_t size);
// Frees the block; it becomes empty.
void free_block(byte_block &block);

// Reads one frame from the link and applies it to display_image.
// 0: applied (or nothing to apply); display_image is ready to be shown.
// 1: the frame failed, after its message if it has one; the stream ends.
int receive_frame();

// Takes on the size of a display_image that has just been replaced by one of
// another size: the size settings follow it, the window too when
// windowresize is set, and a new transfer_buffer of its image_size + 12
// bytes replaces the old one. 0 on success; 1 after "realloc() failed.\n",
// the old buffer still in place.
int adopt_frame_size();

// Reads rows x cols bytes of an encoded image (JPEG, PNG, BMP, TIFF, JPEG
// 2000, PBM/PGM/PPM, Sun Raster ...) and makes the decoded picture the
// display image; a new size is adopted. 0 when applied. 1 after
// MSG_BAD_COMPRESSION (rows or cols negative), MSG_CREATE_MAT_FAILED (cols 0,
// or more bytes than a signed 32-bit count or memory allows),
// MSG_DECODE_FAILED (no bytes, or data the decoder refuses), or silently when
// the link fails; display_image is then not to be shown again.
int receive_encoded_frame(int rows, int cols);

// Reads a multipart part header (a 41-byte block, single bytes through the
// first carriage return, at most 10 of them, and 3 more bytes), takes the
// number after the first "Content-Length:" in it and reads that many bytes
// of an encoded image as receive_encoded_frame(1, length) does. 1 without a
// message when the header cannot be read or holds no length.
int receive_multipart_frame();

// Applies a differential payload of n bytes (a whole number of pixel
// records) to image, from the last record back to the first, so that where
// two records name the same byte the one nearer the start wins. 0 when every
// record applied; 1 after MSG_BAD_COMPRESSION at the first offset past
// image_size - 3 (the records after it in the payload are applied already),
// or before any record when n is not a multiple of 7.
int apply_pixel_records(bgr_image &image, const unsigned char *payload, int n);
