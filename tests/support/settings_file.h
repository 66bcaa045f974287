// The client's settings file as tests write it: eight value lines in the
// order of client_settings, the server always at 127.0.0.1.
#pragma once

#include "base/settings.h"

#include <filesystem>
#include <fstream>
#include <string>

// The values after the address, in file order; the client's defaults but
// for the port, which every test names.
struct settings_file {
    std::string port;
    int videoimgwidth = DEFAULT_WIDTH;
    int videoimgheight = DEFAULT_HEIGHT;
    int captureperiod = DEFAULT_CAPTURE_PERIOD;
    int timeout = 0;
    int udp = 0;
    int windowresize = 0;
};

// Writes the settings file at path, replacing any: the comment line first
// when one is given (with its marker, without its line end), then the eight
// value lines. false when the file could not be written.
inline bool write_settings_file(const std::filesystem::path &path, const settings_file &s,
                                const std::string &comment = "")
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!comment.empty())
        out << comment << "\n";
    out << "127.0.0.1\n"
        << s.port << "\n"
        << s.videoimgwidth << "\n"
        << s.videoimgheight << "\n"
        << s.captureperiod << "\n"
        << s.timeout << "\n"
        << s.udp << "\n"
        << s.windowresize << "\n";
    out.close();
    return !out.fail();
}
