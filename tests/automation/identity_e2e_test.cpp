// One GUID on two devices, through the built downloader as a process on the bus service: a GUID
// another device already carries, a bus described with two devices of one GUID, and "/X" or a
// key batch entry naming a GUID that two devices carry. Each run or entry is refused with a
// status line that names both nodes, the run ends with exit code 1, every device is left as it
// was (as the bus service describes it) and the program's own files are as they were. GUIDs and
// MAC addresses of all ones or all zeros are cases of the table that checksums every program file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "app/imagelift_process.h"
#include "automation/bus_run.h"
#include "bus/service_fixture.h"
#include "fwpbuild/package_builder.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using nlohmann::json;

using autotest::Host;

json Device(const std::string& id, const std::string& guid) {
    json d = autotest::Device(id, guid);
    d["mac"] = "00A0DE000001";
    return d;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) { return autotest::Pattern(n, seed, 31, 0); }

class Identity : public autotest::ServiceRun {
protected:
    void SetUp() override {
        StartRoot("identity");
        imagelifttest::MakeProgramFolder(folder_);
        fwp::PackageBuilder().Image1(Pattern(1024, 1), 0x10000000).WriteTo(folder_ / "pkg.fwp");
        fsys::create_directories(folder_ / "DTCP" / "GUID" / "MACID");
        fwp::PackageBuilder().Image1(Pattern(2048, 5), 0x10000000).WriteTo(folder_ / "DTCP/GUID/MACID/Config_Image.fwp");
        Text("DTCP/GUID/MACID/GUID.txt", "0A3C7E100001ABCD\r\n");
        Text("DTCP/GUID/MACID/MACID.txt", "00A0DE123456\r\n");
    }

