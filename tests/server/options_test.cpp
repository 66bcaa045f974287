// The server's command line: what it accepts, and how it refuses the rest.

#include "tests/server/scratch_folder.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the whole program in-process on the arguments; returns the status and
// what it wrote on standard error.
int run_program(const std::vector<std::string> &args, std::string &errors)
{
    std::vector<const char *> argv = {"QuillvaneSrv"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    testing::internal::CaptureStderr();
    const int status = server_main(static_cast<int>(argv.size()), argv.data());
    errors = testing::internal::GetCapturedStderr();
    return status;
}

// parse_server_args() on the arguments.
int parse(const std::vector<std::string> &args, server_options &options, std::string &message)
{
    std::vector<const char *> argv = {"QuillvaneSrv"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return parse_server_args(static_cast<int>(argv.size()), argv.data(), options, message);
}

// The flag's entry in the help text: from its line to the next flag's, or
// to the blank line that ends its section. Empty when it has no line.
std::string help_entry(const std::string &help, const server_flag &flag)
{
    std::string usage = "\n  " + std::string(flag.name);
    if (flag.value_name)
        usage += " " + std::string(flag.value_name);
    const std::size_t start = help.find(usage + " ");
    if (start == std::string::npos)
        return "";
    const std::size_t end = std::min(help.find("\n  --", start + 1), help.find("\n\n", start + 1));
    return help.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// The field a number flag sets, as read back from options.
long long number_field(const server_options &options, const server_flag &flag)
{
    return flag.wide ? options.*flag.wide : options.*flag.number;
}

}  // namespace

TEST(ServerArguments, DefaultsServeThePatternRawOnLoopback)
{
    server_options options;
    std::string message;
    const char *argv[] = {"QuillvaneSrv"};
    ASSERT_EQ(parse_server_args(1, argv, options, message), PARSE_OK);
    EXPECT_EQ(options.source, SOURCE_PATTERN);
    EXPECT_EQ(options.framing, FRAMING_RAW);
    EXPECT_EQ(options.address, "127.0.0.1");
    EXPECT_EQ(options.port, 27254);
    EXPECT_EQ(options.fps, 25);
    EXPECT_EQ(options.quality, 85);
    EXPECT_FALSE(options.udp);
}

TEST(ServerArguments, TakesValuesAfterTheFlagOrAfterAnEqualsSign)
{
    server_options options;
    std::string message;
    const char *argv[] = {"QuillvaneSrv", "--source=images:a.png,b.png", "--framing", "multipart", "--codec=png",
                          "--size", "320x240", "--fps=0", "--udp", "--port", "0", "--frames", "12",
                          "--source", "camera:2", "--repeat=30"};
    ASSERT_EQ(parse_server_args(16, argv, options, message), PARSE_OK) << message;
    EXPECT_EQ(options.framing, FRAMING_MULTIPART);
    EXPECT_EQ(options.codec, CODEC_PNG);
    EXPECT_EQ(options.width, 320);
    EXPECT_EQ(options.height, 240);
    EXPECT_EQ(options.fps, 0);
    EXPECT_TRUE(options.udp);
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.frames, 12);
    EXPECT_EQ(options.repeat, 30);
    // The last --source wins; camera:N names /dev/videoN.
    EXPECT_EQ(options.source, SOURCE_CAMERA);
    EXPECT_EQ(options.source_path, "/dev/video2");
}

// Any scheme:// URL is a network stream, after "file:" too; a file: path
// that only looks like one, or a URL cut short, is not.
TEST(ServerArguments, SourceTakesStreamUrlsBareOrAfterFile)
{
    struct reading {
        const char *value;
        source_kind kind;
        const char *path;
    };
    const reading cases[] = {
        {"rtsp://user:pass@10.0.0.5:554/live", SOURCE_STREAM, "rtsp://user:pass@10.0.0.5:554/live"},
        {"http://127.0.0.1:38090/cam", SOURCE_STREAM, "http://127.0.0.1:38090/cam"},
        {"file:http://127.0.0.1:38090/cam", SOURCE_STREAM, "http://127.0.0.1:38090/cam"},
        {"udp://@:1234", SOURCE_STREAM, "udp://@:1234"},
        {"srt+x.y-z://host", SOURCE_STREAM, "srt+x.y-z://host"},
        {"file:///tmp/clip.avi", SOURCE_FILE, "///tmp/clip.avi"},
    };
    for (const reading &c : cases) {
        SCOPED_TRACE(c.value);
        server_options options;
        std::string message;
        ASSERT_EQ(parse({"--source", c.value}, options, message), PARSE_OK) << message;
        EXPECT_EQ(options.source, c.kind);
        EXPECT_EQ(options.source_path, c.path);
        EXPECT_FALSE(options.rtsp_udp);
    }
    for (const char *value : {"rtsp:/cam", "rtsp://", "://cam", "1rtsp://cam", "rt sp://cam", "cam:554/live"}) {
        SCOPED_TRACE(value);
        server_options options;
        std::string message;
        EXPECT_EQ(parse({"--source", value}, options, message), PARSE_BAD);
    }
    server_options options;
    std::string message;
    ASSERT_EQ(parse({"--source", "rtsp://cam/live", "--rtsp-udp"}, options, message), PARSE_OK) << message;
    EXPECT_TRUE(options.rtsp_udp);
}

// Every flag has its entry in --help, under the name and value the parser
// takes, and every flag with a default shows it there: the very value that
// reset_server_options() gives it.
TEST(ServerArguments, HelpNamesEveryFlagWithItsDefault)
{
    std::string errors;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_program({"--help"}, errors), SERVER_EXIT_OK);
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(help, server_help());
    server_options defaults;
    reset_server_options(defaults);
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        SCOPED_TRACE(flag.name);
        const std::string entry = help_entry(help, flag);
        ASSERT_FALSE(entry.empty());
        if (!flag.default_value)
            continue;
        EXPECT_NE(entry.find("(default " + std::string(flag.default_value) + ")"), std::string::npos) << entry;
        if (flag.kind == FLAG_NUMBER) {
            EXPECT_EQ(std::to_string(number_field(defaults, flag)), flag.default_value);
        }
    }
}

