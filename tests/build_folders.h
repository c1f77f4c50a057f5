// The folders the build makes for a user (the program folder build/bin, the update folder
// build/update), copied for a test from the lists of files the build itself put there
// (LUMAREL_PROGRAM_FILES, LUMAREL_UPDATE_FILES: relative names, one a line; like LUMAREL_BIN,
// set by ctest and built into every test program: platform/testing/build_environment.h). What a
// user's own runs left beside the programs (a store, status files, batches, identity files) is
// never taken in, so a test sees the folder as the build made it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace buildtest {

namespace fsys = std::filesystem;

// The names the list in environment variable `listVariable` holds; empty when it is not set or
// cannot be read.
inline std::vector<std::string> BuiltFiles(const char* listVariable) {
    std::vector<std::string> names;
    const char* list = std::getenv(listVariable);
    if (!list || !*list) return names;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// Copies the files of `from` that the list names into `to` (made with its folders); the
// problem as a text, empty when every file was copied. Whatever stands in `to` under those names
// is replaced, never written through: a link there (a folder "lib" that leads to the build's own,
// say) is removed and a folder of the copy's own made in its place.
inline std::string CopyBuiltFolder(const fsys::path& from, const char* listVariable, const fsys::path& to) {
    const std::vector<std::string> names = BuiltFiles(listVariable);
    if (names.empty()) return std::string(listVariable) + " names no list of built files";
    std::error_code ec;
    fsys::create_directories(to, ec);
    for (const std::string& name : names) {
        fsys::path folder = to;
        for (const fsys::path& part : fsys::path(name).parent_path()) {
            folder /= part;
            if (fsys::is_symlink(fsys::symlink_status(folder, ec))) fsys::remove(folder, ec);
            fsys::create_directories(folder, ec);
        }
        fsys::remove(to / name, ec);
        fsys::copy_file(from / name, to / name, ec);
        if (ec) return "cannot copy " + (from / name).string() + ": " + ec.message();
    }
    return {};
}

// The program folder build/bin, as LUMAREL_BIN names it.
inline fsys::path ProgramFolder() {
    const char* bin = std::getenv("LUMAREL_BIN");
    return bin ? fsys::path(bin) : fsys::path();
}
// The update folder beside it, build/update.
inline fsys::path UpdateFolder() { return ProgramFolder().parent_path() / "update"; }

}  // namespace buildtest
