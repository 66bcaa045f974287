// A network stream's video decoded by libavcodec (see decode.h).

#include "server/decode.h"

#include "server/reader.h"
#include "server/stream_packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>
#include <signal.h>

#include <cstring>

void close_decoder(stream_reader &reader)
{
    avcodec_free_context(&reader.decoder);
    av_frame_free(&reader.decoded);
    sws_freeContext(reader.scaler);
    reader.scaler = nullptr;
    reader.scaler_colours = -1;
}

// Every picture is handed out as soon as it is decoded. Frame threading
// is what holds pictures back (one more per thread: OpenCV's decoder runs
// one per core), so only slice threading is allowed, which splits one
// picture's work and holds none.
bool open_decoder(stream_reader &reader)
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

bool read_decoded(stream_reader &reader, source_picture &picture)
{
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return false;
    bool got = false;
    set_deadline(reader, STREAM_READ_TIMEOUT_MS);
    while (!got && reader.packets && !reader.stopping) {
        const int received = avcodec_receive_frame(reader.decoder, reader.decoded);
        if (received == 0) {
            cv::Mat bgr;
            got = decoded_to_bgr(reader, bgr) && normalise_picture(bgr, reader.width, reader.height);
            if (got)
                picture = bgr_picture(bgr);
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
        picture = source_picture();
    return got;
}

