// The event loop's hooks: one desktop application object per process, DoEvents, posted window
// messages delivered on the user-interface thread, and the screen in twips.
#include "forms/form.h"
#include "forms/internal.h"

#include "clock/clock.h"
#include "forms/dialogs.h"
#include "user/window_registry.h"

#include "fs/fs.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QFontMetrics>
#include <QLibraryInfo>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <string>
#include <functional>
#include <vector>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace forms {

namespace {

int g_argc = 1;
char g_arg0[] = "lumarel";
char* g_argv[] = {g_arg0, nullptr};
std::atomic<bool> g_pumpQueued{false};
QObject* g_pumpTarget = nullptr;
std::function<void(const std::string&)> g_errorHandler;
size_t g_loadedForms = 0;
QEventLoop* g_mainLoop = nullptr;

// A request to end from outside: the signal handler writes a byte to a pipe, which the event
// loop watches; every loop watches it, the loop of a modal box as much as the main loop. The
// request itself (which signal, or the display) is kept in end_request.cpp.
int g_endPipe[2] = {-1, -1};
std::function<void()> g_end;
bool g_endUnderWay = false;

void writeEndRequest(int signal) {
    const int saved = errno;
    if (detail::RecordEndSignal(signal)) detail::ArmEndWatch();
    const char c = 1;
    (void)!::write(g_endPipe[1], &c, 1);
    errno = saved;
}

// Runs the program's end once; a request that comes while it runs (a second signal, the display
// going away meanwhile) is not run inside it.
void runEnd() {
    if (!g_end || g_endUnderWay) return;
    g_endUnderWay = true;
    detail::Fire("EndRequest", g_end);
    g_endUnderWay = false;
}

void takeEndRequest() {
    char buffer[16];
    while (::read(g_endPipe[0], buffer, sizeof buffer) > 0) {
    }
    runEnd();
    // Still running: what was asked of a person gets its answer, and the asking code goes on.
    detail::CloseOpenDialogs();
}

// ---------------------------------------------------------------- the display going away
//
// When its X server ends, the window system's X connection breaks. Its event reader sees it
// first, and the next time the user-interface thread processes events the window system says
// "The X11 connection broke" and ends the process with exit(1), from inside whatever the program
// was doing (a download between two blocks). So the program looks at the connection itself
// before it lets the window system process events (DoEvents), and no event loop of the window
// system runs again once it is broken: the request to end is taken as a signal's is, at the
// point the program's code allows, and the program ends its way. Where the window system learns
// of it first (its own event loop was running), its report is the request, and the program ends
// from there, before the window system's exit.

bool g_displayCheckResolved = false;
bool g_displayGone = false;
// Set once the window system is about to end the process itself: the program's end runs then,
// whatever it would have waited for.
bool g_endCannotWait = false;
// The innermost DoEvents whose processing of events runs now, with no event handler of the
// program above it; null otherwise (see DoEvents).
std::jmp_buf* g_doEventsReturn = nullptr;
xcb_connection_t* g_xConnection = nullptr;

bool displayBroken() {
    if (!g_displayCheckResolved) {
        g_displayCheckResolved = true;
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
                g_xConnection = x11->connection();
    }
    return g_xConnection && xcb_connection_has_error(g_xConnection) != 0;
}

// The window system's report of a broken connection, from inside its processing of events: it
// ends the process with exit(1) as soon as this returns. Where that processing is a DoEvents's,
// with nothing of the program between (a download let events run between two blocks), control
// goes back to that DoEvents, past the window system's frames (never to run again), and the
// program goes on to its own end; the device operation under way finishes. Otherwise (an event
// loop of the window system's own, or an event handler of the program between), the program's
// end runs here, now.
void displayGone();
void displayLeftTheWindowSystem() {
    g_displayGone = true;
    if (detail::RecordDisplayClosed()) detail::ArmEndWatch();
    if (std::jmp_buf* back = g_doEventsReturn) {
        g_doEventsReturn = nullptr;
        std::longjmp(*back, 1);
    }
    const bool ranBefore = g_endCannotWait;
    g_endCannotWait = true;
    if (!ranBefore) displayGone();
}

// The process ends by exit() while the display is gone (the window system's, where the program
// went back to its event loop): the program's end runs first, now, and ends the process its way.
void endAtExit() {
    if (g_endCannotWait) return;  // it ran so already
    g_endCannotWait = true;
    runEnd();
}

// The display is gone: the request to end, taken at once (the program's end holds itself back
// where a device operation runs, and is asked again at the next DoEvents).
void displayGone() {
    static const bool endsAtExit = std::atexit(endAtExit) == 0;
    (void)endsAtExit;
    g_displayGone = true;
    if (detail::RecordDisplayClosed()) detail::ArmEndWatch();
    // (Where a signal asked first, its request is the one that runs: no event loop will.)
    runEnd();
    detail::CloseOpenDialogs();
}

// The dialog base units of a font in pixels, measured as the platform does: the average width of
// the 52 letters, rounded, and the font's height. The windows were drawn for 8-point MS Sans
// Serif at 96 dpi, whose units are 6 and 13 pixels.
constexpr double kDesignBaseX = 6;
constexpr double kDesignBaseY = 13;
QSizeF dialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {double((letters / 26 + 1) / 2), double(metrics.height())};
}

