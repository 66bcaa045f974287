// Stream URLs: which text is one, and how one is shown without its
// password.
#pragma once

#include <cstddef>
#include <string>

// Length of url's scheme when "://" follows it; 0 when url is no URL.
std::size_t url_scheme_length(const std::string &url);

// Whether text is a URL a stream source takes: a scheme (a letter, then
// letters, digits, '+', '-' or '.'), "://" and something after it.
bool is_stream_url(const std::string &text);

// Whether url's scheme is rtsp or rtsps, in any case.
bool is_rtsp_url(const std::string &url);

// url with the user name and password taken out of its authority (between
// "://" and the first '/', '?' or '#'; up to its last '@'), as "***":
// "rtsp://user:pass@cam/live" gives "rtsp://***@cam/live". A password that
// holds a '/' unencoded is taken out too, as long as what stands before it
// cannot be a host and port. Anything else is left as it is.
std::string masked_url(const std::string &url);
