// The picture pump (see serving.h): each picture is read from the source,
// stamped and framed once, whatever the number of viewers.

#include "server/encoders.h"
#include "server/serving.h"
#include "wire/stamp.h"

#include <poll.h>

#include <thread>
#include <utility>

// --prepare: at most this many bytes of frames.
constexpr std::size_t PREPARE_LIMIT = std::size_t(1) << 30;

shared_frame make_sendable(wire_frame frame, long long number, const server_options &options)
{
    auto made = std::make_shared<sendable>();
    if (options.udp)
        made->datagrams = datagrams(frame, static_cast<std::size_t>(options.datagram_size));
    made->frame = std::move(frame);
    made->number = number;
    return made;
}

void reset_pump(picture_pump &pump, frame_source &source, const server_options &options)
{
    pump.source = &source;
    pump.options = &options;
    reset_encoder(pump.encoder, options);
    // Differential frames are made per viewer; the pump frames each picture
    // whole, for viewers that hold nothing of its size.
    if (options.framing == FRAMING_DIFF && !pump_uses_table(pump))
        pump.encoder.framing = FRAMING_RAW;
    pump.tick = -1;
    pump.picture.reset();
    pump.whole.reset();
    pump.diffs.clear();
    pump.table.clear();
    pump.off_loop = source_wake_fd(source) >= 0 && !pump_uses_table(pump) &&
                    (options.framing == FRAMING_COMPRESSED || options.framing == FRAMING_MULTIPART);
    pump.encoders.reset();
    pump.numbered = -1;
    pump.fresh_from = 0;
}

bool pump_has_picture(const picture_pump &pump)
{
    return pump_uses_table(pump) ? pump.tick >= 0 : pump.whole != nullptr;
}

bool pump_uses_table(const picture_pump &pump)
{
    return pump.options->prepare || pump.options->repeat > 0;
}

// The next picture from the source; the notices it has (image files passed
// over, a stream that dropped) are shown. 0, 1 (after the error is printed)
// or SOURCE_NOTHING_NEW.
static int read_picture(picture_pump &pump, progress &shown, source_picture &picture)
{
    std::string message;
    const int status = read_source_picture(*pump.source, picture, message);
    for (const std::string &line : pump.source->notices)
        notice(shown, line);
    pump.source->notices.clear();
    if (status == 1)
        error_line(shown, message);
    return status;
}

// read_picture() as the pump answers: PUMP_NEW when read holds a picture,
// else PUMP_NOTHING_NEW or PUMP_FAILED.
static pump_result read_for_pump(picture_pump &pump, progress &shown, source_picture &read)
{
    const int status = read_picture(pump, shown, read);
    if (status == SOURCE_NOTHING_NEW)
        return PUMP_NOTHING_NEW;
    return status == 0 ? PUMP_NEW : PUMP_FAILED;
}

// Whether picture goes on the wire as it came: a camera's or a stream's
// JPEG, when the framing allows (see may_pass_through()).
static bool passes_through(const picture_pump &pump, const source_picture &picture)
{
    return pump.source->pass_through && picture.kind == PICTURE_JPEG;
}

// The picture as BGR at the size asked for, where a framing needs one.
// false after the error is printed.
static bool bgr_of(picture_pump &pump, progress &shown, const source_picture &picture, cv::Mat &bgr)
{
    if (picture_to_bgr(picture, pump.source->width, pump.source->height, bgr))
        return true;
    error_line(shown, pump.source->name + ": a picture " + std::to_string(picture.width) + "x" +
                          std::to_string(picture.height) + " cannot be decoded");
    return false;
}

// The picture stamped with number when --stamp asks, framed into frame;
// picture is the BGR picture framed: made here unless given (empty when it
// went through as it came).
// false after the error is printed.
static bool frame_picture(picture_pump &pump, progress &shown, const source_picture &source_picture, long long number,
                          wire_frame &frame, cv::Mat &picture)
{
    if (passes_through(pump, source_picture)) {
        picture.release();
        frame = passed_through_frame(pump.encoder, source_picture.data);
        return true;
    }
    if (picture.empty() && !bgr_of(pump, shown, source_picture, picture))
        return false;
    if (pump.options->stamp)
        draw_stamp(picture, static_cast<unsigned>(number % STAMP_MODULUS));
    std::string message;
    if (encode_frame(pump.encoder, picture, frame, message) != 0) {
        error_line(shown, message);
        return false;
    }
    return true;
}

// The next picture, waiting for a live source's: the tables are made before
// serving, when a stream has only just opened.
static int read_picture_now(picture_pump &pump, progress &shown, source_picture &picture)
{
    for (;;) {
        const int status = read_picture(pump, shown, picture);
        if (status != SOURCE_NOTHING_NEW)
            return status;
        pollfd wake = {source_wake_fd(*pump.source), POLLIN, 0};
        if (stop_is_requested())
            return 1;
        poll(&wake, 1, WAKE_MS);
    }
}

// --prepare: all --frames frames, numbered from 0.
static bool make_prepared_frames(picture_pump &pump, progress &shown)
{
    std::size_t total = 0;
    for (long long n = 0; n < pump.options->frames; n++) {
        source_picture picture;
        cv::Mat framed;  // made from picture
        wire_frame frame;
        if (read_picture_now(pump, shown, picture) != 0 || !frame_picture(pump, shown, picture, n, frame, framed))
            return false;
        total += frame.size();
        if (total > PREPARE_LIMIT) {
            error_line(shown, "--prepare: the frames take more than 1 GiB; ask for fewer or smaller ones");
            return false;
        }
        pump.table.push_back(make_sendable(std::move(frame), n, *pump.options));
    }
    return true;
}

