// The frame stream's wire format, written once: the companion server, the
// tests and the benchmarks all build their frames here.
//
// A frame comes back as pieces cut where the client's reads end: the 12-byte
// header, the payload, and for a multipart frame the 41-byte block, each byte
// up to the carriage return, the 3 bytes after it and the image. A stream
// sends the pieces back to back; a datagram server sends each piece as one
// datagram or more (never two pieces in one datagram).
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

struct wire_frame {
    std::vector<bytes> pieces;

    std::size_t size() const;   // bytes in all pieces
    bytes joined() const;       // the pieces back to back
};

// Appends a 32-bit little-endian word.
void put_word(bytes &out, std::uint32_t word);
// The 12-byte header of three little-endian words.
bytes frame_header(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2);

// Bytes in one row of an image width pixels wide: 3 x width rounded up to 4.
std::size_t wire_row_bytes(int width);

// The pixels of an 8-bit 3-channel image in the padded row layout.
bytes padded_pixels(const cv::Mat &bgr);

// A raw frame with any header and payload (also for malformed frames).
// Payloads are taken by value here and below: move one in to spare a copy.
wire_frame raw_frame(std::uint32_t total_length, std::uint32_t width, std::uint32_t height, bytes payload);
// A full raw frame of an 8-bit 3-channel image.
wire_frame full_frame(const cv::Mat &bgr);

// One pixel record: three bytes written at a byte offset of the padded image.
struct pixel_record {
    std::uint32_t offset;
    unsigned char b0, b1, b2;
};

// The pixel records that turn before into after (same size, 8-bit,
// 3 channels), one per changed pixel, in row order.
std::vector<pixel_record> changed_pixels(const cv::Mat &before, const cv::Mat &after);
// The payload bytes of a list of records.
bytes record_bytes(const std::vector<pixel_record> &records);
// A differential raw frame for an image of width x height.
wire_frame differential_frame(int width, int height, const std::vector<pixel_record> &records);
// A differential raw frame whose every record reaches the picture on any
// reader. This viewer applies every record, but readers that leave out a
// payload's first record exist, so a copy of the first record leads the
// list: the picture comes out the same whether or not a reader applies that
// lead, at a cost of 7 bytes. No records give a header-only frame (total
// length 12), which changes nothing.
wire_frame applied_differential_frame(int width, int height, const std::vector<pixel_record> &records);

// A compressed frame: marker 0xFFFFFFFF, rows, cols, then the encoded bytes.
// rows x cols must equal encoded.size(); rows 1 is the usual choice.
wire_frame compressed_frame(bytes encoded, std::int32_t rows = 1);
wire_frame compressed_frame_sized(bytes encoded, std::int32_t rows, std::int32_t cols);

// A multipart frame: "--boundary\r\n", a part header with Content-Type and
// Content-Length lines and an empty line, then the encoded bytes. The part
// header is laid out so that its Content-Length line ends where the client
// looks for it, for every length up to 8 digits. content_type has at most 10
// characters ("image/jpeg", "image/png" ...).
wire_frame multipart_frame(bytes encoded, const std::string &content_type = "image/jpeg");
// A multipart frame with the given part header text (also for malformed ones).
wire_frame multipart_frame_with_header(const std::string &part_header, bytes encoded);

// Pieces of at most limit bytes each, cut from the pieces of frame: what a
// datagram server sends, one datagram per piece.
std::vector<bytes> datagrams(const wire_frame &frame, std::size_t limit);
