// Timestamps along each frame's way through the viewer, for profiling.
//
// Built in only with the CMake option QUILLVANE_TRACE; otherwise trace() is
// empty and costs nothing. When built in, the viewer writes one line per
// frame at exit to the file that QUILLVANE_TRACE_FILE names: the
// CLOCK_MONOTONIC time in ns at each point below (the clock that the
// server's --stamp-log and the screen observer use), then the viewer
// thread's CPU time in ns at each; 0 where the frame did not pass a point.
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
