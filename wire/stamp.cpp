// Frame numbers drawn into pictures (see stamp.h).

#include "wire/stamp.h"

#include <algorithm>

namespace {

// The colours the cells are drawn in, left to right, for a number.
bool cell_is_white(int cell, unsigned number)
{
    if (cell < STAMP_GUARD_CELLS)
        return cell % 2 == 0;  // white, black, white
    if (cell >= STAMP_CELLS - STAMP_GUARD_CELLS)
        return (STAMP_CELLS - 1 - cell) % 2 == 1;  // black, white, black
    const int bit = STAMP_BITS - 1 - (cell - STAMP_GUARD_CELLS);
    return (number >> bit) & 1u;
}

// The columns [left, right) of cell in a picture width pixels wide.
int cell_left(int cell, int width)
{
    return static_cast<int>(static_cast<long long>(cell) * width / STAMP_CELLS);
}

// What one cell reads: its mean brightness and how far its pixels stray
// from the mean, both over the cell's middle, away from the edges that
// scaling blurs and JPEG rings.
struct cell_reading {
    double level;
    double spread;
};

cell_reading read_cell(const cv::Mat &bgr, int cell, int band_rows)
{
    const int left = cell_left(cell, bgr.cols), right = cell_left(cell + 1, bgr.cols);
    const int width = right - left;
    const cv::Rect middle(left + width / 4, band_rows / 4, std::max(1, width / 2), std::max(1, band_rows / 2));
    double sum = 0, low = 255 * 3, high = 0;
    for (int y = middle.y; y < middle.y + middle.height; y++) {
        const cv::Vec3b *row = bgr.ptr<cv::Vec3b>(y);
        for (int x = middle.x; x < middle.x + middle.width; x++) {
            const double value = row[x][0] + row[x][1] + row[x][2];
            sum += value;
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    const double pixels = static_cast<double>(middle.area());
    return {sum / pixels / 3, (high - low) / 3};
}

}  // namespace

int stamp_band_rows(int height)
{
    return (height + STAMP_BAND_SHARE - 1) / STAMP_BAND_SHARE;
}

void draw_stamp(cv::Mat &bgr, unsigned number)
{
    const int rows = bgr.rows / STAMP_BAND_SHARE;
    if (bgr.type() != CV_8UC3 || rows < 1 || bgr.cols < STAMP_CELLS)
        return;
    for (int cell = 0; cell < STAMP_CELLS; cell++) {
        const int left = cell_left(cell, bgr.cols), right = cell_left(cell + 1, bgr.cols);
        const unsigned char value = cell_is_white(cell, number) ? 255 : 0;
        bgr(cv::Rect(left, 0, right - left, stamp_band_rows(bgr.rows))).setTo(cv::Scalar(value, value, value));
    }
}

int read_stamp(const cv::Mat &bgr, int height)
{
    if (height <= 0)
        height = bgr.rows;
    const int band_rows = height / STAMP_BAND_SHARE;
    if (bgr.type() != CV_8UC3 || band_rows < 1 || bgr.rows < band_rows || bgr.cols < STAMP_CELLS)
        return -1;

    cell_reading cells[STAMP_CELLS];
    for (int cell = 0; cell < STAMP_CELLS; cell++)
        cells[cell] = read_cell(bgr, cell, band_rows);

    // The guards give the black and the white this picture came out with;
    // the two must stand well apart, and every cell near one of them.
    double black = 0, white = 255;
    for (int cell : {0, 2, STAMP_CELLS - 2}) white = std::min(white, cells[cell].level);
    for (int cell : {1, STAMP_CELLS - 3, STAMP_CELLS - 1}) black = std::max(black, cells[cell].level);
    const double contrast = white - black;
    if (contrast < 96)
        return -1;
    unsigned number = 0;
    for (int cell = 0; cell < STAMP_CELLS; cell++) {
        const bool white_cell = cells[cell].level > black + contrast / 2;
        const double off = white_cell ? std::max(0.0, white - cells[cell].level) : cells[cell].level - black;
        if (off > contrast / 4 || cells[cell].spread > contrast / 2)
            return -1;
        if (cell >= STAMP_GUARD_CELLS && cell < STAMP_CELLS - STAMP_GUARD_CELLS)
            number = number << 1 | (white_cell ? 1u : 0u);
    }
    return static_cast<int>(number);
}
