// A scratch folder under the system's temporary folder for one test, emptied
// when made and removed with everything in it when the test is done.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

struct scratch_folder {
    std::filesystem::path path;

    explicit scratch_folder(const std::string &name)
        : path(std::filesystem::temp_directory_path() /
               ("quillvane_srv_" + name + "_" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~scratch_folder() { std::filesystem::remove_all(path); }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    // The full path of name inside the folder.
    std::string at(const std::string &name) const { return (path / name).string(); }

    // Writes a file of the given text; returns its full path.
    std::string file(const std::string &name, const std::string &content) const
    {
        std::ofstream(path / name) << content;
        return at(name);
    }
};
