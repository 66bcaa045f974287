// Temporary files: which decoders read only from a file on this OpenCV, and
// that no frame, decoded or refused, leaves a file behind or hands its bytes
// to OpenCV's world-readable temporary files.

#include "frames/private_file.h"
#include "tests/support/session.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Points every temporary file of the process, the viewer's ($TMPDIR) and
// OpenCV's own (OPENCV_TEMP_PATH, read at each use), into a fresh folder
// of the test's, and notes each name created in it.
class temp_location : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillvane-temp-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (const char *name : {"TMPDIR", "OPENCV_TEMP_PATH"}) {
            const char *old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            setenv(name, folder_.c_str(), 1);
        }
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch_, 0);
        ASSERT_GE(inotify_add_watch(watch_, folder_.c_str(), IN_CREATE), 0);
    }
    void TearDown() override
    {
        if (watch_ >= 0)
            close(watch_);
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::remove_all(folder_);
    }

    // The names created in the folder since the last call.
    std::vector<std::string> created()
    {
        std::vector<std::string> names;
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
        return names;
    }

    // What the folder holds now.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string folder_;

private:
    int watch_ = -1;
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
    const bytes valid = encoded_as(".ras", picture(37, 33));
    const cv::Mat expected = cv::imdecode(valid, cv::IMREAD_COLOR);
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
        EXPECT_EQ(left(), std::vector<std::string>{}) << "left in " << folder_;
        for (const std::string &name : created())
            EXPECT_EQ(name.rfind("__opencv_temp", 0), std::string::npos) << "the bytes went to OpenCV's file " << name;
    }
}
