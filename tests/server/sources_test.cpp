// The picture sources: the test pattern, video files and image files.

#include "tests/server/scratch_folder.h"
#include "tests/server/stderr_catcher.h"
#include "server/server.h"
#include "server/capture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

const cv::Scalar RED(0, 0, 255), GREEN(0, 255, 0), BLUE(255, 0, 0), WHITE(255, 255, 255);

cv::Mat flat(const cv::Scalar &colour, int width = 64, int height = 48)
{
    return cv::Mat(height, width, CV_8UC3, colour);
}

// Largest difference of any sample of picture from colour.
double distance(const cv::Mat &picture, const cv::Scalar &colour)
{
    return cv::norm(picture, flat(colour, picture.cols, picture.rows), cv::NORM_INF);
}

server_options options_for(const std::string &source)
{
    server_options options;
    std::string message;
    const char *argv[] = {"QuillvaneSrv", "--source", source.c_str()};
    EXPECT_EQ(parse_server_args(3, argv, options, message), PARSE_OK) << message;
    return options;
}

// The bytes of picture in the format of the file name extension ext.
std::vector<unsigned char> encoded(const std::string &ext, const cv::Mat &picture)
{
    std::vector<unsigned char> data;
    EXPECT_TRUE(cv::imencode(ext, picture, data)) << ext;
    return data;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The first two thirds of data, as a copy cut off while being written.
std::vector<unsigned char> cut(std::vector<unsigned char> data)
{
    data.resize(data.size() * 2 / 3);
    return data;
}

// A PNG with one bit of its picture data wrong.
std::vector<unsigned char> flipped(std::vector<unsigned char> png)
{
    const auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    EXPECT_NE(idat, png.end());
    idat[10] ^= 0x01;
    return png;
}

// Skipped files are told once each, in name order.
std::vector<std::string> expected_notices(const scratch_folder &folder,
                                          const std::vector<std::pair<std::string, std::string>> &faults)
{
    std::vector<std::string> lines;
    for (const auto &f : faults)
        lines.push_back("images " + folder.at(f.first) + ": " + f.second + "; skipped");
    return lines;
}

const std::string CUT_SHORT = "the file is cut short";

}  // namespace

TEST(PatternSource, SameFrameNumberAndSizeGiveTheSamePicture)
{
    const cv::Mat a = pattern_frame(1234, 320, 240);
    EXPECT_EQ(a.size(), cv::Size(320, 240));
    EXPECT_EQ(a.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(a, pattern_frame(1234, 320, 240), cv::NORM_INF), 0);
    // Alive: the next frame differs, in the band and in the counter, while
    // the background stays put.
    const cv::Mat b = pattern_frame(1235, 320, 240);
    const cv::Rect band(0, 240 * 7 / 16, 320, 30);
    const cv::Rect counter(0, 0, 160, 30);
    const cv::Rect still(0, 200, 320, 40);
    EXPECT_GT(cv::norm(a(band), b(band), cv::NORM_L1), 0);
    EXPECT_GT(cv::norm(a(counter), b(counter), cv::NORM_L1), 0);
    EXPECT_EQ(cv::norm(a(still), b(still), cv::NORM_INF), 0);
}

TEST(PatternSource, ServesNumberedFramesAtTheSizeAsked)
{
    server_options options = options_for("pattern");
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    for (long long n = 0; n < 3; n++) {
        cv::Mat picture;
        ASSERT_EQ(read_source(source, picture, message), 0);
        EXPECT_EQ(cv::norm(picture, pattern_frame(n, PATTERN_WIDTH, PATTERN_HEIGHT), cv::NORM_INF), 0) << n;
    }
    options.width = 100;
    options.height = 50;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    cv::Mat picture;
    ASSERT_EQ(read_source(source, picture, message), 0);
    EXPECT_EQ(picture.size(), cv::Size(100, 50));
}

