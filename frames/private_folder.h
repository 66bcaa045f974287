// A folder of the process's own for one temporary file, on each platform
// (private_file_posix.cpp, private_file_win32.cpp): only the user running
// the viewer may enter it, and the folder and its file are removed when it
// goes out of scope, whatever happened meanwhile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

class private_folder {
public:
    // Makes the folder under the platform's temporary folder; when that
    // fails, write() fails.
    private_folder();
    // Removes the file, then the folder.
    ~private_folder();
    private_folder(const private_folder &) = delete;
    private_folder &operator=(const private_folder &) = delete;

    // Writes the bytes into the folder's one file (once). Its path as the C
    // runtime's file functions take it (and so cv::imread()), or "" when the
    // file could not be written whole; nothing is left behind then.
    std::string write(const unsigned char *data, std::size_t size);

private:
    std::filesystem::path folder_;  // empty: no folder was made
    std::filesystem::path file_;    // empty: no file is there
};
