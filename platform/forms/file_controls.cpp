/*
 * Builds the drive, folder and file list controls on Qt widgets, plus a common dialog that has no
 * widget. The drive box lists "/" and the mount points of /dev devices read from /proc/mounts. The
 * folder box shows the current folder's ancestors, root first, under negative indices, then its
 * subfolders. The file box lists the regular files in its Path that match Pattern. Each list sets
 * updating_ while the program changes its widget, so the widget's own signal stays silent and the
 * setter fires the event exactly once; the common dialog copies its properties into a request for
 * the presenter's file dialog and writes back the chosen name.
 */
#include "forms/file_controls.h"
#include "forms/internal.h"

#include "forms/dialogs.h"
#include "fs/fs.h"
#include "vbrt/error.h"

#include <QComboBox>
#include <QListWidget>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fnmatch.h>
#include <sstream>

namespace forms {

using detail::FireIfSet;
using detail::FromQ;
using detail::RaiseInvalidValue;

// ---------------------------------------------------------------------------- DriveListBox

namespace {
// "/" is always present. Only devices under /dev/ add points, each point once, and the file read
// is capped at 4 MiB; after sorting, "/" is first because it is a prefix of every other point.
std::vector<std::string> mountPoints() {
    std::vector<std::string> mounts{"/"};
    std::string table;
    fs::ReadRegularFile("/proc/mounts", 4u << 20, table);
    std::istringstream in(table);
    std::string device, point, rest;
    // The device and mount point come from the first two fields; getline then drops the rest of
    // the line, so the next read starts on the next entry.
    while (in >> device >> point && std::getline(in, rest)) {
        if (device.rfind("/dev/", 0) != 0 || point == "/") continue;
        if (std::find(mounts.begin(), mounts.end(), point) == mounts.end()) mounts.push_back(point);
    }
    std::sort(mounts.begin(), mounts.end());
    return mounts;
}

// Picks the longest mount that holds the path at a '/' boundary: with {"/", "/media/usb"},
// "/media/usb2/x" gives "/", and "/media/usb/x" gives "/media/usb".
std::string mountOf(const std::vector<std::string>& mounts, const std::string& path) {
    std::string best;
    for (const auto& m : mounts) {
        bool holds = m == "/" || path == m || path.rfind(m + "/", 0) == 0;
        if (holds && m.size() > best.size()) best = m;
    }
    return best;
}
}  // namespace

DriveListBox::DriveListBox(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index),
      Drive([this] { return FromQ(combo_->currentText()); },
            [this](const std::string& d) {
                // Because "/" holds every absolute path, only an empty or relative drive string
                // leaves m empty and raises 68.
                std::string m = d.empty() || d[0] != '/' ? "" : mountOf(mounts_, d);
                if (m.empty()) vb::Raise(68, "forms", "Device unavailable");
                int i = int(std::find(mounts_.begin(), mounts_.end(), m) - mounts_.begin());
                // Choosing the drive already shown changes nothing and fires no Change.
                if (i == combo_->currentIndex()) return;
                // updating_ mutes the combo's signal, so Change fires once, from the line below.
                updating_ = true;
                combo_->setCurrentIndex(i);
                updating_ = false;
                FireIfSet("Change", Change);
            }),
      mounts_(mountPoints()) {
    combo_ = new QComboBox(container->ContainerWidget());
    for (const auto& m : mounts_) combo_->addItem(QString::fromStdString(m));
    combo_->setCurrentIndex(0);
    QObject::connect(combo_, QOverload<int>::of(&QComboBox::currentIndexChanged), [this](int) {
        if (!updating_) FireIfSet("Change", Change);
    });
    SetWidget(combo_);
}

int32_t DriveListBox::ListCount() const { return int32_t(mounts_.size()); }

std::string DriveListBox::List(int32_t index) const {
    return index >= 0 && size_t(index) < mounts_.size() ? mounts_[size_t(index)] : std::string();
}

// ------------------------------------------------------------------------------- DirListBox

namespace {
// The result is made absolute and canonical for the part that exists, with trailing slashes cut
// except on the root, so "x/" and "x" give the same string.
std::string normalFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Makes `current` the folder `path` names; false when it already was. A missing folder raises 76.
bool enterFolder(const std::string& path, std::string& current) {
    std::string folder = normalFolder(path);
    std::error_code ec;
    // Both an empty path and one that is not an existing folder raise 76; the check runs on the
    // normalized form.
    if (path.empty() || !std::filesystem::is_directory(folder, ec)) vb::Raise(76, "forms", "Path not found");
    if (folder == current) return false;
    current = folder;
    return true;
}

// Compares byte by byte after tolower; the cast to unsigned char keeps negative char values out of
// tolower.
bool lessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}
}  // namespace

