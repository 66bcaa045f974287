// A network stream read as packets through libavformat (see
// stream_packets.h).

#include "server/stream_packets.h"

#include "server/decode.h"
#include "server/jpeg.h"
#include "server/reader.h"
#include "server/url.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

using steady = std::chrono::steady_clock;

// The user's own options for FFmpeg, "key;value|key;value", read as
// OpenCV's FFmpeg backend reads them (the name is the one users know).
static const char OPTIONS_VARIABLE[] = "OPENCV_FFMPEG_CAPTURE_OPTIONS";

// Every signal blocked on this thread while it lives.
struct signals_blocked {
    sigset_t before;
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;
};

// The reader keeps no backlog by reading as fast as the camera sends;
// these keep FFmpeg's RTP from holding packets back: not to wait for a lost
// one (max_delay) nor to put late ones in order (reorder_queue_size). TCP
// by default, as RTP over UDP loses packets whenever the receiver is busy.
// "fflags;nobuffer" is left out on purpose, as it throws away the packets
// FFmpeg reads while it learns the codec, and with them the key frame: the
// first picture would then wait for the camera's next key frame, seconds
// away for many cameras.
std::string ffmpeg_stream_options(const std::string &url, bool rtsp_udp)
{
    if (!is_rtsp_url(url))
        return std::string();
    return std::string("max_delay;0|reorder_queue_size;0|rtsp_transport;") + (rtsp_udp ? "udp" : "tcp");
}

// libavformat's calls give up when this says so: a stop, or the deadline
// of the call in progress passed.
static int packets_interrupted(void *opaque)
{
    const stream_reader &reader = *static_cast<const stream_reader *>(opaque);
    return reader.stopping || reader_clock_ns() >= reader.deadline_ns ? 1 : 0;
}

void set_deadline(stream_reader &reader, int milliseconds)
{
    reader.deadline_ns = reader_clock_ns() + static_cast<long long>(milliseconds) * 1000000;
}


void close_packets(stream_reader &reader)
{
    close_decoder(reader);
    if (reader.packets)
        avformat_close_input(&reader.packets);
    reader.packets = nullptr;
    reader.video_index = -1;
}

bool open_packets(stream_reader &reader, const std::string &options, int &width, int &height, bool &jpeg)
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
    const char *own = std::getenv(OPTIONS_VARIABLE);
    if (own)
        av_dict_parse_string(&settings, own, ";", "|", 0);
    set_deadline(reader, STREAM_OPEN_TIMEOUT_MS);
    // udp:// starts its receiving thread here (and a decoder that
    // find_stream_info opens may start more): they keep this thread's
    // signal mask, and none of them may take a stop request meant for the
    // serving loop.
    const signals_blocked blocked;
    const int error = avformat_open_input(&context, reader.url.c_str(), nullptr, &settings);  // frees context on failure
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
    jpeg = context->streams[reader.video_index]->codecpar->codec_id == AV_CODEC_ID_MJPEG;
    return true;
}

bool read_packet(stream_reader &reader, source_picture &picture)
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
            int width = 0;
            int height = 0;
            got = whole_jpeg(data, width, height);
            if (got) {
                picture.kind = PICTURE_JPEG;
                picture.data = cv::Mat(1, static_cast<int>(data.size()), CV_8UC1);
                std::copy(data.begin(), data.end(), picture.data.data);
                picture.width = width;
                picture.height = height;
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return got;
}

std::string no_answer()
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
        return "FFmpeg cannot open " + url.substr(0, url_scheme_length(url)) + ":// URLs";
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

std::string open_fault(const std::string &url, const std::string &options)
{
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return "cannot be opened";
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(STREAM_OPEN_TIMEOUT_MS);
    context->interrupt_callback.callback = past_deadline;
    context->interrupt_callback.opaque = &deadline;
    AVDictionary *settings = nullptr;
    av_dict_parse_string(&settings, options.c_str(), ";", "|", 0);
    const signals_blocked blocked;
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
    return "FFmpeg has no decoder for its video";
}

