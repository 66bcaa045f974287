// The whole server program (see server.h): process set-up, the order in
// which the parts are opened and closed, and the exit statuses.

#include "server/server.h"

#include <opencv2/core/utils/logger.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>

static void on_stop_signal(int)
{
    request_server_stop();
}

// SIGINT and SIGTERM end serving after the frame in flight. Without
// SA_RESTART, so that a wait in progress returns at once.
static void install_stop_signals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int server_main(int argc, const char *const *argv)
{
    // The library reports what it tried (backends that refused a file, a
    // camera that will not open) in lines of its own, which would bury the
    // one line that says what went wrong; every failure is reported here.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // FFmpeg, which reads video files, prints every decoding fault of a
    // damaged file; OpenCV turns it quiet (AV_LOG_QUIET) when asked before
    // the first file is opened. One already set is kept, for finding out
    // what is wrong with a file.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
#ifdef __GLIBC__
    // Every frame allocates and frees buffers of a picture's size. By default
    // glibc gives such blocks back to the system on every free and faults
    // them in afresh for the next frame, which costs more than the copying;
    // keeping them in the heap makes a raw frame several times cheaper.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif

    server_options options;
    std::string message;
    const int parsed = parse_server_args(argc, argv, options, message);
    if (parsed == PARSE_HELP) {
        std::fputs(server_help().c_str(), stdout);
        return SERVER_EXIT_OK;
    }
    if (parsed == PARSE_VERSION) {
        std::fputs(server_version().c_str(), stdout);
        return SERVER_EXIT_OK;
    }
    if (parsed != PARSE_OK) {
        std::fprintf(stderr, "QuillvaneSrv: %s\n", message.c_str());
        return SERVER_EXIT_USAGE;
    }

    frame_source source;
    const int opened = open_source(source, options, message);
    if (!options.quiet)
        for (const std::string &line : source.notices)
            std::fprintf(stderr, "%s\n", line.c_str());
    source.notices.clear();
    if (opened != 0) {
        std::fprintf(stderr, "QuillvaneSrv: --source: %s\n", message.c_str());
        return SERVER_EXIT_USAGE;
    }
    if ((options.framing == FRAMING_RAW || options.framing == FRAMING_DIFF) &&
        (source.first.cols > MAX_PICTURE_SIDE || source.first.rows > MAX_PICTURE_SIDE)) {
        std::fprintf(stderr, "QuillvaneSrv: --source: %s pictures are %dx%d, more than the 4096x4096 a raw frame "
                             "carries (use --size, or --framing compressed)\n",
                     source.name.c_str(), source.first.cols, source.first.rows);
        close_source(source);
        return SERVER_EXIT_USAGE;
    }
    server_listener listener;
    if (open_listener(listener, options, message) != 0) {
        std::fprintf(stderr, "QuillvaneSrv: %s\n", message.c_str());
        close_source(source);
        return SERVER_EXIT_USAGE;
    }
    install_stop_signals();

    const int status = serve_frames(listener, source, options);
    close_listener(listener);
    close_source(source);
    return status;
}
