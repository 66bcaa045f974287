// Live picture sources: V4L2 cameras and network camera streams (see
// capture.h).

#include "server/capture.h"

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// URLs

// Length of url's scheme when "://" follows it; 0 when url is no URL.
static std::size_t scheme_length(const std::string &url)
{
    const std::size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return 0;
    for (std::size_t i = 1; i < end; i++) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return end;
}

bool is_stream_url(const std::string &text)
{
    const std::size_t scheme = scheme_length(text);
    return scheme > 0 && text.size() > scheme + 3;
}

static bool all_digits(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether an authority without '@' reads as a host and perhaps a port:
// "cam", "cam:554", "[::1]:554". "user:pa" cannot, as "pa" is no port.
static bool is_host_and_port(const std::string &authority)
{
    std::size_t port_from = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        if (close + 1 == authority.size())
            return true;
        if (authority[close + 1] != ':')
            return false;
        port_from = close + 2;
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string::npos)
            return true;
        port_from = colon + 1;
    }
    return all_digits(authority.substr(port_from));
}

std::string masked_url(const std::string &url)
{
    const std::size_t scheme = scheme_length(url);
    if (scheme == 0)
        return url;
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string authority = url.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        at += start;
    // A password with a '/', '?' or '#' in it, unencoded, ends the authority
    // early; what stands before that is then no host. Everything up to the
    // last '@' goes: better a host hidden than a password shown.
    else if (end < url.size() && !is_host_and_port(authority))
        at = url.rfind('@');
    if (at == std::string::npos || at == start)
        return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

// ---------------------------------------------------------------------------
// Opening through FFmpeg

// OpenCV 4.6 takes FFmpeg's options for a capture only from this variable,
// read when the capture opens; "key;value|key;value".
static const char OPTIONS_VARIABLE[] = "OPENCV_FFMPEG_CAPTURE_OPTIONS";

// The user's own OPENCV_FFMPEG_CAPTURE_OPTIONS, as the first open found it,
// before set_capture_options() added the server's.
static const std::string &own_capture_options()
{
    static const std::string own = [] {
        const char *found = std::getenv(OPTIONS_VARIABLE);
        return std::string(found ? found : "");
    }();
    return own;
}

static bool is_rtsp(const std::string &url)
{
    const std::size_t scheme = scheme_length(url);
    std::string name = url.substr(0, scheme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "rtsp" || name == "rtsps";
}

// FFmpeg's options for the stream. The reader keeps no backlog by reading
// as fast as the camera sends; these keep FFmpeg's RTP from holding
// packets back: not to wait for a lost one (max_delay) nor to put late ones
// in order (reorder_queue_size). TCP by default, as RTP over UDP loses
// packets whenever the receiver is busy. OpenCV 4.6 hands these options to
// the demuxer and the protocol only, never to the decoder, so decoder flags
// (low_delay and the like) would be ignored; "fflags;nobuffer" is left out
// on purpose, as it throws away the packets FFmpeg reads while it learns the
// codec, and with them the key frame: the first picture would then wait for
// the camera's next key frame, seconds away for many cameras. (OpenCV 4.6
// also decodes with one thread per core and no way to change it; for H.264
// each thread beyond the first holds one more picture back.)
static std::string capture_options(const stream_reader &reader)
{
    if (reader.camera || !is_rtsp(reader.url))
        return std::string();
    return std::string("max_delay;0|reorder_queue_size;0|rtsp_transport;") + (reader.rtsp_udp ? "udp" : "tcp");
}

// Sets OPENCV_FFMPEG_CAPTURE_OPTIONS to options, the user's own after them
// (so that the user's win), for OpenCV's opens of a stream. The variable is
// left so, and the reader's reopens find it set: the environment is written
// on the main thread before the reader starts (the server has one source),
// never on a reader thread, as getenv() anywhere in the process (FFmpeg's
// HTTP, the resolver, libjpeg) is not safe against setenv().
static void set_capture_options(const std::string &options)
{
    const std::string &own = own_capture_options();
    const std::string merged = own.empty() ? options : options.empty() ? own : options + "|" + own;
    const char *found = std::getenv(OPTIONS_VARIABLE);
    if (found ? merged == found : merged.empty())
        return;
    if (merged.empty())
        unsetenv(OPTIONS_VARIABLE);
    else
        setenv(OPTIONS_VARIABLE, merged.c_str(), 1);
}

// Opens the stream into reader.capture with the options that
// set_capture_options() set. false when it does not open.
static bool open_stream_capture(stream_reader &reader)
{
    bool opened = false;
    try {
        opened = reader.capture.open(reader.url, cv::CAP_FFMPEG,
                                     {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, STREAM_OPEN_TIMEOUT_MS,
                                      cv::CAP_PROP_READ_TIMEOUT_MSEC, STREAM_READ_TIMEOUT_MS});
    } catch (const cv::Exception &) {
        opened = false;
    }
    if (!opened)
        reader.capture.release();
    return opened;
}

// ---------------------------------------------------------------------------
// Opening a V4L2 camera

bool camera_format(const std::string &device, int &width, int &height)
{
    // Opening a V4L2 device neither starts it nor takes it from another
    // program; only its format is read.
    const int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int result = -1;
    do
        result = ioctl(fd, VIDIOC_G_FMT, &format);
    while (result < 0 && errno == EINTR);
    close(fd);
    if (result < 0 || format.fmt.pix.width == 0 || format.fmt.pix.height == 0 ||
        format.fmt.pix.width > MAX_PICTURE_SIDE || format.fmt.pix.height > MAX_PICTURE_SIDE)
        return false;
    width = static_cast<int>(format.fmt.pix.width);
    height = static_cast<int>(format.fmt.pix.height);
    return true;
}

// OpenCV's V4L2 backend reads how long one read may wait from this
// variable, once, when it first waits.
static const char CAMERA_WAIT_VARIABLE[] = "OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT";

// Opens the camera into reader.capture: at the size asked for, or at the
// one the camera is set to now (OpenCV would ask every camera for 640x480),
// and at the frame rate asked for. false when it does not open (gone, busy,
// no capture device).
static bool ask_for_jpeg(stream_reader &reader);

static bool open_camera(stream_reader &reader)
{
    std::error_code error;
    if (!std::filesystem::exists(reader.url, error))
        return false;
    int width = reader.width;
    int height = reader.height;
    if (width == 0 && !camera_format(reader.url, width, height))
        return false;
    if (!std::getenv(CAMERA_WAIT_VARIABLE))
        setenv(CAMERA_WAIT_VARIABLE, std::to_string(CAMERA_WAIT_S).c_str(), 1);
    bool opened = false;
    try {
        // The size before the rate, as a driver may reset the rate when the
        // size changes. What a driver cannot give it adjusts to the nearest
        // it can: a size is then scaled, a rate taken as it comes.
        opened = reader.capture.open(reader.url, cv::CAP_V4L2);
        if (opened) {
            reader.capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
            reader.capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
            if (reader.fps > 0)
                reader.capture.set(cv::CAP_PROP_FPS, reader.fps);
            opened = reader.capture.isOpened() && (!reader.pass_through || ask_for_jpeg(reader));
        }
    } catch (const cv::Exception &) {
        opened = false;
    }
    if (!opened)
        reader.capture.release();
    return opened;
}

// ---------------------------------------------------------------------------
// A camera's or a stream's own JPEG pictures

static long long monotonic_ns();

// The segment codes of a JPEG that matter here.
constexpr unsigned char JPEG_HUFFMAN_TABLE = 0xC4;
constexpr unsigned char JPEG_SCAN = 0xDA;

// The standard Huffman tables, as libjpeg writes them into a picture it
// encodes with its defaults: a small picture's table segments.
static const std::vector<unsigned char> &standard_huffman_tables()
{
    static const std::vector<unsigned char> tables = [] {
        std::vector<unsigned char> sample;
        std::vector<unsigned char> found;
        try {
            cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)), sample);
        } catch (const cv::Exception &) {
            return found;
        }
        std::size_t at = 2;
        while (at + 4 <= sample.size() && sample[at] == 0xFF && sample[at + 1] != JPEG_SCAN) {
            const std::size_t length = static_cast<std::size_t>(sample[at + 2]) << 8 | sample[at + 3];
            if (sample[at + 1] == JPEG_HUFFMAN_TABLE && at + 2 + length <= sample.size())
                found.insert(found.end(), sample.begin() + static_cast<long>(at),
                             sample.begin() + static_cast<long>(at + 2 + length));
            at += 2 + length;
        }
        return found;
    }();
    return tables;
}

