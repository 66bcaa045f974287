// fuzz_seeds DIR: writes the seed corpora of the fuzz targets into
// DIR/<target>/, built from the wire module and the image encoder, so that no
// binary seed is kept in the repository.
//
// frame_stream: valid streams of every framing, as the client sees them
// after start-up at 16 x 8: raw full frames of odd and even widths,
// differential frames, header-only size changes, compressed and multipart
// images in every format the encoder writes, listed signatures that carry
// another reader's signature at its offset, and sequences that change the
// size from frame to frame across framings. compressed_frame and
// multipart_frame: the same streams that begin with such a frame, without
// the mark the target sends itself. config: settings files. server_jpeg:
// JPEG pictures as cameras and streams send them (with and without their
// Huffman tables, progressive, with restart markers, fill bytes, comments,
// cut short). server_url: stream URLs with and without user names and
// passwords. server_options: command lines of the camera server.

#include "wire/wire.h"

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A picture that differs from pixel to pixel and from seed to seed.
cv::Mat picture(int width, int height, int seed)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(x * 16 + seed),
                                                  static_cast<unsigned char>(y * 24 + seed * 3),
                                                  static_cast<unsigned char>((x + y) * 8 + seed * 7));
    return image;
}

// The picture with a few pixels changed.
cv::Mat touched(const cv::Mat &before, int seed)
{
    cv::Mat after = before.clone();
    for (int i = 0; i < 5; i++) {
        const int x = (seed + i * 7) % after.cols;
        const int y = (seed + i * 3) % after.rows;
        after.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(i * 50), 255, static_cast<unsigned char>(seed));
    }
    return after;
}

// The encoded bytes, or none when this build of the encoder lacks the format.
bytes encoded(const cv::Mat &image, const std::string &extension, std::vector<int> params = {})
{
    std::vector<unsigned char> out;
    try {
        if (!cv::haveImageWriter(extension) || !cv::imencode(extension, image, out, params))
            return {};
    } catch (const cv::Exception &) {
        return {};
    }
    return bytes(out.begin(), out.end());
}

cv::Mat grey(const cv::Mat &bgr)
{
    cv::Mat one(bgr.rows, bgr.cols, CV_8UC1);
    for (int y = 0; y < bgr.rows; y++)
        for (int x = 0; x < bgr.cols; x++)
            one.at<unsigned char>(y, x) = bgr.at<cv::Vec3b>(y, x)[1];
    return one;
}

struct seed_set {
    std::string directory;
    int written = 0;
};

void write_seed(seed_set &set, const std::string &name, const bytes &content)
{
    const std::string path = set.directory + "/" + name;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(content.data(), 1, content.size(), file) != content.size() || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    set.written++;
}

bytes stream(const std::vector<wire_frame> &frames)
{
    bytes out;
    for (const wire_frame &frame : frames) {
        const bytes one = frame.joined();
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// A stream whose first frame is compressed or multipart, less that frame's
// mark of mark_size bytes, for the targets that send the mark themselves.
bytes without_mark(const bytes &content, std::size_t mark_size)
{
    return bytes(content.begin() + static_cast<std::ptrdiff_t>(mark_size), content.end());
}

std::string make_directory(const std::string &root, const std::string &name)
{
    const std::string path = root + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
}

bytes text(const char *content)
{
    return bytes(content, content + std::strlen(content));
}

// Arguments as the server_options target reads them: each ended by a NUL,
// the last by the end.
bytes arguments(const std::vector<std::string> &list)
{
    bytes out;
    for (std::size_t i = 0; i < list.size(); i++) {
        if (i)
            out.push_back(0);
        out.insert(out.end(), list[i].begin(), list[i].end());
    }
    return out;
}

// A JPEG's segments from its start marker to its first scan header, as
// offsets of their markers; the scan header's is last. Empty when they
// cannot be followed.
std::vector<std::size_t> jpeg_segments(const bytes &jpeg)
{
    std::vector<std::size_t> at;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        at.push_back(i);
        if (jpeg[i + 1] == 0xDA)
            return at;
        i += 2 + (static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return {};
}

// The JPEG without its Huffman table segments, as USB cameras send it.
bytes without_tables(const bytes &jpeg)
{
    const std::vector<std::size_t> at = jpeg_segments(jpeg);
    if (at.empty())
        return {};
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (std::size_t k = 0; k + 1 < at.size(); k++)
        if (jpeg[at[k] + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at[k]),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(at[k + 1]));
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at.back()), jpeg.end());
    return out;
}

// The JPEG with a fill byte (0xFF) ahead of each segment's marker, two
// ahead of the first.
bytes with_fill(const bytes &jpeg)
{
    const std::vector<std::size_t> at = jpeg_segments(jpeg);
    bytes out = jpeg;
    for (std::size_t k = at.size(); k-- > 0;)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at[k]), k == 0 ? 2 : 1, 0xFF);
    return at.empty() ? bytes() : out;
}

