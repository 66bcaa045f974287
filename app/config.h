// The configuration file "QuillvaneCli.txt".
#pragma once

constexpr const char *CONFIG_FILE_NAME = "QuillvaneCli.txt";

// The messages of the settings reader, printed on standard output.
extern const char MSG_FILE_NOT_FOUND[];          // no file to open: every setting keeps its default
extern const char MSG_INVALID_FILE[];            // once per value line missing, unparsable or led by '$'
extern const char MSG_FCLOSE_FAILED[];
extern const char MSG_INVALID_WIDTH[];           // videoimgwidth below 1 or above WINDOW_MAX_SIDE: default
extern const char MSG_INVALID_HEIGHT[];          // videoimgheight below 1 or above WINDOW_MAX_SIDE: default
extern const char MSG_INVALID_CAPTURE_PERIOD[];  // captureperiod below 0, back to its default

// Sets every setting to its default, then loads the settings from
// "QuillvaneCli.txt" in the working directory, reporting a missing file,
// missing or bad values and out-of-range sizes on standard output. Never
// fails: every setting ends with a usable value.
void read_config();
