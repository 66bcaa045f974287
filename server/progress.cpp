// The progress line and the notices, all on standard error (see serving.h).

#include "server/serving.h"

#include <unistd.h>

constexpr double LOGGED_PROGRESS_SECONDS = 5;  // progress into a file: a line this often

void reset_progress(progress &p, bool quiet)
{
    p.quiet = quiet;
    p.terminal = isatty(fileno(stderr)) == 1;
    p.line_shown = false;
    p.frames = 0;
    p.bytes = 0;
    p.viewers = 0;
    p.shown_at = steady::now();
    p.frames_then = 0;
    p.bytes_then = 0;
}

// Ends a progress line on screen, so that the next text starts a line.
static void end_progress_line(progress &p)
{
    if (p.line_shown)
        std::fputc('\n', stderr);
    p.line_shown = false;
}

void notice(progress &p, const std::string &text)
{
    if (p.quiet)
        return;
    end_progress_line(p);
    std::fprintf(stderr, "%s\n", text.c_str());
}

void error_line(progress &p, const std::string &text)
{
    end_progress_line(p);
    std::fprintf(stderr, "QuillvaneSrv: %s\n", text.c_str());
}

void restart_rates(progress &p)
{
    p.shown_at = steady::now();
    p.frames_then = p.frames;
    p.bytes_then = p.bytes;
}

// On a terminal the line is redrawn in place at most once a second; into a
// file or a pipe it is a line of its own every LOGGED_PROGRESS_SECONDS, so
// that a log reads as one.
void show_progress(progress &p, bool force)
{
    if (p.quiet)
        return;
    const steady::time_point now = steady::now();
    const double seconds = std::chrono::duration<double>(now - p.shown_at).count();
    if (seconds < (p.terminal ? 1.0 : LOGGED_PROGRESS_SECONDS) && !force)
        return;
    const double fps = seconds > 0 ? (p.frames - p.frames_then) / seconds : 0;
    const double rate = seconds > 0 ? (p.bytes - p.bytes_then) / seconds : 0;
    std::fprintf(stderr, "%s%lld frames sent  %.1f fps  %.2f MB/s  %.1f kB/frame  %d viewer%s%s",
                 p.terminal ? "\r" : "", p.frames, fps, rate / 1e6,
                 p.frames > p.frames_then ? (p.bytes - p.bytes_then) / 1e3 / (p.frames - p.frames_then) : 0.0,
                 p.viewers, p.viewers == 1 ? "" : "s", p.terminal ? "   " : "\n");
    std::fflush(stderr);
    p.line_shown = p.terminal;
    p.shown_at = now;
    p.frames_then = p.frames;
    p.bytes_then = p.bytes;
}