// A video written here (MJPG in AVI), one flat colour a frame, comes back
// frame by frame; at its end the source stops, or with --loop starts over.
TEST(VideoFileSource, ServesEachFrameThenStopsOrLoops)
{
    scratch_folder folder("video");
    const std::string path = folder.at("colours.avi");
    const std::vector<cv::Scalar> colours = {RED, GREEN, BLUE, WHITE};
    {
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (const cv::Scalar &c : colours)
            writer.write(flat(c));
    }

    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "--loop" : "no --loop");
        server_options options = options_for("file:" + path);
        options.loop = loop;
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, options, message), 0) << message;
        for (const cv::Scalar &c : colours) {
            cv::Mat picture;
            ASSERT_EQ(read_source(source, picture, message), 0) << message;
            ASSERT_EQ(picture.size(), cv::Size(64, 48));
            EXPECT_LT(distance(picture, c), 24);  // MJPG is lossy
        }
        cv::Mat picture;
        if (loop) {
            ASSERT_EQ(read_source(source, picture, message), 0) << message;
            EXPECT_LT(distance(picture, RED), 24);
        } else {
            EXPECT_EQ(read_source(source, picture, message), 1);
            EXPECT_TRUE(picture.empty());
            EXPECT_NE(message.find("file " + path + ": reached the end of the video"), std::string::npos) << message;
        }
        close_source(source);
    }
}

TEST(VideoFileSource, ScalesToTheSizeAsked)
{
    scratch_folder folder("video_size");
    const std::string path = folder.at("blue.avi");
    {
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        writer.write(flat(BLUE));
    }
    server_options options = options_for("file:" + path);
    options.width = 30;
    options.height = 20;
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    cv::Mat picture;
    ASSERT_EQ(read_source(source, picture, message), 0);
    EXPECT_EQ(picture.size(), cv::Size(30, 20));
    EXPECT_LT(distance(picture, BLUE), 24);
}

// A folder gives its image files in name order, other files left out, over
// and over; a list of files gives them in the order named.
TEST(ImageSource, LoopsOverAFolderOrAListOfFiles)
{
    scratch_folder folder("images");
    cv::imwrite(folder.at("b.png"), flat(GREEN));
    cv::imwrite(folder.at("a.png"), flat(RED));
    cv::imwrite(folder.at("c.bmp"), flat(BLUE, 32, 16));
    std::ofstream(folder.at("notes.txt")) << "not a picture";

    struct listing {
        std::string source;
        std::vector<cv::Scalar> expected;
    };
    const listing cases[] = {
        {"images:" + folder.path.string(), {RED, GREEN, BLUE, RED, GREEN, BLUE, RED}},
        {"images:" + folder.at("c.bmp") + "," + folder.at("a.png"), {BLUE, RED, BLUE, RED}},
    };
    for (const listing &c : cases) {
        SCOPED_TRACE(c.source);
        server_options options = options_for(c.source);
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, options, message), 0) << message;
        for (std::size_t i = 0; i < c.expected.size(); i++) {
            cv::Mat picture;
            ASSERT_EQ(read_source(source, picture, message), 0) << message;
            EXPECT_EQ(distance(picture, c.expected[i]), 0) << "picture " << i;
        }
    }
}

// Cut and damaged files are left out at start with a notice each, and the
// libraries say nothing about them on standard error.
TEST(ImageSource, FilesThatCannotBeReadAreSkippedAtStartWithANoticeEach)
{
    scratch_folder folder("images_broken");
    cv::imwrite(folder.at("a.png"), flat(RED));
    cv::imwrite(folder.at("b.bmp"), flat(GREEN));
    const cv::Mat busy = pattern_frame(0, 64, 48);
    write_bytes(folder.at("c_cut.png"), cut(encoded(".png", busy)));
    write_bytes(folder.at("d_damaged.png"), flipped(encoded(".png", busy)));
    write_bytes(folder.at("e_cut.jpg"), cut(encoded(".jpg", busy)));
    write_bytes(folder.at("f_cut.bmp"), cut(encoded(".bmp", busy)));

    stderr_catcher caught;
    server_options options = options_for("images:" + folder.path.string());
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    for (const cv::Scalar &colour : {RED, GREEN, RED, GREEN, RED}) {
        cv::Mat picture;
        ASSERT_EQ(read_source(source, picture, message), 0) << message;
        EXPECT_EQ(distance(picture, colour), 0);
    }
    caught.release();
    EXPECT_EQ(caught.text(), "");
    const std::string damaged = "the file is damaged (a checksum does not match)";
    EXPECT_EQ(source.notices, expected_notices(folder, {{"c_cut.png", CUT_SHORT},
                                                        {"d_damaged.png", damaged},
                                                        {"e_cut.jpg", CUT_SHORT},
                                                        {"f_cut.bmp", CUT_SHORT}}));
}

