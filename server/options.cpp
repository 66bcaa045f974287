// The server's command line (see server.h).

#include "server/server.h"
#include "server/url.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------
// Values

// A whole decimal number from low to high, digits only. false otherwise.
static bool read_number(const std::string &text, long long low, long long high, long long &value)
{
    // Eighteen digits always fit in a long long, so the conversion below cannot overflow. Leading
    // zeros count towards the eighteen.
    if (text.empty() || text.size() > 18)
        return false;
    // Signs, spaces and letters are refused here, as strtoll would skip or stop at them without a
    // word.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // value is written even when the range test then fails, so callers must go by the result.
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// read_number for an int field. Unlike there, value is untouched on failure, and since both bounds
// are ints the cast loses nothing.
static bool read_int(const std::string &text, int low, int high, int &value)
{
    long long wide = 0;
    if (!read_number(text, low, high, wide))
        return false;
    value = static_cast<int>(wide);
    return true;
}

// Four dotted decimal parts of 0 to 255 without leading zeros, as a socket
// takes an address (inet_pton).
static bool is_dotted_ipv4(const std::string &text)
{
    std::size_t start = 0;
    for (int part = 0; part < 4; part++) {
        // The last part runs to the end of the text, so in "1.2.3.4.5" it is "4.5", which read_int
        // refuses. "1.2.3" fails earlier, when no third dot is found.
        const std::size_t end = part < 3 ? text.find('.', start) : text.size();
        // "0" alone passes while "07" does not. An empty part gets through this test and is
        // refused by read_int.
        if (end == std::string::npos || end - start > 3 || (end - start > 1 && text[start] == '0'))
            return false;
        int value = 0;
        if (!read_int(text.substr(start, end - start), 0, 255, value))
            return false;
        start = end + 1;
    }
    return true;
}

// The dotted address as a number in host byte order; false when it is not
// one.
static bool read_dotted_ipv4(const std::string &text, std::uint32_t &address)
{
    // Checked as a whole first, so the loop below can cut at the dots and use atoi without tests
    // of its own.
    if (!is_dotted_ipv4(text))
        return false;
    address = 0;
    std::size_t start = 0;
    for (int part = 0; part < 4; part++) {
        const std::size_t end = part < 3 ? text.find('.', start) : text.size();
        address = address << 8 | static_cast<std::uint32_t>(std::atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return true;
}

// Splits text at commas; false when any part is empty.
static bool split_list(const std::string &text, std::vector<std::string> &parts)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Catches empty text, a doubled comma and a comma at either end. Parts before the empty
        // one are already in the list when this returns false.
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
    // A text shorter than the prefix compares as different, so no length test is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ---------------------------------------------------------------------------
// Readers of the flags with a syntax of their own

static bool read_source(const server_flag &, const std::string &text, server_options &options)
{
    // The order of the forms matters: the stream test comes before the plain file one, and
    // whatever matches no form is refused at the end.
    if (text == "pattern") {
        options.source = SOURCE_PATTERN;
        return true;
    }
    if (starts_with(text, "camera:")) {
        std::string device = text.substr(7);
        int index = 0;
        // "camera:2" becomes /dev/video2. The number is only checked, its digits being used as
        // typed; anything else is kept as the device's path.
        if (read_int(device, 0, 255, index))
            device = "/dev/video" + device;
        if (device.empty())
            return false;
        options.source = SOURCE_CAMERA;
        options.source_path = device;
        return true;
    }
    // A URL after "file:" is taken for what it is: people try that.
    const std::string url = starts_with(text, "file:") ? text.substr(5) : text;
    if (is_stream_url(url)) {
        options.source = SOURCE_STREAM;
        options.source_path = url;
        return true;
    }
    if (starts_with(text, "file:")) {
        options.source = SOURCE_FILE;
        options.source_path = text.substr(5);
        // The source is already set when an empty path is refused. That does no harm in
        // parse_server_args, which gives up on the first false.
        return !options.source_path.empty();
    }
    if (starts_with(text, "images:")) {
        options.source = SOURCE_IMAGES;
        // A later --source replaces the earlier list, where --allow adds to its own.
        options.image_paths.clear();
        return split_list(text.substr(7), options.image_paths);
    }
    return false;
}

// "WxH" with both sides in the row's range.
static bool read_size(const server_flag &flag, const std::string &text, server_options &options)
{
    // Cut at the first x, so "640x480x2" leaves "480x2" for the height, which read_int refuses.
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    const int low = static_cast<int>(flag.low), high = static_cast<int>(flag.high);
    // The table's range starts at 1, so a size given here is never 0, the value
    // reset_server_options leaves for "not given".
    return read_int(text.substr(0, x), low, high, options.width) &&
           read_int(text.substr(x + 1), low, high, options.height);
}

static bool read_address(const server_flag &, const std::string &text, server_options &options)
{
    // Stored before it is checked; a false result ends the parsing.
    options.address = text;
    return is_dotted_ipv4(text);
}

// NET[,NET...], each a dotted address with an optional /BITS (0 to 32; a
// bare address is /32), added to those of earlier --allow flags. Bits under
// the prefix are dropped, as a network's address has none.
static bool read_allow(const server_flag &, const std::string &text, server_options &options)
{
    std::vector<std::string> parts;
    if (!split_list(text, parts))
        return false;
    for (const std::string &part : parts) {
        const std::size_t slash = part.find('/');
        // An address without a slash keeps all 32 bits and so matches one host.
        int bits = 32;
        if (slash != std::string::npos && !read_int(part.substr(slash + 1), 0, 32, bits))
            return false;
        ipv4_net net{};
        if (!read_dotted_ipv4(part.substr(0, slash), net.address))
            return false;
        // Shifting a 32-bit value by 32 is undefined in C++, so /0 is a case of its own. /24
        // shifts by 8 and gives 0xFFFFFF00.
        net.mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        net.address &= net.mask;
        options.allow.push_back(net);
    }
    return true;
}

static bool read_stamp_log(const server_flag &, const std::string &text, server_options &options)
{
    options.stamp_log = text;
    options.stamp = true;  // a log of numbers that the pictures do not carry would time nothing
    return !text.empty();
}

// Each row has the spelling accepted, the value stored and whether help and messages show it. The
// row with a null name ends the list: every loop over choices stops there and none knows a length.
static const flag_choice FRAMINGS[] = {
    {"raw", FRAMING_RAW, true},
    {"diff", FRAMING_DIFF, true},
    {"compressed", FRAMING_COMPRESSED, true},
    {"multipart", FRAMING_MULTIPART, true},
    {nullptr, 0, false},
};

// "jpg" is accepted but not listed, so it appears in no help text or message, and codec_name()
// answers "jpeg" for both spellings.
static const flag_choice CODECS[] = {
    {"jpeg", CODEC_JPEG, true},
    {"png", CODEC_PNG, true},
    {"jpg", CODEC_JPEG, false},
    {nullptr, 0, false},
};

// One of the row's choices, stored in field. false when text is none of them.
template <typename Kind, Kind server_options::*field>
static bool read_choice(const server_flag &flag, const std::string &text, server_options &options)
{
    // The match is exact, capitals included: "JPEG" is refused.
    for (const flag_choice *c = flag.choices; c->name; c++)
        if (text == c->name) {
            options.*field = static_cast<Kind>(c->value);
            return true;
        }
    return false;
}

// The first listed spelling of value.
static const char *choice_name(const flag_choice *choices, int value)
{
    // Unlisted spellings are skipped, so the name shown is one the help also shows.
    for (const flag_choice *c = choices; c->name; c++)
        if (c->listed && c->value == value)
            return c->name;
    return "?";
}

const char *framing_name(framing_kind framing)
{
    return choice_name(FRAMINGS, framing);
}

const char *codec_name(codec_kind codec)
{
    return choice_name(CODECS, codec);
}

// ---------------------------------------------------------------------------
// The table

// What every row has; the helpers below add what its kind uses.
static constexpr server_flag row(flag_kind kind, const char *section, const char *name, const char *value_name,
                                 const char *default_value, const char *help)
{
    // The braces set all other members to null or zero. Later code relies on that when it tests
    // alias, choices, accepted, value_name and wide to see what a row has.
    server_flag flag{};
    flag.kind = kind;
    flag.section = section;
    flag.name = name;
    flag.value_name = value_name;
    flag.default_value = default_value;
    flag.help = help;
    return flag;
}

static constexpr server_flag switch_flag(const char *section, const char *name, bool server_options::*on,
                                         const char *help)
{
    // A switch has no value name and no default text; reset_server_options turns it off by its
    // kind.
    server_flag flag = row(FLAG_SWITCH, section, name, nullptr, nullptr, help);
    flag.on = on;
    return flag;
}

// An int or a long long field.
template <typename Number>
static constexpr server_flag number_flag(const char *section, const char *name, const char *value_name,
                                         Number server_options::*field, long long low, long long high,
                                         const char *default_value, const char *help)
{
    server_flag flag = row(FLAG_NUMBER, section, name, value_name, default_value, help);
    flag.low = low;
    flag.high = high;
    // Decided at compile time, because a pointer to an int member cannot be assigned to wide nor
    // the other way round. Just one of the two is set, and apply_value tells them apart by wide.
    if constexpr (std::is_same<Number, int>::value)
        flag.number = field;
    else
        flag.wide = field;
    return flag;
}

static constexpr server_flag text_flag(const char *section, const char *name, const char *value_name,
                                       flag_reader read, const char *default_value, const char *accepted,
                                       const char *help)
{
    // The reader both checks and stores the value, while accepted is only the wording for
    // messages. The two must be kept in step by hand.
    server_flag flag = row(FLAG_TEXT, section, name, value_name, default_value, help);
    flag.read = read;
    flag.accepted = accepted;
    return flag;
}

// Gives a text flag a range, which its reader can use and {range} shows. For --size, read_size
// takes its bounds for both sides from here.
static constexpr server_flag with_range(server_flag flag, long long low, long long high)
{
    flag.low = low;
    flag.high = high;
    return flag;
}

// A value that is one of choices; the messages list them.
static constexpr server_flag choice_flag(const char *section, const char *name, const char *value_name,
                                         flag_reader read, const flag_choice *choices, const char *default_value,
                                         const char *help)
{
    // The accepted text is just the placeholder, so a choice added to the list shows up in the
    // messages by itself.
    server_flag flag = text_flag(section, name, value_name, read, default_value, "{choices}", help);
    flag.choices = choices;
    return flag;
}

static constexpr server_flag help_flag(const char *section, const char *name, const char *alias, const char *help)
{
    server_flag flag = row(FLAG_HELP, section, name, nullptr, nullptr, help);
    flag.alias = alias;
    return flag;
}

static constexpr server_flag version_flag(const char *section, const char *name, const char *help)
{
    return row(FLAG_VERSION, section, name, nullptr, nullptr, help);
}

// The one description of every flag: parsing, defaults, help and error messages all work from
// these rows. The help follows their order and prints a heading whenever the section changes, so
// rows of one section must stay together. A default is text read like a typed value, and
// reset_server_options ignores a refusal, so each default must be one its own row accepts.
// {default}, {range} and {choices} in the texts are filled in from the same row.
const server_flag SERVER_FLAGS[] = {
    text_flag("Source", "--source", "SPEC", read_source, "pattern",
              "pattern, camera:/dev/videoN, file:PATH, images:DIR_OR_FILE[,FILE...], "
              "a stream URL (rtsp://, http://, https://, udp://, rtmp:// ...)",
              "where pictures come from (default {default}):\n"
              "  pattern              moving test pattern\n"
              "  camera:/dev/videoN   V4L2 camera (camera:N for short)\n"
              "  file:PATH            video file\n"
              "  images:DIR_OR_FILE[,FILE...]\n"
              "                       image files, a folder's in name\n"
              "                       order, shown in a loop\n"
              "  URL                  network stream: rtsp://, http://,\n"
              "                       https://, udp://, rtmp:// ...; the\n"
              "                       newest picture always, reopened when\n"
              "                       it drops; user:password@ never shown"),
    switch_flag("Source", "--loop", &server_options::loop, "file: start over at the end (default: stop, status 1)"),
    switch_flag("Source", "--rtsp-udp", &server_options::rtsp_udp,
                "rtsp:// streams: take the pictures over UDP (default TCP)"),
    with_range(text_flag("Source", "--size", "WxH", read_size, nullptr, "WxH with W and H from {range}",
                         "scale every picture to W x H, {range} each\n"
                         "(default: 640x480 for the pattern, the source's own size otherwise)"),
               1, MAX_PICTURE_SIDE),

    choice_flag("Framing", "--framing", "KIND", read_choice<framing_kind, &server_options::framing>, FRAMINGS, "raw",
                "{choices} (default {default})\n"
                "  raw         whole BGR pictures\n"
                "  diff        only the pixels changed since the last frame sent;\n"
                "              a whole picture first for every viewer\n"
                "  compressed  an encoded image behind a marker word\n"
                "  multipart   an encoded image in a \"--boundary\" part"),
    choice_flag("Framing", "--codec", "NAME", read_choice<codec_kind, &server_options::codec>, CODECS, "jpeg",
                "{choices}, for compressed and multipart (default {default})"),
    number_flag("Framing", "--quality", "N", &server_options::quality, 1, 100, "85",
                "JPEG quality, {range} (default {default})"),
    number_flag("Framing", "--encoders", "N", &server_options::encoders, 0, 16, "0",
                "cameras and streams: threads that encode the pictures,\n"
                "{range}; 0 for one per core, up to 4 (default {default})"),
    number_flag("Framing", "--full-share", "PCT", &server_options::full_share, 0, 100, "40",
                "diff: send a whole picture when more than PCT percent of\n"
                "the pixels changed, {range} (default {default})"),

    text_flag("Link", "--address", "A", read_address, "127.0.0.1", "a dotted IPv4 address such as 127.0.0.1",
              "IPv4 address to listen on (default {default})"),
    number_flag("Link", "--port", "P", &server_options::port, 0, 65535, "27254",
                "port to listen on, 0 for any free one (default {default})"),
    switch_flag("Link", "--udp", &server_options::udp,
                "serve over UDP to the viewers that greet (default TCP);\n"
                "on an address other machines reach, only with --allow"),
    text_flag("Link", "--allow", "NET[,NET...]", read_allow, nullptr,
              "IPv4 networks such as 192.168.1.0/24 or 10.0.0.7, separated by commas",
              "serve only viewers from these IPv4 networks (a.b.c.d/BITS,\n"
              "or an address alone); repeatable; others are closed at once\n"
              "or go unanswered (default: anyone who reaches --address)"),
    number_flag("Link", "--max-viewers", "N", &server_options::max_viewers, 1, 64, "8",
                "viewers served at once, {range}; one more is refused\n"
                "with a notice (default {default})"),
    number_flag("Link", "--host-share", "PCT", &server_options::host_share, 1, 100, "50",
                "one host takes at most PCT percent of --max-viewers\n"
                "(at least 1); 127.0.0.1, where SSH tunnels come from,\n"
                "takes any number; {range} (default {default})"),
    number_flag("Link", "--datagram-size", "N", &server_options::datagram_size, 512, 60000, "16384",
                "UDP: largest datagram in bytes, {range} (default {default})"),
    number_flag("Link", "--udp-rate", "MB", &server_options::udp_rate_mb, 1, 1000, "20",
                "UDP: megabytes per second at most, so that a busy viewer\n"
                "is not overrun (what overflows is lost), {range} (default {default})"),
    number_flag("Link", "--udp-gap", "MS", &server_options::udp_gap_ms, 0, 1000, "20",
                "UDP: pause after each frame, so that the viewer has shown it\n"
                "before the next arrives; down to half of it where the full\n"
                "pause would lower --fps, {range} (default {default})"),

    switch_flag("Timing", "--stamp", &server_options::stamp,
                "draw each frame's number (from 0, its low 16 bits) as a row\n"
                "of black and white blocks across the top of its picture,\n"
                "for timing frames to the screen"),
    text_flag("Timing", "--stamp-log", "FILE", read_stamp_log, nullptr, "a file name",
              "write a line per frame sent to FILE: its number and the\n"
              "CLOCK_MONOTONIC time in ns at which the send of its last\n"
              "byte returned (implies --stamp)"),

    number_flag("Running", "--fps", "N", &server_options::fps, 0, 1000, "25",
                "frames per second, 0 for as fast as the viewer takes them,\n"
                "{range} (default {default})"),
    number_flag("Running", "--frames", "N", &server_options::frames, 0, LLONG_MAX, "0",
                "stop after N frames with status 0; 0 never stops (default {default})"),
    number_flag("Running", "--repeat", "N", &server_options::repeat, 0, 100, "0",
                "frame the first N pictures once and send them again in a\n"
                "loop, so that drawing and encoding pictures costs the\n"
                "server nothing while a viewer is measured; {range},\n"
                "0 frames every picture afresh (default {default})"),
    switch_flag("Running", "--prepare", &server_options::prepare,
                "make all --frames frames before the first viewer comes, so\n"
                "that drawing and encoding cost nothing while they are sent\n"
                "(timing a viewer at --fps 0 on a small machine); at most\n"
                "1 GiB of frames; every viewer gets them from the first"),
    switch_flag("Running", "--quiet", &server_options::quiet, "no progress line and no notices, only errors"),
    help_flag("Running", "--help", "-h", "show this text"),
    version_flag("Running", "--version", "show the version number"),
};

// Taken from the array itself, so adding a row needs no second change.
const std::size_t SERVER_FLAG_COUNT = sizeof SERVER_FLAGS / sizeof SERVER_FLAGS[0];

// ---------------------------------------------------------------------------
// Texts

// Where the help of every flag starts, after its name and value.
constexpr std::size_t HELP_COLUMN = 22;

static const char HELP_HEAD[] =
    "Usage: QuillvaneSrv [options]\n"
    "Camera server for the Quillvane viewer: pushes pictures to every viewer at once.\n";
static const char HELP_TAIL[] = "\nExit status: 0 done, 1 the source or the link failed, 2 could not start.\n";

static void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    // The search goes on after the text just put in, so a replacement that contains the
    // placeholder cannot loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// text with the row's {default}, {range} and {choices} filled in, the
// choices joined by separator.
static std::string fill_in(const char *text, const server_flag &flag, const char *separator)
{
    std::string filled = text;
    // A row without a default keeps the placeholder as it stands, so its help must not use
    // {default}.
    if (flag.default_value)
        replace_all(filled, "{default}", flag.default_value);
    // A limit of LLONG_MAX stands for no upper bound: --frames reads "0 up" where --quality reads
    // "1 to 100".
    const std::string top = flag.high == LLONG_MAX ? std::string("up") : "to " + std::to_string(flag.high);
    replace_all(filled, "{range}", std::to_string(flag.low) + " " + top);
    // With the separators used below, --codec shows "jpeg | png" in the help and "jpeg, png" in a
    // message.
    if (flag.choices) {
        std::string names;
        for (const flag_choice *c = flag.choices; c->name; c++)
            if (c->listed)
                names += (names.empty() ? "" : separator) + std::string(c->name);
        replace_all(filled, "{choices}", names);
    }
    return filled;
}

// What flag accepts, as its messages say it: "a whole number from 1 to 100".
static std::string flag_accepts(const server_flag &flag)
{
    // Number rows carry no accepted text, as their range says it all. A row with neither gives an
    // empty string.
    if (flag.kind == FLAG_NUMBER)
        return fill_in("a whole number from {range}", flag, ", ");
    return flag.accepted ? fill_in(flag.accepted, flag, ", ") : std::string();
}

std::string server_help()
{
    std::string text = HELP_HEAD;
    const char *section = nullptr;
    for (const server_flag &flag : SERVER_FLAGS) {
        // The text is compared, not the pointer, since equal string literals need not share an
        // address.
        if (!section || std::strcmp(section, flag.section) != 0) {
            section = flag.section;
            text += "\n" + std::string(section) + ":\n";
        }
        std::string usage = "  " + std::string(flag.name);
        if (flag.value_name)
            usage += " " + std::string(flag.value_name);
        // Pads to the help column, or to one space past a usage that reaches it. "  --size WxH" is
        // 12 characters and grows to 22; "  --allow NET[,NET...]" is already 22 and becomes 23, so
        // its first help line starts one column further right.
        usage.resize(std::max(HELP_COLUMN, usage.size() + 1), ' ');
        const std::string lines = fill_in(flag.help, flag, " | ");
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = lines.find('\n', start);
            // At the last line end is npos, and substr then takes all that is left.
            text += usage + lines.substr(start, end == std::string::npos ? end : end - start) + "\n";
            if (end == std::string::npos)
                break;
            // Lines after the first get blanks in place of the flag's name, so a help text's own
            // indentation is kept behind the column.
            usage.assign(HELP_COLUMN, ' ');
            start = end + 1;
        }
    }
    return text + HELP_TAIL;
}

#ifndef QUILLVANE_VERSION
#error "QUILLVANE_VERSION, the project's version, comes from the build: see server/CMakeLists.txt"
#endif

std::string server_version()
{
    // Joined by the compiler, so the macro has to be a quoted string.
    return "QuillvaneSrv " QUILLVANE_VERSION "\n";
}

// ---------------------------------------------------------------------------
// Parsing

// Stores value for the flag. false when the value is not accepted.
static bool apply_value(const server_flag &flag, const std::string &value, server_options &options)
{
    // Text rows go to their own reader, which applies any range itself; the code below is for
    // numbers only.
    if (flag.kind == FLAG_TEXT)
        return flag.read(flag, value, options);
    long long number = 0;
    if (!read_number(value, flag.low, flag.high, number))
        return false;
    // The cast to int loses nothing as long as the row's range fits an int, which holds for every
    // int row in the table.
    if (flag.wide)
        options.*flag.wide = number;
    else
        options.*flag.number = static_cast<int>(number);
    return true;
}

void reset_server_options(server_options &options)
{
    // These fields have no default in the table that would reset them. Clearing allow matters
    // most: its reader adds to the list, so networks from an earlier parse would otherwise still
    // be let in.
    options.source_path.clear();
    options.image_paths.clear();
    options.width = 0;
    options.height = 0;
    options.stamp_log.clear();
    options.fps_given = false;
    options.allow.clear();
    for (const server_flag &flag : SERVER_FLAGS) {
        // Switches go off by kind. Rows with neither a switch nor a default, such as --size and
        // --allow, are covered by the lines above.
        if (flag.kind == FLAG_SWITCH)
            options.*flag.on = false;
        else if (flag.default_value)
            apply_value(flag, flag.default_value, options);
    }
}

static const server_flag *find_flag(const std::string &name)
{
    // Names must match in full, so a shortened flag is unknown. Few rows have an alias, hence the
    // null test before comparing.
    for (const server_flag &flag : SERVER_FLAGS)
        if (name == flag.name || (flag.alias && name == flag.alias))
            return &flag;
    return nullptr;
}

static std::string accepted_flags()
{
    // Aliases are left out: -h works but is not in this list.
    std::string names;
    for (const server_flag &flag : SERVER_FLAGS)
        names += (names.empty() ? "" : ", ") + std::string(flag.name);
    return names;
}

int parse_server_args(int argc, const char *const *argv, server_options &options, std::string &message)
{
    // Starting from the defaults means that nothing from an earlier use of options remains.
    reset_server_options(options);
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        // Only the first equals sign splits, so "--stamp-log=a=b" names the file "a=b". An
        // argument without the two dashes is looked up whole.
        const std::size_t equals = name.find('=');
        if (starts_with(name, "--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            has_value = true;
        }

        const server_flag *flag = find_flag(name);
        if (!flag) {
            // Shows the argument as typed, with any "=value" that was cut from name.
            message = "unknown argument '" + std::string(argv[i]) + "'; accepted: " + accepted_flags();
            return PARSE_BAD;
        }
        // Help and version end the parsing at once: later arguments are not read and the checks on
        // combinations are not made. A bad argument before them is still reported first.
        if (flag->kind == FLAG_HELP)
            return PARSE_HELP;
        if (flag->kind == FLAG_VERSION)
            return PARSE_VERSION;
        if (flag->kind == FLAG_SWITCH) {
            // "--loop=1" is refused rather than taken as on, since "--loop=0" would then turn it
            // on too.
            if (has_value) {
                message = name + ": takes no value";
                return PARSE_BAD;
            }
            options.*flag->on = true;
            continue;
        }
        // Tests the flag and not the text, so "--fps=" counts as an empty value, which read_number
        // refuses, and does not swallow the next argument.
        if (!has_value) {
            if (i + 1 >= argc) {
                message = name + ": missing value; accepted: " + flag_accepts(*flag);
                return PARSE_BAD;
            }
            // The next argument is taken whatever it looks like: "--stamp-log --quiet" writes to a
            // file named "--quiet". The increment keeps the loop from reading it again as a flag.
            value = argv[++i];
        }
        // A flag given twice is applied twice, so the last value stands, except that --allow
        // collects them all.
        if (!apply_value(*flag, value, options)) {
            message = name + ": bad value '" + value + "'; accepted: " + flag_accepts(*flag);
            return PARSE_BAD;
        }
        // Tells a typed --fps 25 from the default 25, which the value alone cannot show. Rows that
        // are not int numbers have null here and never match.
        if (flag->number == &server_options::fps)
            options.fps_given = true;
    }
    // Combinations are checked once all arguments are read, so the order of the flags does not
    // matter. Frames made ahead need a count, and 0 means no end.
    if (options.prepare && (options.frames == 0 || options.repeat > 0)) {
        message = options.frames == 0 ? "--prepare: needs --frames N" : "--prepare: cannot go with --repeat";
        return PARSE_BAD;
    }
    // --stamp-log turns stamp on, so it is refused with --repeat as well.
    if (options.stamp && options.repeat > 0) {
        // Repeated frames are framed once, so they would carry old numbers.
        message = "--stamp: cannot go with --repeat, whose frames are made once";
        return PARSE_BAD;
    }
    if (options.udp && options.allow.empty() && !is_loopback_address(options.address)) {
        // Nothing in a greeting proves where it came from: an open UDP
        // server streams to whatever address a forged greeting names.
        message = "--udp: on " + options.address +
                  ", which other machines reach, needs --allow NET: anyone could make it stream to an address "
                  "they forge";
        return PARSE_BAD;
    }
    return PARSE_OK;
}

bool is_loopback_address(const std::string &dotted)
{
    std::uint32_t address = 0;
    return read_dotted_ipv4(dotted, address) && address >> 24 == 127;
}

bool address_allowed(const server_options &options, std::uint32_t address)
{
    // An empty list means no restriction, not that nobody may connect.
    if (options.allow.empty())
        return true;
    for (const ipv4_net &net : options.allow)
        if ((address & net.mask) == net.address)
            return true;
    return false;
}

int viewers_per_host(const server_options &options)
{
    // Adding 99 rounds the share up: 8 viewers at 50 percent give 4, 5 give 3, and 1 viewer at 1
    // percent still gives 1. The outer max keeps the result at 1 or more even for options that
    // were not set through the table's ranges.
    return std::max(1, (options.max_viewers * options.host_share + 99) / 100);
}
