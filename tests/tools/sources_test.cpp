// The picture sources: the test pattern, video files and image files.

#include "tests/tools/scratch_folder.h"
#include "tools/server.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Opens picture sources from a --source text run through the server's own argument parser, and
// checks what read_source() hands out picture by picture. The input files are made on the spot
// from flat colours, so that the largest difference from a colour tells which picture came back. A
// source keeps its place between reads, so the order of the calls matters: status 0 comes with a
// picture, status 1 with an empty one and a message that says why.
const cv::Scalar RED(0, 0, 255), GREEN(0, 255, 0), BLUE(255, 0, 0), WHITE(255, 255, 255);

cv::Mat flat(const cv::Scalar &colour, int width = 64, int height = 48)
{
    return cv::Mat(height, width, CV_8UC3, colour);
}

// Largest difference of any sample of picture from colour.
double distance(const cv::Mat &picture, const cv::Scalar &colour)
{
    // cv::norm() needs both pictures of one size and type, so the flat one is made to the
    // picture's own size; a wrong size goes unnoticed here and needs a check of its own.
    return cv::norm(picture, flat(colour, picture.cols, picture.rows), cv::NORM_INF);
}

server_options options_for(const std::string &source)
{
    // A spec that does not parse is recorded as a failure and the test goes on, since ASSERT_EQ
    // cannot be used in a function that returns a value.
    server_options options;
    std::string message;
    const char *argv[] = {"QuillvaneSrv", "--source", source.c_str()};
    EXPECT_EQ(parse_server_args(3, argv, options, message), PARSE_OK) << message;
    return options;
}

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
    // 240 * 7 / 16 is 1680 / 16 = 105, so the band compared is rows 105 to 134 across the whole
    // width.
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
    // Neighbours in this list, and the last and first, differ by 255 in some channel, so a frame
    // skipped or repeated goes far past the limit of 24.
    const std::vector<cv::Scalar> colours = {RED, GREEN, BLUE, WHITE};
    {
        // The writer has a block of its own because its destructor finishes the file, which must
        // be done before a source opens it. The frame size has to match what flat() makes by
        // default.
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
        // The fifth read of a four-frame video: the first colour again with the loop, the end
        // without it.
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
    // 30 by 20 is 3:2 while the video is 4:3, so the exact size is expected even where the shape
    // changes.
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
    // b.png is written before a.png, so that order of creation cannot pass for name order. PNG and
    // BMP lose nothing, which is why the pictures must match exactly further down.
    cv::imwrite(folder.at("b.png"), flat(GREEN));
    cv::imwrite(folder.at("a.png"), flat(RED));
    cv::imwrite(folder.at("c.bmp"), flat(BLUE, 32, 16));
    std::ofstream(folder.at("notes.txt")) << "not a picture";

    struct listing {
        std::string source;
        std::vector<cv::Scalar> expected;
    };
    // The folder is read twice round and one picture more; the list names its files against name
    // order, so sorting it would show.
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

TEST(ImageSource, FileThatCannotBeReadAnyMoreEndsTheSourceWithNoPicture)
{
    scratch_folder folder("images_gone");
    cv::imwrite(folder.at("a.png"), flat(RED));
    cv::imwrite(folder.at("b.png"), flat(GREEN));
    server_options options = options_for("images:" + folder.path.string());
    frame_source source;
    std::string message;
    ASSERT_EQ(open_source(source, options, message), 0) << message;
    // Spoilt after the open, so that the open still meets two good files. The temporary stream
    // closes at the end of the statement, which puts the text in the file before the reads.
    std::ofstream(folder.at("b.png"), std::ios::trunc) << "torn";
    cv::Mat picture;
    ASSERT_EQ(read_source(source, picture, message), 0);
    EXPECT_EQ(read_source(source, picture, message), 1);
    EXPECT_TRUE(picture.empty());
    EXPECT_NE(message.find("b.png: the file cannot be read as an image"), std::string::npos) << message;
}
