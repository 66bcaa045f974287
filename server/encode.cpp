// Putting pictures on the wire in the framing asked for (see server.h).

#include "server/server.h"

#include <opencv2/imgcodecs.hpp>

#include <new>
#include <utility>

// Turns a picture into one message for the wire: a whole raw picture, the pixels that changed, or
// a JPEG or PNG image. encode_frame picks the path from the framing; for diff it goes through
// raw_diff_frame, which tries changes_frame first and falls back to a full frame. The one picture
// kept between calls is last_sent, what the viewer is taken to hold, so diff pictures must be
// encoded in the order they are sent. reset_encoder sets the options that the other functions
// read.
constexpr std::size_t RECORD_BYTES = 7;  // offset word and three bytes

void reset_encoder(frame_encoder &encoder, const server_options &options)
{
    encoder.framing = options.framing;
    encoder.codec = options.codec;
    encoder.quality = options.quality;
    encoder.full_share = options.full_share;
    encoder.last_sent.release();
}

// Drops the held picture but keeps framing, codec and quality; with nothing to compare against,
// the next diff frame is a whole picture.
void forget_viewer(frame_encoder &encoder)
{
    encoder.last_sent.release();
}

bool changes_frame(const cv::Mat &held, const cv::Mat &picture, int full_share, wire_frame &out)
{
    // Records only make sense on top of a picture of the same size, so a first picture or a new
    // size needs a full frame.
    if (held.empty() || held.size() != picture.size())
        return false;
    const std::vector<pixel_record> records = changed_pixels(held, picture);
    const std::size_t image_size = wire_row_bytes(picture.cols) * static_cast<std::size_t>(picture.rows);
    // The viewer takes a payload of image_size bytes or more for a full
    // frame (or refuses it), so the records with their lead must stay below.
    const std::size_t payload = (records.size() + 1) * RECORD_BYTES;
    // Integer arithmetic, the limit itself still allowed: at 640x480 and a share of 40, 122880
    // changed pixels pass this test and 122881 do not. No changes at all gives a frame without
    // records.
    if (records.size() * 100 > picture.total() * static_cast<std::size_t>(full_share) ||
        (!records.empty() && payload >= image_size))
        return false;
    out = applied_differential_frame(picture.cols, picture.rows, records);
    return true;
}

wire_frame raw_diff_frame(cv::Mat &last_sent, const cv::Mat &picture, int full_share, bool *sent_full)
{
    wire_frame frame;
    const bool full = !changes_frame(last_sent, picture, full_share, frame);
    if (full)
        frame = full_frame(picture);
    // Copied whichever kind of frame was made, so the next comparison starts from what this frame
    // leaves on the viewer's side.
    picture.copyTo(last_sent);
    if (sent_full)
        *sent_full = full;
    return frame;
}

// The picture as a JPEG or PNG file in memory. false when the encoder refuses.
static bool encode_image(const frame_encoder &encoder, const cv::Mat &picture, bytes &encoded)
{
    // OpenCV reports some failures by throwing; both kinds end as false, which encode_frame turns
    // into a message.
    try {
        if (encoder.codec == CODEC_PNG)
            return cv::imencode(".png", picture, encoded) && !encoded.empty();
        const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, encoder.quality};
        return cv::imencode(".jpg", picture, encoded, params) && !encoded.empty();
    } catch (const cv::Exception &) {
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

wire_frame passed_through_frame(const frame_encoder &encoder, const cv::Mat &jpeg)
{
    // total() counts elements, so this needs a continuous 8-bit Mat of one channel, such as
    // whole_jpeg() makes.
    bytes data(jpeg.data, jpeg.data + jpeg.total());
    return encoder.framing == FRAMING_COMPRESSED ? compressed_frame(std::move(data))
                                                 : multipart_frame(std::move(data), "image/jpeg");
}

int encode_frame(frame_encoder &encoder, const cv::Mat &picture, wire_frame &out, std::string &message)
{
    const std::string size = std::to_string(picture.cols) + "x" + std::to_string(picture.rows);
    if (encoder.framing == FRAMING_RAW || encoder.framing == FRAMING_DIFF) {
        if (picture.cols > MAX_PICTURE_SIDE || picture.rows > MAX_PICTURE_SIDE) {
            message = "picture " + size + " is larger than the 4096x4096 a raw frame carries "
                      "(use --size, or --framing compressed)";
            return 1;
        }
        out = encoder.framing == FRAMING_RAW ? full_frame(picture)
                                             : raw_diff_frame(encoder.last_sent, picture, encoder.full_share, nullptr);
        return 0;
    }

    bytes encoded;
    if (!encode_image(encoder, picture, encoded)) {
        message = std::string("the ") + (encoder.codec == CODEC_PNG ? "PNG" : "JPEG") +
                  " encoder refused picture " + size;
        return 1;
    }
    if (encoder.framing == FRAMING_COMPRESSED)
        out = compressed_frame(std::move(encoded));
    else
        out = multipart_frame(std::move(encoded), encoder.codec == CODEC_PNG ? "image/png" : "image/jpeg");
    return 0;
}
