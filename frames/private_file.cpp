// Decoding pictures whose decoder reads only from a file (see
// private_file.h). The folder itself is the platform's: private_folder.h.

#include "frames/private_file.h"

#include "frames/private_folder.h"

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <string>

bool needs_file_decoder(const unsigned char *data, std::size_t size)
{
    static const unsigned char SUN_RASTER[] = {0x59, 0xA6, 0x6A, 0x95};
    return size >= sizeof SUN_RASTER && std::memcmp(data, SUN_RASTER, sizeof SUN_RASTER) == 0;
}

cv::Mat decode_through_private_file(const unsigned char *data, std::size_t size)
{
    private_folder folder;
    const std::string path = folder.write(data, size);
    if (path.empty())
        return cv::Mat();
    return cv::imread(path, cv::IMREAD_COLOR);
}