// The primary screen, at the scale of the font in use. A twip is a fixed part of the logical
// inch, and the desktop's font is sized in that inch: on a desktop whose font is larger than the
// one the windows were drawn for, a logical inch takes more pixels, as it does where a desktop
// sets larger fonts (twips per pixel 12 instead of 15). So every size in twips (controls,
// columns, stored layouts) keeps its proportion to the text it holds; at the design font the
// scale is the plain 15 twips per pixel of 96 dpi.
class DesktopScreen : public IScreen {
public:
    DesktopScreen() : tpx_(DesktopTwipsPerPixelX()), tpy_(DesktopTwipsPerPixelY()) {}
    double Width() const override { return sizePx().width() * TwipsPerPixelX(); }
    double Height() const override { return sizePx().height() * TwipsPerPixelY(); }
    double TwipsPerPixelX() const override { return tpx_; }
    double TwipsPerPixelY() const override { return tpy_; }

private:
    double tpx_;
    double tpy_;

    static QSize sizePx() {
        QScreen* s = QGuiApplication::primaryScreen();
        return s ? s->geometry().size() : QSize(1024, 768);
    }
};

// Delivers posted window messages; a window procedure that throws is reported like any other
// event handler and never reaches the event loop.
void pumpMessages() {
    detail::Fire("WindowProc", [] { user::PumpMessages(); });
}

void pumpPosted() {
    g_pumpQueued.store(false);
    pumpMessages();
}

// A session gives every user a private runtime folder (XDG_RUNTIME_DIR); a program started
// outside one (a service, a test, a terminal without a login session) gets one of its own under
// the platform root, so the window system does not complain on every start.
void providePrivateRuntimeFolder() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return;
    const std::filesystem::path dir = fs::PlatformRoot() / "runtime";
    if (!fs::CreatePrivateFolders(dir) || ::chmod(dir.c_str(), 0700) != 0) return;  // Qt then says so itself
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// Without a display the program draws on the offscreen window system, whose screen is 800 x 600
// pixels unless a screen file says otherwise: smaller than the desktops the windows were drawn
// for, so the frame would not hold its windows. The program gives it a common small desktop,
// 1024 x 768 at 96 dpi, through a screen file in the runtime folder of the platform root (written
// whole under another name and renamed, as other programs of the system may read it meanwhile).
std::string offscreenPlatform() {
    const std::filesystem::path dir = fs::PlatformRoot() / "runtime";
    if (!fs::CreatePrivateFolders(dir)) return "offscreen";
    const std::filesystem::path file = dir / "offscreen-screen.json";
    if (!fs::ReplaceFileContent(file,
                                R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1024, "height": 768, )"
                                R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})",
                                {.ownerOnly = true}))
        return "offscreen";
    return "offscreen:configfile=" + file.string();
}

