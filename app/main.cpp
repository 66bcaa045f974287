// QuillvaneCli: shows the frames a camera server pushes, until ESC.
// Takes no arguments; the settings come from "QuillvaneCli.txt".

#include "app/client.h"
#include "base/window.h"

#include <opencv2/core/utility.hpp>

int main()
{
    // The viewer does its work on one thread. Left to itself, OpenCV hands
    // the colour conversion of every shown frame to a pool of worker
    // threads that spin and yield between frames: half as much CPU again
    // per frame, for a conversion that takes a fraction of a millisecond.
    cv::setNumThreads(0);
    window = &highgui_window();
    return run_client();
}
