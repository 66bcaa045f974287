// The whole-program test harness (see harness.h).

#include "tests/e2e/harness.h"

#include "app/config.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Time

double time_scale()
{
    static const double scale = [] {
        const char *text = std::getenv("QUILLVANE_TIME_SCALE");
        if (!text || !*text)
            return 1.0;
        char *end = nullptr;
        const double factor = std::strtod(text, &end);
        // A factor so large that a wait overflows an int is no wait at all.
        if (*end != '\0' || !(factor >= 1.0 && factor <= 1000.0)) {
            std::fprintf(stderr, "QUILLVANE_TIME_SCALE=%s is not a factor from 1 to 1000: the waits stay as they are\n",
                         text);
            return 1.0;
        }
        return factor;
    }();
    return scale;
}

int scaled_ms(int ms)
{
    return static_cast<int>(ms * time_scale());
}

// The words that end a helper program left hanging (an X tool that lost its
// display) after `seconds`, stretched like every other wait.
static std::string time_limit(int seconds)
{
    return "timeout " + std::to_string(scaled_ms(seconds * 1000) / 1000) + " ";
}

// Whole milliseconds, cut off rather than rounded: 10.9 ms counts as 10. The clock is steady, so a
// change of the system time cannot stretch or cut a deadline.
long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(clock_type::now() - since).count());
}

int run_command(const std::string &command, std::string *output)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    // Reading to the end of the output before pclose keeps the command from blocking on a full
    // pipe.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    // A shell that cannot find the command still exits normally, so that case gives 127, not -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// Child processes

int start_child(child_process &child, const std::filesystem::path &dir, const std::vector<std::string> &argv,
                const std::string &out_name, const std::string &err_name)
{
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a child of a threaded process.
    const std::string where = dir.string();
    const std::string out = (dir / out_name).string();
    const std::string err = (dir / err_name).string();
    // These pointers lead into argv's own strings, which stay valid in the child because fork
    // copies the memory; execv does not write through them.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    // Cleared so that the status of an earlier run is not taken for this one's.
    child.exit_status = -1;
    child.pid = fork();
    if (child.pid < 0)
        return -1;
    if (child.pid == 0) {
        // Both files are opened before chdir because their paths, like dir, may be relative to the
        // parent's working directory.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
        // would run and flush a second time.
        if (chdir(where.c_str()) != 0 || o < 0 || e < 0)
            _exit(126);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        close_range(3, ~0U, 0);  // the test's sockets stay with the test
        // execv does not search PATH, and it returns only on failure. A relative program path is
        // resolved from dir, since chdir has already happened.
        execv(args[0], args.data());
        _exit(127);
    }
    return 0;
}

