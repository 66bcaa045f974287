// Decoding pictures whose decoder reads only from a file (see
// private_file.h).

#include "frames/private_file.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool needs_file_decoder(const unsigned char *data, std::size_t size)
{
    static const unsigned char SUN_RASTER[] = {0x59, 0xA6, 0x6A, 0x95};
    return size >= sizeof SUN_RASTER && std::memcmp(data, SUN_RASTER, sizeof SUN_RASTER) == 0;
}

namespace {

// A folder that only this process may enter, and the one file in it;
// removed, file first, when it goes out of scope.
class private_folder {
public:
    private_folder()
    {
        const char *base = std::getenv("TMPDIR");
        folder_ = std::string(base && *base ? base : "/tmp") + "/quillvane-XXXXXX";
        if (!mkdtemp(folder_.data()))  // mode 0700
            folder_.clear();
    }
    ~private_folder()
    {
        if (!file_.empty())
            unlink(file_.c_str());
        if (!folder_.empty())
            rmdir(folder_.c_str());
    }
    private_folder(const private_folder &) = delete;
    private_folder &operator=(const private_folder &) = delete;

    // Writes the bytes into the folder's file; its path, or "" on failure.
    const std::string &write(const unsigned char *data, std::size_t size)
    {
        if (folder_.empty())
            return file_;
        const std::string path = folder_ + "/picture";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return file_;
        file_ = path;
        bool written = true;
        while (written && size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            if (written) {
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        }
        if (close(fd) != 0 || !written) {
            unlink(file_.c_str());
            file_.clear();
        }
        return file_;
    }

private:
    std::string folder_;
    std::string file_;
};

}  // namespace

cv::Mat decode_through_private_file(const unsigned char *data, std::size_t size)
{
    private_folder folder;
    const std::string &path = folder.write(data, size);
    if (path.empty())
        return cv::Mat();
    return cv::imread(path, cv::IMREAD_COLOR);
}
