// libFuzzer target: parse_server_args(), the server's command line
// (server/server.h), on any arguments.
//
// The input is the arguments after the program's name, each ended by a NUL
// (the last one by the input's end). An argument that begins with 0x01 or
// 0x02 names a flag by its place in SERVER_FLAGS (the next byte, counted
// from 1, modulo the number of flags), so that every flag, those added
// later too, is reached without knowing its name: 0x01 gives "--name" and
// the rest of the argument as the next one, 0x02 "--name=rest". Any other
// argument is given as it is.
//
// Checked whenever the arguments are accepted:
//
// - every number is within its flag's range, and is the number last given
//   for it, written in digits only; --size has both sides within its range,
//   or none; --address is an address the listener takes (inet_pton);
// - the source is what its kind needs (a stream URL, a device, a file, a
//   list of image files), and the flags that cannot go together are not
//   together;
// - the options, written out again as arguments, are accepted and give the
//   same options.
// When they are refused, there is a message.

#include "server/server.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using argument_list = std::vector<std::string>;

argument_list arguments_of(const std::uint8_t *data, std::size_t size)
{
    argument_list given;
    std::size_t start = 0;
    while (start <= size) {
        std::size_t end = start;
        while (end < size && data[end] != 0)
            end++;
        std::string argument(reinterpret_cast<const char *>(data + start), end - start);
        if (argument.size() >= 2 && (argument[0] == '\x01' || argument[0] == '\x02')) {
            const server_flag &flag =
                SERVER_FLAGS[(static_cast<unsigned char>(argument[1]) - 1u) % SERVER_FLAG_COUNT];
            const std::string rest = argument.substr(2);
            if (argument[0] == '\x01') {
                given.push_back(flag.name);
                given.push_back(rest);
            } else {
                given.push_back(std::string(flag.name) + "=" + rest);
            }
        } else {
            given.push_back(argument);
        }
        start = end + 1;
    }
    return given;
}

int parse(const argument_list &given, server_options &options, std::string &message)
{
    std::vector<const char *> argv = {"QuillvaneSrv"};
    for (const std::string &argument : given)
        argv.push_back(argument.c_str());
    return parse_server_args(static_cast<int>(argv.size()), argv.data(), options, message);
}

const server_flag *flag_named(const std::string &name)
{
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++)
        if (name == SERVER_FLAGS[i].name || (SERVER_FLAGS[i].alias && name == SERVER_FLAGS[i].alias))
            return &SERVER_FLAGS[i];
    return nullptr;
}

// The value last given to each flag that takes one, as the arguments were
// accepted: "--name value" or "--name=value".
std::map<const server_flag *, std::string> last_values(const argument_list &given)
{
    std::map<const server_flag *, std::string> values;
    for (std::size_t i = 0; i < given.size(); i++) {
        std::string name = given[i];
        std::string value;
        bool inline_value = false;
        const std::size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            inline_value = true;
        }
        const server_flag *flag = flag_named(name);
        if (!flag || flag->kind == FLAG_SWITCH || flag->kind == FLAG_HELP || flag->kind == FLAG_VERSION)
            continue;
        if (!inline_value && i + 1 < given.size())
            value = given[++i];
        values[flag] = value;
    }
    return values;
}

[[noreturn]] void wrong(const char *what, const std::string &detail, const argument_list &given)
{
    std::fprintf(stderr, "server_options: %s: %s\n  arguments:", what, detail.c_str());
    for (const std::string &argument : given)
        std::fprintf(stderr, " '%s'", argument.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
}

// A decimal written in digits only, held at 2^62 past that.
bool decimal(const std::string &text, long long &value)
{
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (value < (1LL << 62))
            value = value * 10 + (c - '0');
    }
    return true;
}

long long number_of(const server_options &options, const server_flag &flag)
{
    return flag.wide ? options.*flag.wide : options.*flag.number;
}

bool stream_url(const std::string &text)
{
    const std::size_t mark = text.find("://");
    return mark != std::string::npos && mark > 0 && text.size() > mark + 3;
}

// The source as --source writes it.
std::string source_argument(const server_options &options)
{
    switch (options.source) {
    case SOURCE_PATTERN:
        return "pattern";
    case SOURCE_CAMERA:
        return "camera:" + options.source_path;
    case SOURCE_FILE:
        return "file:" + options.source_path;
    case SOURCE_STREAM:
        // A URL that --source would read as another kind goes after "file:".
        for (const char *kind : {"camera:", "file:", "images:"})
            if (options.source_path.compare(0, std::strlen(kind), kind) == 0)
                return "file:" + options.source_path;
        return options.source_path;
    case SOURCE_IMAGES: {
        std::string list = "images:";
        for (std::size_t i = 0; i < options.image_paths.size(); i++)
            list += (i ? "," : "") + options.image_paths[i];
        return list;
    }
    }
    return "?";
}