bool child_running(child_process &child)
{
    // Passing -1 on to waitpid would reap whichever child ended first, so an unstarted or reaped
    // child stops here, its stored status untouched.
    if (child.pid <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == 0)
        return true;
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    child.pid = -1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, which keeps a death by signal apart from
    // the -1 of a lost status.
    if (done < 0)
        child.exit_status = -1;
    else
        child.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int wait_child(child_process &child, int deadline_ms)
{
    const auto start = clock_type::now();
    // A child that has already been reaped leaves the loop at once with its stored status, so
    // waiting twice gives the same answer.
    while (child_running(child)) {
        if (elapsed_ms(start) > deadline_ms) {
            kill_child(child);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return child.exit_status;
}

void kill_child(child_process &child)
{
    // The guard matters here: kill with pid -1 would signal every process the user may signal.
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGKILL);
    // This wait blocks, but SIGKILL cannot be caught or ignored. If the child had already ended by
    // itself, its real status is dropped here.
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    child.exit_status = -1;
}

// ---------------------------------------------------------------------------
// The viewer's window

std::ostream &operator<<(std::ostream &out, const geometry &g)
{
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

static int field_after(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    // atoi skips the blanks after the label and stops at the first character that is no digit, so
    // "Width: 321" gives 321.
    return std::atoi(text.c_str() + at + label.size());
}

geometry window_geometry(const std::string &window_id)
{
    const char *probe = std::getenv("QUILLVANE_WINDOW_PROBE");
    std::string text;
    if (probe && *probe) {
        geometry g;
        if (run_command(time_limit(10) + probe + " 2>/dev/null", &text) != 0 ||
            std::sscanf(text.c_str(), "%d %d %d %d %d %d", &g.x, &g.y, &g.image_x, &g.image_y, &g.width,
                        &g.height) != 6)
            return {};
        return g;
    }
    if (run_command(time_limit(10) + "xwininfo -id " + window_id + " 2>/dev/null", &text) != 0)
        return {};
    const int x = field_after(text, "Absolute upper-left X:");
    const int y = field_after(text, "Absolute upper-left Y:");
    return {x, y, field_after(text, "Width:"), field_after(text, "Height:"), x, y};
}

std::vector<std::string> viewer_command()
{
    const char *command = std::getenv("QUILLVANE_VIEWER_COMMAND");
    if (!command || !*command)
        return {QUILLVANE_VIEWER_PATH};
    std::vector<std::string> words;
    // Words are split at white space with no regard for quotes, so a path containing a space would
    // come apart.
    std::istringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool native_viewer()
{
    // This must stay the same condition as in viewer_command(), where an unset or empty variable
    // selects the viewer built beside the tests.
    const char *command = std::getenv("QUILLVANE_VIEWER_COMMAND");
    return !command || !*command;
}

// ---------------------------------------------------------------------------
// Pictures

cv::Mat solid(int width, int height, const cv::Scalar &bgr)
{
    return cv::Mat(height, width, CV_8UC3, bgr);
}

cv::Mat noise(int width, int height, unsigned seed)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so bytes run from 0 to 255; the same seed gives the same
    // picture again.
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

long differing_pixels(const cv::Mat &a, const cv::Mat &b)
{
    // absdiff throws on images of unequal size or type, so they are turned away first.
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat any;
    // countNonZero takes one channel only, so the three differences are summed into one. The sum
    // saturates instead of wrapping: 200 + 56 gives 255, not 0, and a pixel counts once however
    // many of its channels differ.
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    return cv::countNonZero(any);
}

// ---------------------------------------------------------------------------
// The viewer fixture

void viewer_fixture::SetUp()
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display (DISPLAY is unset); run under xvfb-run";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillvane-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char *tool : {"xdotool", "xwininfo", "import"})
        ASSERT_EQ(run_command(std::string("command -v ") + tool + " >/dev/null"), 0) << tool << " is not installed";
}

void viewer_fixture::TearDown()
{
    // TearDown runs even after a skipped or failed SetUp, hence the checks for an empty dir_. The
    // viewer is killed first so that nothing writes to the directory while it is read and removed.
    kill_child(viewer_);
    if (HasFailure() && !dir_.empty())
        std::printf("viewer stderr:\n%s\n", read_text(dir_ / "stderr.txt").c_str());
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

void viewer_fixture::start_viewer(const settings_file &s, const std::vector<std::string> &launcher)
{
    ASSERT_TRUE(write_settings_file(dir_ / CONFIG_FILE_NAME, s,
                                    "% Quillvane viewer settings for one whole-program test"));
    // The launcher's words go first, so the launcher is the program executed and the viewer's
    // command becomes its arguments.
    std::vector<std::string> argv = launcher;
    for (const std::string &word : viewer_command())
        argv.push_back(word);
    // Taken just before the fork, so times measured from it include the viewer's own start-up.
    started_ = clock_type::now();
    ASSERT_EQ(start_child(viewer_, dir_, argv, "stdout.txt", "stderr.txt"), 0) << "fork failed";
}

std::string viewer_fixture::wait_for_window()
{
    const auto start = clock_type::now();
    while (elapsed_ms(start) < WINDOW_WAIT_MS) {
        std::string ids;
        run_command(time_limit(10) + "xdotool search --onlyvisible --name '^Client$' 2>/dev/null", &ids);
        const std::string first = ids.substr(0, ids.find('\n'));
        if (!first.empty()) {
            window_ = first;
            return window_;
        }
        if (!running())
            break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return "";
}

void viewer_fixture::press(const std::string &key)
{
    ASSERT_FALSE(window_.empty()) << "no window to type into";
    const std::string focus = time_limit(10) + "xdotool windowfocus --sync " + window_;
    ASSERT_EQ(run_command(focus + " && " + time_limit(10) + "xdotool key " + key), 0) << "xdotool could not type " << key;
}

void viewer_fixture::skip_startup_pause()
{
    ASSERT_NE(wait_for_window(), "") << "the window \"Client\" never came up";
    press("space");
}

cv::Mat viewer_fixture::screenshot(int width, int height)
{
    const std::filesystem::path file = dir_ / "screen.png";
    std::filesystem::remove(file);
    int x = 0, y = 0;
    if (!window_.empty()) {
        const geometry g = window_geometry(window_);
        if (g.image_x < 0)
            return {};
        x = g.image_x;
        y = g.image_y;
    }
    const std::string crop =
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    if (run_command(time_limit(20) + "import -window root -crop " + crop + " +repage '" + file.string() + "'") != 0)
        return {};
    return cv::imread(file.string(), cv::IMREAD_COLOR);
}

long viewer_fixture::wait_for_screen(const cv::Mat &expected)
{
    const auto start = clock_type::now();
    long differing = -1;
    // The screen is looked at least once, and a failed screenshot (-1) is simply tried again until
    // the time is up.
    do {
        differing = differing_pixels(screenshot(expected.cols, expected.rows), expected);
        if (differing == 0)
            return 0;
        std::this_thread::sleep_for(milliseconds(50));
    } while (elapsed_ms(start) < SCREEN_WAIT_MS);
    return differing;
}

geometry viewer_fixture::wait_for_geometry(const geometry &expected)
{
    const auto start = clock_type::now();
    geometry seen;
    do {
        seen = window_geometry(window_);
        if (seen == expected)
            break;
        std::this_thread::sleep_for(milliseconds(50));
    } while (elapsed_ms(start) < SCREEN_WAIT_MS);
    return seen;
}

bool viewer_fixture::running()
{
    return child_running(viewer_);
}

int viewer_fixture::wait_for_exit(int deadline_ms)
{
    const int status = wait_child(viewer_, deadline_ms);
    // A viewer killed by a signal from elsewhere comes back as 128 + signal, so it adds no failure
    // here; the caller must check the status.
    if (status < 0)
        ADD_FAILURE() << "the viewer did not end within " << deadline_ms << " ms (killed), or its status was lost";
    return status;
}

void viewer_fixture::quit_with_escape()
{
    press("Escape");
    EXPECT_EQ(wait_for_exit(), 0);
    // Read only after the viewer has ended, when its output is complete.
    EXPECT_EQ(printed(), "");
}

long viewer_fixture::wait_for_connection(loopback_peer &peer, int deadline_ms)
{
    const auto start = clock_type::now();
    while (!peer.connected()) {
        // The peer is asked once more because the viewer may have connected and ended since the
        // loop's own test. The deadline runs from this call, but the result counts from started_.
        if (elapsed_ms(start) > deadline_ms || !running())
            return peer.connected() ? elapsed_ms(started_) : -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return elapsed_ms(started_);
}

std::string viewer_fixture::printed()
{
    return read_text(dir_ / "stdout.txt");
}

std::string viewer_fixture::printed_on_error()
{
    return read_text(dir_ / "stderr.txt");
}

// ---------------------------------------------------------------------------
// The close box

bool close_window(const std::string &window_id)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window target = std::stoul(window_id);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the data from the long array, even where a long has 64 bits.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. The result says only that the request was made, not that the window closed.
    const bool sent = XSendEvent(display, target, False, NoEventMask, &event) != 0;
    // Closing the display also flushes the queued event to the server.
    XCloseDisplay(display);
    return sent;
}