// Notes the window system prints about what a desktop without a display lacks: nothing the
// program can change, and not a fault. They are dropped; every other message goes on as before.
QtMessageHandler g_previousHandler = nullptr;
void quietKnownWindowSystemNotes() {
    static const bool installed = [] {
        g_previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                      const QString& message) {
            // The offscreen window system's note on every top-level window, and the keyboard
            // layer's notes where the desktop installs no keyboard descriptions.
            static const char* const notes[] = {
                "This plugin does not support propagateSizeHints()",
                "Could not find a location of the system's Compose files",
                "xkbcommon: ",
            };
            if (type == QtDebugMsg || type == QtWarningMsg || type == QtInfoMsg) {
                for (const char* note : notes)
                    if (message.startsWith(QLatin1String(note))) return;
            }
            // The window system's last word before it ends the process: the program's ending
            // runs first, and ends the process its way.
            if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
                if (g_previousHandler) g_previousHandler(type, context, message);
                else std::cerr << message.toLocal8Bit().constData() << "\n";
                displayLeftTheWindowSystem();
                return;
            }
            if (g_previousHandler) g_previousHandler(type, context, message);
            else std::cerr << message.toLocal8Bit().constData() << "\n";
        });
        return true;
    }();
    (void)installed;
}

// Qt looks for its plugins (window systems, styles, desktop themes, image formats) in its own
// installation, in the folders QT_PLUGIN_PATH names, and in the program's own folder. The program
// folder is where a key batch may write its data files: nothing there may become a plugin. The
// list is set before the application object is made (which loads the window system's plugin)
// and again once it is made.
//
// Qt keeps a list set before the application object as changes to the list it would have had,
// and replays them once the object adds the program's folder: a folder is left out only when it
// was on that earlier list. So for that one moment the earlier list is made with the program's
// folder on it (through QT_PLUGIN_PATH, given back at once), and the set list leaves it out.
void lookForPluginsOnlyWhereGiven() {
    const bool givenSet = qEnvironmentVariableIsSet("QT_PLUGIN_PATH");
    const QByteArray given = qgetenv("QT_PLUGIN_PATH");
    QStringList paths;
    for (const QString& path : QString::fromLocal8Bit(given).split(u':', Qt::SkipEmptyParts))
        if (!paths.contains(path)) paths.append(path);
    const QString installed = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (!paths.contains(installed)) paths.append(installed);
    if (!QCoreApplication::instance()) {
        std::error_code ec;
        const std::filesystem::path own = std::filesystem::canonical("/proc/self/exe", ec).parent_path();
        if (!ec && !paths.contains(QString::fromStdString(own.string()))) {
            const QByteArray earlier = given.isEmpty() ? QByteArray(own.c_str()) : given + ':' + own.c_str();
            qputenv("QT_PLUGIN_PATH", earlier);
            (void)QCoreApplication::libraryPaths();
            if (givenSet) qputenv("QT_PLUGIN_PATH", given);
            else qunsetenv("QT_PLUGIN_PATH");
        }
    }
    QCoreApplication::setLibraryPaths(paths);
}

}  // namespace

double Tpx() { return Screen().TwipsPerPixelX(); }
double Tpy() { return Screen().TwipsPerPixelY(); }

namespace {

// The application font's dialog base units; without a desktop, the design font's.
QSizeF fontBaseUnits() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return {kDesignBaseX, kDesignBaseY};
    const QSizeF units = dialogBaseUnits(QApplication::font());
    return {units.width() > 0 ? units.width() : kDesignBaseX, units.height() > 0 ? units.height() : kDesignBaseY};
}

}  // namespace

