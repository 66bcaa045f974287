/*
 * A USB Video Class webcam in user space, for the camera VM
 * (scripts/camera-vm.sh): a gadgetfs device bound to dummy_hcd, which the
 * kernel's uvcvideo enumerates as a plugged-in camera. It streams over one
 * bulk endpoint (dummy_hcd has no isochronous ones).
 *
 *   uvc_gadget --make DIR
 *       writes the MJPEG pictures it serves, DIR/mjpeg-WxH-NN.jpg, made
 *       with libjpeg (colour bars and the picture's number); run on the
 *       machine outside, where encoding is fast.
 *   uvc_gadget --pictures DIR [--gadget /dev/gadget] [--no-dht] [--yuyv]
 *       the camera. --no-dht strips the Huffman tables from every MJPEG
 *       picture, as many webcams send them; --yuyv offers only its YUYV
 *       pictures (a camera without MJPEG). It prints one line "ready"
 *       once its descriptors are in, a line each time a stream starts or
 *       ends, and ends on SIGTERM, which unplugs it. SIGUSR2 stalls it (it
 *       stops sending pictures but stays plugged in); SIGUSR2 again
 *       resumes.
 *
 * Offered: MJPEG 640x480 at 1/30, 1/15 and 1/5 (its default 1/15, not its
 * fastest), MJPEG 1280x720 and 320x240 at 1/30, YUYV 640x480 at 1/15.
 * gadgetfs answers at most 256 bytes of configuration descriptor, which
 * bounds this list.
 *
 * How it avoids what goes wrong on gadgetfs over dummy_hcd:
 *  - A control request's data. gadgetfs takes an OUT request's data from
 *    the host at once and the host then goes on to its next request; a
 *    SETUP that comes before the previous one's data was read from ep0
 *    throws that data away. So ep0 is read by one thread that does nothing
 *    else, at real-time priority (not pinned to a processor): it reads the
 *    data of an OUT request in the same breath as its SETUP, never takes a
 *    lock or waits on the streaming thread (which it only tells through
 *    atomics and an eventfd), and answers every GET_CUR from the last
 *    probe it did receive, so that losing the second of uvcvideo's two
 *    identical probes changes nothing. A read or an answer that gadgetfs
 *    cancels (EIDRM: a SETUP came meanwhile) leaves it in the next
 *    request's data stage: that request is answered at once as the probe
 *    GET that uvcvideo always sends next (answer_blind), so that ep0 never
 *    stalls it.
 *  - Payloads left over from a stream. The host says nothing to a bulk
 *    camera when it stops streaming (its CLEAR_FEATURE(HALT) is answered
 *    by dummy_hcd), so a payload queued then would be the first thing the
 *    next stream reads. The streaming thread never leaves a payload queued
 *    across streams: every write is bounded by a timer (a host that
 *    streams reads at once; one that does not read for 0.5 s has stopped)
 *    and a COMMIT interrupts a write in progress; an interrupted write is
 *    taken back by gadgetfs (usb_ep_dequeue) before the next one.
 *  - Payloads that are a multiple of the packet size (512) end without a
 *    short packet, and dummy_hcd then joins them to the next in one
 *    transfer. No payload here is such a length: a frame's last piece that
 *    would be is sent as two.
 * Each payload starts with a 2-byte UVC header: end of header, the frame
 * id bit (toggled every picture) and end of frame on a picture's last.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <linux/usb/video.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
/* after stdio.h, which it needs */
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PICTURES 30           /* distinct pictures per size, served in turn */
#define MAX_PAYLOAD 16000     /* header included; not a multiple of 512 */
#define PACKET 512
#define WRITE_LIMIT_NS 500000000L

enum { FORMAT_MJPEG = 1, FORMAT_YUYV = 2 };

struct frame_kind {
    int format, index, width, height;
    int intervals;
    uint32_t interval[3];    /* 100 ns units, fastest first */
    uint32_t default_interval;
};

static const struct frame_kind kinds[] = {
    {FORMAT_MJPEG, 1, 640, 480, 3, {333333, 666666, 2000000}, 666666},
    {FORMAT_MJPEG, 2, 1280, 720, 1, {333333}, 333333},
    {FORMAT_MJPEG, 3, 320, 240, 1, {333333}, 333333},
    {FORMAT_YUYV, 1, 640, 480, 1, {666666}, 666666},
};
#define KINDS (sizeof kinds / sizeof kinds[0])

struct picture {
    unsigned char *data;
    size_t size;
};
static struct picture pictures[KINDS][PICTURES];

static void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "uvc_gadget: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    exit(1);
}

/* A line on standard output, after the time on CLOCK_MONOTONIC. */
static void say(const char *format, ...)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    printf("[%ld.%03ld] ", (long)t.tv_sec, t.tv_nsec / 1000000);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    printf("\n");
    fflush(stdout);
    va_end(args);
}

