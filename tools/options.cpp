// The server's command line (see server.h).

#include "tools/server.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Turns the server's arguments into a server_options, or into a message that names the argument at
// fault and what is accepted. parse_server_args() first puts the defaults below in place, then
// walks the arguments from left to right, so a later value overrides an earlier one. Switches are
// set on the spot; a flag with a value is looked up in VALUE_FLAGS and handed to apply_value(),
// which leaves most checks to the small readers. The first bad argument ends the walk with the
// options perhaps half filled, so they count only after PARSE_OK.
void reset_server_options(server_options &options)
{
    options.source = SOURCE_PATTERN;
    options.source_path.clear();
    options.image_paths.clear();
    options.loop = false;
    options.framing = FRAMING_RAW;
    options.codec = CODEC_JPEG;
    options.quality = 85;
    options.full_share = 40;
    options.udp = false;
    options.datagram_size = 16384;
    options.udp_rate_mb = 20;
    options.udp_gap_ms = 20;
    options.fps = 25;
    // 0 by 0 stands for no size asked; --size takes sides from 1 up, so it cannot ask for this.
    options.width = 0;
    options.height = 0;
    options.address = "127.0.0.1";
    options.port = 27254;
    options.frames = 0;
    options.repeat = 0;
    options.quiet = false;
}

// Keep the defaults here in step with reset_server_options() above.
const char SERVER_HELP[] =
    "Usage: QuillvaneSrv [options]\n"
    "Camera server for the Quillvane viewer: pushes pictures to one viewer at a time.\n"
    "\n"
    "Source:\n"
    "  --source SPEC       where pictures come from (default pattern):\n"
    "                        pattern              moving test pattern\n"
    "                        camera:/dev/videoN   V4L2 camera (camera:N for short)\n"
    "                        file:PATH            video file\n"
    "                        images:DIR_OR_FILE[,FILE...]\n"
    "                                             image files, a folder's in name\n"
    "                                             order, shown in a loop\n"
    "  --loop              file: start over at the end (default: stop, status 1)\n"
    "  --size WxH          scale every picture to W x H, 1 to 4096 each\n"
    "                      (default: 640x480 for the pattern, the source's own size otherwise)\n"
    "\n"
    "Framing:\n"
    "  --framing KIND      raw | diff | compressed | multipart (default raw)\n"
    "                        raw         whole BGR pictures\n"
    "                        diff        only the pixels changed since the last frame sent;\n"
    "                                    a whole picture first for every viewer\n"
    "                        compressed  an encoded image behind a marker word\n"
    "                        multipart   an encoded image in a \"--boundary\" part\n"
    "  --codec NAME        jpeg | png, for compressed and multipart (default jpeg)\n"
    "  --quality N         JPEG quality, 1 to 100 (default 85)\n"
    "  --full-share PCT    diff: send a whole picture when more than PCT percent of\n"
    "                      the pixels changed, 0 to 100 (default 40)\n"
    "\n"
    "Link:\n"
    "  --address A         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port P            port to listen on, 0 for any free one (default 27254)\n"
    "  --udp               serve over UDP to the viewer that greets (default TCP)\n"
    "  --datagram-size N   UDP: largest datagram in bytes, 512 to 60000 (default 16384)\n"
    "  --udp-rate MB       UDP: megabytes per second at most, so that a busy viewer\n"
    "                      is not overrun (what overflows is lost), 1 to 1000 (default 20)\n"
    "  --udp-gap MS        UDP: least pause after each frame, so that the viewer has\n"
    "                      shown it before the next arrives, 0 to 1000 (default 20)\n"
    "\n"
    "Running:\n"
    "  --fps N             frames per second, 0 for as fast as the viewer takes them,\n"
    "                      0 to 1000 (default 25)\n"
    "  --frames N          stop after N frames with status 0; 0 never stops (default 0)\n"
    "  --repeat N          frame the first N pictures once and send them again in a\n"
    "                      loop, so that drawing and encoding pictures costs the\n"
    "                      server nothing while a viewer is measured; 0 to 100,\n"
    "                      0 frames every picture afresh (default 0)\n"
    "  --quiet             no progress line and no notices, only errors\n"
    "  --help              show this text\n"
    "\n"
    "Exit status: 0 done, 1 the source or the link failed, 2 could not start.\n";

// Used only in the message for an unknown argument. Parsing goes by VALUE_FLAGS and the switches
// in parse_server_args(), so a new flag has to be named here as well.
static const char ACCEPTED_FLAGS[] =
    "--source, --loop, --size, --framing, --codec, --quality, --full-share, --address, --port, "
    "--udp, --datagram-size, --udp-rate, --udp-gap, --fps, --frames, --repeat, --quiet, --help";

