// What the programs take from their own folder: only the files the build put there, and their own
// data files. Each case copies the program folder (or the update folder) from the build's list,
// starts one program in it under a trace of every file it opens or looks up, and checks each path
// inside the folder: a key batch writes its data there, so any other name a program or one of its
// libraries looked for there (a window-system configuration, a plugin folder) is a name a batch
// could make and so change how every program starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/imagelift_process.h"
#include "automation/bus_run.h"
#include "build_folders.h"
#include "bus/service_fixture.h"

namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

struct TraceCase {
    const char* name;
    bool updateFolder;
    std::string program;
    std::vector<std::string> args;
};

std::string Folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The program's own data files and folders, as names in its folder (letter case ignored; a name
// ending in "/" stands for everything below it, a name ending in "*" for every name it begins).
const std::vector<std::string> kDataNames = {
    // the settings-and-status-log store, its side files, compacted and error-report copies
    "db1.mdb", "db1.mdb-wal", "db1.mdb-shm", "db1.mdb-journal", "db1.mdb.tmp", "db1-compacted.mdb*",
    // a store file or any other file while it is written, before it takes its name
    ".replace.*",
    "debug_log.mdb",
    // the unattended run's status folders, the batch, its report and data file, their temporaries
    "script-data/", "1394_write_status/", "keys.txt", "keys.out.txt", "serial.txt", ".keybatch.*",
    // the downloader's other name in an update folder, and the driver description setup reads
    "imagelift.app", "imagelift.exe", "1394vdev.inf",
    // the library folder: the loader's search there is the build's alone (nothing is made in it)
    "lib/",
};

bool IsDataName(const std::string& relative) {
    const std::string name = Folded(relative);
    for (const std::string& data : kDataNames) {
        if (data.back() == '/' && (name + "/").starts_with(data)) return true;
        if (data.back() == '*' && name.starts_with(data.substr(0, data.size() - 1))) return true;
        if (name == data) return true;
    }
    return false;
}

class FolderTrace : public ::testing::Test {
public:
    explicit FolderTrace(const TraceCase& c) : case_(c) {}
    void TestBody() override;

private:
    const TraceCase& case_;
};

void FolderTrace::TestBody() {
    const fsys::path strace = "/usr/bin/strace";
    if (!fsys::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/packages.txt names it)";
    bustest::ServiceRoot service(std::string("trace-") + case_.name, nullptr, 60000);
    const fsys::path folder = service.Root() / "program";
    const char* list = case_.updateFolder ? "LUMAREL_UPDATE_FILES" : "LUMAREL_PROGRAM_FILES";
    ASSERT_EQ(buildtest::CopyBuiltFolder(case_.updateFolder ? buildtest::UpdateFolder() : buildtest::ProgramFolder(),
                                         list, folder),
              "");
    std::set<std::string> built;
    for (const std::string& name : buildtest::BuiltFiles(list)) {
        built.insert(Folded(name));
        for (fsys::path up = fsys::path(name).parent_path(); !up.empty(); up = up.parent_path())
            built.insert(Folded(up.string()));
    }
    autotest::InstallBusDrivers(service.Root());
    json dev = autotest::Device("dev", "0A3C7E1000010002");
    dev["keys"] = json{{"SERIAL", "534E2D30303432"}};
    autotest::DescribeBus(service, json::array({autotest::Host(), dev}));
    if (HasFatalFailure()) return;
    std::ofstream(folder / "keys.txt", std::ios::binary) << "read --single SERIAL serial.txt\r\n";

    const fsys::path trace = service.Root() / "trace.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        const std::string program = (folder / case_.program).string();
        std::vector<std::string> words{strace.string(), "-f", "-qq", "-e", "trace=%file", "-o", trace.string(), "--",
                                       program};
        words.insert(words.end(), case_.args.begin(), case_.args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The leak checker of a sanitized build cannot run under a tracer: it would end each
        // traced program with a report of its own failure. The address checks stay on.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::setpgid(child, child);
    // A run ends on its own; a window program is ended once it has had time to start (its whole
    // start is what is traced), as the desktop ends it.
    const bool endsItself = !case_.args.empty();
    if (!bustest::WaitGone(child, endsItself ? 60000 : 6000)) {
        std::ifstream children("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children");
        for (pid_t pid; children >> pid;) ::kill(pid, SIGTERM);
        if (!bustest::WaitGone(child, 20000)) ::kill(-child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(-child, SIGKILL);  // whatever the program started in its group

    // The first path of each file call (relative paths are in the folder: each program runs there).
    const std::regex call(R"(^\d+\s+\w+\((?:AT_FDCWD, )?"([^"]*)\")");
    std::ifstream in(trace);
    std::set<std::string> outside, looked;
    const fsys::path normalFolder = folder.lexically_normal();
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        fsys::path path = m[1].str();
        if (path.is_relative()) path = folder / path;
        const fsys::path relative = path.lexically_normal().lexically_relative(normalFolder);
        if (relative.empty() || relative.begin()->string() == "..") continue;
        std::string name = relative.string();
        if (name == "." || name.empty()) continue;
        if (!name.empty() && name.back() == '/') name.pop_back();
        looked.insert(name);
        if (!built.count(Folded(name)) && !IsDataName(name)) outside.insert(name);
    }
    EXPECT_FALSE(looked.empty()) << "the trace shows nothing of the folder";
    std::string names;
    for (const auto& n : outside) names += "  " + n + "\n";
    EXPECT_TRUE(outside.empty()) << case_.program << " opened or looked up in its folder names that are neither the "
                                 << "build's files nor its own data:\n" << names;
}

const TraceCase kCases[] = {
    {"ImageliftInTheProgramFolder", false, "Imagelift", {"/R", "keys.txt"}},
    {"SetupInTheProgramFolder", false, "setup", {}},
    {"DorvikInTheProgramFolder", false, "Dorvik", {}},
    {"ImageliftInTheUpdateFolder", true, "Imagelift.app", {"/R", "keys.txt"}},
    {"SetupInTheUpdateFolder", true, "setup", {}},
};

const bool kCasesRegistered = [] {
    for (const TraceCase& c : kCases)
        ::testing::RegisterTest("FolderTrace", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new FolderTrace(c); });
    return true;
}();

}  // namespace