DirListBox::DirListBox(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index),
      Path([this] { return path_; },
           [this](const std::string& p) {
               if (!enterFolder(p, path_)) return;
               fill();
               FireIfSet("Change", Change);
           }),
      ListIndex(
          [this] {
              // Rows before n are ancestors, so the current folder reads -1 and subfolders start
              // at 0: for /home/a, n=3, row 2 gives -1 and row 3 gives 0.
              int r = list_->currentRow();
              return r < 0 ? -1 : r - int(ancestors_.size());
          },
          [this](const int32_t& i) {
              int n = int(ancestors_.size());
              if (i < -n || i >= ListCount()) RaiseInvalidValue();
              updating_ = true;
              list_->setCurrentRow(i + n);
              updating_ = false;
              FireIfSet("Click", Click);
          }) {
    list_ = new QListWidget(container->ContainerWidget());
    QObject::connect(list_, &QListWidget::currentRowChanged, [this](int) {
        if (!updating_) FireIfSet("Click", Click);
    });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, [this](QListWidgetItem* item) {
        int r = list_->row(item), n = int(ancestors_.size());
        // A double-click enters the clicked folder; setting Path inside the DblClick fire makes
        // Change fire within it.
        std::string target = r < n ? ancestors_[size_t(r)] : subfolders_[size_t(r - n)];
        detail::Fire("DblClick", [&] { Path = target; });
    });
    SetWidget(list_);
    path_ = normalFolder(".");
    fill();
}

std::string DirListBox::List(int32_t index) const {
    int n = int(ancestors_.size());
    // List(-1) is the current folder and List(-n) the root.
    if (index < 0) return -index <= n ? ancestors_[size_t(n + index)] : std::string();
    return size_t(index) < subfolders_.size() ? subfolders_[size_t(index)] : std::string();
}

void DirListBox::fill() {
    ancestors_.clear();
    subfolders_.clear();
    // Each parent is inserted at the front, so the root ends first; the root is its own parent,
    // which ends the loop.
    for (std::filesystem::path p = path_;; p = p.parent_path()) {
        ancestors_.insert(ancestors_.begin(), p.string());
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec))
        if (e.is_directory(ec)) subfolders_.push_back(e.path().string());
    std::sort(subfolders_.begin(), subfolders_.end(), lessNoCase);
    updating_ = true;
    list_->clear();
    int depth = 0;
    for (auto& a : ancestors_) {
        std::string shown = std::filesystem::path(a).filename().string();
        // The root's filename is empty, so it shows its full path; subfolders are indented one
        // step past the current folder.
        list_->addItem(QString(depth++ * 2, ' ') + QString::fromStdString(shown.empty() ? a : shown));
    }
    for (auto& s : subfolders_)
        list_->addItem(QString(depth * 2, ' ') + QString::fromStdString(std::filesystem::path(s).filename().string()));
    // Selects the current folder without firing Click, since updating_ is still set.
    list_->setCurrentRow(int(ancestors_.size()) - 1);
    updating_ = false;
}

// ------------------------------------------------------------------------------ FileListBox

