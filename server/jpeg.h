// A camera's or a stream's own JPEG pictures: whether one is whole, its
// size, and the Huffman tables USB cameras leave out. Every function takes
// bytes from outside (a camera, a network) and reads nothing past them.
#pragma once

#include <opencv2/core/mat.hpp>

#include <vector>

// Why data, which begins with a JPEG's start marker, cannot give a whole
// picture ("the file is cut short", "the file is damaged"); null when every
// segment is whole and the end marker follows the picture data. libjpeg
// fills in the rest of a cut picture with grey and hands it out: without
// this check a viewer would be shown part of a picture.
const char *jpeg_fault(const std::vector<unsigned char> &data);

// A JPEG's size from its frame header (a baseline, extended or progressive
// one), which must come before the picture data. false when there is none
// or it is cut short; width and height are then untouched. data must have
// passed jpeg_fault().
bool jpeg_size(const std::vector<unsigned char> &data, int &width, int &height);

// Puts the standard Huffman tables into a JPEG that has none of its own,
// ahead of its picture data: USB cameras leave them out, as Motion-JPEG
// allows, and a JPEG decoder needs them. A JPEG with tables, or one whose
// segments cannot be followed, is left as it is.
void add_huffman_tables(std::vector<unsigned char> &data);

// Whether data is a whole JPEG to pass on: it starts with the start marker,
// gets its tables where the camera left them out (add_huffman_tables()),
// passes jpeg_fault() and has a size (jpeg_size(), into width x height).
// false when it is none, or not whole; width and height are then untouched.
bool whole_jpeg(std::vector<unsigned char> &data, int &width, int &height);

// whole_jpeg(), and the bytes as a 1-row 8-bit Mat in picture.
bool whole_jpeg(std::vector<unsigned char> &data, cv::Mat &picture);