// A file that holds no image at all, text or nothing, is skipped at start
// with a notice, whether a folder holds it or a list names it; the pictures
// beside it are served.
TEST(ImageSource, FilesThatHoldNoImageAreSkippedWithANoticeFolderOrListAlike)
{
    scratch_folder folder("images_mixed");
    cv::imwrite(folder.at("a.png"), flat(RED));
    folder.file("d.png", "not a picture\n");
    folder.file("e.png", "");
    const std::string unknown = "not an image file the decoder knows";

    struct mixed {
        std::string source;
        std::vector<std::pair<std::string, std::string>> skipped;
    };
    const mixed cases[] = {
        {"images:" + folder.path.string(), {{"d.png", unknown}, {"e.png", unknown}}},
        {"images:" + folder.at("d.png") + "," + folder.at("a.png"), {{"d.png", unknown}}},
    };
    for (const mixed &c : cases) {
        SCOPED_TRACE(c.source);
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, options_for(c.source), message), 0) << message;
        cv::Mat picture;
        ASSERT_EQ(read_source(source, picture, message), 0) << message;
        EXPECT_EQ(distance(picture, RED), 0);
        EXPECT_EQ(source.notices, expected_notices(folder, c.skipped));
    }
}

// Only when no file can be read is the source refused: a lone file's fault
// is the message, several files have their notices.
TEST(ImageSource, IsRefusedWhenNoFileCanBeRead)
{
    scratch_folder folder("images_none");
    const std::vector<unsigned char> png = encoded(".png", pattern_frame(0, 64, 48));
    write_bytes(folder.at("a.png"), cut(png));
    write_bytes(folder.at("b.png"), flipped(png));
    folder.file("c.png", "not a picture\n");

    struct refusal {
        std::string source;
        std::string message;
        std::size_t notices;
    };
    const refusal cases[] = {
        {"images:" + folder.at("a.png"), "images " + folder.at("a.png") + ": " + CUT_SHORT, 0},
        {"images:" + folder.path.string(), "images: none of the image files can be read", 3},
        {"images:" + folder.at("c.png") + "," + folder.at("a.png"), "images: none of the image files can be read", 2},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.source);
        frame_source source;
        std::string message;
        EXPECT_EQ(open_source(source, options_for(c.source), message), 1);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(source.notices.size(), c.notices);
    }
}

// A file that cannot be read any more while serving is passed over, told
// once however often its turn comes, and is back once it is whole again.
TEST(ImageSource, FileThatBreaksWhileServingIsPassedOverWithOneNotice)
{
    struct breakage {
        const char *how;
        std::function<void(const std::string &)> apply;
        std::string fault;
    };
    const std::vector<unsigned char> green = encoded(".png", flat(GREEN));
    const breakage cases[] = {
        {"deleted", [](const std::string &path) { std::remove(path.c_str()); }, "no such file"},
        {"cut short", [&](const std::string &path) { write_bytes(path, cut(green)); }, CUT_SHORT},
        {"overwritten with text", [](const std::string &path) { std::ofstream(path) << "torn"; },
         "the file cannot be read as an image"},
    };
    for (const breakage &c : cases) {
        SCOPED_TRACE(c.how);
        scratch_folder folder("images_breaking");
        cv::imwrite(folder.at("a.png"), flat(RED));
        write_bytes(folder.at("b.png"), green);
        cv::imwrite(folder.at("c.png"), flat(BLUE));
        stderr_catcher caught;
        frame_source source;
        std::string message;
        ASSERT_EQ(open_source(source, options_for("images:" + folder.path.string()), message), 0) << message;
        c.apply(folder.at("b.png"));
        for (const cv::Scalar &colour : {RED, BLUE, RED, BLUE, RED, BLUE}) {
            cv::Mat picture;
            ASSERT_EQ(read_source(source, picture, message), 0) << message;
            EXPECT_EQ(distance(picture, colour), 0);
        }
        EXPECT_EQ(source.notices, expected_notices(folder, {{"b.png", c.fault}}));

        write_bytes(folder.at("b.png"), green);
        for (const cv::Scalar &colour : {RED, GREEN, BLUE}) {
            cv::Mat picture;
            ASSERT_EQ(read_source(source, picture, message), 0) << message;
            EXPECT_EQ(distance(picture, colour), 0);
        }
        caught.release();
        EXPECT_EQ(caught.text(), "");
    }
}

