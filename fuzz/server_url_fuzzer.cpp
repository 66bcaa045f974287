// libFuzzer target: masked_url() (server/capture.h), which takes the user
// name and password out of a stream's URL before any line shows it.
//
// The input is a URL, in which the first 0x01 byte, when an '@' follows it,
// marks where the user info ends: the byte is taken out, and what stands
// between "://" and that '@' is the secret the URL carries. Checked for
// every input:
//
// - the result is the URL as it came, or its scheme and "://", then "***",
//   then the URL from one of its '@' on: nothing is added, nothing after
//   the user info is changed;
// - a URL without a scheme is left as it is; masking a masked URL changes
//   nothing;
// - the user info marked is never shown: the result keeps nothing of the
//   URL before the marked '@'. The one exception is the one the contract
//   names: a user info holding a '/', '?' or '#' unencoded, where what
//   stands before that character reads as a host and a port (then it is
//   one, and the rest is the path).

#include "server/capture.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char USER_INFO_END = '\x01';

// Where what follows "://" starts, when text begins with a scheme (a letter,
// then letters, digits, '+', '-' or '.') and "://"; 0 otherwise.
std::size_t after_scheme(const std::string &text)
{
    const std::size_t mark = text.find("://");
    if (mark == std::string::npos || mark == 0)
        return 0;
    for (std::size_t i = 0; i < mark; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool letter = std::isalpha(c) != 0;
        if (!(letter || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))))
            return 0;
    }
    return mark + 3;
}

bool digits_only(const std::string &text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port", the port digits only.
bool reads_as_host_and_port(const std::string &text)
{
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = text.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && digits_only(rest.substr(1)));
    }
    const std::size_t colon = text.rfind(':');
    return colon == std::string::npos || digits_only(text.substr(colon + 1));
}

[[noreturn]] void wrong(const char *what, const std::string &url, const std::string &shown)
{
    std::fprintf(stderr, "server_url: %s\n  url   %s\n  shown %s\n", what, url.c_str(), shown.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    std::size_t secret_end = url.find(USER_INFO_END);
    if (secret_end != std::string::npos) {
        url.erase(secret_end, 1);
        if (secret_end >= url.size() || url[secret_end] != '@')
            secret_end = std::string::npos;
    }

    const std::string shown = masked_url(url);
    const std::size_t start = after_scheme(url);
    if (start == 0) {
        if (shown != url)
            wrong("a text without a scheme was changed", url, shown);
        return 0;
    }

    // ---- The shape: url, or url[0, start) "***" url[kept, end) at an '@'.
    std::size_t kept = std::string::npos;
    if (shown == url && url.compare(start, 4, "***@") == 0)
        kept = start + 3;  // masked already
    else if (shown != url) {
        if (shown.size() < start + 3 || shown.compare(0, start, url, 0, start) != 0 ||
            shown.compare(start, 3, "***") != 0)
            wrong("the result is not the scheme, \"***\" and the rest", url, shown);
        const std::size_t tail = shown.size() - start - 3;
        if (tail > url.size() - start)
            wrong("the result is longer than the URL masked", url, shown);
        kept = url.size() - tail;
        if (kept <= start || url[kept] != '@' || shown.compare(start + 3, tail, url, kept, tail) != 0)
            wrong("the result does not go on with the URL from one of its '@'", url, shown);
    }
    if (masked_url(shown) != shown)
        wrong("masking the result changes it again", url, shown);

    // ---- The secret marked.
    if (secret_end == std::string::npos || secret_end <= start)
        return 0;
    const std::size_t authority_end = url.find_first_of("/?#", start);
    if (authority_end < secret_end) {
        const std::string before = url.substr(start, authority_end - start);
        const std::size_t at = before.rfind('@');
        if (reads_as_host_and_port(at == std::string::npos ? before : before.substr(at + 1)))
            return 0;  // the exception: by the URL's syntax this is a host, and the rest a path
    }
    if (kept == std::string::npos || kept < secret_end)
        wrong("the user name or password is shown", url, shown);
    return 0;
}
