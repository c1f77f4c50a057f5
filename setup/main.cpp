// The firmware update utility: one modal dialog; the program ends when it closes.
#include "forms/form.h"
#include "kernel/limits.h"
#include "setup/setup_dialog.h"

int main(int argc, char** argv) {
    (void)argc, (void)argv;
    // A file that cannot grow fails its write instead of killing the utility mid-update.
    kernel::WritesPastTheFileSizeLimitFail();
    setup::SetupDialog dialog;
    dialog.Show(forms::vbModal);
    return 0;
}
