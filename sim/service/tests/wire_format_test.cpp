// The bus service's wire format, byte for byte: each operation's request as the client sends it
// and the reply as the service answers it, held against fixed bytes. The client is checked
// against a stand-in service that records what arrives and answers the fixed reply; the real
// service (the built "lumarel-bus") is sent the fixed requests on a bus of known nodes. A change
// to any of these bytes is a new protocol version (kProtocolVersion, in the greeting below).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/codes.h"
#include "service/client.h"
#include "service/host.h"
#include "service/protocol.h"
#include "service/tests/fake_service.h"
#include "testing/temp_folder.h"

namespace {

using namespace bussvc;
using Bytes = std::vector<uint8_t>;
using svctest::FakeService;

// The bytes as a failure shows them, ready to be read against the table.
std::string Hex(const Bytes& b) {
    std::string out;
    char two[8];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(two, sizeof two, "%s0x%02X", i ? ", " : "", b[i]);
        out += two;
    }
    return "{" + out + "}";
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A text's bytes as they follow its u32 length.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bus the real service is started with: the local host, a node with one writable register,
// and a Lumarel 460 running its application (from `image`), on the virtual device.
nlohmann::json WireBus(const std::string& image) {
    return {{"nodes",
             {{{"id", "host"}, {"kind", "host"}},
              {{"id", "plain"},
               {"kind", "plain"},
               {"rom", {"0x04040404"}},
               {"registers", {{{"address", "0xFFFFF0000800"}, {"value", "0x12345678"}, {"writable", true}}}}},
              {{"id", "dev"},
               {"kind", "lumarel460"},
               {"mode", "application"},
               {"images", {{{"type", "application"}, {"file", image}, {"date", "20040623"}, {"time", "101010"}}}}}}},
            {"virtual_devices", {"1394_VIRTUAL_DEVICE"}}};
}

// The greeting of a request connection (role 0) of process `pid`, in protocol version 2.
Bytes RequestGreeting(uint32_t pid) {
    return Cat({{0x02, 0x00, 0x00, 0x00},  // u32 protocol version 2
                {uint8_t(pid), uint8_t(pid >> 8), uint8_t(pid >> 16), uint8_t(pid >> 24)},  // u32 process id
                {0x00},  // u8 role: requests
                {0x00, 0x00, 0x00, 0x00}});  // u32 client id: none yet
}

// One operation: its request payload, the service's reply payload, and what the client makes of
// the reply (its call, whose arguments are the request's).
struct WireCase {
    const char* name;
    uint16_t op;
    Bytes request;
    Bytes reply;
    std::function<void(Access&)> client;
};

const uint8_t kWritten[4] = {0xCA, 0xFE, 0xF0, 0x0D};
constexpr char kVirtualDevice[] = "1394_VIRTUAL_DEVICE";
// u32 length 19, then the name.
const Bytes kDeviceText = Cat({{0x13, 0x00, 0x00, 0x00}, Text(kVirtualDevice)});

// The local host's topology map on the table's bus: the length (5 quadlets) and CRC, the
// generation 2 (the description's reset, then its virtual device's), node and self-ID counts 3,
// and the three nodes' self-ID packets (phy IDs 0, 1 and 2: first bytes 0x80, 0x81, 0x82).
const Bytes kTopologyMap = {0x05, 0x00, 0x8D, 0xC2, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00,
                            0x80, 0x7F, 0x8C, 0x94, 0x81, 0x7F, 0x80, 0xB4, 0x82, 0x7F, 0x80, 0x74};
// The driver interface of the unit with GUID 0A3C7E1000010001 (86 characters).
constexpr char kInterfacePath[] =
    R"(\\?\1394#halvorin_inc&luma_rel#0a3c7e1000010001#{006902cb-e626-45b4-8a62-2eaad63f8d12})";

// The operations in the order they go to one fresh service.
// clang-format off
std::vector<WireCase> Cases() {
    return {
        {"Read", 2,
         // u32 node 1, u16 offset high 0xFFFF, u32 offset low 0xF0000800, u32 count 4, i32 time-out 0
         {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0xF0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         // understood; i32 code 1 (success); bytes: u32 length 4, the register most significant byte first
         {0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78},
         [](Access& a) {
             uint8_t q[4] = {};
             EXPECT_EQ(a.Read(1, 0xFFFF, 0xF0000800u, 4, 0, q), sim::kResultSuccess);
             EXPECT_EQ(Bytes(q, q + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
         }},
        {"Write", 3,
         // u32 node 1, u16 0xFFFF, u32 0xF0000800, i32 time-out 0, bytes: u32 length 4, the data
         {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
          0xCA, 0xFE, 0xF0, 0x0D},
         {0x01, 0x01, 0x00, 0x00, 0x00},  // i32 code 1
         [](Access& a) { EXPECT_EQ(a.Write(1, 0xFFFF, 0xF0000800u, kWritten, 4, 0), sim::kResultSuccess); }},
        {"TopologyMap", 4, kDeviceText,  // str device
         // i32 code 0, bytes: u32 length 24, the map as the library hands it out
         Cat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00}, kTopologyMap}),
         [](Access& a) {
             std::vector<uint8_t> map;
             EXPECT_EQ(a.TopologyMap(kVirtualDevice, map), 0);
             EXPECT_EQ(map, kTopologyMap);
         }},
        {"LocalNode", 5, kDeviceText,
         {0x01, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF},  // i32 code 0, u16 node ID 0xFFC0
         [](Access& a) {
             uint16_t id = 0;
             EXPECT_EQ(a.LocalNodeAddress(kVirtualDevice, id), 0);
             EXPECT_EQ(id, 0xFFC0);
         }},
        {"VirtualDevices", 6, {},
         Cat({{0x01, 0x01, 0x00, 0x00, 0x00}, kDeviceText}),  // u32 count 1, str each
         [](Access& a) { EXPECT_EQ(a.VirtualDevices(), std::vector<std::string>{kVirtualDevice}); }},
        {"AddVirtual", 7,
         // u32 flags 0, u64 instance 5, str name "SECOND"
         Cat({{0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00},
              Text("SECOND")}),
         {0x01, 0x00, 0x00, 0x00, 0x00},  // i32 code 0
         [](Access& a) { EXPECT_EQ(a.AddVirtualDevice(0, 5, "SECOND"), 0); }},
        {"RemoveVirtual", 8,
         Cat({{0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00},
              Text("SECOND")}),
         {0x01, 0x00, 0x00, 0x00, 0x00},
         [](Access& a) { EXPECT_EQ(a.RemoveVirtualDevice(0, 5, "SECOND"), 0); }},
        {"ResetBus", 9, kDeviceText, {0x01, 0x00, 0x00, 0x00, 0x00},
         [](Access& a) { EXPECT_EQ(a.ResetBus(kVirtualDevice), 0); }},
        {"AllocRange", 10,
         // str device, u16 high 0xFFFF, u32 low 0xC8029000, u32 length 64, u32 access 11, u32 notify 3
         Cat({kDeviceText, {0xFF, 0xFF, 0x00, 0x90, 0x02, 0xC8, 0x40, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00,
                            0x03, 0x00, 0x00, 0x00}}),
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},  // i32 code 0, u32 the service's handle 1
         [](Access& a) {
             uint32_t handle = 0;
             EXPECT_EQ(a.AllocateRange(kVirtualDevice, 0xFFFF, 0xC8029000u, 64, 11, 3, handle), 0);
             EXPECT_EQ(handle, 1u);  // the client's own handle, which stands for the service's
         }},
        {"FreeRange", 11,
         Cat({kDeviceText, {0x01, 0x00, 0x00, 0x00}}),  // str device, u32 the service's handle
         {0x01, 0x00, 0x00, 0x00, 0x00},
         [](Access& a) { EXPECT_EQ(a.FreeRange(kVirtualDevice, 1), 0); }},
        {"BusDevice", 12,
         // u32 bus index 0, u32 control code 0x220000, bytes input: u32 length 0
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0x01, 0x01, 0x00, 0x00, 0x00},  // i32 code 1: no such function of the bus device
         [](Access& a) { EXPECT_EQ(a.BusDeviceRequest(0, 0x220000, {}), 1); }},
        {"Control", 13,
         Cat({{0x0F, 0x00, 0x00, 0x00}, Text(R"({"cmd":"reset"})")}),  // str JSON command
         Cat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, Text(R"({"generation":5})")}),  // i32, str
         [](Access& a) {
             std::string reply;
             EXPECT_EQ(a.Control(R"({"cmd":"reset"})", reply), kControlOk);
             EXPECT_EQ(reply, R"({"generation":5})");
         }},
        {"AudioUnits", 14, {},
         // i32 code 0, u32 count 1, each: str node, str interface path, u8 control openable, bytes GUID
         // (u32 length 8), str identifier, str software date and time, str bootloader date and time
         Cat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
              {0x03, 0x00, 0x00, 0x00}, Text("dev"),
              {0x56, 0x00, 0x00, 0x00}, Text(kInterfacePath),
              {0x01},
              {0x08, 0x00, 0x00, 0x00, 0x0A, 0x3C, 0x7E, 0x10, 0x00, 0x01, 0x00, 0x01},
              {0x15, 0x00, 0x00, 0x00}, Text("Halvorin_Inc&LUMA_Rel"),
              {0x08, 0x00, 0x00, 0x00}, Text("20040623"), {0x06, 0x00, 0x00, 0x00}, Text("101010"),
              {0x08, 0x00, 0x00, 0x00}, Text("20260105"), {0x06, 0x00, 0x00, 0x00}, Text("120000")}),
         [](Access& a) {
             std::vector<AudioUnitInfo> units;
             EXPECT_EQ(a.AudioUnits(units), 0);
             ASSERT_EQ(units.size(), 1u);
             const AudioUnitInfo& u = units[0];
             EXPECT_EQ(u.node, "dev");
             EXPECT_EQ(u.interfacePath, kInterfacePath);
             EXPECT_TRUE(u.controlOpenable);
             EXPECT_EQ(Bytes(u.guid.begin(), u.guid.end()), (Bytes{0x0A, 0x3C, 0x7E, 0x10, 0x00, 0x01, 0x00, 0x01}));
             EXPECT_EQ(u.identifier, "Halvorin_Inc&LUMA_Rel");
             EXPECT_EQ(u.softwareDate + " " + u.softwareTime, "20040623 101010");
             EXPECT_EQ(u.bootloaderDate + " " + u.bootloaderTime, "20260105 120000");
         }},
        {"AudioRequest", 15,
         // str node "dev", u32 control code 0x80882030 (read the clock), bytes input: none, u32 output size 8
         Cat({{0x03, 0x00, 0x00, 0x00}, Text("dev"), {0x30, 0x20, 0x88, 0x80, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}}),
         // i32 result 0, u32 the driver's error 0, bytes output: u32 length 8, the rate 48000 in the
         // second quadlet, least significant byte first
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00},
         [](Access& a) {
             uint32_t error = 99;
             std::vector<uint8_t> out;
             EXPECT_EQ(a.AudioRequest("dev", 0x80882030u, {}, 8, error, out), 0);
             EXPECT_EQ(error, 0u);
             EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00}));
         }},
        {"Transfers", 16,
         // u32 count 2; a write: u8 1, u32 node 1, u16 0xFFFF, u32 0xF0000800, i32 time-out 0, bytes data;
         // a read: u8 0, the same address, i32 time-out 0, u32 count 4
         {0x02, 0x00, 0x00, 0x00,
          0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x0B, 0xAD, 0xF0, 0x0D,
          0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00},
         // u32 carried out 2; each: i32 code, then a successful read's bytes
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
          0x0B, 0xAD, 0xF0, 0x0D},
         [](Access& a) {
             uint8_t write[4] = {0x0B, 0xAD, 0xF0, 0x0D}, read[4] = {};
             Transfer t[2];
             t[0] = {.write = true, .node = 1, .offsetHigh = 0xFFFF, .offsetLow = 0xF0000800u, .count = 4, .data = write};
             t[1] = {.write = false, .node = 1, .offsetHigh = 0xFFFF, .offsetLow = 0xF0000800u, .count = 4, .data = read};
             EXPECT_EQ(a.Transfers(t, 2), 2u);
             EXPECT_EQ(t[0].code, sim::kResultSuccess);
             EXPECT_EQ(t[1].code, sim::kResultSuccess);
             EXPECT_EQ(Bytes(read, read + 4), Bytes(write, write + 4));
         }},
    };
}
// clang-format on