// --help and --version end the reading where they stand: what follows is
// not read, what comes before is.
TEST(ServerArguments, HelpAndVersionEndTheReadingWhereTheyStand)
{
    struct reading {
        std::vector<std::string> args;
        int result;
    };
    const reading cases[] = {
        {{"--help"}, PARSE_HELP},
        {{"-h"}, PARSE_HELP},
        {{"--version"}, PARSE_VERSION},
        {{"--version=x"}, PARSE_VERSION},
        {{"--fps", "5", "--version", "--colour", "red"}, PARSE_VERSION},
        {{"--version", "--help"}, PARSE_VERSION},
        {{"--help", "--version"}, PARSE_HELP},
        {{"--fps", "abc", "--version"}, PARSE_BAD},
        {{"--colour", "--help"}, PARSE_BAD},
    };
    for (const reading &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        server_options options;
        std::string message;
        EXPECT_EQ(parse(c.args, options, message), c.result) << message;
    }
}

// Listens on a free loopback port, so that a server asked for it finds it
// taken. false, with a test failure, when no port could be had.
static bool take_a_port(server_listener &taken)
{
    server_options options;
    reset_server_options(options);
    options.port = 0;
    std::string message;
    const bool listening = open_listener(taken, options, message) == 0;
    EXPECT_TRUE(listening) << message;
    return listening;
}