void add_huffman_tables(std::vector<unsigned char> &data)
{
    std::size_t at = 2;
    while (at + 4 <= data.size() && data[at] == 0xFF) {
        const unsigned char code = data[at + 1];
        if (code == JPEG_HUFFMAN_TABLE)
            return;
        if (code == JPEG_SCAN) {
            const std::vector<unsigned char> &tables = standard_huffman_tables();
            data.insert(data.begin() + static_cast<long>(at), tables.begin(), tables.end());
            return;
        }
        at += 2 + (static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3]);
    }
}

// data as a picture to pass through: a whole JPEG (its tables added where
// the camera left them out), as a 1-row 8-bit Mat of its bytes. false when
// it is none, or not whole.
static bool whole_jpeg(std::vector<unsigned char> &data, cv::Mat &picture)
{
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    add_huffman_tables(data);
    int width = 0;
    int height = 0;
    if (jpeg_fault(data) || !jpeg_size(data, width, height))
        return false;
    picture = cv::Mat(1, static_cast<int>(data.size()), CV_8UC1);
    std::copy(data.begin(), data.end(), picture.data);
    return true;
}

// Asks the open camera for its own JPEG pictures, handed over undecoded.
// true when it gives them.
static bool ask_for_jpeg(stream_reader &reader)
{
    const int mjpeg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    reader.capture.set(cv::CAP_PROP_FOURCC, mjpeg);
    return static_cast<int>(reader.capture.get(cv::CAP_PROP_FOURCC)) == mjpeg && reader.capture.isOpened() &&
           reader.capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

// The camera's next JPEG picture, whole. One that is not (cut short,
// damaged) is passed over. false when the camera fails, or gives no whole
// picture within the read time-out.
static bool read_camera_jpeg(stream_reader &reader, cv::Mat &picture)
{
    const long long deadline = monotonic_ns() + static_cast<long long>(STREAM_READ_TIMEOUT_MS) * 1000000;
    while (!reader.stopping && monotonic_ns() < deadline) {
        cv::Mat raw;
        try {
            if (!reader.capture.read(raw) || raw.empty() || raw.depth() != CV_8U)
                return false;
        } catch (const cv::Exception &) {
            return false;
        }
        std::vector<unsigned char> data(raw.data, raw.data + raw.total() * raw.elemSize());
        if (whole_jpeg(data, picture))
            return true;
    }
    return false;
}

bool jpeg_size(const std::vector<unsigned char> &data, int &width, int &height)
{
    // Segments from the start marker on, each with its length, up to the
    // frame header; jpeg_fault() has seen that they are whole.
    std::size_t at = 2;
    while (at + 4 <= data.size() && data[at] == 0xFF) {
        const unsigned char code = data[at + 1];
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
            if (length < 7 || at + 9 > data.size())
                return false;
            const int rows = data[at + 5] << 8 | data[at + 6];
            const int cols = data[at + 7] << 8 | data[at + 8];
            if (rows == 0 || cols == 0)
                return false;
            width = cols;
            height = rows;
            return true;
        }
        if (code == 0xDA || code == 0xD9)
            return false;
        at += 2 + length;
    }
    return false;
}

