// The private folder on POSIX systems (see private_folder.h): mkdtemp()
// under $TMPDIR or /tmp (mode 0700), a file of mode 0600 in it.

#include "frames/private_folder.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

private_folder::private_folder()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillvane-XXXXXX";
    // mkdtemp() fills in the six X's inside pattern itself, so folder_ takes the finished name; on
    // failure it stays empty, which write() and the destructor test.
    if (mkdtemp(pattern.data()))  // mode 0700
        folder_ = pattern;
}

private_folder::~private_folder()
{
    // The file goes first because rmdir() removes only an empty folder.
    if (!file_.empty())
        unlink(file_.c_str());
    if (!folder_.empty())
        rmdir(folder_.c_str());
}

std::string private_folder::write(const unsigned char *data, std::size_t size)
{
    if (folder_.empty() || !file_.empty())
        return "";
    const std::filesystem::path path = folder_ / "picture";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    file_ = path;
    bool written = true;
    // A short write advances data and shrinks size for the next pass; size 0 skips the loop and
    // yields an empty file.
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
    // close() comes first in the test so that the descriptor is released even after a failed
    // write.
    if (close(fd) != 0 || !written) {
        unlink(file_.c_str());
        file_.clear();
        return "";
    }
    return file_.string();
}