FileListBox::FileListBox(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index),
      Path([this] { return path_; },
           [this](const std::string& p) {
               // PathChange fires only when the normalized folder actually changed.
               if (!enterFolder(p, path_)) return;
               fill();
               FireIfSet("PathChange", PathChange);
           }),
      Pattern([this] { return pattern_; },
              [this](const std::string& p) {
                  // An identical pattern neither refills the list nor fires PatternChange.
                  if (p == pattern_) return;
                  pattern_ = p;
                  fill();
                  FireIfSet("PatternChange", PatternChange);
              }),
      FileName(
          [this] {
              int r = list_->currentRow();
              // List rows follow files_ order, so the row indexes files_ directly.
              return r >= 0 ? files_[size_t(r)] : std::string();
          },
          [this](const std::string& f) {
              // A folder or a pattern in the name goes to Path or Pattern, as the control does.
              std::error_code ec;
              if (std::filesystem::is_directory(f, ec)) {
                  Path = f;
                  return;
              }
              if (f.find_first_of("*?") != std::string::npos) {
                  Pattern = f;
                  return;
              }
              // The match is exact and case-sensitive; a name not in the list changes nothing.
              auto it = std::find(files_.begin(), files_.end(), f);
              if (it != files_.end()) ListIndex = int32_t(it - files_.begin());
          }),
      ListIndex([this] { return list_->currentRow(); },
                [this](const int32_t& i) {
                    // -1 clears the selection; Click fires even then.
                    if (i < -1 || i >= ListCount()) RaiseInvalidValue();
                    updating_ = true;
                    list_->setCurrentRow(i);
                    updating_ = false;
                    FireIfSet("Click", Click);
                }) {
    list_ = new QListWidget(container->ContainerWidget());
    QObject::connect(list_, &QListWidget::currentRowChanged, [this](int) {
        if (!updating_) FireIfSet("Click", Click);
    });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, [this](QListWidgetItem*) { FireIfSet("DblClick", DblClick); });
    SetWidget(list_);
    path_ = normalFolder(".");
    fill();
}

std::string FileListBox::List(int32_t index) const {
    return index >= 0 && size_t(index) < files_.size() ? files_[size_t(index)] : std::string();
}

void FileListBox::Refresh() { fill(); }

void FileListBox::fill() {
    std::vector<std::string> patterns;
    std::stringstream ss(pattern_);
    // Patterns are split on ';' and "*.*" becomes "*" so names without a dot match too:
    // "*.txt;*.*" gives {"*.txt", "*"}. An empty pattern matches no file.
    for (std::string p; std::getline(ss, p, ';');)
        if (!p.empty()) patterns.push_back(p == "*.*" ? "*" : p);
    files_.clear();
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string n = e.path().filename().string();
        for (auto& p : patterns) {
            // FNM_CASEFOLD makes the match ignore case, and the break adds a file once even when
            // several patterns match it.
            if (::fnmatch(p.c_str(), n.c_str(), FNM_CASEFOLD) == 0) {
                files_.push_back(n);
                break;
            }
        }
    }
    std::sort(files_.begin(), files_.end(), lessNoCase);
    // Refilling drops the selection, and updating_ keeps that from firing Click.
    updating_ = true;
    list_->clear();
    for (auto& f : files_) list_->addItem(QString::fromStdString(f));
    updating_ = false;
}

// ----------------------------------------------------------------------------- CommonDialog

CommonDialog::CommonDialog(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index, NoWidget{}) {}

void CommonDialog::ShowOpen() { show(false); }
void CommonDialog::ShowSave() { show(true); }

void CommonDialog::show(bool save) {
    FileDialogRequest r;
    r.save = save;
    r.dialogTitle = DialogTitle;
    r.filter = Filter;
    r.filterIndex = FilterIndex;
    r.initDir = InitDir;
    r.fileName = FileName;
    r.defaultExt = DefaultExt;
    std::string chosen = Presenter().FileDialog(r);
    // An empty result counts as a cancel: FileName is cleared first, then 32755 is raised only
    // when CancelError is set.
    if (chosen.empty()) {
        FileName.clear();
        if (CancelError) vb::Raise(32755, "CommonDialog", "Cancel was selected.");
        return;
    }
    // DefaultExt is added only when the chosen name has no extension: "report" with "txt" becomes
    // "report.txt", while "report.csv" stays as it is.
    if (!DefaultExt.empty() && std::filesystem::path(chosen).extension().empty()) chosen += "." + DefaultExt;
    FileName = chosen;
}

}  // namespace forms
