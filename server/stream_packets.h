// A network stream read as packets through libavformat: opened with the
// options that keep it from holding pictures back, its JPEG pictures taken
// whole, and FFmpeg asked why one does not open.
#pragma once

#include "server/picture.h"

#include <string>

struct stream_reader;

// FFmpeg's options for a stream at url ("key;value|key;value"): for
// rtsp:// not to wait for lost packets nor put late ones in order, over
// TCP or (rtsp_udp) UDP; nothing for the others.
std::string ffmpeg_stream_options(const std::string &url, bool rtsp_udp);

// Opens reader.url into reader.packets with options and then the user's
// own OPENCV_FFMPEG_CAPTURE_OPTIONS (so that the user's win), signals
// blocked so that no thread libavformat starts (udp://'s receiver) takes
// one. true when it opens and holds a video, with the video's size in
// width x height and jpeg telling whether it is Motion-JPEG. false, nothing
// left open, otherwise. Gives up at reader.stopping or after
// STREAM_OPEN_TIMEOUT_MS.
bool open_packets(stream_reader &reader, const std::string &options, int &width, int &height, bool &jpeg);

// Closes the stream and its decoder. Safe to call again.
void close_packets(stream_reader &reader);

// Sets when libavformat's call in progress gives up: milliseconds from now.
void set_deadline(stream_reader &reader, int milliseconds);

// The stream's next JPEG picture, whole (PICTURE_JPEG). A picture cut short
// or damaged (a packet lost on the way) is passed over. false when the
// stream ended or failed, or no whole picture came within
// STREAM_READ_TIMEOUT_MS.
bool read_packet(stream_reader &reader, source_picture &picture);

// Why the stream at url does not open, asked of FFmpeg directly with the
// same options: refused, 404, 401, no video ... The URL never goes into
// the text.
std::string open_fault(const std::string &url, const std::string &options);

// "no answer within 10 s".
std::string no_answer();