bool may_pass_through(const server_options &options, int own_width, int own_height)
{
    const bool encoded = options.framing == FRAMING_COMPRESSED || options.framing == FRAMING_MULTIPART;
    return encoded && options.codec == CODEC_JPEG && !options.stamp &&
           (options.width == 0 || (options.width == own_width && options.height == own_height));
}

// libavformat's calls give up when this says so: a stop, or the deadline
// of the call in progress passed.
static int packets_interrupted(void *opaque)
{
    const stream_reader &reader = *static_cast<const stream_reader *>(opaque);
    return reader.stopping || monotonic_ns() >= reader.deadline_ns ? 1 : 0;
}

static void set_deadline(stream_reader &reader, int milliseconds)
{
    reader.deadline_ns = monotonic_ns() + static_cast<long long>(milliseconds) * 1000000;
}

static void close_decoder(stream_reader &reader)
{
    avcodec_free_context(&reader.decoder);
    av_frame_free(&reader.decoded);
    sws_freeContext(reader.scaler);
    reader.scaler = nullptr;
    reader.scaler_colours = -1;
}

static void close_packets(stream_reader &reader)
{
    close_decoder(reader);
    if (reader.packets)
        avformat_close_input(&reader.packets);
    reader.packets = nullptr;
    reader.video_index = -1;
}

