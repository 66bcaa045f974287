// QuillvaneCli: shows the frames a camera server pushes, until ESC.
// Takes no arguments; the settings come from "QuillvaneCli.txt".

#include "app/client.h"
#include "base/window.h"

#include <opencv2/core/utility.hpp>

#ifdef _WIN32
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#endif

int main()
{
#ifdef _WIN32
    // The messages are the same bytes on every platform: each ends in "\n"
    // alone, not in the "\r\n" of the C runtime's text mode.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // The viewer does its work on one thread. Left to itself, OpenCV hands
    // the colour conversion of every shown frame to a pool of worker
    // threads that spin and yield between frames: half as much CPU again
    // per frame, for a conversion that takes a fraction of a millisecond.
    cv::setNumThreads(0);
    window = &highgui_window();
    return run_client();
}
