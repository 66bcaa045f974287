// Encoding workers (see encoders.h).

#include "server/encoders.h"

#include "wire/stamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

// Runs a fixed set of threads that turn numbered pictures into frames ready to send. submit queues
// a job and wakes a worker; work encodes it with the lock released, stores the result in done_ and
// writes to the eventfd, which makes wake_fd() readable; take collects the results, sorted by
// number. lock_ guards the two queues, the stop flag and in_flight_. That count falls in take, not
// when an encode ends, so finished frames left untaken still use up room.
int encoder_count(unsigned cores)
{
    // An unknown count of 0 becomes one worker; 2 stays 2 and 16 becomes 4.
    return static_cast<int>(std::clamp<unsigned>(cores, 1, MOST_ENCODERS));
}

bool encodes_from_yuv(const source_picture &picture, const server_options &options, int width, int height)
{
    // A width of 0 means the picture's own size, and height is then not looked at.
    return picture.kind == PICTURE_YUYV && options.codec == CODEC_JPEG && !options.stamp &&
           (width == 0 || (width == picture.width && height == picture.height));
}

encoder_pool::encoder_pool(int workers, const server_options &options, int width, int height)
    : options_(options), width_(width), height_(height), workers_(std::max(1, workers))
{
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The eventfd is opened before the threads that write to it start.
    for (int i = 0; i < workers_; i++)
        threads_.emplace_back(&encoder_pool::work, this);
}

encoder_pool::~encoder_pool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // Jobs no worker has begun are dropped; the joins below wait only for encodes under way.
        jobs_.clear();
    }
    wanted_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
    // Closed after the joins, since a worker finishing its last encode still writes to it.
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

bool encoder_pool::has_room()
{
    std::lock_guard<std::mutex> hold(lock_);
    return in_flight_ < workers_;
}

int encoder_pool::in_flight()
{
    std::lock_guard<std::mutex> hold(lock_);
    return in_flight_;
}

void encoder_pool::submit(long long number, source_picture picture)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back({number, std::move(picture)});
        in_flight_++;
    }
    wanted_.notify_one();
}

std::vector<encoded_picture> encoder_pool::take()
{
    // Quieted first: a frame finished after this wakes the loop again.
    std::uint64_t count;
    // One read sets the eventfd's counter back to zero however many frames were announced. The
    // descriptor does not block, so with nothing announced the read fails at once and the loop
    // ends.
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<encoded_picture> finished;
    {
        std::lock_guard<std::mutex> hold(lock_);
        finished.swap(done_);
        in_flight_ -= static_cast<int>(finished.size());
    }
    std::sort(finished.begin(), finished.end(),
              [](const encoded_picture &a, const encoded_picture &b) { return a.number < b.number; });
    return finished;
}

encoded_picture encoder_pool::encode(job &work, frame_encoder &encoder, yuv_jpeg_encoder &yuv)
{
    encoded_picture made;
    made.number = work.number;
    const source_picture &picture = work.picture;
    wire_frame frame;
    std::string message;
    // The samples are handed on as one run of bytes, so a Mat with gaps between its rows takes the
    // BGR path instead.
    if (encodes_from_yuv(picture, options_, width_, height_) && picture.data.isContinuous()) {
        yuv_picture samples;
        samples.data = picture.data.data;
        samples.size = picture.data.total() * picture.data.elemSize();
        samples.width = picture.width;
        samples.height = picture.height;
        samples.layout = YUV_YUYV;
        bytes jpeg;
        if (!yuv.encode(samples, options_.quality, CHROMA_420, jpeg, message)) {
            made.error = message;
            return made;
        }
        frame = options_.framing == FRAMING_COMPRESSED ? compressed_frame(std::move(jpeg))
                                                       : multipart_frame(std::move(jpeg), "image/jpeg");
    } else {
        cv::Mat bgr;
        if (!picture_to_bgr(picture, width_, height_, bgr)) {
            made.passed_over = true;
            return made;
        }
        if (options_.stamp) {
            // The source's picture may share its pixels with bgr; the stamp
            // is drawn into a copy of its own.
            if (bgr.data == picture.data.data)
                bgr = bgr.clone();
            draw_stamp(bgr, static_cast<unsigned>(work.number % STAMP_MODULUS));
        }
        if (encode_frame(encoder, bgr, frame, message) != 0) {
            made.error = message;
            return made;
        }
    }
    made.frame = make_sendable(std::move(frame), work.number, options_);
    return made;
}

void encoder_pool::work()
{
    // Each worker has encoders of its own, so encode() can use them without the lock.
    frame_encoder encoder;
    reset_encoder(encoder, options_);
    yuv_jpeg_encoder yuv;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wanted_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
        // Tested before the queue, so a stop wins over waiting jobs.
        if (stopping_)
            return;
        job next = std::move(jobs_.front());
        jobs_.pop_front();
        hold.unlock();
        encoded_picture made = encode(next, encoder, yuv);
        // The source's pixels are released while the lock is free, so that others do not wait for
        // it.
        next.picture.data.release();
        hold.lock();
        done_.push_back(std::move(made));
        const std::uint64_t one = 1;
        // Written after the push, so whoever wakes finds the frame in done_.
        while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}
