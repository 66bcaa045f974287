// Encoded-image frames: compressed and multipart (see frames.h).
//
// A compressed frame carries rows x cols bytes of an encoded image behind
// the marker word; a multipart frame a short text part header whose
// Content-Length line gives the byte count. Either way the bytes are
// received straight into one matrix, decoded, and the picture becomes the
// display image in the padded row layout that raw frames address.

#include "frames/frames.h"

#include "base/settings.h"
#include "base/trace.h"
#include "frames/private_file.h"
#include "link/link.h"

#include <opencv2/imgcodecs.hpp>
#include <turbojpeg.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// JPEG through libjpeg-turbo's own interface
//
// Most cameras send JPEG, so it gets a path of its own: the picture is
// decoded straight into the padded rows of display_image when its size is
// unchanged, with no allocation and no copy. It gives the same pixels as the
// general decoder (the same library underneath), and for a picture cut
// short the rows that decoder reaches. Whatever this path does not take on
// as the general decoder would (EXIF orientation, CMYK, sizes past the
// general decoder's limits, other damage) goes to the general decoder,
// which then settles the outcome.

// The general decoder's default limits on a picture's size.
constexpr int DECODE_MAX_SIDE = 1 << 20;
constexpr std::int64_t DECODE_MAX_PIXELS = std::int64_t(1) << 30;

static bool is_jpeg(const unsigned char *data, std::size_t size)
{
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// What the markers before the image data tell: an APP1 "Exif" segment
// (the general decoder turns such pictures upright) and a progressive
// frame (whose rows come out only once all its scans are in).
struct jpeg_markers {
    bool exif = false;
    bool progressive = false;
};

static jpeg_markers scan_markers(const unsigned char *data, std::size_t size)
{
    jpeg_markers found;
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const unsigned char marker = data[at + 1];
        if (marker == 0xDA)  // start of scan: no more header segments
            break;
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (marker == 0xE1 && at + 10 <= size && std::memcmp(data + at + 4, "Exif", 4) == 0)
            found.exif = true;
        // SOF2, SOF6, SOF10, SOF14: the progressive frames.
        if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE)
            found.progressive = true;
        at += 2 + length;
    }
    return found;
}

// The one decompressor, made on first use. After a failure it is made
// anew: the library leaves a handle that has failed in a state that
// misreads the next header (every size 0).
static tjhandle jpeg_handle = nullptr;

static tjhandle jpeg_decoder()
{
    if (!jpeg_handle)
        jpeg_handle = tjInitDecompress();
    return jpeg_handle;
}

static bool jpeg_failed()
{
    tjDestroy(jpeg_handle);
    jpeg_handle = nullptr;
    return false;
}

// Whether the decode that just failed found nothing wrong but the end of the
// data: libjpeg's warning for it (its text is the library's own message,
// the same in every release) was the first and so the one kept.
static bool jpeg_cut_short(tjhandle decoder)
{
    return tjGetErrorCode(decoder) == TJERR_WARNING &&
           std::strcmp(tjGetErrorStr2(decoder), "Premature end of JPEG file") == 0;
}

