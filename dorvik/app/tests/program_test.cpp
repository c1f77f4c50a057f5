// The program `Dorvik` as two processes on one platform root and the bus service: the second
// start shows the first one's panel and ends at once without a window of its own. On a desktop
// whose window manager frames windows, the panel comes up where it was left, start after start. The README's
// unit attaches, and a bus the service refuses is named on standard error. A settings key that
// another process keeps locked ends the program with a message instead of hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "app/x_server.h"
#include "automation/bus_run.h"
#include "bus/service_fixture.h"
#include "registry/values.h"
#include "user/window_registry.h"
// Last: the X headers define macros (None, Status, Success ...) that other names collide with.
#include "app/framing_window_manager.h"

namespace {

namespace fsys = std::filesystem;

std::string Program() {
    const char* bin = std::getenv("LUMAREL_BIN");
    return std::string(bin ? bin : ".") + "/Dorvik";
}

// Started as from a terminal on a machine without any display: no display named and no window
// system chosen, and Ctrl-C heard.
constexpr const char* kNoDisplay = "no display";

// Starts the program with its output in `log`, offscreen unless an X display (or kNoDisplay) is
// given. `ignored` names a signal the starter ignores.
pid_t Start(const fsys::path& log, const std::string& display = "", int ignored = 0) {
    pid_t child = ::fork();
    if (child == 0) {
        // A signal the starter ignores (nohup's SIGHUP, a shell's `trap '' INT`).
        if (ignored) ::signal(ignored, SIG_IGN);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (display == kNoDisplay) {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
            ::signal(SIGINT, SIG_DFL);
        } else {
            ::setenv("QT_QPA_PLATFORM", display.empty() ? "offscreen" : "xcb", 1);
            if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
        }
        const std::string program = Program();
        ::execl(program.c_str(), "Dorvik", nullptr);
        ::_exit(127);
    }
    return child;
}

std::vector<user::TopWindow> Panels() {
    std::vector<user::TopWindow> found;
    for (const auto& w : user::EnumTopWindows())
        if (w.className == "Lumarel460Pannel") found.push_back(w);
    return found;
}

// Waits (bounded, in real time: another process acts) until `done`.
bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        bustest::Breathe();
    }
    return done();
}

TEST(DorvikProgram, ASecondStartShowsTheFirstPanelAndEnds) {
    const testing_support::TempFolder temp("dorvik-program-image");
    const auto image = temp / "app.bin";
    std::ofstream(image, std::ios::binary) << std::string(256, '\x5A');
    const nlohmann::json description = bustest::HostAndUnitInApplication(image);
    bustest::ServiceRoot root("dorvik-program", &description);
    const fsys::path log = root.Root() / "dorvik.log";

    const pid_t first = Start(log);
    bustest::KillOnExit firstGuard(first);
    // Published hidden, then attached to the unit (its title).
    ASSERT_TRUE(WaitFor([&] {
        auto p = Panels();
        return p.size() == 1 && p[0].caption.rfind("Lumarel 460 v1.15", 0) == 0;
    })) << root.Log();
    EXPECT_EQ(Panels()[0].pid, first);
    EXPECT_FALSE(Panels()[0].visible);

    const pid_t second = Start(log);
    ASSERT_TRUE(bustest::WaitGone(second, 10000));
    EXPECT_EQ(bustest::ExitCode(second), 0);
    EXPECT_TRUE(WaitFor([&] {
        auto p = Panels();
        return p.size() == 1 && p[0].visible;
    }));
    ASSERT_EQ(Panels().size(), 1u);
    EXPECT_EQ(Panels()[0].pid, first);

    // The first still runs; it ends on a signal and leaves no window behind.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
    ::kill(first, SIGTERM);
    EXPECT_TRUE(bustest::WaitGone(first));
    EXPECT_TRUE(Panels().empty());
    // The finder swept the ended process's mailbox with its entry.
    for (const auto& e : fsys::directory_iterator(root.Root() / "windows")) EXPECT_NE(e.path().extension(), ".mbox") << e.path();
    root.Stop();
    EXPECT_EQ(root.ServicePid(), 0);
}

