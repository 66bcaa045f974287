// Text in and out (see text.h).

#include "base/text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

void print_message(const char *message)
{
    // Through "%s", a '%' inside the message prints as itself.
    std::printf("%s", message);
    std::fflush(stdout);
}

bool parse_decimal(const char *text, int *value)
{
    char *end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    // A 64-bit long holds "3000000000" whole, so it is cut to 2147483647 here; a 32-bit long is
    // already stopped there by strtol.
    if (number > INT_MAX)
        number = INT_MAX;
    if (number < INT_MIN)
        number = INT_MIN;
    *value = static_cast<int>(number);
    return true;
}
