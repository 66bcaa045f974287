// The configuration file: contents -> settings and messages.

#include "app/config.h"
#include "base/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

std::string times(int n, const std::string &text)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += text;
    return out;
}

// What a read is expected to leave: the eight settings and the output.
struct expected {
    std::string address = "127.0.0.1";
    std::string port = "27254";
    int width = 640, height = 480, period = 5, timeout = 0, udp = 0, resize = 0;
    std::string output;
};

// The eight settings, in file order, as one value that prints whole when a
// comparison fails.
using setting_values = std::tuple<std::string, std::string, int, int, int, int, int, int>;

setting_values values_of(const expected &e)
{
    return {e.address, e.port, e.width, e.height, e.period, e.timeout, e.udp, e.resize};
}

setting_values loaded_values()
{
    return {settings.address, settings.port, settings.videoimgwidth, settings.videoimgheight,
            settings.captureperiod, settings.timeout, settings.udp, settings.windowresize};
}

// Runs read_config() in a fresh working directory.
class config_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_dir_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("quillvane-config-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string &contents)
    {
        std::FILE *f = std::fopen(CONFIG_FILE_NAME, "wb");
        std::fwrite(contents.data(), 1, contents.size(), f);
        std::fclose(f);
    }
    std::string read()
    {
        std::memset(&settings, 0x55, sizeof settings);  // read_config must set every field
        testing::internal::CaptureStdout();
        read_config();
        return testing::internal::GetCapturedStdout();
    }
    static void check(const expected &e, const std::string &output)
    {
        EXPECT_EQ(output, e.output);
        EXPECT_EQ(loaded_values(), values_of(e));
    }

private:
    std::filesystem::path old_dir_, dir_;
};

expected with_output(expected e, std::string output)
{
    e.output = std::move(output);
    return e;
}

TEST_F(config_file, MissingFileGivesDefaultsAndOneMessage)
{
    check(with_output({}, MSG_FILE_NOT_FOUND), read());
}

TEST_F(config_file, DirectoryInPlaceOfFileReadsAsEmpty)
{
    std::filesystem::create_directory(CONFIG_FILE_NAME);
    std::string output = read();
    // Opening a directory may fail or succeed with reads that fail; either
    // way every setting keeps its default.
    EXPECT_TRUE(output == MSG_FILE_NOT_FOUND || output == times(8, MSG_INVALID_FILE)) << output;
    check(with_output({}, output), output);
}

struct config_case {
    const char *name;
    std::string contents;
    expected result;
};

