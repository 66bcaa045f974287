// Text in and out, shared by the settings reader, the link and the frame
// stream: the messages on standard output and the one decimal reader.
#pragma once

// Prints one message on standard output, as it stands, and flushes it so
// that it is out before the process ends or waits.
void print_message(const char *message);

// Reads a decimal integer as "%d" does (white space, an optional sign,
// digits) from text. A number beyond the int range is held at that range's
// limit. false, and *value untouched, when no digit follows.
bool parse_decimal(const char *text, int *value);
