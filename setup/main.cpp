// The firmware update utility: one modal dialog; the program ends when it closes.
#include <cstdio>

#include "forms/form.h"
#include "kernel/limits.h"
#include "setup/setup_dialog.h"

int main(int argc, char** argv) {
    (void)argc, (void)argv;
    // A file that cannot grow fails its write instead of killing the utility mid-update.
    kernel::WritesPastTheFileSizeLimitFail();
    setup::SetupDialog dialog;
    // Without a display the dialog is drawn offscreen, where nobody can press its buttons: a
    // terminal would show a program that seems to hang. It says so once, and how to end it.
    if (forms::OffscreenForLackOfDisplay())
        std::fputs("setup: there is no display, so the update dialog runs offscreen where nobody can see or press "
                   "it; start setup on a desktop (with DISPLAY set) to update, and press Ctrl-C to end it.\n",
                   stderr);
    dialog.Show(forms::vbModal);
    return 0;
}