// ---------------------------------------------------------------------------
// Values

// A whole decimal number from low to high, digits only. false otherwise.
static bool read_number(const std::string &text, long long low, long long high, long long &value)
{
    // Eighteen digits, at most 999999999999999999, stay below the long long limit of
    // 9223372036854775807, so strtoll() cannot overflow. Leading zeros count as digits.
    if (text.empty() || text.size() > 18)
        return false;
    // strtoll() by itself would take a leading space or sign and stop quietly at the first other
    // character, so that 12x would pass as 12.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// Goes through a long long of its own, so that value changes only on success; low and high are
// ints, which makes the cast below lossless.
static bool read_int(const std::string &text, int low, int high, int &value)
{
    long long wide = 0;
    if (!read_number(text, low, high, wide))
        return false;
    value = static_cast<int>(wide);
    return true;
}

// "WxH" with both sides from 1 to MAX_PICTURE_SIDE.
static bool read_size(const std::string &text, int &width, int &height)
{
    // Splits at the first x: 640x480 gives 640 and 480, while 10x20x30 leaves 20x30 for the
    // height, which the digit check refuses.
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    return read_int(text.substr(0, x), 1, MAX_PICTURE_SIDE, width) &&
           read_int(text.substr(x + 1), 1, MAX_PICTURE_SIDE, height);
}

// Four dotted decimal parts of 0 to 255, as a socket takes an address.
static bool is_dotted_ipv4(const std::string &text)
{
    std::size_t start = 0;
    for (int part = 0; part < 4; part++) {
        // The last part runs to the end of the text, so 1.2.3.4.5 leaves 4.5 there and fails on
        // the dot; 1.2.3 fails earlier, for want of a third dot.
        const std::size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos || end - start > 3)
            return false;
        int value = 0;
        if (!read_int(text.substr(start, end - start), 0, 255, value))
            return false;
        start = end + 1;
    }
    return true;
}