// In pixels a dialog unit follows the font in use.
double DialogUnitsX(double units) { return units * fontBaseUnits().width() / 4 * Tpx(); }
double DialogUnitsY(double units) { return units * fontBaseUnits().height() / 8 * Tpy(); }
double DesktopTwipsPerPixelX() { return 15 * kDesignBaseX / fontBaseUnits().width(); }
double DesktopTwipsPerPixelY() { return 15 * kDesignBaseY / fontBaseUnits().height(); }

namespace {
bool g_offscreenForLackOfDisplay = false;
}  // namespace

bool OffscreenForLackOfDisplay() { return g_offscreenForLackOfDisplay; }

namespace {

// On X the window manager asks a window to close with a WM_DELETE_WINDOW client message. The
// window system drops one for a window a modal box blocks, unheard: it is heard here first, and
// the window's form holds the close until the box has gone.
class BlockedCloseWatch : public QAbstractNativeEventFilter {
public:
    explicit BlockedCloseWatch(xcb_connection_t* connection)
        : protocols_(atom(connection, "WM_PROTOCOLS")), deleteWindow_(atom(connection, "WM_DELETE_WINDOW")) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !protocols_ || !deleteWindow_) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        const auto* request = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (request->format != 32 || request->type != protocols_ || request->data.data32[0] != deleteWindow_)
            return false;
        const QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return false;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            const QWindow* window = top->windowHandle();
            if (!window || window->winId() != request->window || top == modal->window()) continue;
            detail::HoldCloseOfBlockedWindow(top);
        }
        // The window system goes on as it would (it drops the request).
        return false;
    }

private:
    static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    }

    xcb_atom_t protocols_, deleteWindow_;
};

}  // namespace

void detail::InstallBlockedCloseWatch() {
    if (QGuiApplication::platformName() != "xcb") return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    // Lives as long as the application object, which it is installed on.
    static auto* watch = new BlockedCloseWatch(x11->connection());
    qApp->installNativeEventFilter(watch);
}

void EnsureApplication() {
    if (g_pumpTarget) return;
    if (!QApplication::instance()) {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
            ::setenv("QT_QPA_PLATFORM", offscreenPlatform().c_str(), 1);
            g_offscreenForLackOfDisplay = true;
        }
        providePrivateRuntimeFolder();
        quietKnownWindowSystemNotes();
        lookForPluginsOnlyWhereGiven();
        new QApplication(g_argc, g_argv);
        lookForPluginsOnlyWhereGiven();
        QApplication::setQuitOnLastWindowClosed(false);
        detail::InstallBlockedCloseWatch();
    }
    g_pumpTarget = new QObject();
    detail::MakeDisabledTextReadable();
    static DesktopScreen screen;
    detail::InstallDesktopPresenter();
    // A screen a test installed stays in force.
    if (!ScreenInstalled()) SetScreen(&screen);
    clk::SetDoEventsHandler([] { DoEvents(); });
    // Messages posted to windows of this thread (from any thread) wake the event loop, which
    // delivers them to the windows' procedures here.
    user::SetWakeHandler(std::this_thread::get_id(), [] {
        if (g_pumpQueued.exchange(true)) return;
        QObject* target = g_pumpTarget;
        if (target) QMetaObject::invokeMethod(target, &pumpPosted, Qt::QueuedConnection);
    });
    if (user::PendingMessages() > 0) pumpPosted();
}

namespace {
int g_doEventsDepth = 0;
std::vector<std::function<void()>> g_afterDoEvents;
}  // namespace

bool detail::InsideDoEvents() { return g_doEventsDepth > 0; }

void detail::AfterDoEvents(std::function<void()> fn) { g_afterDoEvents.push_back(std::move(fn)); }