// The client sends each request as the table has it and takes each reply as the table says.
TEST(WireFormat, TheClientSendsAndReadsEachOperationAsFixed) {
    const std::vector<WireCase> cases = Cases();
    std::mutex m;
    std::vector<std::pair<uint16_t, Bytes>> received;
    FakeService service("wire-client", [&](int fd, uint8_t role, int) {
        if (role == 1) return FakeService::Ignore(fd);
        FrameReader frames(fd);
        FrameHeader h;
        std::vector<uint8_t> p;
        for (size_t i = 0; frames.Next(h, p) == RecvStatus::Ok; ++i) {
            {
                std::lock_guard<std::mutex> lock(m);
                received.emplace_back(h.op, p);
            }
            SendFrame(fd, Op::Reply, i < cases.size() ? cases[i].reply : ErrorReply("no more"));
        }
    });
    ASSERT_TRUE(service.Listening());
    auto a = ConnectToService(nullptr, service.Options(10000));
    EXPECT_EQ(service.Greeting(0), RequestGreeting(uint32_t(::getpid())));
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.client(*a);
    }
    a.reset();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(received.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(received[i].first, cases[i].op);
        EXPECT_EQ(received[i].second, cases[i].request) << Hex(received[i].second);
    }
}

// The real service, on a root of its own, with the table's bus; stopped at the end.
class RealService {
public:
    RealService() : folder_("bus-wire"), root_(folder_.path()) {
        std::ofstream(root_ / "app.bin", std::ios::binary) << std::string(4096, 'A');
        std::ofstream(root_ / "bus.json") << WireBus((root_ / "app.bin").string()).dump();
        ::setenv("LUMAREL_BUS_DESCRIPTION", (root_ / "bus.json").c_str(), 1);
        ServiceOptions o;
        o.root = root_.string();
        starter_ = ConnectToService(nullptr, o);
        ::unsetenv("LUMAREL_BUS_DESCRIPTION");
    }
    ~RealService() {
        std::string reply;
        if (starter_) starter_->Control(R"({"cmd":"shutdown"})", reply);
    }
    // A connection of its own to the service's socket (-1 when none can be made).
    int Connect() const {
        const std::string path = SocketPath(root_.string());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    testing_support::TempFolder folder_;
    std::filesystem::path root_;
    std::unique_ptr<Access> starter_;  // client 1: the one that started the service
};

// Sends a frame of raw bytes (header written out here, not by the protocol's code) and receives
// the answer: its operation and payload.
std::pair<uint16_t, Bytes> Exchange(int fd, uint16_t op, const Bytes& payload) {
    const uint32_t n = uint32_t(payload.size());
    Bytes frame = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), uint8_t(op), uint8_t(op >> 8), 0,
                   0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return {0, {}};
    FrameHeader h;
    Bytes reply;
    if (RecvFrame(fd, h, reply, 10000) != RecvStatus::Ok) return {0, {}};
    return {h.op, reply};
}

