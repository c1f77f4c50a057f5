// A window manager of the plainest kind for a test's X server (see x_server.h), for what only a
// desktop with window frames shows: where a program's window stands, frame and all, as against
// its client area. Each top-level window a program maps is put into a frame of its own, a border
// of kBorder pixels around it and a title bar of kTitle pixels above it, as a person's window
// manager does. The frame is placed as the window's size hints ask (ICCCM): with the north-west
// gravity the frame's corner goes to the position the program asked for, with the static gravity
// the window itself stays there and the frame lies around it. The program is told where its
// window lies on the screen, moves and sizes it ask for are carried out the same way, and a window
// the program withdraws (hides) is given back to the root window where it stood.
//
// It runs on a thread of its own with a connection of its own; the test reads what it placed.
// It can be paused, as a window manager that is busy or stopped (SIGSTOP) is: the requests of
// the programs then wait in the server until it goes on.
#pragma once

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The X headers come last: they define macros (None, Bool, Status ...) that other names collide with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace imagelifttest {

class FramingWindowManager {
public:
    static constexpr int kBorder = 1, kTitle = 20;

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // A window of a program as it stands on the screen: its frame and its client area, both in
    // screen pixels.
    struct Placed {
        unsigned long window = 0;  // the program's own window
        long pid = 0;
        Rect frame;
        Rect client;
        bool mapped = false;
    };

    explicit FramingWindowManager(const std::string& display) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        root_ = DefaultRootWindow(display_);
        // Only one client may redirect the root's children: that one is the window manager.
        static std::atomic<bool> refused;
        refused = false;
        XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) {
            refused = true;
            return 0;
        });
        XSelectInput(display_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display_, False);
        XSetErrorHandler(before);
        if (refused) {
            XCloseDisplay(display_);
            display_ = nullptr;
            return;
        }
        // A window that goes away under a request is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        thread_ = std::thread([this] { run(); });
    }
    ~FramingWindowManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    FramingWindowManager(const FramingWindowManager&) = delete;
    FramingWindowManager& operator=(const FramingWindowManager&) = delete;

    // Whether it manages the display's windows.
    bool Running() const { return display_ != nullptr; }

    // Stops handling the programs' requests (maps, moves, sizes) until Resume.
    void Pause() { paused_ = true; }
    void Resume() { paused_ = false; }

    // The largest mapped window of process `pid`, as it stands now.
    std::optional<Placed> Shown(long pid) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<Placed> found;
        for (const auto& [client, placed] : placed_)
            if (placed.pid == pid && placed.mapped &&
                (!found || placed.client.width * placed.client.height > found->client.width * found->client.height))
                found = placed;
        return found;
    }

    // Asks a program's window to close, as the close box of its frame does (on a connection of
    // its own: the manager's belongs to its thread).
    void Close(const Placed& placed) const {
        Display* d = XOpenDisplay(display_ ? DisplayString(display_) : nullptr);
        if (!d) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = placed.window;
        event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, placed.window, False, NoEventMask, &event);
        XSync(d, False);
        XCloseDisplay(d);
    }

