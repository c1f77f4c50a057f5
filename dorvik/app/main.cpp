// Dorvik: the Lumarel 460's mixer panel, living in the notification area.
#include "app/main_window.h"
#include "kernel/limits.h"

int main() {
    // A settings file that cannot grow fails its write instead of killing the panel.
    kernel::WritesPastTheFileSizeLimitFail();
    return dorvik::WinMain();
}