// Opens the stream into reader.packets with options ("key;value|...") and
// the user's OPENCV_FFMPEG_CAPTURE_OPTIONS, as OpenCV would. true when it
// opens and holds a video, with the video's size in width x height and its
// codec in codec.
static bool open_packets(stream_reader &reader, const std::string &options, int &width, int &height,
                         AVCodecID &codec)
{
    close_packets(reader);
    // FFmpeg's complaints stay off the terminal, as OpenCV keeps them,
    // unless OPENCV_FFMPEG_LOGLEVEL (FFmpeg's level, as OpenCV reads it)
    // asks for them. This may be the first of FFmpeg's calls, before OpenCV
    // has set the level.
    const char *level = std::getenv("OPENCV_FFMPEG_LOGLEVEL");
    av_log_set_level(level ? std::atoi(level) : AV_LOG_QUIET);
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return false;
    context->interrupt_callback.callback = packets_interrupted;
    context->interrupt_callback.opaque = &reader;
    AVDictionary *settings = nullptr;
    av_dict_parse_string(&settings, options.c_str(), ";", "|", 0);
    av_dict_parse_string(&settings, own_capture_options().c_str(), ";", "|", 0);
    set_deadline(reader, STREAM_OPEN_TIMEOUT_MS);
    // A udp:// stream's receive thread starts here and keeps this thread's
    // signal mask: it may not take a stop request meant for the serving loop.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int error = avformat_open_input(&context, reader.url.c_str(), nullptr, &settings);  // frees context on failure
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    av_dict_free(&settings);
    if (error < 0)
        return false;
    reader.packets = context;
    if (avformat_find_stream_info(context, nullptr) < 0) {
        close_packets(reader);
        return false;
    }
    reader.video_index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (reader.video_index < 0) {
        close_packets(reader);
        return false;
    }
    width = context->streams[reader.video_index]->codecpar->width;
    height = context->streams[reader.video_index]->codecpar->height;
    codec = context->streams[reader.video_index]->codecpar->codec_id;
    return true;
}

// Opens libavcodec's decoder for the open stream's video, set for the least
// delay: every picture handed out as soon as it is decoded. Frame threading
// is what holds pictures back (one more per thread: OpenCV's decoder runs
// one per core), so only slice threading is allowed, which splits one
// picture's work and holds none. false when libavcodec has no decoder for
// it or the decoder does not open.
static bool open_decoder(stream_reader &reader)
{
    close_decoder(reader);
    const AVCodecParameters *parameters = reader.packets->streams[reader.video_index]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return false;
    reader.decoder = avcodec_alloc_context3(codec);
    reader.decoded = av_frame_alloc();
    if (!reader.decoder || !reader.decoded || avcodec_parameters_to_context(reader.decoder, parameters) < 0) {
        close_decoder(reader);
        return false;
    }
    reader.decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    reader.decoder->thread_type = FF_THREAD_SLICE;
    reader.decoder->thread_count = 0;  // one a core, when the stream has slices to share out
    // The decoder's threads start here and keep this thread's signal mask:
    // none of them may take a stop request meant for the serving loop.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int opened = avcodec_open2(reader.decoder, codec, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (opened < 0) {
        close_decoder(reader);
        return false;
    }
    return true;
}

