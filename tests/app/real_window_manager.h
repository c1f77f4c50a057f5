// A person's own window manager (openbox, icewm) on a test's X server (see x_server.h), started
// and ended by the test, and what it shows of a program's window, read from the server: the
// window inside, the frame around it (_NET_FRAME_EXTENTS, title bar included) and the screen's
// usable area (_NET_WORKAREA). Unlike the tests' own framing window manager, a real one reads
// the programs' hints and requests in its own order and time, which is where a window placed
// by its frame's corner can go wrong.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/real_time.h"

// The X headers come last: they define macros (None, Bool, Status ...) that other names collide with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace imagelifttest {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// A window manager process on `display`; paused (SIGSTOP) and resumed on request, ended with
// the object.
class RealWindowManager {
public:
    RealWindowManager(const std::string& program, const std::string& display) : display_(display) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RealWindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            testing_support::Breathe(10);
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    RealWindowManager(const RealWindowManager&) = delete;
    RealWindowManager& operator=(const RealWindowManager&) = delete;

    // Waits (real time, at most timeoutMs) until the window manager says it manages the screen
    // (_NET_SUPPORTING_WM_CHECK on the root window).
    bool WaitUntilManaging(int timeoutMs = 20000) const {
        Display* d = XOpenDisplay(display_.c_str());
        if (!d) return false;
        bool managing = false;
        const int64_t start = testing_support::RealNow();
        while (!managing && testing_support::RealMsSince(start) < timeoutMs) {
            int status = 0;
            if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) break;
            managing = !Cardinals(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
            if (!managing) testing_support::Breathe(20);
        }
        XCloseDisplay(d);
        return managing;
    }

    // As a window manager that is busy or stopped: the programs' requests wait in the server.
    void Pause() { ::kill(pid_, SIGSTOP); }
    void Resume() { ::kill(pid_, SIGCONT); }

    // The 32-bit items of a window's property (empty where it has none).
    static std::vector<long> Cardinals(Display* d, Window w, const char* name, Atom type = XA_CARDINAL) {
        Atom got = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &got, &format, &items, &after,
                               &data) == Success &&
            data && format == 32)
            values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        if (data) XFree(data);
        return values;
    }

private:
    std::string display_;
    pid_t pid_ = -1;
};

// What the server shows of the programs' windows, on a connection of its own.
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~ScreenReader() {
        if (display_) XCloseDisplay(display_);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    struct Shown {
        unsigned long window = 0;
        ScreenRect client;
        ScreenRect frame;  // the client and _NET_FRAME_EXTENTS around it
    };

    // The largest managed window of process `pid` that the window manager has framed.
    std::optional<Shown> Framed(long pid) {
        if (!display_) return std::nullopt;
        const Window root = DefaultRootWindow(display_);
        std::optional<Shown> found;
        for (long client : RealWindowManager::Cardinals(display_, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
            const Window w = Window(client);
            const auto pids = RealWindowManager::Cardinals(display_, w, "_NET_WM_PID");
            const auto extents = RealWindowManager::Cardinals(display_, w, "_NET_FRAME_EXTENTS");
            XWindowAttributes a{};
            if (pids.size() != 1 || pids[0] != pid || extents.size() != 4 || !XGetWindowAttributes(display_, w, &a) ||
                a.map_state != IsViewable)
                continue;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display_, w, root, 0, 0, &x, &y, &child);
            Shown s;
            s.window = w;
            s.client = {x, y, a.width, a.height};
            // Left, right, top, bottom.
            s.frame = {x - int(extents[0]), y - int(extents[2]), a.width + int(extents[0] + extents[1]),
                       a.height + int(extents[2] + extents[3])};
            if (!found || a.width * a.height > found->client.width * found->client.height) found = s;
        }
        return found;
    }

    // Framed and still (the same rectangles for a third of a second), within 30 s (real time).
    std::optional<Shown> Settled(long pid) {
        std::optional<Shown> now, before;
        int still = 0;
        const int64_t start = testing_support::RealNow();
        while (testing_support::RealMsSince(start) < 30000) {
            before = now;
            now = Framed(pid);
            still = now && before && now->frame == before->frame && now->client == before->client ? still + 1 : 0;
            if (still >= 15) return now;
            testing_support::Breathe(20);
        }
        return std::nullopt;
    }

    // The part of the screen that windows may take, as the window manager publishes it.
    ScreenRect UsableArea() {
        if (!display_) return {};
        const Window root = DefaultRootWindow(display_);
        const auto area = RealWindowManager::Cardinals(display_, root, "_NET_WORKAREA");
        if (area.size() >= 4) return {int(area[0]), int(area[1]), int(area[2]), int(area[3])};
        return {0, 0, DisplayWidth(display_, 0), DisplayHeight(display_, 0)};
    }

    // Asks a program's window to close, as the close box of its frame does.
    void Close(unsigned long window) {
        if (!display_) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // Moves a window's frame to x, y, as a person dragging its title bar does (through the
    // window manager: _NET_MOVERESIZE_WINDOW, north-west gravity, from a pager).
    void MoveFrame(unsigned long window, int x, int y) {
        if (!display_) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = NorthWestGravity | (1 << 8) | (1 << 9) | (2 << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display_, False);
    }

    // A panel along the right and bottom edges of the screen (a dock window with a strut), which
    // leaves windows `width` x `height` pixels at the top left; it stays while this connection
    // lasts.
    void ReserveAllBut(int width, int height) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        const int sw = DisplayWidth(display_, 0), sh = DisplayHeight(display_, 0);
        const Window dock = XCreateSimpleWindow(display_, root, sw - 1, sh - 1, 1, 1, 0, 0, 0);
        const Atom dockType = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dockType), 1);
        // Left, right, top, bottom; then the start and end of each along its edge.
        const long strut[12] = {0, sw - width, 0, sh - height, 0, 0, 0, sh - 1, 0, 0, 0, sw - 1};
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(display_, dock);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
};

}  // namespace imagelifttest