// One line on standard output, the program's name and a dotted version
// number, status 0, and nothing opened (the port is taken, so serving would
// fail).
TEST(ServerArguments, VersionPrintsTheNameAndNumber)
{
    server_listener taken;
    ASSERT_TRUE(take_a_port(taken));
    std::string errors;
    testing::internal::CaptureStdout();
    const int status = run_program({"--port", std::to_string(taken.port), "--version"}, errors);
    const std::string out = testing::internal::GetCapturedStdout();
    close_listener(taken);
    EXPECT_EQ(status, SERVER_EXIT_OK);
    EXPECT_EQ(out, server_version());
    EXPECT_TRUE(std::regex_match(out, std::regex("QuillvaneSrv [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << out;
    EXPECT_EQ(errors, "");
}

// A default the flag itself refuses would leave its field unset.
// Pictures are stamped only when asked; a log of send times stamps them too,
// since numbers the pictures do not carry would time nothing.
TEST(ServerArguments, StampLogTurnsStampingOn)
{
    struct reading {
        std::vector<std::string> args;
        bool stamp;
        const char *log;
    };
    const reading cases[] = {
        {{}, false, ""},
        {{"--stamp"}, true, ""},
        {{"--stamp-log", "sent.log"}, true, "sent.log"},
        {{"--stamp-log=/tmp/x y.log", "--stamp"}, true, "/tmp/x y.log"},
    };
    for (const reading &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        server_options options;
        std::string message;
        ASSERT_EQ(parse(c.args, options, message), PARSE_OK) << message;
        EXPECT_EQ(options.stamp, c.stamp);
        EXPECT_EQ(options.stamp_log, c.log);
    }
}

TEST(ServerArguments, EveryDefaultIsAValueItsFlagTakes)
{
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        if (!flag.default_value)
            continue;
        SCOPED_TRACE(flag.name);
        server_options options;
        std::string message;
        EXPECT_EQ(parse({flag.name, flag.default_value}, options, message), PARSE_OK) << message;
    }
}

// Each number flag takes both ends of its range into its own field and
// refuses the numbers just beyond them, naming the range.
TEST(ServerArguments, EveryNumberFlagTakesItsBoundsAndRefusesBeyondThem)
{
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        if (flag.kind != FLAG_NUMBER)
            continue;
        SCOPED_TRACE(flag.name);
        // Beyond 18 digits a number is refused as text: such a top is no
        // bound, and the messages say "from LOW up".
        const bool bounded = flag.high < 999999999999999999LL;
        const std::string accepted =
            "a whole number from " + std::to_string(flag.low) + (bounded ? " to " + std::to_string(flag.high) : " up");
        std::vector<long long> taken = {flag.low};
        std::vector<long long> refused = {flag.low - 1};
        if (bounded) {
            taken.push_back(flag.high);
            refused.push_back(flag.high + 1);
        }
        server_options options;
        std::string message;
        for (long long value : taken) {
            ASSERT_EQ(parse({flag.name, std::to_string(value)}, options, message), PARSE_OK) << message;
            EXPECT_EQ(number_field(options, flag), value);
        }
        for (long long value : refused) {
            const std::string text = std::to_string(value);
            EXPECT_EQ(parse({flag.name, text}, options, message), PARSE_BAD) << text;
            EXPECT_EQ(message, std::string(flag.name) + ": bad value '" + text + "'; accepted: " + accepted);
        }
    }
}

// --address takes exactly what the listener's inet_pton() takes: a part
// written with a leading zero (which some read as octal) is refused here, not
// later when the socket is bound.
TEST(ServerArguments, AddressIsTakenExactlyAsTheListenerTakesIt)
{
    const char *const addresses[] = {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.0.10", "127.0.0.01",
                                     "010.0.0.1", "00.0.0.0", "1.2.3.4.5", "1.2.3", " 1.2.3.4", "1.2.3.4 "};
    for (const char *address : addresses) {
        SCOPED_TRACE(address);
        in_addr parsed;
        const bool listener_takes = inet_pton(AF_INET, address, &parsed) == 1;
        server_options options;
        std::string message;
        EXPECT_EQ(parse({"--address", address}, options, message), listener_takes ? PARSE_OK : PARSE_BAD) << message;
    }
}

// The networks of every --allow add up; a network's address is taken
// without the bits under its prefix; without --allow anyone is served.
TEST(ServerArguments, AllowNamesWhoMayWatch)
{
    server_options options;
    std::string message;
    ASSERT_EQ(parse({"--allow", "192.168.1.77/24,10.0.0.7", "--allow=172.16.0.0/12"}, options, message), PARSE_OK)
        << message;
    ASSERT_EQ(options.allow.size(), 3u);
    struct who {
        std::uint32_t address;
        bool allowed;
    };
    const who cases[] = {
        {0xc0a80101, true},   // 192.168.1.1
        {0xc0a801ff, true},   // 192.168.1.255
        {0xc0a80201, false},  // 192.168.2.1
        {0x0a000007, true},   // 10.0.0.7
        {0x0a000008, false},  // 10.0.0.8
        {0xac1fffff, true},   // 172.31.255.255
        {0xac200000, false},  // 172.32.0.0
        {0x7f000001, false},  // 127.0.0.1: loopback is no exception
    };
    for (const who &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_allowed(options, c.address), c.allowed);
    }
    ASSERT_EQ(parse({"--allow", "0.0.0.0/0"}, options, message), PARSE_OK);
    EXPECT_TRUE(address_allowed(options, 0xc0a80101));
    ASSERT_EQ(parse({}, options, message), PARSE_OK);
    EXPECT_TRUE(options.allow.empty());
    EXPECT_TRUE(address_allowed(options, 0x08080808));
    // UDP on loopback, or on a reachable address with --allow, starts.
    EXPECT_EQ(parse({"--udp"}, options, message), PARSE_OK) << message;
    EXPECT_EQ(parse({"--udp", "--address", "0.0.0.0", "--allow", "10.0.0.0/8"}, options, message), PARSE_OK);
}