/* ------------------------------------------------------------------------
 * Pictures: 75% colour bars (the order vivid draws them in) with the
 * picture's number in a black box at the top left. */

static const unsigned char bars_rgb[8][3] = {
    {191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191}, {191, 0, 0}, {0, 0, 191}, {0, 0, 0},
};

static const unsigned char digits[10][7] = {
    {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14}, {14, 17, 1, 2, 4, 8, 31},
    {31, 2, 4, 2, 1, 17, 14}, {2, 6, 10, 18, 31, 2, 2}, {31, 16, 30, 1, 1, 17, 14},
    {6, 8, 16, 30, 17, 17, 14}, {31, 1, 2, 4, 8, 8, 8}, {14, 17, 17, 14, 17, 17, 14},
    {14, 17, 17, 15, 1, 2, 12},
};

static void draw(unsigned char *rgb, int width, int height, int number)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            memcpy(rgb + (y * width + x) * 3, bars_rgb[x * 8 / width], 3);
    const int scale = height / 60 > 1 ? height / 60 : 1;
    const int box_w = (3 * 6 + 1) * scale, box_h = 9 * scale;
    for (int y = 0; y < box_h; y++)
        memset(rgb + ((y + scale) * width + scale) * 3, 0, box_w * 3);
    const int shown[3] = {number / 100 % 10, number / 10 % 10, number % 10};
    for (int d = 0; d < 3; d++)
        for (int row = 0; row < 7; row++)
            for (int col = 0; col < 5; col++) {
                if (!(digits[shown[d]][row] & (16 >> col)))
                    continue;
                for (int dy = 0; dy < scale; dy++)
                    for (int dx = 0; dx < scale; dx++) {
                        const int x = scale * 2 + (d * 6 + col) * scale + dx;
                        const int y = scale * 2 + row * scale + dy;
                        memset(rgb + (y * width + x) * 3, 255, 3);
                    }
            }
}

static void encode_jpeg(const unsigned char *rgb, int width, int height, const char *path)
{
    FILE *out = fopen(path, "wb");
    if (!out)
        fail("cannot write %s: %s", path, strerror(errno));
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr error;
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, out);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    /* 4:2:2, as webcams send */
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)(rgb + c.next_scanline * width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (fclose(out) != 0)
        fail("cannot write %s", path);
}

static int make_pictures(const char *dir)
{
    mkdir(dir, 0755);
    for (size_t k = 0; k < KINDS; k++) {
        if (kinds[k].format != FORMAT_MJPEG)
            continue;
        const int w = kinds[k].width, h = kinds[k].height;
        unsigned char *rgb = malloc((size_t)w * h * 3);
        for (int n = 0; n < PICTURES; n++) {
            char path[4096];
            snprintf(path, sizeof path, "%s/mjpeg-%dx%d-%02d.jpg", dir, w, h, n);
            draw(rgb, w, h, n);
            encode_jpeg(rgb, w, h, path);
        }
        free(rgb);
    }
    return 0;
}

/* The JPEG without its DHT segments (everything before the scan is a
 * sequence of marker segments; the scan and what follows are kept). */
static void strip_huffman(struct picture *p)
{
    size_t in = 2, out = 2;
    while (in + 4 <= p->size && p->data[in] == 0xFF) {
        const int code = p->data[in + 1];
        const size_t length = 2 + ((size_t)p->data[in + 2] << 8 | p->data[in + 3]);
        if (code == 0xDA || in + length > p->size)
            break;
        if (code != 0xC4) {
            memmove(p->data + out, p->data + in, length);
            out += length;
        }
        in += length;
    }
    memmove(p->data + out, p->data + in, p->size - in);
    p->size = out + p->size - in;
}

static void rgb_to_yuyv(const unsigned char *rgb, unsigned char *yuyv, int pixels)
{
    for (int i = 0; i < pixels; i += 2) {
        const unsigned char *a = rgb + i * 3, *b = a + 3;
        const double r = (a[0] + b[0]) / 2.0, g = (a[1] + b[1]) / 2.0, bl = (a[2] + b[2]) / 2.0;
        /* BT.601, video range, as cameras send */
        yuyv[i * 2] = (unsigned char)(16 + (65.481 * a[0] + 128.553 * a[1] + 24.966 * a[2]) / 255 + 0.5);
        yuyv[i * 2 + 1] = (unsigned char)(128 + (-37.797 * r - 74.203 * g + 112.0 * bl) / 255 + 0.5);
        yuyv[i * 2 + 2] = (unsigned char)(16 + (65.481 * b[0] + 128.553 * b[1] + 24.966 * b[2]) / 255 + 0.5);
        yuyv[i * 2 + 3] = (unsigned char)(128 + (112.0 * r - 93.786 * g - 18.214 * bl) / 255 + 0.5);
    }
}