// --repeat N: the frame of picture 0, then the frames that take the viewer
// from picture 0 to 1, ..., N-2 to N-1 and N-1 back to 0, made once.
static bool make_repeated_frames(picture_pump &pump, progress &shown)
{
    const std::size_t count = static_cast<std::size_t>(pump.options->repeat);
    forget_viewer(pump.encoder);
    source_picture first;
    for (std::size_t i = 0; i <= count; i++) {
        source_picture picture;
        if (i == count)
            picture = first;
        else if (read_picture_now(pump, shown, picture) != 0)
            return false;
        if (i == 0) {
            first = picture;
            first.data = picture.data.clone();
        }
        wire_frame frame;
        std::string message;
        cv::Mat bgr;
        if (passes_through(pump, picture))
            frame = passed_through_frame(pump.encoder, picture.data);
        else if (!bgr_of(pump, shown, picture, bgr))
            return false;
        else if (encode_frame(pump.encoder, bgr, frame, message) != 0) {
            error_line(shown, message);
            return false;
        }
        pump.table.push_back(make_sendable(std::move(frame), static_cast<long long>(i), *pump.options));
    }
    return true;
}

void pump_notices(picture_pump &pump, progress &shown)
{
    take_source_notices(*pump.source);
    for (const std::string &line : pump.source->notices)
        notice(shown, line);
    pump.source->notices.clear();
    if (source_wake_fd(*pump.source) >= 0 && !pump_uses_table(pump)) {
        pump.whole.reset();
        pump.picture.reset();
        pump.diffs.clear();
        pump.fresh_from = pump.numbered + 1;
    }
}

bool encoders_full(picture_pump &pump)
{
    return pump.encoders && !pump.encoders->has_room();
}

int encoded_wake_fd(picture_pump &pump)
{
    return pump.encoders && pump.encoders->in_flight() > 0 ? pump.encoders->wake_fd() : -1;
}

// off_loop: the newest picture made the pump's newest, its frame made.
static void publish(picture_pump &pump, long long number, shared_frame frame)
{
    pump.tick = number;
    pump.whole = std::move(frame);
    pump.diffs.clear();
}

pump_result take_encoded(picture_pump &pump, progress &shown)
{
    if (!pump.encoders)
        return PUMP_NOTHING_NEW;
    pump_result result = PUMP_NOTHING_NEW;
    for (encoded_picture &made : pump.encoders->take()) {
        if (!made.error.empty()) {
            error_line(shown, made.error);
            return PUMP_FAILED;
        }
        // A picture taken before the last viewer left, or one a worker
        // finished after a newer one, is not sent.
        if (made.passed_over || made.number < pump.fresh_from || (pump.whole && made.number <= pump.tick))
            continue;
        publish(pump, made.number, std::move(made.frame));
        result = PUMP_NEW;
    }
    return result;
}

// off_loop: the next picture from the source handed to a free worker, or
// passed through at once.
static pump_result hand_to_encoders(picture_pump &pump, progress &shown)
{
    if (!pump.encoders) {
        const int workers = pump.options->encoders > 0 ? pump.options->encoders
                                                       : encoder_count(std::thread::hardware_concurrency());
        pump.encoders =
            std::make_shared<encoder_pool>(workers, *pump.options, pump.source->width, pump.source->height);
        if (pump.encoders->wake_fd() < 0) {
            // No eventfd: the pictures are framed on the loop.
            pump.encoders.reset();
            pump.off_loop = false;
            return next_picture(pump, shown);
        }
    }
    if (!pump.encoders->has_room())
        return PUMP_BUSY;
    source_picture read;
    const pump_result got = read_for_pump(pump, shown, read);
    if (got != PUMP_NEW)
        return got;
    pump.numbered++;
    if (passes_through(pump, read)) {
        publish(pump, pump.numbered,
                make_sendable(passed_through_frame(pump.encoder, read.data), pump.numbered, *pump.options));
        return PUMP_NEW;
    }
    pump.encoders->submit(pump.numbered, std::move(read));
    return PUMP_NEW;
}

bool fill_table(picture_pump &pump, progress &shown)
{
    const bool made = pump.options->prepare ? make_prepared_frames(pump, shown) : make_repeated_frames(pump, shown);
    if (!made)
        pump.table.clear();
    return made;
}

pump_result next_picture(picture_pump &pump, progress &shown)
{
    if (pump_uses_table(pump)) {
        pump.tick++;
        return PUMP_NEW;
    }
    if (pump.off_loop)
        return hand_to_encoders(pump, shown);
    source_picture read;
    const pump_result got = read_for_pump(pump, shown, read);
    if (got != PUMP_NEW)
        return got;
    wire_frame frame;
    cv::Mat picture;
    // A live source's picture that does not decode (a camera's JPEG that
    // libjpeg refuses) is passed over for the next, as one cut short is.
    if (!passes_through(pump, read) && read.kind != PICTURE_BGR && source_wake_fd(*pump.source) >= 0 &&
        !picture_to_bgr(read, pump.source->width, pump.source->height, picture))
        return PUMP_NOTHING_NEW;
    if (!frame_picture(pump, shown, read, pump.tick + 1, frame, picture))
        return PUMP_FAILED;
    pump.tick++;
    pump.whole = make_sendable(std::move(frame), pump.tick, *pump.options);
    pump.diffs.clear();
    if (pump.options->framing == FRAMING_DIFF)
        pump.picture = std::make_shared<const cv::Mat>(std::move(picture));
    return PUMP_NEW;
}
