// Timestamps along each frame's way through the viewer, for profiling.
//
// Built in only with the CMake option QUILLVANE_TRACE; otherwise trace() is
// empty and costs nothing. When built in, the viewer writes one line per
// frame at exit to the file that QUILLVANE_TRACE_FILE names:
//   ready received decoded shown key_done
// each a CLOCK_MONOTONIC time in ns (0: the frame did not pass that point),
// the clock that the server's --stamp-log and the screen observer use.
#pragma once

enum trace_point {
    TRACE_READY,     // the readiness wait saw data
    TRACE_RECEIVED,  // an encoded frame's bytes are all in
    TRACE_DECODED,   // the frame is in the display image
    TRACE_SHOWN,     // the window has the image
    TRACE_KEY_DONE,  // the key wait returned: the frame's record ends
    TRACE_POINTS
};

#ifdef QUILLVANE_TRACE
void trace(trace_point point);
#else
inline void trace(trace_point) {}
#endif
