// A camera's or a stream's own JPEG pictures (see jpeg.h).

#include "server/jpeg.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>

// Faults, as image files' notices name them too.
static const char CUT_SHORT[] = "the file is cut short";
static const char DAMAGED[] = "the file is damaged";

const char *jpeg_fault(const std::vector<unsigned char> &data)
{
    const std::size_t size = data.size();
    std::size_t at = 2;  // past the start marker
    bool scanned = false;
    for (;;) {
        // A marker: 0xFF, perhaps more 0xFF as fill, then its code.
        if (at >= size)
            return CUT_SHORT;
        if (data[at] != 0xFF)
            return DAMAGED;
        while (at < size && data[at] == 0xFF)
            at++;
        if (at >= size)
            return CUT_SHORT;
        const unsigned char code = data[at++];
        if (code == 0xD9)
            return scanned ? nullptr : DAMAGED;
        if (code == 0x00 || code == 0xD8)
            return DAMAGED;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))
            continue;  // a marker with no segment
        if (size - at < 2)
            return CUT_SHORT;
        const std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
        if (length < 2)
            return DAMAGED;
        if (size - at < length)
            return CUT_SHORT;
        at += length;
        if (code != 0xDA)
            continue;
        // The coded picture data runs to the next marker; in it 0xFF 0x00
        // stands for a data byte, and restart markers fall between its parts.
        scanned = true;
        for (;;) {
            const void *mark = at < size ? std::memchr(data.data() + at, 0xFF, size - at) : nullptr;
            if (!mark)
                return CUT_SHORT;
            at = static_cast<std::size_t>(static_cast<const unsigned char *>(mark) - data.data());
            if (at + 1 >= size)
                return CUT_SHORT;
            const unsigned char next = data[at + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
                at += 2;
            else if (next == 0xFF)
                at += 1;
            else
                break;
        }
    }
}

// The segment codes of a JPEG that matter here.
constexpr unsigned char JPEG_HUFFMAN_TABLE = 0xC4;
constexpr unsigned char JPEG_SCAN = 0xDA;

// The standard Huffman tables, as libjpeg writes them into a picture it
// encodes with its defaults: a small picture's table segments.
static const std::vector<unsigned char> &standard_huffman_tables()
{
    static const std::vector<unsigned char> tables = [] {
        std::vector<unsigned char> sample;
        std::vector<unsigned char> found;
        try {
            cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)), sample);
        } catch (const cv::Exception &) {
            return found;
        }
        std::size_t at = 2;
        while (at + 4 <= sample.size() && sample[at] == 0xFF && sample[at + 1] != JPEG_SCAN) {
            const std::size_t length = static_cast<std::size_t>(sample[at + 2]) << 8 | sample[at + 3];
            if (sample[at + 1] == JPEG_HUFFMAN_TABLE && at + 2 + length <= sample.size())
                found.insert(found.end(), sample.begin() + static_cast<long>(at),
                             sample.begin() + static_cast<long>(at + 2 + length));
            at += 2 + length;
        }
        return found;
    }();
    return tables;
}

void add_huffman_tables(std::vector<unsigned char> &data)
{
    std::size_t at = 2;
    while (at + 4 <= data.size() && data[at] == 0xFF) {
        const unsigned char code = data[at + 1];
        if (code == JPEG_HUFFMAN_TABLE)
            return;
        if (code == JPEG_SCAN) {
            const std::vector<unsigned char> &tables = standard_huffman_tables();
            data.insert(data.begin() + static_cast<long>(at), tables.begin(), tables.end());
            return;
        }
        at += 2 + (static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3]);
    }
}

bool jpeg_size(const std::vector<unsigned char> &data, int &width, int &height)
{
    // Segments from the start marker on, each with its length, up to the
    // frame header; jpeg_fault() has seen that they are whole.
    std::size_t at = 2;
    while (at + 4 <= data.size() && data[at] == 0xFF) {
        const unsigned char code = data[at + 1];
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
            if (length < 7 || at + 9 > data.size())
                return false;
            const int rows = data[at + 5] << 8 | data[at + 6];
            const int cols = data[at + 7] << 8 | data[at + 8];
            if (rows == 0 || cols == 0)
                return false;
            width = cols;
            height = rows;
            return true;
        }
        if (code == 0xDA || code == 0xD9)
            return false;
        at += 2 + length;
    }
    return false;
}

bool whole_jpeg(std::vector<unsigned char> &data, int &width, int &height)
{
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    add_huffman_tables(data);
    return !jpeg_fault(data) && jpeg_size(data, width, height);
}

bool whole_jpeg(std::vector<unsigned char> &data, cv::Mat &picture)
{
    int width = 0;
    int height = 0;
    if (!whole_jpeg(data, width, height))
        return false;
    picture = cv::Mat(1, static_cast<int>(data.size()), CV_8UC1);
    std::copy(data.begin(), data.end(), picture.data);
    return true;
}