constexpr uint16_t kReply = 0x8000;

// The real service answers each fixed request with the fixed reply; an operation it does not
// know is refused in so many words, and the connection serves on.
TEST(WireFormat, TheServiceAnswersEachOperationAsFixed) {
    RealService service;
    const int requests = service.Connect();
    ASSERT_GE(requests, 0);
    // The greeting's answer: understood, u32 client id 2 (the starter was 1), u64 notice token.
    auto [op, greeted] = Exchange(requests, 1, RequestGreeting(1234));
    EXPECT_EQ(op, kReply);
    ASSERT_EQ(greeted.size(), 13u) << Hex(greeted);
    EXPECT_EQ(Bytes(greeted.begin(), greeted.begin() + 5), (Bytes{0x01, 0x02, 0x00, 0x00, 0x00}));
    // The notice connection presents the client id and the token: answered with the id.
    const int notices = service.Connect();
    ASSERT_GE(notices, 0);
    const Bytes noticeGreeting = Cat({{0x02, 0x00, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00},
                                      Bytes(greeted.begin() + 5, greeted.end())});
    EXPECT_EQ(Exchange(notices, 1, noticeGreeting), std::make_pair(kReply, Bytes{0x01, 0x02, 0x00, 0x00, 0x00}));

    for (const WireCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto [answerOp, answer] = Exchange(requests, c.op, c.request);
        EXPECT_EQ(answerOp, kReply);
        EXPECT_EQ(answer, c.reply) << Hex(answer);
    }

    // A notice is a frame of its own operation with a u32 message: the bus reset that ResetBus
    // brought is among those sent meanwhile.
    FrameReader pushed(notices);
    FrameHeader h;
    Bytes message;
    bool reset = false;
    while (!reset && pushed.Next(h, message, 2000) == RecvStatus::Ok) {
        EXPECT_EQ(h.op, 0x8001);
        reset = message == Bytes{0x2E, 0x05, 0x00, 0x00};
    }
    EXPECT_TRUE(reset);

    // An operation after the last one this service knows: "unknown operation", nothing done.
    EXPECT_EQ(Exchange(requests, 17, {0x00}),
              std::make_pair(kReply, Cat({{0x00, 0x11, 0x00, 0x00, 0x00}, Text("unknown operation")})));
    EXPECT_EQ(Exchange(requests, 5, kDeviceText).second, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF}));
    ::close(notices);
    ::close(requests);
}