// The options written out as arguments. A flag with a reader of its own
// that is not known here gets the value it was last given.
argument_list written_out(const server_options &options, const std::map<const server_flag *, std::string> &values)
{
    argument_list out;
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        const std::string name = flag.name;
        std::string value;
        switch (flag.kind) {
        case FLAG_HELP:
        case FLAG_VERSION:
            continue;
        case FLAG_SWITCH:
            if (options.*flag.on)
                out.push_back(name);
            continue;
        case FLAG_NUMBER:
            value = std::to_string(number_of(options, flag));
            break;
        case FLAG_TEXT:
            if (name == "--source")
                value = source_argument(options);
            else if (name == "--size") {
                if (options.width == 0)
                    continue;
                value = std::to_string(options.width) + "x" + std::to_string(options.height);
            } else if (name == "--address")
                value = options.address;
            else if (name == "--stamp-log") {
                if (options.stamp_log.empty())
                    continue;
                value = options.stamp_log;
            } else if (name == "--framing")
                value = framing_name(options.framing);
            else if (name == "--codec")
                value = codec_name(options.codec);
            else {
                const auto given = values.find(&flag);
                if (given == values.end())
                    continue;
                value = given->second;
            }
            break;
        }
        // Both spellings, by turns.
        if (i % 2) {
            out.push_back(name);
            out.push_back(value);
        } else {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

std::string differences(const server_options &a, const server_options &b)
{
    std::string found;
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        if ((flag.kind == FLAG_NUMBER && number_of(a, flag) != number_of(b, flag)) ||
            (flag.kind == FLAG_SWITCH && a.*flag.on != b.*flag.on))
            found += std::string(" ") + flag.name;
    }
    const bool path_counts = a.source == SOURCE_CAMERA || a.source == SOURCE_FILE || a.source == SOURCE_STREAM;
    if (a.source != b.source || (path_counts && a.source_path != b.source_path) ||
        (a.source == SOURCE_IMAGES && a.image_paths != b.image_paths))
        found += " --source";
    if (a.width != b.width || a.height != b.height)
        found += " --size";
    if (a.address != b.address)
        found += " --address";
    if (a.stamp_log != b.stamp_log)
        found += " --stamp-log";
    if (a.framing != b.framing)
        found += " --framing";
    if (a.codec != b.codec)
        found += " --codec";
    return found;
}

void check_accepted(const server_options &options, const argument_list &given)
{
    const std::map<const server_flag *, std::string> values = last_values(given);
    for (std::size_t i = 0; i < SERVER_FLAG_COUNT; i++) {
        const server_flag &flag = SERVER_FLAGS[i];
        if (flag.kind != FLAG_NUMBER)
            continue;
        const long long value = number_of(options, flag);
        if (value < flag.low || value > flag.high)
            wrong("a number out of its range", flag.name + (" " + std::to_string(value)), given);
        const auto last = values.find(&flag);
        long long written = 0;
        if (last != values.end() && (!decimal(last->second, written) || written != value))
            wrong("a number other than the one given", flag.name + (" '" + last->second + "'"), given);
    }
    if (const server_flag *size = flag_named("--size")) {
        const bool none = options.width == 0 && options.height == 0;
        const bool within = options.width >= size->low && options.width <= size->high &&
                            options.height >= size->low && options.height <= size->high;
        if (!none && !within)
            wrong("a size out of its range", std::to_string(options.width) + "x" + std::to_string(options.height),
                  given);
    }
    in_addr address;
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1)
        wrong("an address the listener does not take", options.address, given);
    if (!options.stamp_log.empty() && !options.stamp)
        wrong("a stamp log without stamps", options.stamp_log, given);
    if (options.prepare && (options.frames == 0 || options.repeat > 0))
        wrong("--prepare without --frames or with --repeat", "", given);
    if (options.stamp && options.repeat > 0)
        wrong("--stamp with --repeat", "", given);
    if (std::strcmp(framing_name(options.framing), "?") == 0 || std::strcmp(codec_name(options.codec), "?") == 0)
        wrong("a framing or codec without a name", "", given);
    bool source_usable = true;
    switch (options.source) {
    case SOURCE_PATTERN:
        break;
    case SOURCE_CAMERA:
    case SOURCE_FILE:
        source_usable = !options.source_path.empty();
        break;
    case SOURCE_STREAM:
        source_usable = stream_url(options.source_path);
        break;
    case SOURCE_IMAGES:
        source_usable = !options.image_paths.empty();
        for (const std::string &path : options.image_paths)
            source_usable = source_usable && !path.empty() && path.find(',') == std::string::npos;
        break;
    default:
        source_usable = false;
    }
    if (!source_usable)
        wrong("a source its kind cannot use", options.source_path, given);

    const argument_list again = written_out(options, values);
    server_options reread;
    std::string message;
    if (parse(again, reread, message) != PARSE_OK)
        wrong("the options written out are refused", message, again);
    const std::string changed = differences(options, reread);
    if (!changed.empty())
        wrong("the options written out read otherwise", changed, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const argument_list given = arguments_of(data, size);
    server_options options;
    std::string message;
    const int status = parse(given, options, message);
    if (status == PARSE_OK)
        check_accepted(options, given);
    else if (status == PARSE_BAD && message.empty())
        wrong("refused without a message", "", given);
    else if (status != PARSE_BAD && status != PARSE_HELP && status != PARSE_VERSION)
        wrong("an unknown status", std::to_string(status), given);
    return 0;
}