static void load_pictures(const char *dir, int no_dht)
{
    for (size_t k = 0; k < KINDS; k++) {
        const int w = kinds[k].width, h = kinds[k].height;
        for (int n = 0; n < PICTURES; n++) {
            struct picture *p = &pictures[k][n];
            if (kinds[k].format == FORMAT_YUYV) {
                unsigned char *rgb = malloc((size_t)w * h * 3);
                draw(rgb, w, h, n);
                p->size = (size_t)w * h * 2;
                p->data = malloc(p->size);
                rgb_to_yuyv(rgb, p->data, w * h);
                free(rgb);
                continue;
            }
            char path[4096];
            snprintf(path, sizeof path, "%s/mjpeg-%dx%d-%02d.jpg", dir, w, h, n);
            FILE *in = fopen(path, "rb");
            if (!in)
                fail("cannot read %s: %s", path, strerror(errno));
            fseek(in, 0, SEEK_END);
            p->size = (size_t)ftell(in);
            rewind(in);
            p->data = malloc(p->size);
            if (fread(p->data, 1, p->size, in) != p->size)
                fail("cannot read %s", path);
            fclose(in);
            if (no_dht)
                strip_huffman(p);
        }
    }
}

/* ------------------------------------------------------------------------
 * Descriptors */

static const char *strings[] = {NULL, "Quillvane", "Test Camera", "QV0001"};

/* Room for what gadgetfs takes at once: a tag, two configurations of at
 * most 256 bytes each and the device descriptor. */
struct buffer {
    unsigned char data[4 + 2 * 256 + 18];
    size_t size;
};

static void put(struct buffer *b, int bytes, uint32_t value)
{
    if (b->size + (size_t)bytes > sizeof b->data)
        fail("descriptors beyond %zu bytes", sizeof b->data);
    for (int i = 0; i < bytes; i++)
        b->data[b->size++] = (unsigned char)(value >> (8 * i));
}

/* --yuyv: the camera offers its YUYV pictures only, as format 1. */
static int yuyv_only;

static int offered(int format)
{
    return !yuyv_only || format == FORMAT_YUYV;
}

/* A format's number in the descriptors and in the probe control. */
static int format_number(int format)
{
    return yuyv_only ? 1 : format;
}

/* The first kind offered: the default. */
static int first_kind(void)
{
    for (size_t k = 0; k < KINDS; k++)
        if (offered(kinds[k].format))
            return (int)k;
    return 0;
}