private:
    struct Managed {
        Window frame = 0;
        int gravity = NorthWestGravity;
    };

    void run() {
        const int fd = ConnectionNumber(display_);
        while (!stop_) {
            while (!paused_ && XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                handle(e);
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(paused_ ? nullptr : &p, paused_ ? 0 : 1, 20);
        }
    }

    int gravityOf(Window w) {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display_, w, &hints, &supplied) && (hints.flags & PWinGravity)) return hints.win_gravity;
        return NorthWestGravity;
    }

    long pidOf(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &items, &after, &data) == Success &&
            data && items == 1 && format == 32)
            pid = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return pid;
    }

    // Where the frame stands for a window asked at (x, y) with that gravity.
    static void frameFor(int gravity, int x, int y, int& fx, int& fy) {
        fx = gravity == StaticGravity ? x - kBorder : x;
        fy = gravity == StaticGravity ? y - kTitle : y;
    }

    // Tells the program where its window now lies on the screen (a synthetic ConfigureNotify).
    void tell(Window client, int fx, int fy, int width, int height) {
        XEvent notice{};
        notice.xconfigure.type = ConfigureNotify;
        notice.xconfigure.display = display_;
        notice.xconfigure.event = client;
        notice.xconfigure.window = client;
        notice.xconfigure.x = fx + kBorder;
        notice.xconfigure.y = fy + kTitle;
        notice.xconfigure.width = width;
        notice.xconfigure.height = height;
        XSendEvent(display_, client, False, StructureNotifyMask, &notice);
    }

    void record(Window client, int fx, int fy, int width, int height, bool mapped) {
        const long pid = pidOf(client);
        std::lock_guard<std::mutex> lock(mutex_);
        Placed& p = placed_[client];
        p.window = client;
        p.pid = pid;
        p.frame = {fx, fy, width + 2 * kBorder, height + kTitle + kBorder};
        p.client = {fx + kBorder, fy + kTitle, width, height};
        p.mapped = mapped;
    }

    void manage(Window client) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_, client, &a) || a.override_redirect) {
            XMapWindow(display_, client);
            return;
        }
        Managed m;
        m.gravity = gravityOf(client);
        int fx = 0, fy = 0;
        frameFor(m.gravity, a.x, a.y, fx, fy);
        m.frame = XCreateSimpleWindow(display_, root_, fx, fy, unsigned(a.width + 2 * kBorder),
                                      unsigned(a.height + kTitle + kBorder), 0, BlackPixel(display_, 0),
                                      WhitePixel(display_, 0));
        XSelectInput(display_, m.frame, SubstructureRedirectMask | SubstructureNotifyMask);
        XAddToSaveSet(display_, client);
        XReparentWindow(display_, client, m.frame, kBorder, kTitle);
        XMapWindow(display_, client);
        XMapWindow(display_, m.frame);
        managed_[client] = m;
        tell(client, fx, fy, a.width, a.height);
        record(client, fx, fy, a.width, a.height, true);
        XSync(display_, False);
    }

    // The window is withdrawn: it goes back to the root window where it stood, the frame goes.
    void unmanage(Window client, bool destroyed) {
        auto it = managed_.find(client);
        if (it == managed_.end()) {
            // A window id is used again by a later program: what stood under it is forgotten.
            std::lock_guard<std::mutex> lock(mutex_);
            if (destroyed) placed_.erase(client);
            return;
        }
        const Managed m = it->second;
        managed_.erase(it);
        if (!destroyed) {
            XWindowAttributes f{};
            XGetWindowAttributes(display_, m.frame, &f);
            const int x = m.gravity == StaticGravity ? f.x + kBorder : f.x;
            const int y = m.gravity == StaticGravity ? f.y + kTitle : f.y;
            XReparentWindow(display_, client, root_, x, y);
            XRemoveFromSaveSet(display_, client);
        }
        XDestroyWindow(display_, m.frame);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (destroyed) placed_.erase(client);
            else placed_[client].mapped = false;
        }
        XSync(display_, False);
    }

    void configure(const XConfigureRequestEvent& r) {
        auto it = managed_.find(r.window);
        if (it == managed_.end()) {
            XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
            XConfigureWindow(display_, r.window, unsigned(r.value_mask), &c);
            return;
        }
        Managed& m = it->second;
        m.gravity = gravityOf(r.window);
        XWindowAttributes f{}, a{};
        XGetWindowAttributes(display_, m.frame, &f);
        XGetWindowAttributes(display_, r.window, &a);
        const int width = (r.value_mask & CWWidth) ? r.width : a.width;
        const int height = (r.value_mask & CWHeight) ? r.height : a.height;
        int fx = f.x, fy = f.y;
        if (r.value_mask & (CWX | CWY)) {
            const int x = (r.value_mask & CWX) ? r.x : (m.gravity == StaticGravity ? f.x + kBorder : f.x);
            const int y = (r.value_mask & CWY) ? r.y : (m.gravity == StaticGravity ? f.y + kTitle : f.y);
            frameFor(m.gravity, x, y, fx, fy);
        }
        XMoveResizeWindow(display_, m.frame, fx, fy, unsigned(width + 2 * kBorder), unsigned(height + kTitle + kBorder));
        XResizeWindow(display_, r.window, unsigned(width), unsigned(height));
        tell(r.window, fx, fy, width, height);
        record(r.window, fx, fy, width, height, true);
        XSync(display_, False);
    }

    void handle(const XEvent& e) {
        switch (e.type) {
        case MapRequest:
            if (auto it = managed_.find(e.xmaprequest.window); it != managed_.end()) {
                XMapWindow(display_, it->first);
                XMapWindow(display_, it->second.frame);
            } else {
                manage(e.xmaprequest.window);
            }
            break;
        case ConfigureRequest: configure(e.xconfigurerequest); break;
        case UnmapNotify:
            // The program's own unmap of its window (not the one the reparenting makes).
            if (auto it = managed_.find(e.xunmap.window); it != managed_.end() && e.xunmap.event == it->second.frame)
                unmanage(e.xunmap.window, false);
            break;
        case DestroyNotify: unmanage(e.xdestroywindow.window, true); break;
        default: break;
        }
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::map<Window, Managed> managed_;  // the thread's own
    mutable std::mutex mutex_;
    std::map<Window, Placed> placed_;
};

}  // namespace imagelifttest