// The decoded picture in reader.decoded as 8-bit BGR at its own size, in
// the colours its stream says (the matrix, and full or limited range).
// false when it has no size or one past MAX_PICTURE_SIDE, or a format
// libswscale cannot convert.
static bool decoded_to_bgr(stream_reader &reader, cv::Mat &picture)
{
    const AVFrame &frame = *reader.decoded;
    if (frame.width <= 0 || frame.height <= 0 || frame.width > MAX_PICTURE_SIDE || frame.height > MAX_PICTURE_SIDE)
        return false;
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    SwsContext *scaler = sws_getCachedContext(reader.scaler, frame.width, frame.height, format, frame.width,
                                              frame.height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
        return false;
    // The old JPEG formats (yuvj420p ...) are full range by name; libswscale
    // takes them so, and the others as the frame says.
    const AVPixFmtDescriptor *described = av_pix_fmt_desc_get(format);
    const bool jpeg_format = described && std::strncmp(described->name, "yuvj", 4) == 0;
    const int colours = static_cast<int>(frame.colorspace) << 1 | (frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0);
    if (scaler != reader.scaler || colours != reader.scaler_colours) {
        sws_setColorspaceDetails(scaler, sws_getCoefficients(frame.colorspace), jpeg_format || (colours & 1),
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        reader.scaler_colours = colours;
    }
    reader.scaler = scaler;
    picture.create(frame.height, frame.width, CV_8UC3);
    uint8_t *const planes[1] = {picture.data};
    const int strides[1] = {static_cast<int>(picture.step)};
    return sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides) == frame.height;
}

// The stream's next picture, decoded by libavcodec and normalised. A packet
// that does not decode (damaged or lost on the way) is passed over: the
// decoder mends the picture from the next that does. false when the stream
// ended or failed, or no picture came within the read time-out.
static bool read_decoded(stream_reader &reader, cv::Mat &picture)
{
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return false;
    bool got = false;
    set_deadline(reader, STREAM_READ_TIMEOUT_MS);
    while (!got && reader.packets && !reader.stopping) {
        const int received = avcodec_receive_frame(reader.decoder, reader.decoded);
        if (received == 0) {
            got = decoded_to_bgr(reader, picture) && normalise_picture(picture, reader.width, reader.height);
            av_frame_unref(reader.decoded);
            continue;
        }
        if (received != AVERROR(EAGAIN) || av_read_frame(reader.packets, packet) < 0)
            break;
        const int sent = packet->stream_index == reader.video_index ? avcodec_send_packet(reader.decoder, packet) : 0;
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR_INVALIDDATA)
            break;
    }
    av_packet_free(&packet);
    if (!got)
        picture.release();
    return got;
}

