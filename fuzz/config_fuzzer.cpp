// libFuzzer target: read_config() on any file contents.
//
// The input becomes "QuillvaneCli.txt" in a private working directory. After
// each read the settings must be usable (sizes from 1 to 32767, a capture period
// of at least 0, NUL-terminated non-empty address and port texts without
// white space) and must equal what an independent reading of the bytes
// gives: lines cut as fgets() cuts them into a 256-byte buffer, the comment
// markers in the first column, the first word for the two texts and a
// decimal number, held at the int range, for the six integers.

#include "app/config.h"
#include "base/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t LINE_CHARACTERS = 255;  // fgets() into 256 bytes
constexpr int SETTING_COUNT = 8;

std::string work_directory;
int home_directory = -1;

void remove_work_directory()
{
    const std::string file = work_directory + "/" + CONFIG_FILE_NAME;
    unlink(file.c_str());
    rmdir(work_directory.c_str());
}

void enter(const char *directory)
{
    if (chdir(directory) != 0) {
        std::perror(directory);
        std::abort();
    }
}

void leave()
{
    if (fchdir(home_directory) != 0) {
        std::perror("fchdir");
        std::abort();
    }
}

// ---------------------------------------------------------------------------
// The independent reading

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// "%255s" on a line of at most 255 characters: its first word.
bool first_word(const char *line, char *field)
{
    while (is_space(*line))
        line++;
    std::size_t n = 0;
    while (line[n] && !is_space(line[n]))
        n++;
    if (n == 0)
        return false;
    std::memcpy(field, line, n);
    field[n] = '\0';
    return true;
}

// "%d", a value past the int range held at its limit.
bool first_number(const char *line, int *value)
{
    while (is_space(*line))
        line++;
    bool negative = *line == '-';
    if (*line == '-' || *line == '+')
        line++;
    if (!std::isdigit(static_cast<unsigned char>(*line)))
        return false;
    long long number = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; std::isdigit(static_cast<unsigned char>(*line)); line++)
        if (number < limit)
            number = number * 10 + (*line - '0');
    if (number > limit)
        number = limit;
    *value = static_cast<int>(negative ? -number : number);
    return true;
}

void expected_settings(const std::uint8_t *data, std::size_t size, client_settings &out)
{
    std::memset(&out, 0, sizeof out);
    std::strcpy(out.address, "127.0.0.1");
    std::strcpy(out.port, "27254");
    out.videoimgwidth = 640;
    out.videoimgheight = 480;
    out.captureperiod = 5;

    int *numbers[] = {&out.videoimgwidth, &out.videoimgheight, &out.captureperiod,
                      &out.timeout, &out.udp, &out.windowresize};
    std::size_t at = 0;
    int index = 0;
    while (index < SETTING_COUNT && at < size) {
        std::size_t end = at;
        while (end < size && end - at < LINE_CHARACTERS)
            if (data[end++] == '\n')
                break;
        // The line as C text: it ends at its first NUL, if it holds one.
        const std::string line(reinterpret_cast<const char *>(data + at), end - at);
        at = end;
        const char *text = line.c_str();
        if (text[0] == '%' || text[0] == '#' || (text[0] == '/' && text[1] == '/'))
            continue;
        if (index == 0)
            first_word(text, out.address);
        else if (index == 1)
            first_word(text, out.port);
        else
            first_number(text, numbers[index - 2]);
        index++;
    }
    // A side from 1 to 32767 is kept; any other is put back to its default.
    if (out.videoimgwidth < 1 || out.videoimgwidth > 32767)
        out.videoimgwidth = 640;
    if (out.videoimgheight < 1 || out.videoimgheight > 32767)
        out.videoimgheight = 480;
    if (out.captureperiod < 0)
        out.captureperiod = 5;
}

// ---------------------------------------------------------------------------
// Checks

[[noreturn]] void wrong(const char *what, const client_settings &want)
{
    std::fprintf(stderr,
                 "read_config: %s\n"
                 "  got      address \"%.255s\" port \"%.255s\" %d %d %d %d %d %d\n"
                 "  expected address \"%.255s\" port \"%.255s\" %d %d %d %d %d %d\n",
                 what, settings.address, settings.port, settings.videoimgwidth, settings.videoimgheight,
                 settings.captureperiod, settings.timeout, settings.udp, settings.windowresize, want.address,
                 want.port, want.videoimgwidth, want.videoimgheight, want.captureperiod, want.timeout, want.udp,
                 want.windowresize);
    std::abort();
}

bool usable_text(const char *field)
{
    const void *end = std::memchr(field, '\0', SETTING_TEXT_SIZE);
    if (!end || field[0] == '\0')
        return false;
    for (const char *c = field; *c; c++)
        if (is_space(*c))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // libFuzzer keeps using relative paths (corpus, artifacts): each input
    // steps into the private directory and back out. The directory is in
    // memory where there is such a place: on a disk a file costs milliseconds.
    struct stat shm;
    const bool in_memory = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
    std::string pattern = std::string(in_memory ? "/dev/shm" : "/tmp") + "/quillvane-config-fuzz-XXXXXX";
    home_directory = open(".", O_RDONLY | O_DIRECTORY);
    if (home_directory < 0 || !mkdtemp(&pattern[0])) {
        std::perror("config fuzzer working directory");
        std::abort();
    }
    work_directory = pattern;
    std::atexit(remove_work_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    enter(work_directory.c_str());
    std::FILE *file = std::fopen(CONFIG_FILE_NAME, "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(CONFIG_FILE_NAME);
        std::abort();
    }
    client_settings want;
    expected_settings(data, size, want);

    read_config();
    leave();
    if (!usable_text(settings.address) || !usable_text(settings.port))
        wrong("address or port is not one NUL-terminated word within 256 bytes", want);
    if (settings.videoimgwidth < 1 || settings.videoimgheight < 1 || settings.videoimgwidth > 32767 ||
        settings.videoimgheight > 32767 || settings.captureperiod < 0)
        wrong("size or capture period out of range", want);
    if (std::strcmp(settings.address, want.address) != 0 || std::strcmp(settings.port, want.port) != 0)
        wrong("address or port differs", want);
    if (settings.videoimgwidth != want.videoimgwidth || settings.videoimgheight != want.videoimgheight ||
        settings.captureperiod != want.captureperiod || settings.timeout != want.timeout ||
        settings.udp != want.udp || settings.windowresize != want.windowresize)
        wrong("an integer setting differs", want);
    return 0;
}