std::vector<config_case> config_cases()
{
    const std::string long_word(255, 'a');
    std::vector<config_case> cases;
    auto add = [&](const char *name, std::string contents, expected e) {
        cases.push_back({name, std::move(contents), std::move(e)});
    };
    expected full;
    full.address = "10.1.2.3";
    full.port = "4000";
    full.width = 320; full.height = 200; full.period = 0; full.timeout = 100; full.udp = 1; full.resize = 1;
    const std::string full_text = "10.1.2.3\n4000\n320\n200\n0\n100\n1\n1\n";

    add("every value", full_text, full);
    add("empty file", "", with_output({}, times(8, MSG_INVALID_FILE)));
    add("comments only", "% a\n# b\n// c\n", with_output({}, times(8, MSG_INVALID_FILE)));
    {
        expected e;
        e.address = "192.168.0.9";
        e.port = "8080";
        e.output = times(6, MSG_INVALID_FILE);
        add("text values only", "192.168.0.9\n8080\n", e);
    }
    add("comments between values and leading white space",
        "% server\n  10.1.2.3\n# port\n\t4000\n// size\n 320\n200\n0\n100\n1\n1\n", full);
    add("CRLF line ends", "10.1.2.3\r\n4000\r\n320\r\n200\r\n0\r\n100\r\n1\r\n1\r\n", full);
    add("text after a value is ignored", "10.1.2.3 backup\n4000 port\n320px\n200 high\n0\n100\n1\n1\n", full);
    add("plus sign", "10.1.2.3\n4000\n+320\n+200\n+0\n+100\n+1\n+1\n", full);
    add("more than eight value lines", full_text + "junk\n$\n", full);
    {
        expected e = full;
        e.address = "#10.1.2.3";
        add("marker after white space is a value line", " #10.1.2.3\n4000\n320\n200\n0\n100\n1\n1\n", e);
    }
    {
        expected e = full;
        e.width = 640;
        e.output = MSG_INVALID_FILE;
        add("marker after white space on an integer line", "10.1.2.3\n4000\n //320\n200\n0\n100\n1\n1\n", e);
    }
    {
        // The empty line uses up the width; every later value moves on one.
        expected e;
        e.address = "10.1.2.3";
        e.port = "4000";
        e.height = 320; e.period = 200; e.timeout = 0; e.udp = 100; e.resize = 1;
        e.output = MSG_INVALID_FILE;
        add("empty line uses up a setting", "10.1.2.3\n4000\n\n320\n200\n0\n100\n1\n", e);
    }
    {
        expected e = full;
        e.width = 640; e.height = 480; e.period = 5;
        e.output = std::string(MSG_INVALID_WIDTH) + MSG_INVALID_HEIGHT + MSG_INVALID_CAPTURE_PERIOD;
        add("zero size and negative period", "10.1.2.3\n4000\n0\n-3\n-1\n100\n1\n1\n", e);
    }
    {
        expected e = full;
        e.timeout = -1500; e.udp = 7; e.resize = -2; e.width = 32767; e.height = 32767;
        add("unchecked values and the largest window pass", "10.1.2.3\n4000\n32767\n32767\n0\n-1500\n7\n-2\n", e);
    }
    {
        // One pixel more than the display can hold is as invalid as none.
        expected e = full;
        e.width = 640; e.height = 480;
        e.output = std::string(MSG_INVALID_WIDTH) + MSG_INVALID_HEIGHT;
        add("window larger than the display", "10.1.2.3\n4000\n32768\n100000\n0\n100\n1\n1\n", e);
    }
    {
        expected e = full;
        e.address = "$10.1.2.3";
        e.width = 640;
        e.output = times(3, MSG_INVALID_FILE);
        add("dollar lines", "$10.1.2.3\n4000\n$320\n200\n0\n100\n1\n1\n", e);
    }
    {
        expected e = full;
        e.address = std::string(254, 'a');
        add("254 characters and the line end fit", e.address + "\n4000\n320\n200\n0\n100\n1\n1\n", e);
    }
    {
        // 255 characters fill the line buffer: the line end is read next, as
        // an empty value line for the port.
        expected e = full;
        e.address = long_word;
        e.port = "27254";
        e.width = 4000; e.height = 320; e.period = 200; e.timeout = 0; e.udp = 100; e.resize = 1;
        e.output = MSG_INVALID_FILE;
        add("line of exactly 255 characters", long_word + "\n4000\n320\n200\n0\n100\n1\n", e);
    }
    {
        // The bytes are read as they are, on every platform: the CR of a
        // CRLF is a character like any other and takes the last place in
        // the buffer, and the LF is read next as an empty value line.
        expected e = full;
        e.address = std::string(254, 'a');
        e.port = "27254";
        e.width = 4000; e.height = 320; e.period = 200; e.timeout = 0; e.udp = 100; e.resize = 1;
        e.output = MSG_INVALID_FILE;
        add("254 characters and a CRLF", e.address + "\r\n4000\r\n320\r\n200\r\n0\r\n100\r\n1\r\n", e);
    }
    {
        // A Ctrl-Z is a byte like any other, not the end of the file.
        add("Ctrl-Z after a value", "10.1.2.3 \x1a\n4000\n320\n200\n0\n100\n1\n1\n", full);
    }
    {
        // A longer line is split after 255 characters; the rest is a line.
        expected e = full;
        e.address = long_word;
        e.port = "4000";
        add("longer line is split", long_word + "4000\n320\n200\n0\n100\n1\n1\n", e);
    }
    {
        expected e = full;
        e.period = INT_MAX;
        e.timeout = INT_MIN;
        add("numbers past 32 bits are held at the limit",
            "10.1.2.3\n4000\n320\n200\n99999999999999999999\n-99999999999999999999\n1\n1\n", e);
    }
    {
        expected e = full;
        e.timeout = 0;
        e.udp = 0;
        e.resize = 0;
        e.output = times(3, MSG_INVALID_FILE);
        add("missing last values", "10.1.2.3\n4000\n320\n200\n0\n", e);
    }
    {
        // A NUL ends what the parser sees of a line; other bytes are words.
        expected e;
        e.port = "\xff\xfe";
        e.output = times(7, MSG_INVALID_FILE);
        add("binary junk", std::string("\0\x01\x02\n\xff\xfe\n\0\0\0\n", 11), e);
    }
    return cases;
}

TEST_F(config_file, ContentsGiveSettingsAndMessages)
{
    for (const config_case &c : config_cases()) {
        SCOPED_TRACE(c.name);
        write(c.contents);
        check(c.result, read());
    }
}

TEST_F(config_file, LinesThousandsOfCharactersLongAreReadInPieces)
{
    // 5000 digits of one number: the first 255 digits are the address, the
    // next 255 the port, and so on; nothing overflows.
    write(std::string(5000, '7') + "\n");
    expected e;
    e.address = e.port = std::string(255, '7');
    e.period = e.timeout = e.udp = e.resize = INT_MAX;
    e.output = std::string(MSG_INVALID_WIDTH) + MSG_INVALID_HEIGHT;
    check(e, read());
}

}  // namespace
