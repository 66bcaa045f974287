// camera_reader: two ways of reading a V4L2 camera, side by side, for
// choosing the server's: libavdevice's v4l2 input (packets, as a network
// stream is read) and the server's own reader (v4l2_camera.h). Each reads
// the camera for the seconds given and prints the pictures it got, the
// rate, the CPU it took per picture (user and system, the whole process)
// and the delay from the driver's stamp on each buffer to the picture in
// hand (CLOCK_MONOTONIC both).
//
//   camera_reader DEVICE own|libavdevice WIDTHxHEIGHT FPS SECONDS [yuyv|mjpeg]
//
// FPS 0 is the camera's fastest; the format is YUYV unless mjpeg is given. Run in the camera VM by
// `scripts/camera-vm.sh reader-measure`.

#include "server/v4l2_camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

static double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct tally {
    long long pictures = 0;
    std::vector<double> delays_ms;
};

static bool read_own(const std::string &device, int width, int height, int fps, bool mjpeg, double seconds,
                     tally &got)
{
    camera_request request;
    request.name = device;
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.prefer_jpeg = mjpeg;
    v4l2_camera camera;
    std::string fault;
    std::vector<std::string> notes;
    if (open_camera_device(camera, request, fault, notes) != CAMERA_OPEN) {
        std::fprintf(stderr, "camera_reader: %s: %s\n", device.c_str(), fault.c_str());
        return false;
    }
    std::printf("own: %dx%d %s at %s fps\n", camera.width, camera.height, fourcc_text(camera.fourcc).c_str(),
                camera_rate_text(camera.interval_numerator, camera.interval_denominator).c_str());
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
    while (now_ns() < end) {
        source_picture picture;
        const camera_read_result result = next_camera_picture(camera, -1, 1000, picture);
        if (result == CAMERA_GONE)
            return false;
        if (result != CAMERA_PICTURE)
            continue;
        got.pictures++;
        if (camera.timestamp_ns > 0)
            got.delays_ms.push_back((now_ns() - camera.timestamp_ns) / 1e6);
    }
    return true;
}

static bool read_libavdevice(const std::string &device, int width, int height, int fps, bool mjpeg, double seconds,
                             tally &got)
{
    avdevice_register_all();
    const AVInputFormat *input = av_find_input_format("v4l2");
    if (!input) {
        std::fprintf(stderr, "camera_reader: this libavdevice has no v4l2 input\n");
        return false;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "input_format", mjpeg ? "mjpeg" : "yuyv422", 0);
    if (width > 0)
        av_dict_set(&options, "video_size", (std::to_string(width) + "x" + std::to_string(height)).c_str(), 0);
    if (fps > 0)
        av_dict_set(&options, "framerate", std::to_string(fps).c_str(), 0);
    // The kernel's own stamps, unconverted (CLOCK_MONOTONIC, µs).
    av_dict_set(&options, "timestamps", "default", 0);
    AVFormatContext *context = nullptr;
    const int opened = avformat_open_input(&context, device.c_str(), input, &options);
    av_dict_free(&options);
    if (opened < 0) {
        std::fprintf(stderr, "camera_reader: libavdevice cannot open %s\n", device.c_str());
        return false;
    }
    const AVCodecParameters *video = context->streams[0]->codecpar;
    const char *format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(video->format));
    std::printf("libavdevice: %dx%d %s\n", video->width, video->height,
                format ? format : avcodec_get_name(video->codec_id));
    AVPacket *packet = av_packet_alloc();
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
    bool ok = true;
    while (now_ns() < end) {
        if (av_read_frame(context, packet) < 0) {
            ok = false;
            break;
        }
        got.pictures++;
        if (packet->pts != AV_NOPTS_VALUE)
            got.delays_ms.push_back((now_ns() - packet->pts * 1000) / 1e6);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return ok;
}

int main(int argc, char **argv)
{
    int width = 0;
    int height = 0;
    if ((argc != 6 && argc != 7) || std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: camera_reader DEVICE own|libavdevice WIDTHxHEIGHT FPS SECONDS [yuyv|mjpeg]\n");
        return 2;
    }
    const std::string how = argv[2];
    const int fps = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const bool mjpeg = argc == 7 && std::string(argv[6]) == "mjpeg";
    tally got;
    const long long started = now_ns();
    const double cpu_before = cpu_ms();
    const bool ok = how == "own" ? read_own(argv[1], width, height, fps, mjpeg, seconds, got)
                                 : read_libavdevice(argv[1], width, height, fps, mjpeg, seconds, got);
    const double cpu = cpu_ms() - cpu_before;
    const double took = (now_ns() - started) / 1e9;
    if (!ok || got.pictures == 0) {
        std::printf("%s: failed after %lld pictures\n", how.c_str(), got.pictures);
        return 1;
    }
    std::sort(got.delays_ms.begin(), got.delays_ms.end());
    const auto at = [&](double share) {
        return got.delays_ms.empty() ? -1.0 : got.delays_ms[static_cast<std::size_t>(share * (got.delays_ms.size() - 1))];
    };
    std::printf("%s: %lld pictures in %.1f s, %.1f fps, CPU %.2f ms a picture, delay median %.2f ms, 95%% %.2f ms\n",
                how.c_str(), got.pictures, took, got.pictures / took, cpu / got.pictures, at(0.5), at(0.95));
    return 0;
}