// Two starts at the same instant: whichever takes the instance first stays, with the one panel;
// the other shows that panel and ends with 0, whatever the timing. Round after round.
TEST(DorvikProgram, OfTwoStartsAtOnceExactlyOneStays) {
    const testing_support::TempFolder temp("dorvik-race-image");
    const auto image = temp / "app.bin";
    std::ofstream(image, std::ios::binary) << std::string(256, '\x5A');
    const nlohmann::json description = bustest::HostAndUnitInApplication(image);
    bustest::ServiceRoot root("dorvik-race", &description);
    const fsys::path log = root.Root() / "dorvik.log";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> running = {Start(log), Start(log)};
        // Whatever fails below, neither outlives the round.
        bustest::KillOnExit guards[2] = {bustest::KillOnExit(running[0]), bustest::KillOnExit(running[1])};
        pid_t ended = 0;
        ASSERT_TRUE(WaitFor([&] {
            for (pid_t pid : running)
                if (bustest::WaitGone(pid, 0)) ended = pid;
            return ended != 0;
        })) << "both stay up";
        const pid_t stays = running[0] == ended ? running[1] : running[0];
        // The one that stays has the one panel, shown at the other's request.
        EXPECT_TRUE(WaitFor([&] {
            auto p = Panels();
            return p.size() == 1 && p[0].pid == stays && p[0].visible;
        })) << root.Log();
        EXPECT_EQ(Panels().size(), 1u);
        EXPECT_FALSE(bustest::WaitGone(stays, 0)) << "the first ended as well";
        ::kill(stays, SIGTERM);
        EXPECT_TRUE(bustest::WaitGone(stays));
        EXPECT_TRUE(WaitFor([] { return Panels().empty(); }));
        // The one that did not stay ended well (looked at, not reaped: the guards reap both).
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, id_t(ended), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_EQ(info.si_pid, ended);
        EXPECT_EQ(info.si_code, CLD_EXITED);
        EXPECT_EQ(info.si_status, 0);
    }
    root.Stop();
}

// The bus description the README's tour and the mixer's guide give for a unit in its application,
// as a user gets it from the heredoc there: its "$PWD" is the clone's top folder, and its
// "$PWD/build" the build folder, which here is the one this test was built in (BUILD_DIR and
// SANITIZE=1 build elsewhere).
std::string ReadmeUnitDescription(const std::string& file = "README.md") {
    std::ifstream in(std::string(LUMAREL_SOURCE_DIR) + "/" + file);
    std::string line, text;
    bool inside = false;
    // The here-document stands unindented, so that it closes when pasted from the raw file too.
    while (std::getline(in, line)) {
        if (!inside && line.starts_with("cat > \"$dir/unit.json\" <<EOF")) {
            inside = true;
        } else if (inside && line == "EOF") {
            break;
        } else if (inside) {
            text += line + "\n";
        }
    }
    const std::string readmeBuild = "$PWD/build/";
    for (size_t at; (at = text.find(readmeBuild)) != std::string::npos;)
        text.replace(at, readmeBuild.size(), std::string(LUMAREL_BINARY_DIR) + "/");
    for (size_t at; (at = text.find("$PWD")) != std::string::npos;) text.replace(at, 4, LUMAREL_SOURCE_DIR);
    return text;
}

TEST(DorvikProgram, TheReadmesUnitAttaches) {
    // The guide repeats the tour's description; one that drifted would leave its reader without a unit.
    EXPECT_EQ(ReadmeUnitDescription("docs/mixer.md"), ReadmeUnitDescription());
    const nlohmann::json description = nlohmann::json::parse(ReadmeUnitDescription(), nullptr, false);
    ASSERT_TRUE(description.is_object()) << ReadmeUnitDescription();
    bustest::ServiceRoot root("dorvik-readme", &description);
    const fsys::path log = root.Root() / "dorvik.log";
    const pid_t first = Start(log);
    bustest::KillOnExit guard(first);
    EXPECT_TRUE(WaitFor([&] {
        auto p = Panels();
        return p.size() == 1 && p[0].caption.rfind("Lumarel 460 v1.15", 0) == 0;
    })) << root.Log();
    ::kill(first, SIGTERM);
    EXPECT_TRUE(bustest::WaitGone(first));
    root.Stop();
}