// Decodes a JPEG into display_image. false when the general decoder must
// take the data instead (display_image may then hold a half-written picture
// of its old size, which is never shown unless a later decode replaces it).
//
// A picture cut short shows the rows decoded before its data ended and
// black below them, whatever the OpenCV release (whose own reader leaves
// those rows as it finds them: copies of its last row on 4.6, memory nobody
// cleared on 4.10). A progressive one has no such rows and goes to the
// general decoder, as does every other fault.
static bool decode_jpeg(const unsigned char *data, std::size_t size)
{
    if (!is_jpeg(data, size) || size > static_cast<std::size_t>(ULONG_MAX))
        return false;
    const jpeg_markers markers = scan_markers(data, size);
    if (markers.exif)
        return false;
    tjhandle decoder = jpeg_decoder();
    if (!decoder)
        return false;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colorspace) != 0)
        return jpeg_failed();
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || width <= 0 || height <= 0 ||
        width > DECODE_MAX_SIDE || height > DECODE_MAX_SIDE ||
        static_cast<std::int64_t>(width) * height > DECODE_MAX_PIXELS)
        return false;

    const bool in_place = width == display_image.width && height == display_image.height &&
                          display_image.image_data;
    bgr_image fresh;
    if (!in_place && !create_bgr_image(fresh, width, height))
        return false;
    bgr_image &target = in_place ? display_image : fresh;
    const unsigned long length = static_cast<unsigned long>(size);
    if (tjDecompress2(decoder, data, length, target.image_data, width, target.width_step, height, TJPF_BGR, 0) !=
        0) {
        // Any other damage, even what the library only warns about, is
        // left to the general decoder, whose way of filling in the gaps
        // decides what is shown.
        if (markers.progressive || !jpeg_cut_short(decoder))
            return jpeg_failed();
        // Again, stopping where the data ends, over a cleared picture.
        std::memset(target.image_data, 0, target.image_size);
        tjDecompress2(decoder, data, length, target.image_data, width, target.width_step, height, TJPF_BGR,
                      TJFLAG_STOPONWARNING);
        jpeg_failed();  // a handle stopped half-way is not used again
    }
    if (!in_place)
        display_image = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------------------
// Compressed frames

// The formats the viewer reads, by the signature at the start of the data:
// JPEG, PNG, BMP, TIFF, JPEG 2000 (file and code stream), PBM/PGM/PPM and
// Sun Raster, each tested exactly as the general decoder's own reader for
// it tests it. The general decoder knows more formats, and some of their
// readers end the process on data they cannot parse, so nothing else ever
// reaches it.
static bool is_known_format(const unsigned char *data, std::size_t size)
{
    static const struct {
        const char *bytes;
        std::size_t length;
    } signatures[] = {
        {"\xFF\xD8\xFF", 3},                                  // JPEG
        {"\x89PNG\r\n\x1A\n", 8},                              // PNG
        {"BM", 2},                                             // BMP
        {"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4},  // TIFF, BigTIFF
        {"\0\0\0\x0CjP  \r\n\x87\n", 12},                      // JPEG 2000 file
        {"\xFF\x4F\xFF\x51", 4},                                // JPEG 2000 code stream
        {"\x59\xA6\x6A\x95", 4},                                // Sun Raster
    };
    for (const auto &signature : signatures)
        if (size >= signature.length && std::memcmp(data, signature.bytes, signature.length) == 0)
            return true;
    // PBM, PGM, PPM: 'P', a digit from 1 to 6, white space.
    return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' && std::isspace(data[2]);
}

// Whether a reader outside the list could claim the data. The general
// decoder asks its readers in an order of its own, which differs between
// releases, and some look past the start: a JPEG 2000 code stream with
// "DICM" at offset 128 goes to the DICOM reader, which comes first. So data
// that any other reader would take is refused, whatever the order. Each
// test is that reader's own or a wider one (OpenCV 4.6 to 4.10); the
// decoder pads data shorter than its widest test with spaces, which none of
// these bytes is. The ones that a listed signature already rules out are
// here too, so that the list is whole.
static bool claimed_by_another_reader(const unsigned char *data, std::size_t size)
{
    static const struct {
        std::size_t offset;
        const char *bytes;
        std::size_t length;
    } claims[] = {
        {128, "DICM", 4},                              // DICOM (GDCM): any 128-byte preamble
        {0, "NITF", 4}, {140, "DTED", 4},              // GDAL: NITF, DTED
        {3, "\x9D\x01\x2A", 3},                        // WebP: a bare VP8 stream's start code
        {0, "RIFF", 4}, {0, "VP8", 3}, {0, "\x2F", 1},  // WebP: its container, chunks, bare VP8L
        {4, "ftyp", 4},                                // AVIF (ISO base media file)
        {0, "#?RGBE", 6}, {0, "#?RADIANCE", 10},       // Radiance HDR
        {0, "PF", 2}, {0, "Pf", 2}, {0, "P7", 2},      // PFM, PAM
        {0, "\x76\x2F\x31\x01", 4},                    // OpenEXR
    };
    for (const auto &claim : claims)
        if (size >= claim.offset + claim.length &&
            std::memcmp(data + claim.offset, claim.bytes, claim.length) == 0)
            return true;
    return false;
}

// Hands out storage cleared first, so that whatever part of a picture a
// reader leaves unwritten (data cut short) shows black, the same every
// time. The storage itself is the standard allocator's, and goes back to it.
struct cleared_allocator final : cv::MatAllocator {
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, std::size_t *step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        cv::UMatData *u = cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u && !data)
            std::memset(u->data, 0, u->size);
        return u;
    }
    bool allocate(cv::UMatData *u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
    }
    void deallocate(cv::UMatData *u) const override
    {
        cv::Mat::getStdAllocator()->deallocate(u);
    }
};

