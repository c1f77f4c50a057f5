// The installed program's own files, as a file a user names would meet them.
//
// A report saved from a window and a key batch's data files are written where a user says. In the
// installed program's folder that must never replace what the programs are made of: what stands
// in the folder and in its help folder is the program's (the programs, the store, the pictures),
// its library folder is the build's alone (the programs load what stands there, so nothing is
// made in it or below it), and the names the programs use there are not taken, also while nothing
// stands under them. A writer may make a new file there, or replace one that it wrote itself
// earlier (it knows its own files by how they begin).
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace imagelift {

class InstalledProgramFolder {
public:
    enum class Place {
        Elsewhere,     // not the program's: may be written
        LibraryFolder, // in the library folder or below it
        ProgramName,   // directly in the folder, under a name the programs use
        ProgramFile,   // a file that stands in the folder or its help folder
    };
    struct Found {
        Place place = Place::Elsewhere;
        std::string name;              // the name taken (ProgramName), in small letters
        std::filesystem::path folder;  // the program folder as the path was judged against it
    };

    // `folder`: the program folder, any spelling; `ownFile`: an existing file there that the
    // writer made and may replace.
    InstalledProgramFolder(const std::filesystem::path& folder,
                           std::function<bool(const std::filesystem::path&)> ownFile);
    // Another name directly in the folder that no writer takes (any letter case).
    void AddName(const std::string& name);
    // The program folder with every link resolved.
    const std::filesystem::path& Resolved() const { return resolved_; }
    // What `native` is, judged resolved and as written: a symbolic link on the way may lead
    // elsewhere once resolved, and the library folder's name is not taken through a link either.
    Found At(const std::filesystem::path& native) const;

    // A regular file that begins with `head` (how a writer knows its own files); read without
    // waiting, at most head.size() bytes.
    static bool FileBeginsWith(const std::filesystem::path& file, std::string_view head);
    // Names compared as the command line's upper-cased names find files: without letter case.
    static std::string Folded(std::string name);

private:
    Found in(const std::filesystem::path& place, const std::filesystem::path& folder) const;

    std::filesystem::path resolved_;
    std::filesystem::path asGiven_;
    std::function<bool(const std::filesystem::path&)> ownFile_;
    std::set<std::string> names_;
};

}  // namespace imagelift