/* The configuration descriptor with the bulk endpoint's packet size. */
static void configuration(struct buffer *b, int packet, uint8_t endpoint)
{
    const size_t start = b->size;
    put(b, 1, 9), put(b, 1, USB_DT_CONFIG), put(b, 2, 0), put(b, 1, 2), put(b, 1, 1), put(b, 1, 0);
    put(b, 1, 0x80), put(b, 1, 250);
    /* VideoControl: its interface, the class header, the camera, the
     * streaming output */
    put(b, 1, 9), put(b, 1, USB_DT_INTERFACE), put(b, 1, 0), put(b, 1, 0), put(b, 1, 0);
    put(b, 1, USB_CLASS_VIDEO), put(b, 1, 1), put(b, 1, 0), put(b, 1, 2);
    const size_t vc = b->size;
    put(b, 1, 13), put(b, 1, 0x24), put(b, 1, UVC_VC_HEADER), put(b, 2, 0x0100), put(b, 2, 0);
    put(b, 4, 48000000), put(b, 1, 1), put(b, 1, 1);
    put(b, 1, 16), put(b, 1, 0x24), put(b, 1, UVC_VC_INPUT_TERMINAL), put(b, 1, 1), put(b, 2, 0x0201);
    put(b, 1, 0), put(b, 1, 0), put(b, 2, 0), put(b, 2, 0), put(b, 2, 0), put(b, 1, 1), put(b, 1, 0);
    put(b, 1, 9), put(b, 1, 0x24), put(b, 1, UVC_VC_OUTPUT_TERMINAL), put(b, 1, 2), put(b, 2, 0x0101);
    put(b, 1, 0), put(b, 1, 1), put(b, 1, 0);
    b->data[vc + 5] = (unsigned char)(b->size - vc);
    b->data[vc + 6] = (unsigned char)((b->size - vc) >> 8);
    /* VideoStreaming: its interface with the bulk endpoint, the input
     * header, then each format with its frames */
    put(b, 1, 9), put(b, 1, USB_DT_INTERFACE), put(b, 1, 1), put(b, 1, 0), put(b, 1, 1);
    put(b, 1, USB_CLASS_VIDEO), put(b, 1, 2), put(b, 1, 0), put(b, 1, 0);
    put(b, 1, 7), put(b, 1, USB_DT_ENDPOINT), put(b, 1, endpoint), put(b, 1, USB_ENDPOINT_XFER_BULK);
    put(b, 2, (uint32_t)packet), put(b, 1, 0);
    const size_t vs = b->size;
    const int formats = yuyv_only ? 1 : 2;
    put(b, 1, (uint32_t)(13 + formats)), put(b, 1, 0x24), put(b, 1, UVC_VS_INPUT_HEADER), put(b, 1, (uint32_t)formats);
    put(b, 2, 0), put(b, 1, endpoint), put(b, 1, 0), put(b, 1, 2), put(b, 1, 0), put(b, 1, 0), put(b, 1, 0);
    put(b, 1, 1);
    for (int i = 0; i < formats; i++)
        put(b, 1, 0);
    for (int format = FORMAT_MJPEG; format <= FORMAT_YUYV; format++) {
        if (!offered(format))
            continue;
        int frames = 0;
        for (size_t k = 0; k < KINDS; k++)
            frames += kinds[k].format == format;
        if (format == FORMAT_MJPEG) {
            put(b, 1, 11), put(b, 1, 0x24), put(b, 1, UVC_VS_FORMAT_MJPEG), put(b, 1, (uint32_t)format_number(format));
            put(b, 1, (uint32_t)frames), put(b, 1, 1), put(b, 1, 1), put(b, 1, 0), put(b, 1, 0);
            put(b, 1, 0), put(b, 1, 0);
        } else {
            static const unsigned char yuy2[16] = {'Y', 'U', 'Y', '2', 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            put(b, 1, 27), put(b, 1, 0x24), put(b, 1, UVC_VS_FORMAT_UNCOMPRESSED), put(b, 1, (uint32_t)format_number(format));
            put(b, 1, (uint32_t)frames);
            for (int i = 0; i < 16; i++)
                put(b, 1, yuy2[i]);
            put(b, 1, 16), put(b, 1, 1), put(b, 1, 0), put(b, 1, 0), put(b, 1, 0), put(b, 1, 0);
        }
        for (size_t k = 0; k < KINDS; k++) {
            const struct frame_kind *f = &kinds[k];
            if (f->format != format)
                continue;
            const uint32_t bytes = (uint32_t)(f->width * f->height * 2);
            put(b, 1, (uint32_t)(26 + 4 * f->intervals)), put(b, 1, 0x24);
            put(b, 1, format == FORMAT_MJPEG ? UVC_VS_FRAME_MJPEG : UVC_VS_FRAME_UNCOMPRESSED);
            put(b, 1, (uint32_t)f->index), put(b, 1, 0), put(b, 2, (uint32_t)f->width), put(b, 2, (uint32_t)f->height);
            put(b, 4, bytes * 8 * 5), put(b, 4, bytes * 8 * 30), put(b, 4, bytes), put(b, 4, f->default_interval);
            put(b, 1, (uint32_t)f->intervals);
            for (int i = 0; i < f->intervals; i++)
                put(b, 4, f->interval[i]);
        }
    }
    b->data[vs + 4] = (unsigned char)(b->size - vs);
    b->data[vs + 5] = (unsigned char)((b->size - vs) >> 8);
    b->data[start + 2] = (unsigned char)(b->size - start);
    b->data[start + 3] = (unsigned char)((b->size - start) >> 8);
    if (b->size - start > 256)
        fail("the configuration descriptor is %zu bytes; gadgetfs answers at most 256", b->size - start);
}

static void device_descriptor(struct buffer *b)
{
    put(b, 1, 18), put(b, 1, USB_DT_DEVICE), put(b, 2, 0x0200), put(b, 1, 0), put(b, 1, 0), put(b, 1, 0);
    put(b, 1, 64), put(b, 2, 0x1209), put(b, 2, 0x0001), put(b, 2, 0x0100);
    put(b, 1, 1), put(b, 1, 2), put(b, 1, 3), put(b, 1, 1);
}

/* ------------------------------------------------------------------------
 * Streaming state, shared between the control thread (the writer of every
 * field) and the streaming thread, through atomics only. */

struct probe {
    int kind;                /* index in kinds[] */
    uint32_t interval;
};

static atomic_int committed_kind = -1;
static atomic_uint committed_interval;
static atomic_uint generation;        /* one more for every COMMIT */
static atomic_int stalled;
static atomic_int streaming_fd = -1;  /* the bulk endpoint, once configured */
static int wake_fd;                   /* eventfd: a COMMIT or a stall's end */
static pthread_t streamer;
static atomic_int streamer_started;

static int kind_of(int number, int frame)
{
    for (size_t k = 0; k < KINDS; k++)
        if (offered(kinds[k].format) && format_number(kinds[k].format) == number && kinds[k].index == frame)
            return (int)k;
    return -1;
}

/* The host's request made into what the camera gives: a format and frame
 * it offers (its first when the host's is unknown) and the listed
 * interval nearest the one asked (the default one for 0). */
static struct probe negotiate(const unsigned char *data, size_t size)
{
    struct probe p = {first_kind(), kinds[first_kind()].default_interval};
    if (size < 8)
        return p;
    const int k = kind_of(data[2], data[3]);
    p.kind = k >= 0 ? k : (kind_of(data[2], 1) >= 0 ? kind_of(data[2], 1) : first_kind());
    const struct frame_kind *f = &kinds[p.kind];
    const uint32_t asked = (uint32_t)data[4] | (uint32_t)data[5] << 8 | (uint32_t)data[6] << 16 | (uint32_t)data[7] << 24;
    p.interval = f->default_interval;
    if (asked != 0) {
        uint32_t best = f->interval[0];
        for (int i = 1; i < f->intervals; i++) {
            const long d = labs((long)f->interval[i] - (long)asked), e = labs((long)best - (long)asked);
            if (d < e)
                best = f->interval[i];
        }
        p.interval = best;
    }
    return p;
}

static void probe_bytes(const struct probe *p, unsigned char out[26])
{
    const struct frame_kind *f = &kinds[p->kind];
    struct buffer b = {.size = 0};
    put(&b, 2, 1), put(&b, 1, (uint32_t)format_number(kinds[p->kind].format)), put(&b, 1, (uint32_t)f->index);
    put(&b, 4, p->interval), put(&b, 2, 0), put(&b, 2, 0), put(&b, 2, 0), put(&b, 2, 0), put(&b, 2, 0);
    put(&b, 4, (uint32_t)(f->width * f->height * 2)), put(&b, 4, MAX_PAYLOAD);
    memcpy(out, b.data, 26);
}

/* ------------------------------------------------------------------------
 * The streaming thread */

static void on_interrupt(int signal)
{
    (void)signal;
}

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* One payload; false when the stream is over (the host stopped reading,
 * a COMMIT came, or the camera was unplugged). */
static bool send_payload(int fd, timer_t timer, unsigned gen, const unsigned char *payload, size_t size)
{
    const struct itimerspec arm = {.it_value = {0, WRITE_LIMIT_NS}};
    const struct itimerspec disarm = {{0, 0}, {0, 0}};
    if (atomic_load(&generation) != gen)
        return false;
    timer_settime(timer, 0, &arm, NULL);
    const ssize_t n = write(fd, payload, size);
    timer_settime(timer, 0, &disarm, NULL);
    return n == (ssize_t)size && atomic_load(&generation) == gen;
}

static void *stream(void *unused)
{
    (void)unused;
    struct sigevent event = {.sigev_notify = SIGEV_THREAD_ID, .sigev_signo = SIGUSR1};
    event._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        fail("timer_create: %s", strerror(errno));
    static unsigned char payload[MAX_PAYLOAD];
    unsigned done_gen = 0;
    int fid = 0;
    for (;;) {
        const unsigned gen = atomic_load(&generation);
        const int k = atomic_load(&committed_kind);
        const int fd = atomic_load(&streaming_fd);
        if (gen == done_gen || k < 0 || fd < 0) {
            uint64_t v;
            if (read(wake_fd, &v, sizeof v) < 0 && errno != EINTR)
                fail("eventfd: %s", strerror(errno));
            continue;
        }
        const int64_t interval_ns = (int64_t)atomic_load(&committed_interval) * 100;
        say("streaming %s %dx%d at %u/10000000", kinds[k].format == FORMAT_MJPEG ? "MJPEG" : "YUYV",
            kinds[k].width, kinds[k].height, atomic_load(&committed_interval));
        int64_t due = now_ns();
        long sent = 0;
        bool on = true;
        while (on) {
            if (atomic_load(&stalled)) {
                struct timespec nap = {0, 20000000};
                nanosleep(&nap, NULL);
                due = now_ns();
                if (atomic_load(&generation) != gen)
                    break;
                continue;
            }
            const struct picture *p = &pictures[k][sent % PICTURES];
            size_t at = 0;
            while (on && at < p->size) {
                size_t piece = p->size - at;
                if (piece > MAX_PAYLOAD - 2)
                    piece = MAX_PAYLOAD - 2;
                else if ((piece + 2) % PACKET == 0)
                    piece--; /* the last byte goes in a payload of its own */
                const bool last = at + piece == p->size;
                payload[0] = 2;
                payload[1] = (unsigned char)(UVC_STREAM_EOH | fid | (last ? UVC_STREAM_EOF : 0));
                memcpy(payload + 2, p->data + at, piece);
                on = send_payload(fd, timer, gen, payload, piece + 2);
                at += piece;
            }
            if (!on)
                break;
            fid ^= UVC_STREAM_FID;
            sent++;
            due += interval_ns;
            int64_t wait = due - now_ns();
            if (wait < -interval_ns) { /* far behind: start counting again */
                due = now_ns();
                wait = 0;
            }
            if (wait > 0) {
                struct timespec t = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
                while (nanosleep(&t, &t) != 0 && errno == EINTR && atomic_load(&generation) == gen)
                    ;
            }
        }
        say("stream ended after %ld pictures", sent);
        if (atomic_load(&generation) == gen)
            done_gen = gen;
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * ep0: the control thread */

static const char *gadget_dir = "/dev/gadget";
static struct probe current_probe;
static struct probe committed;

/* The bulk IN endpoint's file: dummy_hcd's ep1in-bulk, or the first
 * bulk IN one another controller offers. */
static int open_endpoint(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        fail("cannot list %s: %s", dir, strerror(errno));
    char name[256] = "";
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strncmp(e->d_name, "ep1in", 5) == 0 || (name[0] == 0 && strstr(e->d_name, "in-bulk")))
            snprintf(name, sizeof name, "%s", e->d_name);
    }
    closedir(d);
    if (!name[0])
        fail("%s has no bulk IN endpoint", dir);
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return open(path, O_RDWR);
}

static uint8_t endpoint_address = 0x81;

static int configure_endpoint(void)
{
    const int fd = open_endpoint(gadget_dir);
    if (fd < 0)
        return -1;
    unsigned char config[4 + 7 + 7];
    memset(config, 0, sizeof config);
    config[0] = 1;
    const unsigned char fs[7] = {7, USB_DT_ENDPOINT, endpoint_address, USB_ENDPOINT_XFER_BULK, 64, 0, 0};
    const unsigned char hs[7] = {7, USB_DT_ENDPOINT, endpoint_address, USB_ENDPOINT_XFER_BULK, 0, 2, 0};
    memcpy(config + 4, fs, 7);
    memcpy(config + 11, hs, 7);
    if (write(fd, config, sizeof config) != (ssize_t)sizeof config) {
        fprintf(stderr, "uvc_gadget: configuring the endpoint: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static void stall(int ep0, const struct usb_ctrlrequest *setup)
{
    if (setup->bRequestType & USB_DIR_IN)
        (void)!read(ep0, NULL, 0);
    else
        (void)!write(ep0, NULL, 0);
}

static void answer_blind(int ep0);

static void reply(int ep0, const struct usb_ctrlrequest *setup, const void *data, size_t size)
{
    if (size > setup->wLength)
        size = setup->wLength;
    if (write(ep0, data, size) < 0) {
        say("answering request %02x/%02x %04x: %s", setup->bRequestType, setup->bRequest, setup->wValue,
            strerror(errno));
        /* a SETUP came meanwhile: gadgetfs is in its data stage */
        if (errno == EIDRM)
            answer_blind(ep0);
    }
}

static void ack(int ep0)
{
    (void)!read(ep0, NULL, 0);
}

static void string_descriptor(int ep0, const struct usb_ctrlrequest *setup)
{
    const int index = setup->wValue & 0xFF;
    unsigned char out[2 + 2 * 64];
    size_t size;
    if (index == 0) {
        const unsigned char languages[4] = {4, USB_DT_STRING, 0x09, 0x04};
        memcpy(out, languages, 4);
        size = 4;
    } else if (index < (int)(sizeof strings / sizeof strings[0])) {
        const char *s = strings[index];
        size = 2;
        for (; *s && size + 2 <= sizeof out; s++) {
            out[size++] = (unsigned char)*s;
            out[size++] = 0;
        }
        out[0] = (unsigned char)size;
        out[1] = USB_DT_STRING;
    } else {
        stall(ep0, setup);
        return;
    }
    reply(ep0, setup, out, size);
}

static void commit(const struct probe *p)
{
    committed = *p;
    atomic_store(&committed_interval, p->interval);
    atomic_store(&committed_kind, p->kind);
    atomic_fetch_add(&generation, 1);
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    if (atomic_load(&streamer_started))
        pthread_kill(streamer, SIGUSR1); /* a write in progress belongs to the stream before */
}

static void class_request(int ep0, const struct usb_ctrlrequest *setup)
{
    const int control = setup->wValue >> 8;
    const int interface = setup->wIndex & 0xFF;
    unsigned char out[26];
    if (interface != 1 || (control != UVC_VS_PROBE_CONTROL && control != UVC_VS_COMMIT_CONTROL)) {
        /* VideoControl's request error code, the only other one asked */
        if (setup->bRequestType & USB_DIR_IN) {
            out[0] = 0;
            reply(ep0, setup, out, 1);
        } else
            stall(ep0, setup);
        return;
    }
    struct probe p;
    switch (setup->bRequest) {
    case UVC_GET_CUR:
        p = control == UVC_VS_PROBE_CONTROL ? current_probe : committed;
        break;
    case UVC_GET_DEF:
    case UVC_GET_MIN:
    case UVC_GET_MAX: {
        const int k = first_kind();
        p = (struct probe){k, kinds[k].default_interval};
        if (setup->bRequest == UVC_GET_MIN)
            p.interval = kinds[k].interval[0];
        else if (setup->bRequest == UVC_GET_MAX)
            p.interval = kinds[k].interval[kinds[k].intervals - 1];
        break;
    }
    case UVC_GET_INFO:
        out[0] = 3;
        reply(ep0, setup, out, 1);
        return;
    case UVC_GET_LEN:
        out[0] = 26, out[1] = 0;
        reply(ep0, setup, out, 2);
        return;
    default:
        stall(ep0, setup);
        return;
    }
    probe_bytes(&p, out);
    reply(ep0, setup, out, sizeof out);
}

static int ep0_fd = -1; /* the controller: ep0 */

/* A SETUP came before the data of the one before it was read, or before
 * the answer to it was written (EIDRM):
 * gadgetfs is now in the new request's data stage, where a read would
 * stall it, and its event is still queued. uvcvideo follows every probe
 * it sets with a probe it gets (GET_MIN or GET_CUR), so the new request is
 * answered here, unseen, with the probe as it stands; the event, read
 * next, is answered again the same way, which gadgetfs refuses (the
 * request is still queued) or dummy_hcd drops as stale at the next SETUP.
 * Either way ep0 is back in step without a stall. */
static void answer_blind(int ep0)
{
    unsigned char out[26];
    probe_bytes(&current_probe, out);
    if (write(ep0, out, sizeof out) < 0)
        say("answering the request after it: %s", strerror(errno));
    else
        say("answered the request after it");
}

static void on_term(int signal)
{
    (void)signal;
    /* Ending closes ep0, which unbinds the gadget: an unplug. */
    _exit(0);
}

static void on_stall(int signal)
{
    (void)signal;
    const int was = atomic_fetch_xor(&stalled, 1);
    if (was) {
        const uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    }
}

static int open_controller(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        fail("cannot list %s (is gadgetfs mounted there?): %s", dir, strerror(errno));
    char path[4096] = "";
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.' && strncmp(e->d_name, "ep", 2) != 0) {
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            break;
        }
    closedir(d);
    if (!path[0])
        fail("%s holds no controller", dir);
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        fail("cannot open %s: %s", path, strerror(errno));
    return fd;
}

static void run_camera(void)
{
    ep0_fd = open_controller(gadget_dir);
    struct buffer b = {.size = 0};
    put(&b, 4, 0);
    configuration(&b, 64, endpoint_address);
    configuration(&b, 512, endpoint_address);
    device_descriptor(&b);
    if (write(ep0_fd, b.data, b.size) != (ssize_t)b.size)
        fail("gadgetfs refused the descriptors: %s", strerror(errno));
    current_probe = committed = (struct probe){first_kind(), kinds[first_kind()].default_interval};

    struct sched_param rt = {.sched_priority = 50};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0)
        fprintf(stderr, "uvc_gadget: no real-time priority for the control thread; a control's data may be lost\n");
    say("ready");

    struct usb_gadgetfs_event events[16];
    for (;;) {
        const ssize_t n = read(ep0_fd, events, sizeof events);
        if (n < 0) {
            /* EL2HLT: a read in a data stage, which gadgetfs stalled; the
             * host retries or gives up, and the events go on */
            if (errno == EINTR || errno == EIDRM || errno == EAGAIN || errno == EL2HLT) {
                if (errno != EINTR)
                    say("reading ep0: %s", strerror(errno));
                if (errno == EIDRM)
                    answer_blind(ep0_fd);
                continue;
            }
            fail("reading ep0: %s", strerror(errno));
        }
        if (n % sizeof events[0] != 0) {
            /* an OUT request's data, where its event was lost */
            say("%zd bytes on ep0 that are no events", n);
            continue;
        }
        for (size_t i = 0; i < (size_t)n / sizeof events[0]; i++) {
            const struct usb_gadgetfs_event *e = &events[i];
            if (e->type == GADGETFS_CONNECT || e->type == GADGETFS_DISCONNECT || e->type == GADGETFS_SUSPEND ||
                e->type == GADGETFS_NOP)
                continue;
            if (e->type != GADGETFS_SETUP)
                continue;
            const struct usb_ctrlrequest *setup = &e->u.setup;
            unsigned char data[256];
            size_t got = 0;
            if (!(setup->bRequestType & USB_DIR_IN) && setup->wLength > 0) {
                /* at once: a SETUP coming before this read would cancel it */
                const ssize_t r = read(ep0_fd, data, setup->wLength < sizeof data ? setup->wLength : sizeof data);
                if (r < 0) {
                    say("the data of request %02x/%02x %04x was lost: %s", setup->bRequestType, setup->bRequest,
                        setup->wValue, strerror(errno));
                    if (errno == EIDRM)
                        answer_blind(ep0_fd);
                    continue;
                }
                got = (size_t)r;
            }
            const int type = setup->bRequestType & USB_TYPE_MASK;
            if (type == USB_TYPE_STANDARD) {
                switch (setup->bRequest) {
                case USB_REQ_GET_DESCRIPTOR:
                    if ((setup->wValue >> 8) == USB_DT_STRING)
                        string_descriptor(ep0_fd, setup);
                    else
                        stall(ep0_fd, setup);
                    break;
                case USB_REQ_SET_CONFIGURATION:
                    if ((setup->wValue & 0xFF) == 1 && atomic_load(&streaming_fd) < 0) {
                        const int fd = configure_endpoint();
                        if (fd < 0) {
                            stall(ep0_fd, setup);
                            break;
                        }
                        atomic_store(&streaming_fd, fd);
                        if (!atomic_load(&streamer_started)) {
                            /* at normal priority: only ep0 needs to be fast */
                            pthread_attr_t attr;
                            struct sched_param normal = {.sched_priority = 0};
                            pthread_attr_init(&attr);
                            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
                            pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
                            pthread_attr_setschedparam(&attr, &normal);
                            if (pthread_create(&streamer, &attr, stream, NULL) != 0)
                                fail("cannot start the streaming thread");
                            pthread_attr_destroy(&attr);
                            atomic_store(&streamer_started, 1);
                        }
                    }
                    ack(ep0_fd);
                    break;
                case USB_REQ_SET_INTERFACE:
                    ack(ep0_fd);
                    break;
                case USB_REQ_GET_INTERFACE: {
                    const unsigned char zero = 0;
                    reply(ep0_fd, setup, &zero, 1);
                    break;
                }
                default:
                    stall(ep0_fd, setup);
                }
            } else if (type == USB_TYPE_CLASS) {
                if (setup->bRequestType & USB_DIR_IN)
                    class_request(ep0_fd, setup);
                else if (setup->bRequest == UVC_SET_CUR && (setup->wIndex & 0xFF) == 1) {
                    const struct probe p = negotiate(data, got);
                    if ((setup->wValue >> 8) == UVC_VS_PROBE_CONTROL)
                        current_probe = p;
                    else if ((setup->wValue >> 8) == UVC_VS_COMMIT_CONTROL)
                        commit(&p);
                } else if (setup->wLength == 0)
                    stall(ep0_fd, setup);
            } else if (setup->bRequestType & USB_DIR_IN || setup->wLength == 0)
                stall(ep0_fd, setup);
        }
    }
}

int main(int argc, char **argv)
{
    const char *dir = NULL;
    int no_dht = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--make") == 0 && i + 1 < argc)
            return make_pictures(argv[i + 1]);
        if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (strcmp(argv[i], "--gadget") == 0 && i + 1 < argc)
            gadget_dir = argv[++i];
        else if (strcmp(argv[i], "--no-dht") == 0)
            no_dht = 1;
        else if (strcmp(argv[i], "--yuyv") == 0)
            yuyv_only = 1;
        else
            fail("usage: uvc_gadget --make DIR | --pictures DIR [--gadget DIR] [--no-dht] [--yuyv]");
    }
    if (!dir)
        fail("usage: uvc_gadget --make DIR | --pictures DIR [--gadget DIR] [--no-dht] [--yuyv]");
    load_pictures(dir, no_dht);
    wake_fd = eventfd(0, 0);
    struct sigaction interrupt = {.sa_handler = on_interrupt};
    sigaction(SIGUSR1, &interrupt, NULL); /* no SA_RESTART: it ends a write */
    struct sigaction term = {.sa_handler = on_term};
    sigaction(SIGTERM, &term, NULL);
    sigaction(SIGINT, &term, NULL);
    struct sigaction stall_signal = {.sa_handler = on_stall, .sa_flags = SA_RESTART};
    sigaction(SIGUSR2, &stall_signal, NULL);
    run_camera();
    return 0;
}