TEST(ImageSource, WhenNoFileCanBeReadAnyMoreTheSourceEndsWithNoPicture)
{
    scratch_folder folder("images_gone");
    cv::imwrite(folder.at("a.png"), flat(RED));
    cv::imwrite(folder.at("b.png"), flat(GREEN));
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, options_for("images:" + folder.path.string()), message), 0) << message;
    std::ofstream(folder.at("a.png"), std::ios::trunc) << "torn";
    std::remove(folder.at("b.png").c_str());
    cv::Mat picture;
    ASSERT_EQ(read_source(source, picture, message), 0);  // read at start
    EXPECT_EQ(read_source(source, picture, message), 1);
    EXPECT_TRUE(picture.empty());
    EXPECT_EQ(message, "images: none of the image files can be read any more");
    EXPECT_EQ(source.notices.size(), 2u);
}

// A file the server may not open is told as such, at start and while
// serving. Root may open anything, so the case runs in a child process,
// which when root gives up every capability: the files' owner then, it is
// refused a file of mode 0 as any other user is. (Changing to another user
// would not do under a user namespace, as in a package build: root there
// may own no file as anyone else, as only its own id is mapped.)
TEST(ImageSource, FileWithoutReadPermissionIsToldAsPermissionDenied)
{
    constexpr int CANNOT_DROP_ROOT = 77;
    scratch_folder folder("images_denied");

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
            if (::syscall(SYS_capset, &header, none) != 0)
                ::_exit(CANNOT_DROP_ROOT);
        }
        cv::imwrite(folder.at("a.png"), flat(RED));
        cv::imwrite(folder.at("b.png"), flat(GREEN));
        cv::imwrite(folder.at("c.png"), flat(BLUE));
        ::chmod(folder.at("c.png").c_str(), 0);
        frame_source source;
        std::string said;
        cv::Mat picture;
        if (open_source(source, options_for("images:" + folder.path.string()), said) == 0) {
            ::chmod(folder.at("b.png").c_str(), 0);
            for (int n = 0; n < 3; n++)
                read_source(source, picture, said);
            for (const std::string &line : source.notices)
                said += line + "\n";
        }
        const ssize_t written = ::write(report[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(report[1]);
    std::string said;
    char chunk[1024];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CANNOT_DROP_ROOT) {
        GTEST_SKIP() << "running as root, and the capabilities that open any file cannot be given up";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "images " + folder.at("c.png") + ": permission denied; skipped\n" +
                        "images " + folder.at("b.png") + ": permission denied; skipped\n");
}

// A camera path that names something other than a V4L2 capture device is
// refused at start in one line, its format left unread, and nothing is left
// open or running. (The camera itself is exercised on a real driver by
// scripts/camera-vm.sh.)
TEST(CameraSource, WhatIsNoCaptureDeviceIsRefusedAtStartInOneLine)
{
    scratch_folder folder("camera");
    const struct {
        std::string path;
        std::string fault;
    } cases[] = {
        {"/dev/null", "cannot be opened as a V4L2 camera (busy, or no capture device?)"},
        {folder.file("video0", "not a device"), "cannot be opened as a V4L2 camera (busy, or no capture device?)"},
        {folder.path.string(), "cannot be opened as a V4L2 camera (busy, or no capture device?)"},
        {folder.at("gone"), "no such device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int width = 7;
        int height = 5;
        EXPECT_FALSE(camera_format(c.path, width, height));
        EXPECT_EQ(width, 7);
        EXPECT_EQ(height, 5);

        frame_source source;
        std::string message;
        EXPECT_EQ(open_source(source, options_for("camera:" + c.path), message), 1);
        EXPECT_EQ(message, "camera " + c.path + ": " + c.fault);
        EXPECT_EQ(source_wake_fd(source), -1);
        close_source(source);
    }
}
