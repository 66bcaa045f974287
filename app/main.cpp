// QuillvaneCli: shows the frames a camera server pushes, until ESC.
// Takes no arguments; the settings come from "QuillvaneCli.txt".

#include "app/client.h"
#include "app/window.h"

int main()
{
    window = &highgui_window();
    return run_client();
}