TEST(DorvikProgram, ABusTheServiceRefusesIsNamedOnStandardError) {
    const nlohmann::json refused = {{"nodes", {{{"id", "host"}, {"kind", "host"}},
                                               {{"id", "unit"}, {"kind", "lumarel460"}, {"mode", "application"}}}}};
    bustest::ServiceRoot root("dorvik-refused", &refused);
    const fsys::path log = root.Root() / "dorvik.log";
    const pid_t first = Start(log);
    bustest::KillOnExit guard(first);
    auto output = [&] {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::string serviceLog = (root.Root() / "bus" / "service.log").string();
    EXPECT_TRUE(WaitFor([&] {
        const std::string o = output();
        return o.find("could not start: ") != std::string::npos && o.find("\"mode\" needs a valid image") != std::string::npos &&
               o.find(serviceLog) != std::string::npos;
    })) << output();
    ::kill(first, SIGTERM);
    EXPECT_TRUE(bustest::WaitGone(first));
}

// A request to end from outside (SIGTERM as a session's end sends it, SIGINT as Ctrl-C in a
// terminal, SIGHUP as a closed terminal) ends the program as Exit does: its settings and window position are saved, and
// nothing of it stays published.
TEST(DorvikProgram, ARequestToEndFromOutsideEndsItAsExitDoes) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        bustest::ServiceRoot root("dorvik-end-" + std::to_string(signal));
        const fsys::path log = root.Root() / "dorvik.log";
        const pid_t program = Start(log);
        bustest::KillOnExit guard(program);
        ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
        registry::Value position;
        const auto stored = [&] {
            return registry::QueryValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", position) ==
                   registry::kRegOk;
        };
        ASSERT_FALSE(stored());

        ::kill(program, signal);
        ASSERT_TRUE(bustest::WaitGone(program)) << "the program did not end";
        EXPECT_EQ(bustest::ExitCode(program), 0);
        EXPECT_TRUE(stored());
        EXPECT_TRUE(Panels().empty());
        root.Stop();
    }
}

// A signal that was ignored when the program started (under nohup, a shell's `trap '' INT`)
// stays ignored: the program goes on, and ends as usual when asked another way.
TEST(DorvikProgram, ASignalIgnoredAtStartStaysIgnored) {
    for (int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        bustest::ServiceRoot root("dorvik-ignored-" + std::to_string(signal));
        const pid_t program = Start(root.Root() / "dorvik.log", "", signal);
        bustest::KillOnExit guard(program);
        ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
        ::kill(program, signal);
        EXPECT_FALSE(bustest::WaitGone(program, 1500)) << "the ignored signal ended the program";
        ::kill(program, SIGTERM);
        ASSERT_TRUE(bustest::WaitGone(program));
        EXPECT_EQ(bustest::ExitCode(program), 0);
        root.Stop();
    }
}

// Without a display there is no desktop at all: the program says once that its panel runs
// offscreen, with how to see it and how to end it (not that a desktop lacks a notification area,
// where a second start would show the panel), and Ctrl-C ends it.
TEST(DorvikProgram, WithoutADisplayItSaysOnceThatItRunsOffscreen) {
    bustest::ServiceRoot root("dorvik-no-display");
    const fsys::path log = root.Root() / "dorvik.log";
    const pid_t program = Start(log, kNoDisplay);
    bustest::KillOnExit guard(program);
    ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
    ::kill(program, SIGINT);
    ASSERT_TRUE(bustest::WaitGone(program)) << "Ctrl-C did not end it";
    EXPECT_EQ(bustest::ExitCode(program), 0);

    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    const std::string line =
        "Dorvik: there is no display, so the panel runs offscreen where nobody sees it; start Dorvik on a desktop "
        "(with DISPLAY set) to see it, and press Ctrl-C to end it.\n";
    const size_t at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said more than once:\n" << said;
    EXPECT_EQ(said.find("notification area"), std::string::npos) << said;
    root.Stop();
}

