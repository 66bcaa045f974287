// Everything written on standard error while one lives, caught at the file
// descriptor, so that what the libraries print is caught as well as the
// server's own lines; a thread keeps the pipe drained.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class stderr_catcher {
public:
    stderr_catcher()
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        reader_ = std::thread([this, from = ends[0]] { drain(from); });
    }
    ~stderr_catcher() { release(); }
    stderr_catcher(const stderr_catcher &) = delete;
    stderr_catcher &operator=(const stderr_catcher &) = delete;

    // Puts standard error back and takes in the last of what was written.
    void release()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last writing end
        ::close(saved_);
        saved_ = -1;
        reader_.join();
    }

    // Waits until text has been written, for up to seconds; whether it was.
    bool wait_for(const std::string &text, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds),
                                 [&] { return caught_.find(text) != std::string::npos; });
    }

    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return caught_;
    }

private:
    void drain(int from)
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            caught_.append(chunk, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(from);
    }

    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string caught_;
};