void DoEvents() {
    if (!QApplication::instance()) return;
    struct Depth {
        Depth() { ++g_doEventsDepth; }
        ~Depth() {
            if (--g_doEventsDepth > 0 || g_afterDoEvents.empty() || !g_pumpTarget) return;
            for (auto& fn : std::exchange(g_afterDoEvents, {})) QTimer::singleShot(0, g_pumpTarget, std::move(fn));
        }
    } depth;
    // Without its display the window system would end the process from inside this call: the
    // program's own messages still go, and its end is asked for.
    if (g_displayGone || displayBroken()) {
        pumpMessages();
        displayGone();
        return;
    }
    // Where the connection breaks in the middle of the processing below, the window system's
    // report comes back here (displayLeftTheWindowSystem). Nothing of the program lies between
    // this point and that report but the window system's own frames.
    std::jmp_buf here;
    std::jmp_buf* const outer = g_doEventsReturn;
    if (setjmp(here) == 0) {
        g_doEventsReturn = &here;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        g_doEventsReturn = outer;
        pumpMessages();
        return;
    }
    g_doEventsReturn = outer;
    pumpMessages();
    displayGone();
}

user::HWND PublishApplicationWindow() {
    static user::HWND hwnd = [] {
        user::HWND h = user::CreateWindow("ThunderRT6Main", App().Title);
        user::PublishTopWindow(h, "ThunderRT6Main", App().Title, false);
        std::atexit([] { user::WithdrawTopWindow(PublishApplicationWindow()); });
        return h;
    }();
    return hwnd;
}

void Beep() {
    EnsureApplication();
    QApplication::beep();
}

int RunMessageLoop() {
    EnsureApplication();
    while (g_loadedForms > 0) {
        QEventLoop loop;
        g_mainLoop = &loop;
        loop.exec();
        g_mainLoop = nullptr;
    }
    return 0;
}

void EndOnRequest(std::function<void()> end) {
    EnsureApplication();
    g_end = std::move(end);
    if (g_endPipe[0] >= 0 || ::pipe2(g_endPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_endPipe[0], QSocketNotifier::Read, g_pumpTarget);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { takeEndRequest(); });
    detail::InstallEndWatch();
    struct sigaction sa {};
    sa.sa_handler = writeEndRequest;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the program's starter ignored (nohup's SIGHUP, a shell's `trap '' INT`, a
        // background job's SIGINT) stays ignored, as with every Unix tool: the starter meant it.
        struct sigaction was {};
        if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &sa, nullptr);
    }
}

bool EndCanWait() { return !g_endCannotWait; }

void EndAgainIfRequested() {
    // Without a display no event loop runs again: the end runs now.
    if (g_displayGone) {
        runEnd();
        return;
    }
    if (!EndRequested() || g_endPipe[1] < 0) return;
    const char c = 1;
    (void)!::write(g_endPipe[1], &c, 1);
}

void SetUnhandledErrorHandler(std::function<void(const std::string&)> handler) { g_errorHandler = std::move(handler); }

namespace detail {

// An event handler of the program runs: the report of a broken display never returns past it.
HandlerScope::HandlerScope() : saved_(g_doEventsReturn) { g_doEventsReturn = nullptr; }
HandlerScope::~HandlerScope() { g_doEventsReturn = static_cast<std::jmp_buf*>(saved_); }

QObject* GuiTarget() { return g_pumpTarget; }

bool EndUnderWay() { return g_endUnderWay; }

bool DisplayGone() { return g_displayGone; }

void FormLoaded() { ++g_loadedForms; }
void FormUnloaded() { --g_loadedForms; }
void FormLoadedCountChanged() {
    if (g_loadedForms == 0 && g_mainLoop) g_mainLoop->quit();
}

void ReportUnhandled(const std::string& where, const std::string& what) {
    std::string line = "Unhandled error in " + where + ": " + what;
    if (g_errorHandler) g_errorHandler(line);
    else std::cerr << line << "\n";
}

}  // namespace detail

}  // namespace forms
