// libFuzzer target: the server's checks of a camera's or a stream's own JPEG
// pictures before it passes them on as they came (server/capture.h):
// whole_jpeg(), jpeg_size() and add_huffman_tables() on any bytes.
//
// The oracle is a walk of the bytes written here from the JPEG syntax
// itself: markers, each optionally after any number of 0xFF fill bytes;
// SOI, EOI, TEM and RSTn stand alone, every other marker heads a segment
// whose length counts itself; the coded data after a scan header runs to
// the next marker that is neither a stuffed 0xFF 0x00 nor a restart marker.
// A picture is whole when that walk goes from SOI through at least one scan
// to EOI inside the buffer. Checked for every input:
//
// - jpeg_fault() passes exactly the whole pictures;
// - whole_jpeg() accepts only a whole picture with a frame header (SOF0,
//   SOF1 or SOF2, both sides non-zero) before its first scan, and hands out
//   exactly the bytes it was left with, as one row; it accepts every such
//   picture (a camera's good picture is not dropped);
// - add_huffman_tables() only ever inserts one run of bytes, so its output
//   is never shorter; a picture with tables before its first scan is left
//   as it is; a whole picture stays whole, and one without tables gets them
//   before its first scan;
// - jpeg_size() on a whole picture gives the sides of its frame header, and
//   false when there is none, as libjpeg-turbo's own reading of the header
//   does.

#include "server/capture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using byte_vector = std::vector<unsigned char>;

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// What the walk found.
struct jpeg_walk {
    bool whole = false;          // SOI, segments, a scan at least, EOI, all inside the buffer
    std::size_t first_scan = NONE;  // offset of the first scan header's marker (its first fill byte)
    bool tables = false;         // a Huffman table segment came before the first scan
    bool framed = false;         // a SOF0..SOF2 frame header with both sides came before the first scan
    int width = 0;               // its sides
    int height = 0;
};

bool stands_alone(unsigned char code)
{
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

jpeg_walk walk(const byte_vector &data)
{
    jpeg_walk found;
    const std::size_t size = data.size();
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return found;
    bool scanned = false;
    bool sof_seen = false;  // the first SOF0..2 decides, whole or not
    std::size_t at = 2;
    for (;;) {
        // A marker: fill bytes, then its code.
        const std::size_t marker = at;
        if (at >= size || data[at] != 0xFF)
            return found;
        while (at < size && data[at] == 0xFF)
            at++;
        if (at >= size)
            return found;
        const unsigned char code = data[at++];
        if (code == 0xD9) {
            found.whole = scanned;
            return found;
        }
        if (code == 0x00 || code == 0xD8)
            return found;
        if (stands_alone(code))
            continue;
        if (at + 2 > size)
            return found;
        const std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
        if (length < 2 || at + length > size)
            return found;
        const std::size_t segment = at;
        at += length;
        if (!scanned) {
            if (code == 0xC4)
                found.tables = true;
            if ((code == 0xC0 || code == 0xC1 || code == 0xC2) && !sof_seen) {
                sof_seen = true;
                // Length (2), precision (1), rows (2), columns (2).
                if (length >= 7) {
                    found.height = data[segment + 3] << 8 | data[segment + 4];
                    found.width = data[segment + 5] << 8 | data[segment + 6];
                    found.framed = found.width > 0 && found.height > 0;
                }
            }
        }
        if (code != 0xDA)
            continue;
        if (!scanned)
            found.first_scan = marker;
        scanned = true;
        // Coded data: up to a 0xFF (perhaps several) whose next byte is
        // neither 0x00 nor a restart code.
        for (;;) {
            while (at < size && data[at] != 0xFF)
                at++;
            std::size_t next = at;
            while (next < size && data[next] == 0xFF)
                next++;
            if (next >= size)
                return found;
            if (data[next] == 0x00 || (data[next] >= 0xD0 && data[next] <= 0xD7)) {
                at = next + 1;
                continue;
            }
            at = next - 1;  // the marker's last 0xFF
            break;
        }
    }
}

[[noreturn]] void wrong(const char *what, const byte_vector &data)
{
    std::fprintf(stderr, "server_jpeg: %s (%zu bytes)\n", what, data.size());
    std::abort();
}

// libjpeg-turbo's reading of the frame header; false when it reads none.
bool decoder_size(const byte_vector &data, int &width, int &height)
{
    tjhandle handle = tjInitDecompress();  // a fresh one: a failed header spoils a handle's next reading
    if (!handle)
        return false;
    int subsampling = 0;
    int colours = 0;
    const bool read = tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width,
                                          &height, &subsampling, &colours) == 0;
    tjDestroy(handle);
    return read && width > 0 && height > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const byte_vector input(bytes, bytes + size);
    const jpeg_walk given = walk(input);
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && (jpeg_fault(input) == nullptr) != given.whole)
        wrong(given.whole ? "jpeg_fault refused a whole picture" : "jpeg_fault passed a picture that is not whole",
              input);

    // ---- add_huffman_tables()
    byte_vector mended = input;
    add_huffman_tables(mended);
    if (mended.size() < input.size())
        wrong("add_huffman_tables made the picture shorter", input);
    const std::size_t added = mended.size() - input.size();
    std::size_t same = 0;
    while (same < input.size() && mended[same] == input[same])
        same++;
    for (std::size_t i = same; i < input.size(); i++)
        if (mended[i + added] != input[i])
            wrong("add_huffman_tables changed bytes instead of inserting", input);
    if (given.tables && added != 0)
        wrong("add_huffman_tables added tables to a picture that has its own", input);
    const jpeg_walk after = walk(mended);
    if (given.whole) {
        if (!after.whole)
            wrong("add_huffman_tables broke a whole picture", input);
        if (!after.tables)
            wrong("add_huffman_tables left a whole picture without tables before its scan", input);
        if (jpeg_fault(mended) != nullptr)
            wrong("jpeg_fault refuses what add_huffman_tables made of a whole picture", input);
    }

    // ---- jpeg_size(), on what its contract allows: whole pictures.
    if (given.whole) {
        int width = -1;
        int height = -1;
        const bool sized = jpeg_size(input, width, height);
        if (sized != given.framed)
            wrong(sized ? "jpeg_size found a frame header where there is none"
                        : "jpeg_size missed the frame header",
                  input);
        if (sized && (width != given.width || height != given.height))
            wrong("jpeg_size differs from the frame header", input);
        if (!sized && (width != -1 || height != -1))
            wrong("jpeg_size set the sides without a frame header", input);
        int decoder_width = 0;
        int decoder_height = 0;
        if (sized && decoder_size(input, decoder_width, decoder_height) &&
            (decoder_width != width || decoder_height != height))
            wrong("jpeg_size differs from libjpeg-turbo's reading of the header", input);
    }

    // ---- whole_jpeg()
    byte_vector data = input;
    cv::Mat picture;
    const bool accepted = whole_jpeg(data, picture);
    const jpeg_walk passed = walk(data);
    if (accepted) {
        if (!passed.whole)
            wrong("whole_jpeg accepted a picture a decoder cannot walk to its end", input);
        if (!passed.framed)
            wrong("whole_jpeg accepted a picture without a frame header before its scan", input);
        if (picture.rows != 1 || picture.type() != CV_8UC1 || picture.total() != data.size() ||
            !std::equal(data.begin(), data.end(), picture.data))
            wrong("whole_jpeg handed out other bytes than the picture's", input);
    } else if (given.whole && given.framed) {
        wrong("whole_jpeg refused a whole picture with a frame header", input);
    }
    return 0;
}