// Stores a window position for the mixer, then holds its settings key's lock as another process
// would: the descriptor of the held lock file, or -1.
const uint8_t kStoredX[4] = {0x21, 0, 0, 0};
int StoreAPositionAndHoldItsKey(const bustest::ServiceRoot& root) {
    if (registry::SetValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", registry::kRegBinary,
                           kStoredX, 4) != registry::kRegOk)
        return -1;
    const fsys::path lockFile = root.Root() / "registry" / "hklm" / "software" / "nrx" / "lumarel460" / "values.lock";
    const int holder = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (holder >= 0 && ::flock(holder, LOCK_EX) != 0) {
        ::close(holder);
        return -1;
    }
    return holder;
}

// Another process keeping the mixer settings' registry key locked at start-up: the program no
// longer waits for ever. Left alone, it names the holder and ends with exit code 1 once the
// registry's bound has passed; asked to end meanwhile, it ends at once (0, no message). Either
// way the stored settings stay as they were and nothing of it stays published.
TEST(DorvikProgram, ASettingsKeyLockedByAnotherProcessEndsItWithAMessageInsteadOfAHang) {
    struct Case {
        const char* what;
        bool terminate;
        int exitCode;
        bool message;
    };
    for (const Case& c : {Case{"left alone", false, 1, true}, Case{"asked to end", true, 0, false}}) {
        SCOPED_TRACE(c.what);
        bustest::ServiceRoot root(std::string("dorvik-locked-") + (c.terminate ? "end" : "alone"));
        const fsys::path log = root.Root() / "dorvik.log";
        const int holder = StoreAPositionAndHoldItsKey(root);
        ASSERT_GE(holder, 0);

        const pid_t program = Start(log);
        bustest::KillOnExit guard(program);
        // Published first (so that a second start finds it), then waiting for the key.
        ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
        if (c.terminate) ::kill(program, SIGTERM);
        ASSERT_TRUE(bustest::WaitGone(program, 30000)) << "the program hangs";
        EXPECT_EQ(bustest::ExitCode(program), c.exitCode);
        std::ifstream in(log);
        std::stringstream output;
        output << in.rdbuf();
        const std::string expected = "The mixer settings cannot be read: the registry key "
                                     "HKEY_LOCAL_MACHINE\\Software\\NRX\\Lumarel460 is held by process " +
                                     std::to_string(::getpid()) + " (";
        EXPECT_EQ(output.str().find(expected) != std::string::npos, c.message) << output.str();
        EXPECT_TRUE(Panels().empty());

        ::close(holder);
        registry::Value x;
        ASSERT_EQ(registry::QueryValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", x),
                  registry::kRegOk);
        EXPECT_EQ(x.data, std::vector<uint8_t>(kStoredX, kStoredX + 4));
        root.Stop();
    }
}

