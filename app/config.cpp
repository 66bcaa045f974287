// The configuration file (see config.h).

#include "app/config.h"

#include "app/settings.h"

int read_config()
{
    reset_settings();
    return 0;
}
