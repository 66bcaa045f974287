// Temporary files: which decoders read only from a file on this OpenCV, and
// that no frame, decoded or refused, leaves a file behind or hands its bytes
// to OpenCV's own temporary files (world-readable on Linux; on Windows left
// behind, every one).

#include "frames/private_file.h"
#include "frames/private_folder.h"
#include "tests/support/session.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// The names in a folder.
std::set<std::string> names_in(const fs::path &folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Points every temporary file of the process, the viewer's and OpenCV's own
// (OPENCV_TEMP_PATH, read at each use), into a fresh folder of the test's,
// and notes each name created in it. The viewer's temporary folder is
// $TMPDIR on POSIX systems, %TMP% (GetTempPath's first choice) on Windows.
class temp_location : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("quillvane-temp-test-" + std::to_string(random()));
        ASSERT_TRUE(fs::create_directory(folder_));
        for (const char *name : {TEMP_VARIABLE, "OPENCV_TEMP_PATH"}) {
            const char *old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            set_variable(name, folder_.string().c_str());
        }
#ifndef _WIN32
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch_, 0);
        ASSERT_GE(inotify_add_watch(watch_, folder_.c_str(), IN_CREATE), 0);
#endif
    }
    void TearDown() override
    {
#ifndef _WIN32
        if (watch_ >= 0)
            close(watch_);
#endif
        for (const auto &[name, value] : saved_)
            set_variable(name.c_str(), value ? value->c_str() : nullptr);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The names created in the folder since the last call. On Windows,
    // where OpenCV cannot remove its own files, the names that came.
    std::vector<std::string> created()
    {
        std::vector<std::string> names;
#ifdef _WIN32
        const std::set<std::string> now = names_in(folder_);
        for (const std::string &name : now)
            if (!seen_.count(name))
                names.push_back(name);
        seen_ = now;
#else
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(watch_, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->len > 0)
                    names.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
#endif
        return names;
    }

    // What the folder holds now.
    std::vector<std::string> left() const
    {
        const std::set<std::string> names = names_in(folder_);
        return std::vector<std::string>(names.begin(), names.end());
    }

    fs::path folder_;

private:
#ifdef _WIN32
    static constexpr const char *TEMP_VARIABLE = "TMP";
    std::set<std::string> seen_;
    // Through the C runtime, so that getenv() sees it too; "" unsets.
    static void set_variable(const char *name, const char *value) { _putenv_s(name, value ? value : ""); }
#else
    static constexpr const char *TEMP_VARIABLE = "TMPDIR";
    int watch_ = -1;
    static void set_variable(const char *name, const char *value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
#endif
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

cv::Mat picture(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// The JPEG 2000 code stream inside a JP2 file: what follows the header of
// its "jp2c" box. Empty when there is none.
bytes code_stream_of(const bytes &jp2)
{
    static const char BOX[] = "jp2c";
    for (std::size_t at = 4; at + 4 <= jp2.size(); at++)
        if (std::equal(BOX, BOX + 4, jp2.begin() + static_cast<std::ptrdiff_t>(at)))
            return bytes(jp2.begin() + static_cast<std::ptrdiff_t>(at + 4), jp2.end());
    return {};
}

// A Sun Raster header that declares 452984835 x 3 pixels of 24 bits, and a
// little data: a size the decoder refuses only after it has the file.
bytes impossible_sun_raster()
{
    bytes out;
    for (std::uint32_t word : {0x59A66A95u, 452984835u, 3u, 24u, 0u, 1u, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(word >> shift));
    out.resize(62, 0x5A);
    return out;
}

}  // namespace

// On this OpenCV only the formats needs_file_decoder() names go through a
// temporary file; a new library version that changes that fails here.
TEST_F(temp_location, OnlyTheFormatsRoutedThroughAPrivateFileNeedOne)
{
    const cv::Mat colour = picture(64, 48);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    struct format_case {
        std::string name;
        bytes encoded;
    };
    std::vector<format_case> cases = {
        {"JPEG", encoded_as(".jpg", colour)},      {"PNG", encoded_as(".png", colour)},
        {"BMP", encoded_as(".bmp", colour)},       {"TIFF", encoded_as(".tiff", colour)},
        {"PPM", encoded_as(".ppm", colour)},       {"PGM", encoded_as(".pgm", grey)},
        {"PBM", encoded_as(".pbm", grey)},         {"Sun Raster", encoded_as(".ras", colour)},
    };
    if (cv::haveImageWriter(".jp2")) {
        const bytes jp2 = encoded_as(".jp2", colour);
        cases.push_back({"JPEG 2000 file", jp2});
        cases.push_back({"JPEG 2000 code stream", code_stream_of(jp2)});
    }
    std::set<std::string> through_a_file, routed;
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        created();  // the encoders' own files do not count
        ASSERT_FALSE(cv::imdecode(c.encoded, cv::IMREAD_COLOR).empty());
        if (!created().empty())
            through_a_file.insert(c.name);
        if (needs_file_decoder(c.encoded.data(), c.encoded.size()))
            routed.insert(c.name);
    }
    EXPECT_EQ(through_a_file, (std::set<std::string>{"Sun Raster"}));
    EXPECT_EQ(routed, through_a_file);
}

// A Sun Raster frame, shown or refused, leaves the temporary location as it
// was, and never reaches OpenCV's own temporary files.
TEST_F(temp_location, SunRasterFramesLeaveNoFileBehind)
{
    // Sun Raster is lossless: the picture is what must be shown (decoding it
    // here with imdecode() would leave OpenCV's own file on Windows).
    const cv::Mat expected = picture(37, 33);
    const bytes valid = encoded_as(".ras", expected);
    struct frame_case {
        const char *name;
        bytes encoded;
        int result;
        std::string output;
    } cases[] = {
        {"valid picture", valid, 0, ""},
        {"impossible size", impossible_sun_raster(), 1, MSG_DECODE_FAILED},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.name);
        created();
        loopback_peer peer;
        peer.send(compressed_frame(c.encoded));
        client_session session;
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        EXPECT_EQ(session.frame(&output), c.result);
        EXPECT_EQ(output, c.output);
        if (c.result == 0) {
            EXPECT_TRUE(same_pixels(shown_pixels(), expected));
        }
        EXPECT_EQ(left(), std::vector<std::string>{}) << "left in " << folder_.string();
        for (const std::string &name : created())
            EXPECT_NE(name.rfind("quillvane-", 0), std::string::npos) << "the bytes went to OpenCV's file " << name;
    }
}

// The folder and its file go when the folder does; a second file is
// refused.
TEST_F(temp_location, PrivateFolderAndItsFileGoAway)
{
    std::string file;
    {
        private_folder folder;
        const unsigned char data[] = "picture";
        file = folder.write(data, sizeof data);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(fs::equivalent(fs::path(file).parent_path().parent_path(), folder_)) << "not in the temporary folder";
        EXPECT_EQ(folder.write(data, sizeof data), "") << "a second file in the folder";
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(left(), std::vector<std::string>{});
}