// One host's share of --max-viewers, rounded up and never 0.
TEST(ServerArguments, HostShareIsAPartOfMaxViewers)
{
    const int cases[][3] = {{8, 50, 4}, {5, 50, 3}, {1, 50, 1}, {64, 1, 1}, {8, 100, 8}, {64, 25, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " viewers, " + std::to_string(c[1]) + "%");
        server_options options;
        reset_server_options(options);
        options.max_viewers = c[0];
        options.host_share = c[1];
        EXPECT_EQ(viewers_per_host(options), c[2]);
    }
}

// Every refusal: status 2, one line on standard error that names the
// argument and what it accepts, before any source or socket is opened.
TEST(ServerArguments, BadArgumentsAreRefusedWithOneLineAndStatus2)
{
    struct refusal {
        std::vector<std::string> args;
        const char *fragment;
    };
    const refusal cases[] = {
        {{"--fps", "abc"}, "--fps: bad value 'abc'; accepted: a whole number from 0 to 1000"},
        {{"--fps", "-1"}, "--fps: bad value '-1'"},
        {{"--fps", "1001"}, "--fps: bad value '1001'"},
        {{"--quality", "0"}, "--quality: bad value '0'; accepted: a whole number from 1 to 100"},
        {{"--quality=101"}, "--quality: bad value '101'"},
        {{"--full-share", "101"}, "--full-share: bad value '101'; accepted: a whole number from 0 to 100"},
        {{"--size", "640"}, "--size: bad value '640'; accepted: WxH with W and H from 1 to 4096"},
        {{"--size", "0x480"}, "--size: bad value '0x480'"},
        {{"--size", "4097x10"}, "--size: bad value '4097x10'"},
        {{"--framing", "jpeg"}, "--framing: bad value 'jpeg'; accepted: raw, diff, compressed, multipart"},
        {{"--codec", "gif"}, "--codec: bad value 'gif'; accepted: jpeg, png"},
        {{"--port", "65536"}, "--port: bad value '65536'; accepted: a whole number from 0 to 65535"},
        {{"--port"}, "--port: missing value; accepted: a whole number from 0 to 65535"},
        {{"--address", "localhost"}, "--address: bad value 'localhost'; accepted: a dotted IPv4 address"},
        {{"--address", "127.0.0"}, "--address: bad value '127.0.0'"},
        {{"--address", "127.0.0.256"}, "--address: bad value '127.0.0.256'"},
        {{"--datagram-size", "70000"}, "--datagram-size: bad value '70000'; accepted: a whole number from 512"},
        {{"--udp-gap", "x"}, "--udp-gap: bad value 'x'"},
        {{"--frames", "-5"}, "--frames: bad value '-5'"},
        {{"--repeat", "101"}, "--repeat: bad value '101'; accepted: a whole number from 0 to 100"},
        {{"--source", "webcam"}, "--source: bad value 'webcam'; accepted: pattern, camera:/dev/videoN, file:PATH"},
        {{"--source", "file:"}, "--source: bad value 'file:'"},
        {{"--source", "images:a.png,,b.png"}, "--source: bad value 'images:a.png,,b.png'"},
        {{"--source", "rtsp:/cam"}, "--source: bad value 'rtsp:/cam'; accepted: pattern, camera:/dev/videoN, file:PATH, "
                                    "images:DIR_OR_FILE[,FILE...], a stream URL (rtsp://, http://"},
        {{"--rtsp-udp=1"}, "--rtsp-udp: takes no value"},
        {{"--udp=1"}, "--udp: takes no value"},
        {{"--allow", "10.0.0.0/33"}, "--allow: bad value '10.0.0.0/33'; accepted: IPv4 networks such as 192.168.1.0/24"},
        {{"--allow", "10.0.0.0/"}, "--allow: bad value '10.0.0.0/'"},
        {{"--allow", "10.0.0"}, "--allow: bad value '10.0.0'"},
        {{"--allow", "1.2.3.4,"}, "--allow: bad value '1.2.3.4,'"},
        {{"--allow", "localhost"}, "--allow: bad value 'localhost'"},
        {{"--host-share", "0"}, "--host-share: bad value '0'; accepted: a whole number from 1 to 100"},
        // An open UDP server streams to any address a forged greeting names.
        {{"--udp", "--address", "0.0.0.0"}, "--udp: on 0.0.0.0, which other machines reach, needs --allow NET"},
        {{"--address", "192.168.1.5", "--udp"}, "--udp: on 192.168.1.5, which other machines reach, needs --allow"},
        {{"--stamp=1"}, "--stamp: takes no value"},
        {{"--stamp-log="}, "--stamp-log: bad value ''; accepted: a file name"},
        {{"--stamp", "--repeat", "5"}, "--stamp: cannot go with --repeat"},
        {{"--stamp-log", "sent.log", "--repeat", "5"}, "--stamp: cannot go with --repeat"},
        {{"--prepare"}, "--prepare: needs --frames N"},
        {{"--prepare", "--frames", "5", "--repeat", "5"}, "--prepare: cannot go with --repeat"},
        {{"--colour", "red"}, "unknown argument '--colour'; accepted: --source, --loop"},
        {{"7"}, "unknown argument '7'"},
        // Sources that cannot deliver are refused at start too.
        {{"--source", "file:/nonexistent/clip.avi"}, "--source: file /nonexistent/clip.avi: no such file"},
        {{"--source", "camera:/dev/video99"}, "--source: camera /dev/video99: no such device"},
        {{"--source", "images:/nonexistent/shots"}, "--source: images /nonexistent/shots: no such file or folder"},
        {{"--source", "file:http://127.0.0.1:1/cam"}, "--source: stream http://127.0.0.1:1/cam: nothing listens there"},
        {{"--source", "rtsp://me:Sw0rdf1sh@127.0.0.1:1/cam"}, "--source: stream rtsp://***@127.0.0.1:1/cam: nothing listens"},
    };
    for (const refusal &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string errors;
        EXPECT_EQ(run_program(c.args, errors), SERVER_EXIT_USAGE);
        EXPECT_NE(errors.find(c.fragment), std::string::npos) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
    }
}

