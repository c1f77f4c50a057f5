// What the end-to-end runs of the built downloader share: a bus described to a bus service of the
// run's own, the bus drivers an installed system has, a device's state read back from the
// service, the checksums that show a file was not written over, and the fixture of one run.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/service_fixture.h"

namespace autotest {

namespace fsys = std::filesystem;
using nlohmann::json;

inline json Host() { return json{{"id", "host"}, {"kind", "host"}}; }

inline json Device(const std::string& id, const std::string& guid, const std::string& mode = "bootloader") {
    return json{{"id", id}, {"kind", "lumarel460"}, {"mode", mode}, {"guid", guid}};
}

// The bus drivers whose presence and dates start-up checks, as an installed system has them:
// their absence would be ERROR lines of their own in every status file.
inline void InstallBusDrivers(const fsys::path& root) {
    const fsys::path drivers = root / "drives" / "c" / "WINDOWS" / "system32" / "drivers";
    fsys::create_directories(drivers);
    for (const char* name : {"1394vdev.sys", "1394bus.sys", "ohci1394.sys"}) {
        std::ofstream(drivers / name) << "driver";
        const timespec when[2] = {{1035547200, 0}, {1035547200, 0}};  // 2002-10-25 12:00 UTC
        ::utimensat(AT_FDCWD, (drivers / name).c_str(), when, 0);
    }
}

// Writes the bus description (its packages must exist first) and starts the service. The host's
// virtual device is there from the start, as on a machine where the program ran before: its
// first run adding it would reset the bus just as the first scheduler tick looks for targets,
// and the attempt would wait a tick longer.
inline void DescribeBus(bustest::ServiceRoot& service, json nodes) {
    const fsys::path description = service.Root() / "bus.json";
    std::ofstream(description) << json{{"virtual_devices", json::array({"1394_VIRTUAL_DEVICE"})},
                                       {"nodes", std::move(nodes)}}
                                      .dump(2);
    ::setenv("LUMAREL_BUS_DESCRIPTION", description.c_str(), 1);
    ASSERT_FALSE(service.Control(json{{"cmd", "state"}}).is_discarded());
}

// A device's state as the bus service's control command shows it (null when there is no such node).
inline json DeviceState(bustest::ServiceRoot& service, const std::string& id) {
    for (const auto& node : service.Control(json{{"cmd", "state"}}).value("nodes", json::array()))
        if (node.value("id", "") == id) return node.value("state", json{});
    return json{};
}

// What a run may change on a device: identity, flash, persistent parameters, mode.
inline json Kept(bustest::ServiceRoot& service, const std::string& id) {
    const json d = DeviceState(service, id);
    return json{{"guid", d.value("guid", json())},
                {"mac", d.value("mac", json())},
                {"slots", d.value("slots", json())},
                {"persistent", d.value("persistent", json())},
                {"mode", d.value("mode", json())}};
}

// The CRC-32 of a file's bytes, read in pieces.
inline uint32_t Checksum(const fsys::path& file) {
    std::ifstream in(file, std::ios::binary);
    uLong crc = crc32(0, nullptr, 0);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(in.gcount()));
    return uint32_t(crc);
}

// Every regular file of a folder and below, by its path there, with its checksum.
inline std::map<fsys::path, uint32_t> Checksums(const fsys::path& folder) {
    std::map<fsys::path, uint32_t> sums;
    for (const auto& entry : fsys::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) sums[fsys::relative(entry.path(), folder)] = Checksum(entry.path());
    return sums;
}

// Bytes for a package image that differ from block to block: byte i is i * step + seed, plus
// i / period when a period is given.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed, size_t step = 31, size_t period = 251) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * step + seed + (period ? i / period : 0));
    return b;
}

// Each of `lines` is said on standard error (`errors`), in this order.
inline void ExpectSaidInOrder(const std::string& errors, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = errors.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing in order on standard error: " << line << "\n" << errors;
        if (found == std::string::npos) break;
        at = found + line.size();
    }
}

// A whole file's bytes ("" when there is none).
inline std::string ReadFile(const fsys::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One run of the built downloader on a bus service of its own. The service's root is the run's
// own and holds the bus drivers an installed system has; the service stays up for a minute with
// no client, so that it never ends between the steps of a slow run. The case puts the program
// into folder_ (below the root) and describes the bus.
class ServiceRun : public ::testing::Test {
protected:
    // Makes the root, named after `kind` and the running case.
    void StartRoot(const std::string& kind) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        service_ = std::make_unique<bustest::ServiceRoot>(kind + "-" + name, nullptr, 60000);
        folder_ = service_->Root() / "program";
        InstallBusDrivers(service_->Root());
    }
    void TearDown() override {
        if (service_) service_->Stop();
    }

    // The bus of this run (see DescribeBus).
    void Bus(json nodes) { DescribeBus(*service_, std::move(nodes)); }
    json State(const std::string& id) { return DeviceState(*service_, id); }
    json Kept(const std::string& id) { return autotest::Kept(*service_, id); }
    // A file of the program folder, with the folders it lies in.
    void Text(const fsys::path& name, const std::string& content) {
        fsys::create_directories((folder_ / name).parent_path());
        std::ofstream(folder_ / name, std::ios::binary) << content;
    }

    std::unique_ptr<bustest::ServiceRoot> service_;
    fsys::path folder_;
};

}  // namespace autotest