// The JPEG with what is given put in ahead of its segment number k (0: the
// first after the start marker; the last: the scan header).
bytes inserted_before(const bytes &jpeg, std::size_t k, const bytes &what)
{
    const std::vector<std::size_t> at = jpeg_segments(jpeg);
    if (k >= at.size())
        return {};
    bytes out = jpeg;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at[k]), what.begin(), what.end());
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    seed_set any{make_directory(root, "frame_stream")};
    seed_set compressed{make_directory(root, "compressed_frame")};
    seed_set multipart{make_directory(root, "multipart_frame")};
    seed_set config{make_directory(root, "config")};
    seed_set server_jpeg{make_directory(root, "server_jpeg")};
    seed_set server_url{make_directory(root, "server_url")};
    seed_set server_options{make_directory(root, "server_options")};

    // ---- Raw frames, from the start-up size 16 x 8.
    const cv::Mat start = picture(16, 8, 1);
    write_seed(any, "raw_full_16x8", stream({full_frame(start)}));
    write_seed(any, "raw_full_odd_5x3", stream({full_frame(picture(5, 3, 2))}));
    write_seed(any, "raw_full_odd_7x2_then_diff",
               stream({full_frame(picture(7, 2, 3)),
                       applied_differential_frame(7, 2, changed_pixels(picture(7, 2, 3), touched(picture(7, 2, 3), 3)))}));
    write_seed(any, "raw_diff_16x8", stream({applied_differential_frame(16, 8, changed_pixels(start, touched(start, 4)))}));
    write_seed(any, "raw_full_even_4x4_diff_last_byte",
               stream({full_frame(picture(4, 4, 5)),
                       differential_frame(4, 4, {{0, 1, 2, 3}, {12 * 4 - 3, 9, 9, 9}, {13, 7, 7, 7}})}));
    write_seed(any, "raw_header_only_resize",
               stream({raw_frame(12, 9, 9, {}), full_frame(picture(9, 9, 6)), raw_frame(0, 3, 1, {})}));
    write_seed(any, "raw_sizes_1x1_2x2_3x5_0x0_4x1",
               stream({full_frame(picture(1, 1, 7)), full_frame(picture(2, 2, 8)), full_frame(picture(3, 5, 9)),
                       raw_frame(12, 0, 0, {}), full_frame(picture(4, 1, 10))}));

    // ---- Encoded frames, in every format this encoder writes.
    struct format {
        const char *name;
        bytes data;
    };
    const cv::Mat small = picture(9, 5, 11);
    const std::vector<format> formats = {
        {"jpeg_16x8", encoded(start, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 80})},
        {"png_9x5", encoded(small, ".png")},
        {"png_grey_9x5", encoded(grey(small), ".png")},
        {"bmp_6x6", encoded(picture(6, 6, 12), ".bmp")},
        {"ppm_5x4", encoded(picture(5, 4, 13), ".ppm")},
        {"pgm_5x4", encoded(grey(picture(5, 4, 13)), ".pgm")},
        {"tiff_7x3", encoded(picture(7, 3, 14), ".tiff")},
        {"ras_3x3", encoded(picture(3, 3, 15), ".ras")},
        {"jp2_32x32", encoded(picture(32, 32, 16), ".jp2")},
        {"webp_8x4", encoded(picture(8, 4, 17), ".webp")},
        {"hdr_4x3", encoded(picture(4, 3, 22), ".hdr")},
        {"pfm_3x2", encoded(picture(3, 2, 23), ".pfm")},
        {"pam_4x2", encoded(picture(4, 2, 24), ".pam")},
    };
    for (const format &f : formats) {
        if (f.data.empty()) {
            std::fprintf(stderr, "fuzz_seeds: no encoder for %s, skipped\n", f.name);
            continue;
        }
        const bytes one = stream({compressed_frame(f.data)});
        write_seed(any, std::string("compressed_") + f.name, one);
        write_seed(compressed, f.name, without_mark(one, 4));
        const bytes part = stream({multipart_frame(f.data, "image/x")});
        write_seed(any, std::string("multipart_") + f.name, part);
        write_seed(multipart, f.name, without_mark(part, 12));
    }
    // ---- Listed signatures carrying another reader's signature at its
    // offset (each refused): where the general decoder's order of asking
    // its readers decides which one runs.
    struct claim {
        const char *name;
        std::size_t offset;
        std::string bytes;
    };
    const claim claims[] = {
        {"dicom_at_128", 128, "DICM"},
        {"dted_at_140", 140, "DTED"},
        {"vp8_start_code_at_3", 3, "\x9D\x01\x2A"},
        {"ftyp_at_4", 4, "ftyp"},
    };
    const std::vector<format> listed = {
        {"j2k_codestream", bytes{0xFF, 0x4F, 0xFF, 0x51}},
        {"jp2", formats[8].data},
        {"png", formats[1].data},
        {"bmp", formats[3].data},
        {"tiff", formats[6].data},
    };
    for (const format &f : listed)
        for (const claim &c : claims) {
            if (f.data.empty())
                continue;
            bytes data = f.data;
            if (data.size() < c.offset + c.bytes.size())
                data.resize(c.offset + c.bytes.size(), 0);
            std::memcpy(data.data() + c.offset, c.bytes.data(), c.bytes.size());
            const std::string name = std::string(f.name) + "_" + c.name;
            const bytes one = stream({compressed_frame(data)});
            write_seed(any, "compressed_" + name, one);
            write_seed(compressed, name, without_mark(one, 4));
            const bytes part = stream({multipart_frame(data, "image/x")});
            write_seed(any, "multipart_" + name, part);
            write_seed(multipart, name, without_mark(part, 12));
        }

    // The same bytes as a matrix of two rows (a trailing byte makes the
    // count even; decoders ignore what follows the image).
    bytes even = formats[1].data;
    if (even.size() % 2 != 0)
        even.push_back(0);
    const bytes two_rows = stream({compressed_frame(even, 2)});
    write_seed(any, "compressed_png_two_rows", two_rows);
    write_seed(compressed, "png_two_rows", without_mark(two_rows, 4));

    // ---- Size changes across framings, each frame applied to the last.
    const cv::Mat twelve = picture(12, 12, 18);
    const bytes jpeg12 = encoded(twelve, ".jpg");
    const bytes bmp6 = formats[3].data;
    const bytes mixed_tail = stream({
        applied_differential_frame(9, 5, changed_pixels(small, touched(small, 19))),
        multipart_frame(jpeg12),
        full_frame(twelve),
        applied_differential_frame(12, 12, changed_pixels(twelve, touched(twelve, 20))),
        raw_frame(12, 3, 3, {}),
        compressed_frame(bmp6),
        full_frame(picture(6, 6, 21)),
    });
    bytes mixed = stream({full_frame(start), compressed_frame(formats[1].data)});
    mixed.insert(mixed.end(), mixed_tail.begin(), mixed_tail.end());
    write_seed(any, "mixed_sizes_all_framings", mixed);

    bytes from_compressed = stream({compressed_frame(formats[1].data)});
    from_compressed.insert(from_compressed.end(), mixed_tail.begin(), mixed_tail.end());
    write_seed(compressed, "mixed_sizes_all_framings", without_mark(from_compressed, 4));

    bytes from_multipart = stream({multipart_frame(formats[1].data, "image/png")});
    from_multipart.insert(from_multipart.end(), mixed_tail.begin(), mixed_tail.end());
    write_seed(multipart, "mixed_sizes_all_framings", without_mark(from_multipart, 12));

    // ---- Settings files.
    write_seed(config, "all_eight", text("127.0.0.1\n27254\n640\n480\n5\n0\n0\n0\n"));
    write_seed(config, "comments_crlf_signs",
               text("% settings\r\n# address\r\n// port next\r\n10.0.0.7 trailing words\r\n  9000\r\n"
                    "+320\r\n\t240\r\n-1\r\n-1500\r\n1\r\n1\r\nnever read\r\n"));
    write_seed(config, "dollar_empty_and_bad_lines",
               text("$192.168.1.2\n\n$12\nwide\n0\n2147483648\n-2147483649\n//x\n 7 \n"));
    std::string long_line(300, 'a');
    write_seed(config, "long_line_split", text((long_line + "\n" + std::string(254, '9') + "1\n12\n").c_str()));

    // ---- A camera's JPEG pictures, for the server's pass-through checks.
    const bytes baseline = encoded(start, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 80});
    const bytes restarts = encoded(picture(32, 16, 25), ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
    const std::vector<format> pictures = {
        {"baseline_16x8", baseline},
        {"grey_9x5", encoded(grey(small), ".jpg")},
        {"progressive_16x8", encoded(start, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"optimised_16x8", encoded(start, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1})},
        {"restarts_32x16", restarts},
        {"no_tables_16x8", without_tables(baseline)},
        {"no_tables_restarts_32x16", without_tables(restarts)},
        {"fill_bytes_before_markers", with_fill(baseline)},
        {"no_tables_fill_bytes", with_fill(without_tables(baseline))},
        {"standalone_marker_first", inserted_before(without_tables(baseline), 0, {0xFF, 0x01})},
        {"comment_holding_markers",
         inserted_before(without_tables(baseline), 0,
                         {0xFF, 0xFE, 0x00, 0x0F, 0xFF, 0xDA, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x7F, 0xFF, 0x7F, 0xFF,
                          0x01, 0x11})},
        {"cut_short", bytes(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(baseline.size() * 2 / 3))},
        {"bytes_after_the_end", [&] {
             bytes b = baseline;
             b.insert(b.end(), {0x00, 0xFF, 0xD8, 0x12});
             return b;
         }()},
    };
    for (const format &f : pictures) {
        if (f.data.empty()) {
            std::fprintf(stderr, "fuzz_seeds: no JPEG for %s, skipped\n", f.name);
            continue;
        }
        write_seed(server_jpeg, f.name, f.data);
    }

    // ---- Stream URLs; 0x01 marks the '@' that ends the user info.
    const char *const urls[][2] = {
        {"password", "rtsp://user:pass\x01@10.0.0.5:554/live"},
        {"user_only", "rtsp://user\x01@cam/live"},
        {"at_in_password", "https://user:p@ss\x01@cam.example/video.mjpg"},
        {"slash_in_password", "rtsp://user:pa/ss\x01@cam/live"},
        {"query_in_password", "rtsp://user:pa?ss\x01@cam/live?x=1#top"},
        {"mail_user", "rtsp://me@mail.example:secret\x01@192.168.1.5/stream"},
        {"mail_user_slash_in_password", "rtsp://me@mail.example:se/cret\x01@192.168.1.5/stream"},
        {"password_only", "rtmp://:only-password\x01@cam/app"},
        {"v6_host", "http://admin:admin\x01@[fe80::1]:8080/video.mjpg"},
        {"no_user", "rtsp://cam:554/live"},
        {"at_in_path", "http://[::1]:8080/a@b"},
        {"at_in_query", "http://cam/snap?mail=me@example.org"},
        {"udp_group", "udp://@:1234"},
        {"no_url", "not a url user:pass@cam"},
    };
    for (const auto &url : urls)
        write_seed(server_url, url[0], text(url[1]));

    // ---- Command lines; "\x01" and a place name a flag by where it
    // stands (see the target).
    const std::vector<std::pair<const char *, std::vector<std::string>>> lines = {
        {"stream_compressed", {"--source", "rtsp://user:pass@cam/live", "--framing", "compressed", "--codec", "jpeg",
                               "--size", "640x480"}},
        {"equals_signs", {"--port=0", "--fps=0", "--frames=100", "--prepare", "--quality=100", "--full-share=0"}},
        {"udp", {"--udp", "--datagram-size", "512", "--udp-rate", "1000", "--udp-gap", "0", "--max-viewers", "64"}},
        {"images", {"--source", "images:a.png,b.jpg,folder", "--loop", "--quiet", "--codec", "jpg"}},
        {"camera", {"--source", "camera:0", "--size", "4096x4096", "--rtsp-udp", "--repeat", "100"}},
        {"file_url", {"--source", "file:file://clip.mp4", "--address", "0.0.0.0"}},
        {"stamps", {"--stamp-log", "/tmp/stamps", "--address", "127.0.0.1", "--framing", "diff"}},
        {"file", {"--source=file:clip.avi", "--frames", "9223372036854775807", "--fps", "1000"}},
        {"help", {"--fps", "25", "-h"}},
        {"version", {"--version"}},
        {"bad_value", {"--quality", "101"}},
        {"by_place", {"\x01\x01pattern", "\x02\x05png", "\x01\x07" "85", "\x02\x0a" "255.255.255.255"}},
    };
    for (const auto &line : lines)
        write_seed(server_options, line.first, arguments(line.second));

    std::printf("fuzz_seeds: %d frame_stream, %d compressed_frame, %d multipart_frame, %d config, %d server_jpeg, "
                "%d server_url, %d server_options seeds in %s\n",
                any.written, compressed.written, multipart.written, config.written, server_jpeg.written,
                server_url.written, server_options.written, root.c_str());
    return 0;
}