    // Runs the program to its end and reads its status file ("/A" alone writes it to its own
    // folder).
    void Start(const std::vector<std::string>& args) {
        ImageliftProcess program(folder_, args, {"QT_QPA_PLATFORM=offscreen"});
        exitCode_ = program.WaitExit(90000);
        ASSERT_TRUE(exitCode_.has_value()) << "the program did not end";
        const bool identityRun = args.size() == 1 && args[0] == "/A";
        std::ifstream in(folder_ / (identityRun ? "1394_WRITE_STATUS" : "script-data") / "1394_write_status.txt",
                         std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        status_ = all.str();
    }

    // A checksum of each file the program folder was made of: no refused run writes over one.
    std::map<std::string, uint32_t> ProgramFiles() const {
        std::map<std::string, uint32_t> sums;
        for (const char* name : {"Imagelift", "Vsk1394api.dll", "db1_clean.mdb"})
            sums[name] = autotest::Checksum(folder_ / name);
        return sums;
    }

    std::optional<int> exitCode_;
    std::string status_;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    json other;  // the node beside device "a" (…0001)
    std::string statusLine;
};

const std::string kRefused = ").  Can't perform operation!";

const Case kCases[] = {
    // The GUID of the other device on the bus, for the device that "/X" selects.
    {"GuidThatAnotherDeviceCarries", {"/G", "0A3C7E10", "00010002", "/X", "0A3C7E1000010001"},
     Device("b", "0A3C7E1000010002"),
     "ERROR, basAutomation, ERROR: invalid GUID text '0A3C7E1000010002' (node #2 already carries it: node #1 cannot "
     "take it as well, two devices with one GUID cannot be told apart" + kRefused},
    // The GUID file's GUID is another maker's node's, which is no target but carries it all the same.
    {"GuidFromTheGuidFileThatAnotherNodeCarries", {"/A"},
     json{{"id", "b"}, {"kind", "foreign"}, {"guid", "0A3C7E100001ABCD"}},
     "ERROR, basAutomation, ERROR: invalid GUID text '0A3C7E100001ABCD' (node #2 already carries it: node #1 cannot "
     "take it as well, two devices with one GUID cannot be told apart" + kRefused},
};

class IdentityCase : public Identity {
public:
    explicit IdentityCase(const Case& c) : case_(c) {}
    void TestBody() override {
        Bus(json::array({Host(), Device("a", "0A3C7E1000010001"), case_.other}));
        const json a = Kept("a"), b = Kept("b");
        const auto files = ProgramFiles();
        Start(case_.args);
        EXPECT_EQ(exitCode_, 1) << status_;
        EXPECT_NE(status_.find(case_.statusLine), std::string::npos) << status_;
        EXPECT_EQ(status_.find("Successfully"), std::string::npos) << status_;
        EXPECT_EQ(Kept("a"), a);
        EXPECT_EQ(Kept("b"), b);
        EXPECT_EQ(ProgramFiles(), files);
    }

private:
    const Case& case_;
};

const bool kCasesRegistered = [] {
    for (const Case& c : kCases)
        ::testing::RegisterTest("IdentityCase", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> Identity* { return new IdentityCase(c); });
    return true;
}();

// A bus described with two devices of one GUID does not start: the run says why, naming both
// nodes, and fails.
TEST_F(Identity, ABusWithTwoDevicesOfOneGuidIsRefused) {
    const fsys::path description = service_->Root() / "bus.json";
    std::ofstream(description) << json{{"nodes", json::array({Host(), Device("a", "0A3C7E1000010002"),
                                                              Device("b", "0A3C7E1000010002")})}}
                                      .dump();
    ::setenv("LUMAREL_BUS_DESCRIPTION", description.c_str(), 1);
    Start({"/D", "pkg.fwp"});
    EXPECT_EQ(exitCode_, 1) << status_;
    EXPECT_NE(status_.find("ERROR, bas1394, ERROR: no 1394 bus: the bus service of " + service_->Root().string() +
                           " could not start: node \"b\": its GUID 0A3C7E1000010002 is the GUID of node \"a\" as "
                           "well; every node needs a GUID of its own"),
              std::string::npos)
        << status_;
}

// Two devices that carry one GUID (the second took it over the bootloader protocol from another
// host, which nothing on the bus prevents): "/X" with that GUID cannot tell them apart. A
// download or a GUID for it is refused, naming both nodes, and neither device is touched. A key
// batch entry naming that GUID is a FAILED row for the same reason; the batch's other entry, for
// a third device, is done.
TEST_F(Identity, AMatchThatTwoDevicesCarryIsRefused) {
    json a0 = Device("a", "0A3C7E1000010001"), b0 = Device("b", "0A3C7E1000010002"), c0 = Device("c", "0A3C7E1000010004");
    a0["keys"] = json{{"SERIAL", "534E2D41"}};  // "SN-A"
    b0["keys"] = json{{"SERIAL", "534E2D42"}};  // "SN-B"
    c0["keys"] = json{{"SERIAL", "534E2D43"}};  // "SN-C"
    Bus(json::array({Host(), a0, b0, c0}));
    // ProgramGuid (command 10) to node 2: header (protocol 1, sequence 1, two operand quadlets),
    // then the GUID with each quadlet least significant byte first.
    const json programmed = service_->Control(json{{"cmd", "node_write"},
                                                   {"id", "host"},
                                                   {"node", 2},
                                                   {"address", "0xFFFFC8021000"},
                                                   {"data", "00000001 0001 0A 02 107E3C0A 01000100"}});
    ASSERT_EQ(programmed.value("code", -1), 1) << programmed.dump();  // the write succeeded
    ASSERT_FALSE(service_->Control(json{{"cmd", "reset"}}).contains("error"));
    ASSERT_EQ(Kept("b")["guid"], "0A3C7E1000010001");
    const json a = Kept("a"), b = Kept("b");

    Start({"/D", "pkg.fwp", "/X", "0A3C7E1000010001"});
    EXPECT_EQ(exitCode_, 1) << status_;
    EXPECT_NE(status_.find("ERROR, basAutomation, m_PerformUnattendedOperations: 2 devices on the bus carry the GUID "
                           "'0A3C7E1000010001' (node #1 and node #2); they cannot be told apart.  Exiting without "
                           "performing operations!"),
              std::string::npos)
        << status_;
    EXPECT_EQ(Kept("a"), a);
    EXPECT_EQ(Kept("b"), b);

    Start({"/G", "0A3C7E10", "00010003", "/X", "0A3C7E1000010001"});
    EXPECT_EQ(exitCode_, 1) << status_;
    EXPECT_NE(status_.find("ERROR, basAutomation, WriteGuid: 2 devices on the bus carry the GUID '0A3C7E1000010001' "
                           "(node #1 and node #2); they cannot be told apart."),
              std::string::npos)
        << status_;
    EXPECT_EQ(Kept("a"), a);
    EXPECT_EQ(Kept("b"), b);

    Text("keys.txt", "read 0A3C7E1000010001 SERIAL a.txt\r\nread 0A3C7E1000010004 SERIAL c.txt\r\n");
    Start({"/R", "keys.txt"});
    EXPECT_EQ(exitCode_, 1) << status_;
    EXPECT_NE(status_.find("ERROR, basAutomation, PerformKeyOperations: 2 devices on the bus carry the GUID "
                           "'0A3C7E1000010001' (node #1 and node #2); they cannot be told apart.  The operation is "
                           "not performed."),
              std::string::npos)
        << status_;
    std::ifstream in(folder_ / "KEYS.out.txt", std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(report.find("Read </td><td> 0A 3C 7E 10 00 01 00 01 </td><td> SERIAL </td><td> FAILED OPERATION </td><td> "
                          "FAILED </td><td> "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Read </td><td> 0A 3C 7E 10 00 01 00 04 </td><td> SERIAL </td><td> <A HREF=\"c.txt\">c.txt</A> "
                          "</td><td> SUCCESS </td><td> "),
              std::string::npos)
        << report;
    EXPECT_FALSE(fsys::exists(folder_ / "a.txt"));
    std::ifstream data(folder_ / "c.txt", std::ios::binary);
    EXPECT_NE(std::string((std::istreambuf_iterator<char>(data)), {}).find("\r\nSN-C\r\n"), std::string::npos);
    EXPECT_EQ(Kept("a"), a);
    EXPECT_EQ(Kept("b"), b);
}

}  // namespace
