// The configuration file (see config.h).
//
// The file holds eight value lines, in the order of client_settings, and
// comment lines that begin with '%', '#' or "//" in the first column. Lines
// are read 255 characters at a time: the rest of a longer line is read as
// the next line.

#include "app/config.h"

#include "base/settings.h"
#include "base/text.h"

#include <climits>
#include <cstdio>

const char MSG_FILE_NOT_FOUND[] = "Configuration file not found.\n";
const char MSG_INVALID_FILE[] = "Invalid configuration file.\n";
const char MSG_FCLOSE_FAILED[] = "fclose() failed.\n";
const char MSG_INVALID_WIDTH[] = "Invalid parameter : videoimgwidth.\n";
const char MSG_INVALID_HEIGHT[] = "Invalid parameter : videoimgheight.\n";
const char MSG_INVALID_CAPTURE_PERIOD[] = "Invalid parameter : captureperiod.\n";

constexpr int LINE_BUFFER_SIZE = 256;
constexpr int SETTING_COUNT = 8;

static bool is_comment(const char *line)
{
    return line[0] == '%' || line[0] == '#' || (line[0] == '/' && line[1] == '/');
}

// Reads lines until one is not a comment. false at the end of the file or
// on a read error.
static bool read_value_line(std::FILE *file, char *line)
{
    while (std::fgets(line, LINE_BUFFER_SIZE, file))
        if (!is_comment(line))
            return true;
    return false;
}

// "%255s": the first word of the line, at most 255 characters.
static bool parse_text(const char *line, char *field)
{
    return std::sscanf(line, "%255s", field) == 1;
}

// Parses one value line into setting number index (file order).
static bool parse_setting(int index, const char *line)
{
    switch (index) {
    case 0: return parse_text(line, settings.address);
    case 1: return parse_text(line, settings.port);
    case 2: return parse_decimal(line, &settings.videoimgwidth);
    case 3: return parse_decimal(line, &settings.videoimgheight);
    case 4: return parse_decimal(line, &settings.captureperiod);
    case 5: return parse_decimal(line, &settings.timeout);
    case 6: return parse_decimal(line, &settings.udp);
    default: return parse_decimal(line, &settings.windowresize);
    }
}

static void read_settings(std::FILE *file)
{
    char line[LINE_BUFFER_SIZE];
    for (int index = 0; index < SETTING_COUNT; index++) {
        if (!read_value_line(file, line)) {
            print_message(MSG_INVALID_FILE);
            continue;
        }
        // A '$' line is reported, then parsed like any other.
        if (line[0] == '$')
            print_message(MSG_INVALID_FILE);
        if (!parse_setting(index, line))
            print_message(MSG_INVALID_FILE);
    }
}

// Puts a setting outside [minimum, maximum] back to its default, with its
// message.
static void check_range(int *value, int minimum, int maximum, int fallback, const char *message)
{
    if (*value >= minimum && *value <= maximum)
        return;
    print_message(message);
    *value = fallback;
}

void read_config()
{
    reset_settings();
    // Binary mode, so that every platform reads the bytes as they are: a
    // text-mode read on Windows would turn CRLF into LF (changing where a
    // long line is cut) and end the file at a Ctrl-Z byte.
    std::FILE *file = std::fopen(CONFIG_FILE_NAME, "rb");
    if (!file) {
        print_message(MSG_FILE_NOT_FOUND);
    } else {
        read_settings(file);
        if (std::fclose(file) != 0)
            print_message(MSG_FCLOSE_FAILED);
    }
    // A window larger than the display can hold is as unusable as an empty
    // one, and HighGUI crashes on it rather than failing.
    check_range(&settings.videoimgwidth, 1, WINDOW_MAX_SIDE, DEFAULT_WIDTH, MSG_INVALID_WIDTH);
    check_range(&settings.videoimgheight, 1, WINDOW_MAX_SIDE, DEFAULT_HEIGHT, MSG_INVALID_HEIGHT);
    check_range(&settings.captureperiod, 0, INT_MAX, DEFAULT_CAPTURE_PERIOD, MSG_INVALID_CAPTURE_PERIOD);
}