// The stream's next JPEG picture, whole, as a 1-row 8-bit Mat of its bytes.
// A picture cut short or damaged (a packet lost on the way) is passed over.
// false when the stream ended or failed, or no whole picture came within
// the read time-out.
static bool read_packet(stream_reader &reader, cv::Mat &picture)
{
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return false;
    bool got = false;
    set_deadline(reader, STREAM_READ_TIMEOUT_MS);
    while (!got && reader.packets) {
        if (av_read_frame(reader.packets, packet) < 0)
            break;
        if (packet->stream_index == reader.video_index && packet->size > 0) {
            std::vector<unsigned char> data(packet->data, packet->data + packet->size);
            got = whole_jpeg(data, picture);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return got;
}

// Opens the camera or the stream, the way it was opened first. false when
// it does not open.
static bool open_capture(stream_reader &reader, const std::string &options)
{
    if ((reader.pass_through || reader.decoding) && !reader.camera) {
        int width = 0;
        int height = 0;
        AVCodecID codec = AV_CODEC_ID_NONE;
        if (!open_packets(reader, options, width, height, codec))
            return false;
        if (reader.pass_through ? codec == AV_CODEC_ID_MJPEG : open_decoder(reader))
            return true;
        close_packets(reader);
        return false;
    }
    return reader.camera ? open_camera(reader) : open_stream_capture(reader);
}

// Closes the camera or the stream.
static void close_capture(stream_reader &reader)
{
    reader.capture.release();
    close_packets(reader);
}

static std::string seconds_text(int milliseconds)
{
    return std::to_string(milliseconds / 1000) + " s";
}

static std::string no_answer()
{
    return "no answer within " + seconds_text(STREAM_OPEN_TIMEOUT_MS);
}

// What FFmpeg's error means for someone pointing the server at a camera.
static std::string error_text(int error, const std::string &url)
{
    switch (error) {
    case AVERROR(ECONNREFUSED):
        return "nothing listens there (connection refused)";
    case AVERROR(ETIMEDOUT):
    case AVERROR_EXIT:
        return no_answer();
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
        return "the host cannot be reached";
    case AVERROR_HTTP_NOT_FOUND:
        return "the server has no such stream (404 Not Found)";
    case AVERROR_HTTP_UNAUTHORIZED:
        return "the server wants another user name or password (401 Unauthorized)";
    case AVERROR_HTTP_FORBIDDEN:
        return "the server refuses it (403 Forbidden)";
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_OTHER_4XX:
        return "the server refuses the request (an error 4xx)";
    case AVERROR_HTTP_SERVER_ERROR:
        return "the server failed (an error 5xx)";
    case AVERROR_PROTOCOL_NOT_FOUND:
        return "FFmpeg cannot open " + url.substr(0, scheme_length(url)) + ":// URLs";
    case AVERROR_INVALIDDATA:
        return "what the server sends is no stream FFmpeg knows";
    case AVERROR(EIO):
        // What FFmpeg returns for a host name it cannot look up.
        return "cannot be opened (input/output error; is the host name right?)";
    default:
        break;
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(error, text, sizeof text);
    return std::string("cannot be opened (") + text + ")";
}

static int past_deadline(void *deadline)
{
    return steady::now() >= *static_cast<steady::time_point *>(deadline) ? 1 : 0;
}

// Why the stream does not open. OpenCV says only that it failed; FFmpeg,
// asked directly with the same options, says why (refused, 404, 401 ...).
// The URL never goes into the text.
static std::string open_fault(const std::string &url, const std::string &options)
{
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return "cannot be opened";
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(STREAM_OPEN_TIMEOUT_MS);
    context->interrupt_callback.callback = past_deadline;
    context->interrupt_callback.opaque = &deadline;
    AVDictionary *settings = nullptr;
    av_dict_parse_string(&settings, options.c_str(), ";", "|", 0);
    const int error = avformat_open_input(&context, url.c_str(), nullptr, &settings);  // frees context on failure
    av_dict_free(&settings);
    if (error < 0)
        return error_text(error, url);
    const int info = avformat_find_stream_info(context, nullptr);
    const int video = info < 0 ? info : av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    avformat_close_input(&context);
    if (info < 0)
        return "FFmpeg cannot make out what the stream holds";
    if (video < 0)
        return "the stream holds no video";
    return "its video cannot be decoded";
}

// ---------------------------------------------------------------------------
// The reader thread

static long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Results of read_picture().
enum read_result {
    READ_OK,      // a picture
    READ_GONE,    // the source failed at once: a stream that ended, a camera unplugged, a picture that cannot be decoded
    READ_SILENT,  // nothing came for STREAM_READ_TIMEOUT_MS
    READ_STOPPED  // a stop was asked meanwhile
};

// One read of the library's: true with the next picture, normalised (or
// as it came, when passed through).
static bool read_once(stream_reader &reader, cv::Mat &picture)
{
    if (reader.pass_through)
        return reader.camera ? read_camera_jpeg(reader, picture) : read_packet(reader, picture);
    if (reader.decoding)
        return read_decoded(reader, picture);
    try {
        return reader.capture.read(picture) && normalise_picture(picture, reader.width, reader.height);
    } catch (const cv::Exception &) {
        picture.release();
        return false;
    }
}

// The next picture, normalised, and when the library gave it. A camera's
// reads give up after CAMERA_WAIT_S, so that a stop is noticed; they are
// asked again until the source has been silent for STREAM_READ_TIMEOUT_MS.
static read_result read_picture(stream_reader &reader, cv::Mat &picture, long long &read_ns)
{
    const steady::time_point silent_since = steady::now();
    for (;;) {
        const steady::time_point asked = steady::now();
        if (read_once(reader, picture)) {
            read_ns = monotonic_ns();
            return READ_OK;
        }
        picture.release();
        const steady::time_point now = steady::now();
        if (reader.stopping)
            return READ_STOPPED;
        const bool open = reader.pass_through || reader.decoding ? reader.packets != nullptr : reader.capture.isOpened();
        if (now - asked < std::chrono::milliseconds(QUICK_FAILURE_MS) || !open)
            return READ_GONE;
        if (now - silent_since >= std::chrono::milliseconds(STREAM_READ_TIMEOUT_MS))
            return READ_SILENT;
    }
}

// Makes the wake descriptor readable; the lock is held. An eventfd only
// adds to its count, so a write never blocks nor fails while it is open.
static void wake(stream_reader &reader)
{
    const std::uint64_t one = 1;
    const ssize_t written = write(reader.wake_fd, &one, sizeof one);
    (void)written;
}

// Gives the picture to the serving loop: moved, so that the reader keeps no
// reference to let go of after the loop has taken it. (OpenCV counts a
// picture's references inside libopencv_core, where ThreadSanitizer cannot
// see them: the reader's release of a picture that the loop had read and
// let go of meanwhile would be reported as racing with that read.)
static void hand_over(stream_reader &reader, cv::Mat &&picture, long long read_ns)
{
    std::lock_guard<std::mutex> hold(reader.lock);
    reader.newest = std::move(picture);
    reader.newest_ns = read_ns;
    wake(reader);
}

static void tell(stream_reader &reader, const std::string &line)
{
    std::lock_guard<std::mutex> hold(reader.lock);
    reader.notices.push_back(line);
    wake(reader);
}

// Waits out a pause between tries. false when a stop is asked meanwhile.
static bool pause_unless_stopped(stream_reader &reader, int seconds)
{
    std::unique_lock<std::mutex> hold(reader.lock);
    return !reader.stop_asked.wait_for(hold, std::chrono::seconds(seconds), [&] { return reader.stopping.load(); });
}

// Tries to reopen the stream, pausing longer after every failed try, until
// it opens and gives a picture (true) or a stop is asked (false). A stream
// that opens but gives no picture counts as failed, so that a camera that is
// half up is not reported back only to drop again.
static bool reopen(stream_reader &reader, const std::string &options, steady::time_point dropped)
{
    int pause = STREAM_FIRST_PAUSE_S;
    for (;;) {
        if (!pause_unless_stopped(reader, pause))
            return false;
        cv::Mat picture;
        long long read_ns = 0;
        if (open_capture(reader, options) && !reader.stopping && read_picture(reader, picture, read_ns) == READ_OK) {
            const auto away = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - dropped);
            tell(reader, reader.name + " back after " + std::to_string(away.count()) + " s");
            hand_over(reader, std::move(picture), read_ns);
            return true;
        }
        close_capture(reader);
        if (reader.stopping)
            return false;
        pause = std::min(pause * 2, STREAM_LONGEST_PAUSE_S);
    }
}

// The thread: reads every picture the camera sends, so that none piles up
// in the driver's queue, the socket or FFmpeg, and keeps the newest.
static void read_pictures(stream_reader *reader_pointer)
{
    stream_reader &reader = *reader_pointer;
    const std::string options = capture_options(reader);
    while (!reader.stopping) {
        // A new picture each time: the last one may still be out being framed.
        cv::Mat picture;
        long long read_ns = 0;
        const read_result result = read_picture(reader, picture, read_ns);
        if (result == READ_OK) {
            hand_over(reader, std::move(picture), read_ns);
            continue;
        }
        if (result == READ_STOPPED || reader.stopping)
            break;
        const bool silent = result == READ_SILENT;
        // A camera that is unplugged comes back only once it is closed.
        close_capture(reader);
        tell(reader, reader.name + " dropped" +
                         (silent ? " (no picture for " + seconds_text(STREAM_READ_TIMEOUT_MS) + ")" : "") +
                         "; reopening");
        if (!reopen(reader, options, steady::now()))
            break;
    }
    close_capture(reader);
}

// Stops the thread (at once in a pause; at the end of FFmpeg's call when in
// one) and closes everything. Safe to call again.
static void stop_reader(stream_reader &reader)
{
    {
        std::lock_guard<std::mutex> hold(reader.lock);
        reader.stopping = true;
    }
    reader.stop_asked.notify_all();
    if (reader.thread.joinable())
        reader.thread.join();
    close_capture(reader);
    if (reader.wake_fd >= 0)
        close(reader.wake_fd);
    reader.wake_fd = -1;
}

stream_reader::~stream_reader()
{
    stop_reader(*this);
}

// ---------------------------------------------------------------------------
// The source

int open_stream(frame_source &source, const server_options &options, std::string &message)
{
    auto reader = std::make_shared<stream_reader>();
    reader->url = source.path;
    reader->name = source.name;
    reader->camera = source.kind == SOURCE_CAMERA;
    reader->rtsp_udp = options.rtsp_udp;
    reader->width = source.width;
    reader->height = source.height;
    reader->fps = options.fps;
    reader->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (reader->wake_fd < 0) {
        message = source.name + ": cannot make the descriptor that tells of new pictures";
        return 1;
    }

    const std::string ffmpeg_options = capture_options(*reader);
    const steady::time_point asked = steady::now();
    // A stream is read through libavformat's packets. A stream of JPEG
    // pictures that the framing would only encode again is passed through;
    // any other is decoded by libavcodec with the least delay. Which it is,
    // and its size, are known only once it is open. One that libavcodec
    // cannot decode is closed and opened anew for OpenCV (a camera that takes
    // one connection alone refuses that second one); one that does not open
    // at all is not tried again.
    int own_width = 0;
    int own_height = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    const bool packets = !reader->camera && open_packets(*reader, ffmpeg_options, own_width, own_height, codec);
    const bool refused = !reader->camera && !packets;
    if (packets) {
        if (codec == AV_CODEC_ID_MJPEG && may_pass_through(options, own_width, own_height)) {
            reader->pass_through = true;
            reader->width = 0;
            reader->height = 0;
            source.pass_through = true;
            source.own_width = own_width;
            source.own_height = own_height;
        } else if (open_decoder(*reader)) {
            reader->decoding = true;
        } else {
            close_packets(*reader);
        }
    }
    std::error_code error;
    if (reader->camera && !std::filesystem::exists(reader->url, error)) {
        message = source.name + ": no such device";
        return 1;
    }
    // A camera that offers JPEG pictures is asked for them, when they would
    // only be encoded again; one that gives them at another size than asked,
    // or none, is opened anew for OpenCV to decode.
    if (reader->camera && may_pass_through(options, options.width, options.height)) {
        reader->pass_through = true;
        bool passed = open_camera(*reader);
        if (passed) {
            own_width = static_cast<int>(reader->capture.get(cv::CAP_PROP_FRAME_WIDTH));
            own_height = static_cast<int>(reader->capture.get(cv::CAP_PROP_FRAME_HEIGHT));
            passed = may_pass_through(options, own_width, own_height);
        }
        if (passed) {
            source.pass_through = true;
            source.own_width = own_width;
            source.own_height = own_height;
        } else {
            close_capture(*reader);
            reader->pass_through = false;
        }
    }
    // A stream that OpenCV opens, here and in the reader's reopens, takes
    // FFmpeg's options from the environment, set now, before the reader runs.
    if (!reader->camera && !refused && !reader->pass_through && !reader->decoding)
        set_capture_options(ffmpeg_options);
    if (refused || (!reader->pass_through && !reader->decoding && !open_capture(*reader, ffmpeg_options))) {
        const bool silent = steady::now() - asked >= std::chrono::milliseconds(STREAM_OPEN_TIMEOUT_MS);
        message = source.name + ": " +
                  (reader->camera ? "cannot be opened as a V4L2 camera (busy, or no capture device?)"
                   : silent       ? no_answer()
                                  : open_fault(reader->url, ffmpeg_options));
        return 1;
    }
    cv::Mat picture;
    long long read_ns = 0;
    const read_result result = read_picture(*reader, picture, read_ns);
    if (result != READ_OK) {
        message = source.name + (result == READ_SILENT ? ": opened, but gave no picture within " +
                                                             seconds_text(STREAM_READ_TIMEOUT_MS)
                                 : reader->camera ? ": opened, but its pictures cannot be read"
                                                  : ": opened, but its pictures cannot be decoded");
        return 1;
    }
    // The first picture is also the newest until another comes, so that a
    // viewer who comes at once has something to see.
    source.first = picture;
    hand_over(*reader, std::move(picture), read_ns);
    // The reader takes no signal: a stop request is the serving loop's to
    // see, and a signal that cut a camera's wait short would make OpenCV
    // give the camera up as though it were unplugged.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        reader->thread = std::thread(read_pictures, reader.get());
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        source.first.release();
        message = source.name + ": cannot start its reader thread";
        return 1;
    }
    source.stream = reader;
    return 0;
}

// Clears the wake-up and moves the reader's notices to the source; the
// caller holds the reader's lock. The reader writes under the lock, so what
// the wake-up counted is all taken here.
static void take_notices(frame_source &source, stream_reader &reader)
{
    std::uint64_t count = 0;
    const ssize_t got = read(reader.wake_fd, &count, sizeof count);
    (void)got;
    source.notices.insert(source.notices.end(), reader.notices.begin(), reader.notices.end());
    reader.notices.clear();
}

int read_stream(frame_source &source, cv::Mat &frame)
{
    stream_reader &reader = *source.stream;
    std::lock_guard<std::mutex> hold(reader.lock);
    take_notices(source, reader);
    if (reader.newest.empty()) {
        frame.release();
        return SOURCE_NOTHING_NEW;
    }
    frame = reader.newest;
    reader.newest.release();
    reader.handed_ns = reader.newest_ns;
    return 0;
}

void take_source_notices(frame_source &source)
{
    if (!source.stream)
        return;
    stream_reader &reader = *source.stream;
    std::lock_guard<std::mutex> hold(reader.lock);
    take_notices(source, reader);
}

void close_stream(frame_source &source)
{
    if (source.stream)
        stop_reader(*source.stream);
    source.stream.reset();
}

long long stream_picture_time(const frame_source &source)
{
    if (!source.stream)
        return 0;
    std::lock_guard<std::mutex> hold(source.stream->lock);
    return source.stream->handed_ns;
}
