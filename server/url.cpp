// Stream URLs (see url.h).

#include "server/url.h"

#include <algorithm>
#include <cctype>

std::size_t url_scheme_length(const std::string &url)
{
    const std::size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return 0;
    for (std::size_t i = 1; i < end; i++) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return end;
}

bool is_stream_url(const std::string &text)
{
    const std::size_t scheme = url_scheme_length(text);
    return scheme > 0 && text.size() > scheme + 3;
}

bool is_rtsp_url(const std::string &url)
{
    std::string name = url.substr(0, url_scheme_length(url));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "rtsp" || name == "rtsps";
}

static bool all_digits(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether an authority without '@' reads as a host and perhaps a port:
// "cam", "cam:554", "[::1]:554". "user:pa" cannot, as "pa" is no port.
static bool is_host_and_port(const std::string &authority)
{
    std::size_t port_from = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        if (close + 1 == authority.size())
            return true;
        if (authority[close + 1] != ':')
            return false;
        port_from = close + 2;
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string::npos)
            return true;
        port_from = colon + 1;
    }
    return all_digits(authority.substr(port_from));
}

std::string masked_url(const std::string &url)
{
    const std::size_t scheme = url_scheme_length(url);
    if (scheme == 0)
        return url;
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string authority = url.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        at += start;
    // A password with a '/', '?' or '#' in it, unencoded, ends the authority
    // early; what stands before that is then no host. Everything up to the
    // last '@' goes: better a host hidden than a password shown.
    else if (end < url.size() && !is_host_and_port(authority))
        at = url.rfind('@');
    if (at == std::string::npos || at == start)
        return url;
    return url.substr(0, start) + "***" + url.substr(at);
}
