// Decoding pictures whose decoder reads only from a file.
//
// Handed such bytes, OpenCV's imdecode() writes them to a temporary file
// that other local users may read (mode 0644 in /tmp), and leaves it there
// when its decoder then throws on the picture's declared size (on Windows,
// it leaves every such file behind). Of the formats the
// viewer takes, Sun Raster is the one (the frames tests keep the list); for
// it the viewer writes the file itself, where no one else can look, and
// removes it whatever the decoder does.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>

// Whether the bytes begin with the signature of a format whose decoder
// reads only from a file.
bool needs_file_decoder(const unsigned char *data, std::size_t size);

// Writes the bytes into a new folder of the process's own that only the
// user running it may enter (private_folder.h), decodes the file as
// imdecode() would (8-bit, 3 channels), and removes the file and the folder
// on every way out, a throwing decoder included. An empty matrix when the
// file cannot be written; the decoder's exceptions pass on to the caller.
cv::Mat decode_through_private_file(const unsigned char *data, std::size_t size);
