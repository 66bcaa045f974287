// The configuration file "QuillvaneCli.txt".
#pragma once

constexpr const char *CONFIG_FILE_NAME = "QuillvaneCli.txt";

// Sets every setting to its default, then loads the settings from
// "QuillvaneCli.txt" in the working directory, reporting a missing file,
// missing or bad values and out-of-range sizes on standard output. Never
// fails: every setting ends with a usable value. Returns 0.
int read_config();
