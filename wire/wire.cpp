// The frame stream's wire format (see wire.h).

#include "wire/wire.h"

#include <algorithm>
#include <utility>

std::size_t wire_frame::size() const
{
    std::size_t total = 0;
    for (const bytes &piece : pieces)
        total += piece.size();
    return total;
}

bytes wire_frame::joined() const
{
    bytes out;
    out.reserve(size());
    for (const bytes &piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

void put_word(bytes &out, std::uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(word >> shift));
}

bytes frame_header(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2)
{
    bytes header;
    put_word(header, word0);
    put_word(header, word1);
    put_word(header, word2);
    return header;
}

std::size_t wire_row_bytes(int width)
{
    return (3 * static_cast<std::size_t>(width) + 3) & ~static_cast<std::size_t>(3);
}

bytes padded_pixels(const cv::Mat &bgr)
{
    CV_Assert(bgr.type() == CV_8UC3);
    const std::size_t row = wire_row_bytes(bgr.cols);
    bytes out(row * static_cast<std::size_t>(bgr.rows), 0);
    for (int y = 0; y < bgr.rows; y++)
        std::copy_n(bgr.ptr<unsigned char>(y), 3 * static_cast<std::size_t>(bgr.cols), out.begin() + row * y);
    return out;
}

wire_frame raw_frame(std::uint32_t total_length, std::uint32_t width, std::uint32_t height, bytes payload)
{
    wire_frame frame;
    frame.pieces.push_back(frame_header(total_length, width, height));
    if (!payload.empty())
        frame.pieces.push_back(std::move(payload));
    return frame;
}

wire_frame full_frame(const cv::Mat &bgr)
{
    bytes payload = padded_pixels(bgr);
    const std::size_t length = payload.size();
    return raw_frame(static_cast<std::uint32_t>(12 + length), static_cast<std::uint32_t>(bgr.cols),
                     static_cast<std::uint32_t>(bgr.rows), std::move(payload));
}

std::vector<pixel_record> changed_pixels(const cv::Mat &before, const cv::Mat &after)
{
    CV_Assert(before.type() == CV_8UC3 && after.type() == CV_8UC3 && before.size() == after.size());
    const std::size_t row = wire_row_bytes(after.cols);
    std::vector<pixel_record> records;
    for (int y = 0; y < after.rows; y++) {
        const unsigned char *old_row = before.ptr<unsigned char>(y);
        const unsigned char *new_row = after.ptr<unsigned char>(y);
        for (int x = 0; x < after.cols; x++) {
            const unsigned char *o = old_row + 3 * x;
            const unsigned char *n = new_row + 3 * x;
            if (o[0] != n[0] || o[1] != n[1] || o[2] != n[2])
                records.push_back({static_cast<std::uint32_t>(row * y + 3 * x), n[0], n[1], n[2]});
        }
    }
    return records;
}

static void put_record(bytes &out, const pixel_record &r)
{
    put_word(out, r.offset);
    out.push_back(r.b0);
    out.push_back(r.b1);
    out.push_back(r.b2);
}

bytes record_bytes(const std::vector<pixel_record> &records)
{
    bytes out;
    out.reserve(records.size() * 7);
    for (const pixel_record &r : records)
        put_record(out, r);
    return out;
}

// A raw frame of width x height around a payload of records.
static wire_frame records_frame(int width, int height, bytes payload)
{
    const std::size_t length = payload.size();
    return raw_frame(static_cast<std::uint32_t>(12 + length), static_cast<std::uint32_t>(width),
                     static_cast<std::uint32_t>(height), std::move(payload));
}

wire_frame differential_frame(int width, int height, const std::vector<pixel_record> &records)
{
    return records_frame(width, height, record_bytes(records));
}

wire_frame applied_differential_frame(int width, int height, const std::vector<pixel_record> &records)
{
    if (records.empty())
        return differential_frame(width, height, records);
    // Built in place: a server makes one of these for every frame.
    bytes payload;
    payload.reserve((records.size() + 1) * 7);
    // The lead copy of the first record is there for readers that skip a
    // payload's first record: they apply the real one behind it and draw
    // the same picture. A reader that applies every record writes that
    // pixel twice with the same value.
    put_record(payload, records.front());
    for (const pixel_record &r : records)
        put_record(payload, r);
    return records_frame(width, height, std::move(payload));
}

wire_frame compressed_frame_sized(bytes encoded, std::int32_t rows, std::int32_t cols)
{
    wire_frame frame;
    frame.pieces.push_back(frame_header(0xFFFFFFFFu, static_cast<std::uint32_t>(rows),
                                        static_cast<std::uint32_t>(cols)));
    if (!encoded.empty())
        frame.pieces.push_back(std::move(encoded));
    return frame;
}

wire_frame compressed_frame(bytes encoded, std::int32_t rows)
{
    const std::int32_t cols = static_cast<std::int32_t>(encoded.size() / static_cast<std::size_t>(rows));
    return compressed_frame_sized(std::move(encoded), rows, cols);
}

// The client reads a multipart part header as a 41-byte block, then single
// bytes through the first carriage return at offset 41 or later, then 3 bytes.
constexpr std::size_t PART_BLOCK = 41;

wire_frame multipart_frame_with_header(const std::string &part_header, bytes encoded)
{
    static const std::string mark = "--boundary\r\n";
    wire_frame frame;
    frame.pieces.emplace_back(mark.begin(), mark.end());
    const bytes text(part_header.begin(), part_header.end());
    const std::size_t block = std::min(PART_BLOCK, text.size());
    frame.pieces.emplace_back(text.begin(), text.begin() + block);
    std::size_t at = block;
    // Single bytes up to and including the carriage return, then 3 bytes.
    while (at < text.size()) {
        frame.pieces.emplace_back(1, text[at]);
        if (text[at++] == '\r')
            break;
    }
    if (at < text.size())
        frame.pieces.emplace_back(text.begin() + at, text.end());
    if (!encoded.empty())
        frame.pieces.push_back(std::move(encoded));
    return frame;
}

wire_frame multipart_frame(bytes encoded, const std::string &content_type)
{
    // Header lines of p bytes ahead of "Content-Length: " and d digits put
    // the carriage return at offset p + 16 + d, which the client finds when
    // it lies between 41 and 50. The first line is padded to 26 bytes so
    // that lengths of 1 to 8 digits all land there.
    std::string type_line = "Content-Type: " + content_type;
    CV_Assert(type_line.size() <= 24);
    type_line.resize(24, ' ');
    std::string header = type_line + "\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n\r\n";
    return multipart_frame_with_header(header, std::move(encoded));
}

std::vector<bytes> datagrams(const wire_frame &frame, std::size_t limit)
{
    std::vector<bytes> out;
    for (const bytes &piece : frame.pieces)
        for (std::size_t at = 0; at < piece.size(); at += limit)
            out.emplace_back(piece.begin() + at, piece.begin() + std::min(piece.size(), at + limit));
    return out;
}