// A service of an older build of this version knows no transfer sequences: it refuses them as an
// unknown operation, having carried out nothing, and the client carries each sequence out one
// transaction at a time, in order, stopping at the first that fails, as the sequence would.
TEST(WireFormat, AgainstAServiceThatKnowsNoSequencesTheClientSendsTheTransactionsOneByOne) {
    std::mutex m;
    std::vector<uint16_t> ops;
    uint8_t reg[4] = {};
    FakeService older("wire-older", [&](int fd, uint8_t role, int) {
        if (role == 1) return FakeService::Ignore(fd);
        FrameReader frames(fd);
        FrameHeader h;
        std::vector<uint8_t> p;
        while (frames.Next(h, p) == RecvStatus::Ok) {
            std::lock_guard<std::mutex> lock(m);
            ops.push_back(h.op);
            Reader r(p);
            const uint32_t node = r.U32();
            Writer w;
            if (h.op == uint16_t(Op::Write)) {  // node 1 takes the write; another node does not answer
                r.U16();
                r.U32();
                r.I32();
                const Bytes data = r.Bytes();
                if (node == 1 && data.size() == 4) std::copy(data.begin(), data.end(), reg);
                w.I32(node == 1 ? sim::kResultSuccess : sim::kResultTimedOut);
            } else if (h.op == uint16_t(Op::Read)) {
                w.I32(sim::kResultSuccess).Bytes(reg, 4);
            } else {
                SendFrame(fd, Op::Reply, ErrorReply(kUnknownOperation));
                continue;
            }
            SendFrame(fd, Op::Reply, OkReply(w));
        }
    });
    ASSERT_TRUE(older.Listening());
    auto a = ConnectToService(nullptr, older.Options(10000));
    uint8_t write[4] = {1, 2, 3, 4}, read[4] = {};
    Transfer t[3] = {
        {.write = true, .node = 1, .offsetHigh = 0xFFFF, .offsetLow = 0xF0000800u, .count = 4, .data = write},
        {.write = false, .node = 1, .offsetHigh = 0xFFFF, .offsetLow = 0xF0000800u, .count = 4, .data = read},
        {.write = true, .node = 2, .offsetHigh = 0xFFFF, .offsetLow = 0xF0000800u, .count = 4, .data = write}};
    EXPECT_EQ(a->Transfers(t, 3), 3u);
    EXPECT_EQ(t[0].code, sim::kResultSuccess);
    EXPECT_EQ(t[1].code, sim::kResultSuccess);
    EXPECT_EQ(t[2].code, sim::kResultTimedOut);
    EXPECT_EQ(Bytes(read, read + 4), (Bytes{1, 2, 3, 4}));
    // The refusal is remembered for the connection: the next sequence goes one by one at once,
    // and stops at its first failure.
    Transfer again[2] = {t[2], t[1]};
    EXPECT_EQ(a->Transfers(again, 2), 1u);
    EXPECT_EQ(again[0].code, sim::kResultTimedOut);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ops, (std::vector<uint16_t>{16, 3, 2, 3, 3}));
}

}  // namespace
