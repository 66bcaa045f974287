// QuillvaneSrv: the camera server the Quillvane viewer connects to.
// Run with --help for the flags.

#include "server/server.h"

int main(int argc, char **argv)
{
    return server_main(argc, argv);
}