// Splits text at commas; false when any part is empty.
static bool split_list(const std::string &text, std::vector<std::string> &parts)
{
    // parts is added to, not replaced, and keeps what came before an empty part: a,,b returns
    // false with a in it.
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (part.empty())
            return false;
        parts.push_back(part);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

static bool starts_with(const std::string &text, const char *prefix)
{
    // compare() cuts the range to the text's length, so a text shorter than the prefix is unequal
    // rather than an error.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

static bool read_source_spec(const std::string &text, server_options &options)
{
    if (text == "pattern") {
        options.source = SOURCE_PATTERN;
        return true;
    }
    if (starts_with(text, "camera:")) {
        std::string device = text.substr(7);
        int index = 0;
        // A bare number is short for a device node, so camera:0 becomes /dev/video0; other text is
        // kept as the path.
        if (read_int(device, 0, 255, index))
            device = "/dev/video" + device;
        if (device.empty())
            return false;
        options.source = SOURCE_CAMERA;
        options.source_path = device;
        return true;
    }
    if (starts_with(text, "file:")) {
        options.source = SOURCE_FILE;
        options.source_path = text.substr(5);
        return !options.source_path.empty();
    }
    if (starts_with(text, "images:")) {
        options.source = SOURCE_IMAGES;
        // split_list() adds to the list, so without this a second images: source would serve the
        // first one's files too.
        options.image_paths.clear();
        return split_list(text.substr(7), options.image_paths);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Flags

// What each flag with a value accepts, for the messages.
struct value_flag {
    const char *name;
    // Wording for messages only; the limits that count are in apply_value(), and the two have to
    // be changed together.
    const char *accepted;
};

// Being listed here is what makes a flag take a value. Each name needs its branch in
// apply_value(), where a name without one would be read as --frames.
static const value_flag VALUE_FLAGS[] = {
    {"--source", "pattern, camera:/dev/videoN, file:PATH, images:DIR_OR_FILE[,FILE...]"},
    {"--size", "WxH with W and H from 1 to 4096"},
    {"--framing", "raw, diff, compressed, multipart"},
    {"--codec", "jpeg, png"},
    {"--quality", "a whole number from 1 to 100"},
    {"--full-share", "a whole number from 0 to 100"},
    {"--address", "a dotted IPv4 address such as 127.0.0.1"},
    {"--port", "a whole number from 0 to 65535"},
    {"--datagram-size", "a whole number from 512 to 60000"},
    {"--udp-rate", "a whole number from 1 to 1000"},
    {"--udp-gap", "a whole number from 0 to 1000"},
    {"--fps", "a whole number from 0 to 1000"},
    {"--frames", "a whole number from 0 up"},
    {"--repeat", "a whole number from 0 to 100"},
};

static const value_flag *find_value_flag(const std::string &name)
{
    for (const value_flag &flag : VALUE_FLAGS)
        if (name == flag.name)
            return &flag;
    return nullptr;
}

// Stores value for the flag. false when the value is not accepted.
static bool apply_value(const std::string &name, const std::string &value, server_options &options)
{
    if (name == "--source")
        return read_source_spec(value, options);
    if (name == "--size")
        return read_size(value, options.width, options.height);
    if (name == "--framing") {
        // names and kinds go by the same index, so an entry added to one needs its partner in the
        // other and a higher count in the loop.
        static const char *const names[] = {"raw", "diff", "compressed", "multipart"};
        static const framing_kind kinds[] = {FRAMING_RAW, FRAMING_DIFF, FRAMING_COMPRESSED, FRAMING_MULTIPART};
        for (int i = 0; i < 4; i++)
            if (value == names[i]) {
                options.framing = kinds[i];
                return true;
            }
        return false;
    }
    if (name == "--codec") {
        if (value == "jpeg" || value == "jpg")
            options.codec = CODEC_JPEG;
        else if (value == "png")
            options.codec = CODEC_PNG;
        else
            return false;
        return true;
    }
    if (name == "--quality")
        return read_int(value, 1, 100, options.quality);
    if (name == "--full-share")
        return read_int(value, 0, 100, options.full_share);
    if (name == "--address") {
        options.address = value;
        return is_dotted_ipv4(value);
    }
    if (name == "--port")
        return read_int(value, 0, 65535, options.port);
    if (name == "--datagram-size")
        return read_int(value, 512, 60000, options.datagram_size);
    if (name == "--udp-rate")
        return read_int(value, 1, 1000, options.udp_rate_mb);
    if (name == "--udp-gap")
        return read_int(value, 0, 1000, options.udp_gap_ms);
    if (name == "--fps")
        return read_int(value, 0, 1000, options.fps);
    if (name == "--repeat")
        return read_int(value, 0, 100, options.repeat);
    // The last branch has no test of its own, so it relies on the caller passing only names from
    // VALUE_FLAGS. read_number() stops at 18 digits, so the upper bound given here is never what
    // refuses a number.
    return read_number(value, 0, LLONG_MAX, options.frames);  // --frames
}

// Returns PARSE_OK, PARSE_HELP or PARSE_BAD, and writes message only for PARSE_BAD. argv[0], the
// program's name, is skipped.
int parse_server_args(int argc, const char *const *argv, server_options &options, std::string &message)
{
    reset_server_options(options);
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        // The first equals sign splits, so --source=file:a=b.avi keeps file:a=b.avi whole as the
        // value. has_value is kept apart from the text because --port= does have a value, an empty
        // one, and must be refused rather than take the next argument.
        const std::size_t equals = name.find('=');
        if (starts_with(name, "--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            has_value = true;
        }

        // Ends the parse at once, with only the arguments before it checked: --port x --help
        // reports the port, --help --port x asks for the help.
        if (name == "--help" || name == "-h")
            return PARSE_HELP;
        bool *switch_flag = name == "--loop" ? &options.loop
                            : name == "--udp" ? &options.udp
                            : name == "--quiet" ? &options.quiet
                                                : nullptr;
        if (switch_flag) {
            // --loop=1 is refused here; --loop 1 sets the switch and then fails on 1 as an unknown
            // argument.
            if (has_value) {
                message = name + ": takes no value";
                return PARSE_BAD;
            }
            *switch_flag = true;
            continue;
        }

        const value_flag *flag = find_value_flag(name);
        if (!flag) {
            // Quotes argv[i] rather than name, so that an argument cut at its equals sign is shown
            // whole.
            message = "unknown argument '" + std::string(argv[i]) + "'; accepted: " + ACCEPTED_FLAGS;
            return PARSE_BAD;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                message = name + ": missing value; accepted: " + flag->accepted;
                return PARSE_BAD;
            }
            // Moves i past the value, so that the loop does not read it as a flag. The next
            // argument is taken whatever it looks like: in --address --udp, --udp becomes the
            // address and is refused.
            value = argv[++i];
        }
        if (!apply_value(name, value, options)) {
            message = name + ": bad value '" + value + "'; accepted: " + flag->accepted;
            return PARSE_BAD;
        }
    }
    // Each flag was judged by itself, so --quality together with raw framing gets here too.
    return PARSE_OK;
}