// Something other than a key file at the mixer settings key's file name: a FIFO (whose open
// would wait for a writer for ever, with the program deaf to SIGTERM), a folder, or a symbolic
// link to a file elsewhere that holds settings. The program starts on the factory settings
// without waiting, ends on SIGTERM at once, keeps what stood there aside as "values.key.bad",
// saying so on standard error with the reason, and writes its settings as a file of their own.
// Neither the file a link pointed at nor any file of the program changes.
TEST(DorvikProgram, AFifoAFolderOrALinkAtTheSettingsKeysFileIsKeptAsideNeverWaitedOn) {
    const char* bin = std::getenv("LUMAREL_BIN");
    ASSERT_NE(bin, nullptr) << "LUMAREL_BIN names the program folder";
    const std::map<fsys::path, uint32_t> programFiles = autotest::Checksums(bin);
    const struct {
        const char* what;
        void (*plant)(const fsys::path& key, const fsys::path& elsewhere);
        const char* reason;
    } cases[] = {
        {"FIFO", [](const fsys::path& key, const fsys::path&) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
         "is not a regular file"},
        {"folder", [](const fsys::path& key, const fsys::path&) { fsys::create_directory(key); }, "is not a regular file"},
        {"link", [](const fsys::path& key, const fsys::path& elsewhere) { fsys::create_symlink(elsewhere, key); },
         "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bustest::ServiceRoot root(std::string("dorvik-key-") + c.what);
        const fsys::path log = root.Root() / "dorvik.log";
        // A key with a stored position, moved elsewhere: the link's target holds real settings.
        ASSERT_EQ(registry::SetValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX",
                                     registry::kRegBinary, kStoredX, 4),
                  registry::kRegOk);
        const fsys::path folder = root.Root() / "registry" / "hklm" / "software" / "nrx" / "lumarel460";
        const fsys::path key = folder / "values.key", elsewhere = root.Root() / "elsewhere.key";
        fsys::rename(key, elsewhere);
        const uint32_t elsewhereSum = autotest::Checksum(elsewhere);
        c.plant(key, elsewhere);

        const pid_t program = Start(log);
        bustest::KillOnExit guard(program);
        ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << "the program hangs at start\n" << root.Log();
        ::kill(program, SIGTERM);
        ASSERT_TRUE(bustest::WaitGone(program, 10000)) << "the program does not end";
        EXPECT_EQ(bustest::ExitCode(program), 0);
        std::ifstream in(log);
        std::stringstream output;
        output << in.rdbuf();
        EXPECT_NE(output.str().find("Dorvik: the mixer settings in the registry key "
                                    "HKEY_LOCAL_MACHINE\\Software\\NRX\\Lumarel460 could not be read ('" +
                                    key.string() + "' " + c.reason +
                                    ").  They are replaced by the settings of this run; the damaged key is kept as '" +
                                    (folder / "values.key.bad").string() + "'."),
                  std::string::npos)
            << output.str();
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(key)));
        EXPECT_TRUE(fsys::exists(fsys::symlink_status(folder / "values.key.bad")));
        registry::Value settings;
        EXPECT_EQ(registry::QueryValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", "MixerSetting",
                                       settings),
                  registry::kRegOk);
        EXPECT_EQ(autotest::Checksum(elsewhere), elsewhereSum);
        root.Stop();
    }
    EXPECT_EQ(autotest::Checksums(bin), programFiles);
}

// With a person at the screen the message is a box, up until it is answered; a request to end
// answers it, and the program ends (still 1: it never started).
TEST(DorvikProgram, ASettingsKeyLockedByAnotherProcessIsToldInABoxOnAScreen) {
    imagelifttest::XServer screen;
    ASSERT_FALSE(screen.Display().empty()) << "no X server (Xvfb) came up";
    bustest::ServiceRoot root("dorvik-locked-screen");
    const fsys::path log = root.Root() / "dorvik.log";
    const int holder = StoreAPositionAndHoldItsKey(root);
    ASSERT_GE(holder, 0);

    const pid_t program = Start(log, screen.Display());
    bustest::KillOnExit guard(program);
    const auto box = [&] {
        for (const auto& w : user::EnumTopWindows())
            if (w.pid == program && w.className == "#32770" && w.visible) return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(box, 30000)) << "no box came up";
    EXPECT_TRUE(Panels().empty());  // withdrawn before the box: a second start does not find it
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0);  // the box waits for its answer

    ::kill(program, SIGTERM);
    ASSERT_TRUE(bustest::WaitGone(program, 30000)) << "the program hangs";
    EXPECT_EQ(bustest::ExitCode(program), 1);
    EXPECT_FALSE(box());
    ::close(holder);
    root.Stop();
}