TEST(ServerArguments, SourcesThatHoldNoPicturesAreRefusedAtStart)
{
    scratch_folder folder("bad_sources");
    const std::string text = folder.file("notes.txt", "not a picture\n");
    const std::string fake_video = folder.file("clip.avi", "RIFF but not really a video at all");
    fs::create_directories(folder.path / "empty");
    const std::string empty = (folder.path / "empty").string();
    struct refusal {
        std::string source;
        std::string fragment;
    };
    const refusal cases[] = {
        {"images:" + empty, "images " + empty + ": the folder holds no image files"},
        {"images:" + text, "images " + text + ": not an image file the decoder knows"},
        {"file:" + fake_video, "file " + fake_video + ": "},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.source);
        std::string errors;
        EXPECT_EQ(run_program({"--source", c.source}, errors), SERVER_EXIT_USAGE);
        EXPECT_NE(errors.find(c.fragment), std::string::npos) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
    }
}

TEST(ServerArguments, PortInUseIsRefusedAtStart)
{
    server_listener taken;
    ASSERT_TRUE(take_a_port(taken));
    std::string errors;
    EXPECT_EQ(run_program({"--port", std::to_string(taken.port)}, errors), SERVER_EXIT_USAGE);
    EXPECT_NE(errors.find("--port " + std::to_string(taken.port) + ": 127.0.0.1:"), std::string::npos) << errors;
    EXPECT_NE(errors.find("already in use"), std::string::npos) << errors;
    close_listener(taken);
}