static cv::Mat decode_cleared(const cv::Mat &encoded)
{
    static cleared_allocator cleared;
    cv::Mat decoded;
    decoded.allocator = &cleared;
    return cv::imdecode(encoded, cv::IMREAD_COLOR, &decoded);
}

// Decodes the bytes and makes the picture display_image. false when the
// decoder refuses the data, in whatever way it reports it, or memory runs
// out; the run then ends and display_image is not shown again.
static bool decode_into_display_image(const cv::Mat &encoded)
{
    if (!is_known_format(encoded.data, encoded.total()) || claimed_by_another_reader(encoded.data, encoded.total()))
        return false;
    if (decode_jpeg(encoded.data, encoded.total()))
        return true;
    try {
        // The decoder gives no result code when it cannot tell the format:
        // an empty image is its only sign of failure, so it always decodes
        // into a fresh image.
        cv::Mat decoded = needs_file_decoder(encoded.data, encoded.total())
                              ? decode_through_private_file(encoded.data, encoded.total())
                              : decode_cleared(encoded);
        if (decoded.empty() || decoded.type() != CV_8UC3)
            return false;
        return install_decoded_image(display_image, decoded);
    } catch (const cv::Exception &) {
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

int receive_encoded_frame(int rows, int cols)
{
    if (rows < 0 || cols < 0) {
        print_message(MSG_BAD_COMPRESSION);
        return 1;
    }
    // The byte count must fit the receive loop's signed 32-bit length; the
    // matrix refuses no columns at all.
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    if (cols == 0 || count > INT_MAX) {
        print_message(MSG_CREATE_MAT_FAILED);
        return 1;
    }
    cv::Mat encoded;
    try {
        encoded.create(1, static_cast<int>(count), CV_8UC1);
    } catch (const cv::Exception &) {
        print_message(MSG_CREATE_MAT_FAILED);
        return 1;
    }
    if (recv_exact(encoded.data, static_cast<int>(count)) != LINK_OK)
        return 1;
    trace(TRACE_RECEIVED);
    if (count == 0 || !decode_into_display_image(encoded)) {
        print_message(MSG_DECODE_FAILED);
        return 1;
    }
    if (display_image.width == settings.videoimgwidth && display_image.height == settings.videoimgheight)
        return 0;
    return adopt_frame_size();
}

// ---------------------------------------------------------------------------
// Multipart frames

constexpr int PART_HEADER_AREA = 2048;
constexpr int PART_HEADER_BLOCK = 41;  // read as one block before the CR search
constexpr int PART_HEADER_TAIL = 3;    // the bytes after the CR, not examined
static const char CONTENT_LENGTH[] = "Content-Length";

int receive_multipart_frame()
{
    // At most 41 + 10 + 3 bytes are ever written: the text always ends in NUL.
    char area[PART_HEADER_AREA] = {};
    if (recv_exact(area, PART_HEADER_BLOCK) != LINK_OK)
        return 1;
    if (recv_through_cr(reinterpret_cast<unsigned char *>(area) + PART_HEADER_BLOCK) != LINK_OK)
        return 1;
    if (recv_exact(area + std::strlen(area), PART_HEADER_TAIL) != LINK_OK)
        return 1;

    const char *name = std::strstr(area, CONTENT_LENGTH);
    if (!name)
        return 1;
    const char *colon = name + sizeof CONTENT_LENGTH - 1;
    int length = 0;
    if (*colon != ':' || !parse_decimal(colon + 1, &length))
        return 1;
    return receive_encoded_frame(1, length);
}