// The panel stands where it was left, start after start, on an X server whose window manager
// puts each window into a frame: what is saved as the panel's place ("WinX", "WinY") is the
// corner of the frame, where a person sees the window, and the next start puts the frame's
// corner there again, not the corner of the panel's client area (which would move the panel
// down and right by the frame's title bar and border at every start). Hiding it by its close
// box and showing it again leaves it in place too. Read from the server, not from the program.
TEST(DorvikProgram, ThePanelComesUpWhereItWasLeftStartAfterStart) {
    using Wm = imagelifttest::FramingWindowManager;
    imagelifttest::XServer screen;
    ASSERT_FALSE(screen.Display().empty()) << "no X server (Xvfb) came up";
    Wm wm(screen.Display());
    ASSERT_TRUE(wm.Running()) << "the display already has a window manager";
    bustest::ServiceRoot root("dorvik-place");
    const fsys::path log = root.Root() / "dorvik.log";
    const auto stored = [](const char* name) {
        registry::Value v;
        if (registry::QueryValue(registry::Hive::LocalMachine, "Software\\NRX\\Lumarel460", name, v) !=
                registry::kRegOk ||
            v.data.size() != 4)
            return INT32_MIN;
        return int32_t(uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                       uint32_t(v.data[3]) << 24);
    };
    // The panel of `program` once the window manager has placed it and it stayed there for a
    // tenth of a second.
    const auto shownPanel = [&](pid_t program) {
        std::optional<Wm::Placed> now, before;
        int still = 0;
        WaitFor([&] {
            before = now;
            now = wm.Shown(program);
            still = now && before && now->frame == before->frame ? still + 1 : 0;
            return still >= 20;
        });
        return still >= 20 ? now : std::nullopt;
    };
    const auto showPanel = [&](pid_t program) {
        // The desktop has no notification area: a second start shows the panel.
        const pid_t second = Start(log, screen.Display());
        bustest::KillOnExit guard(second);
        EXPECT_TRUE(bustest::WaitGone(second, 30000));
        return shownPanel(program);
    };

    std::optional<Wm::Rect> first;
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const pid_t program = Start(log, screen.Display());
        bustest::KillOnExit guard(program);
        ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
        const std::optional<Wm::Placed> shown = showPanel(program);
        ASSERT_TRUE(shown) << "the panel never came up";
        EXPECT_EQ(shown->client.x - shown->frame.x, Wm::kBorder);
        EXPECT_EQ(shown->client.y - shown->frame.y, Wm::kTitle);
        if (first) {
            EXPECT_EQ(shown->frame.x, first->x) << "the panel moved sideways";
            EXPECT_EQ(shown->frame.y, first->y) << "the panel moved up or down";
        } else {
            first = shown->frame;
        }
        if (start == 2) {
            // Hidden by its close box (which saves), then shown again.
            wm.Close(*shown);
            ASSERT_TRUE(WaitFor([&] { return !wm.Shown(program); })) << "the close box did not hide the panel";
            EXPECT_EQ(stored("WinX"), first->x);
            EXPECT_EQ(stored("WinY"), first->y);
            const std::optional<Wm::Placed> again = showPanel(program);
            ASSERT_TRUE(again) << "the panel did not come up again";
            EXPECT_EQ(again->frame.x, first->x);
            EXPECT_EQ(again->frame.y, first->y);
        }
        // Ended as Exit ends it: the place is saved.
        ::kill(program, SIGTERM);
        ASSERT_TRUE(bustest::WaitGone(program, 30000)) << "the program hangs";
        EXPECT_EQ(bustest::ExitCode(program), 0);
        EXPECT_EQ(stored("WinX"), first->x);
        EXPECT_EQ(stored("WinY"), first->y);
    }
    // A start that never shows the panel keeps its place as it was.
    const pid_t hidden = Start(log, screen.Display());
    bustest::KillOnExit guard(hidden);
    ASSERT_TRUE(WaitFor([&] { return Panels().size() == 1; })) << root.Log();
    ::kill(hidden, SIGTERM);
    ASSERT_TRUE(bustest::WaitGone(hidden, 30000)) << "the program hangs";
    EXPECT_EQ(stored("WinX"), first->x);
    EXPECT_EQ(stored("WinY"), first->y);
    root.Stop();
}

}  // namespace
