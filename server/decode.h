// A network stream's video decoded by libavcodec from its packets, with the
// least delay, and made BGR by libswscale.
#pragma once

#include "server/picture.h"

struct stream_reader;

// Opens libavcodec's decoder for the open stream's video (reader.packets),
// set for the least delay. false, nothing left open, when libavcodec has no
// decoder for it or the decoder does not open.
bool open_decoder(stream_reader &reader);

// Closes the decoder and the conversion. Safe to call again.
void close_decoder(stream_reader &reader);

// The stream's next picture, decoded, as BGR at the size asked for
// (reader.width x reader.height; 0: its own). A packet that does not decode
// (damaged or lost on the way) is passed over: the decoder mends the
// picture from the next that does. false when the stream ended or failed,
// or no picture came within STREAM_READ_TIMEOUT_MS.
bool read_decoded(stream_reader &reader, source_picture &picture);
