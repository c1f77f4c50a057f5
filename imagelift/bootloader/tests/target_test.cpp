// The target list, info registers and the command set against simulated Lumarel 460s on the
// in-process bus.
#include "tests/boot_fixture.h"
#include "bootloader/commands.h"
#include "bootloader/info_registers.h"
#include "bootloader/keys.h"
#include "bootloader/shell.h"
#include "bootloader/target_list.h"

#include "kernel/mutex.h"

#include <atomic>
#include <thread>

namespace boottest {
namespace {

using namespace basBootloader;
using sim::lumarel::ProtocolVariant;

// Uses the shared boot fixture unchanged: a simulated bus, a clock, a log and helpers such as
// Rescan, HandleOf and Dev.
class Targets : public BootTest {};

// Builds an expected GUID from its bytes, in the order the registers return them.
ByteArray Guid(std::initializer_list<uint8_t> b) { return ByteArray(b); }

TEST_F(Targets, HandlesStartAtSixtyThreeAndSurviveRenumbering) {
    AddDevice("a", Config(ProtocolVariant::V1, 1));
    AddDevice("b", Config(ProtocolVariant::V3, 2));
    ASSERT_EQ(Rescan(), 1);
    // Flag 0 marks a finished device list. The empty-table case sets flag 2 instead.
    EXPECT_TRUE(State.BootloaderListReady[0]);
    ASSERT_EQ(State.TargetList.size(), 2u);
    // Handles go out from 63 in node order, so a at node 1 gets 63 and b gets 64.
    EXPECT_EQ(State.TargetList[0].Handle, 63) << "the first target lands in element 0";
    EXPECT_EQ(State.TargetList[1].Handle, 64);
    EXPECT_EQ(HandleOf("a"), 63);
    EXPECT_EQ(HandleOf("b"), 64);
    // The node count includes the local host adapter, node 0, so two devices make three nodes.
    EXPECT_TRUE(Find("Scanning 3 nodes on the bus for compatibility..."));
    EXPECT_TRUE(Find("Node #0 is the local host adapter."));
    EXPECT_TRUE(Find("Node #1 is firmware-upgradable via 1394."));
    EXPECT_TRUE(Find("Node #2 is capable of sending and receiving debugging information via the 1394 shell."));
    EXPECT_TRUE(Find("BuildBootloaderDeviceList completed: 2 compatible nodes found on the bus."));
    // The target's debug GUID is set to the GUID from its info registers during the scan.
    EXPECT_EQ(State.TargetList[0].Guid, State.TargetList[0].Info.Guid) << "debug GUID brought into line";

    // A foreign node joins in front of both: every node number changes, no handle does.
    bus_.AddNode("foreign", std::make_unique<sim::PlainNode>("foreign", sim::MinimalRom(0x00ABCD)), 1);
    ASSERT_EQ(Rescan(), 1);
    EXPECT_EQ(State.TargetList.size(), 2u);
    EXPECT_EQ(GetNodeNum(63).NodeNumber, 2);
    EXPECT_EQ(GetNodeNum(64).NodeNumber, 3);
    EXPECT_EQ(HandleOf("a"), 63);

    // The lookups under the windows' names.
    EXPECT_EQ(GetBootloaderDevice(64).NodeNumber, 3);
    // Handle 0 matches no target, and its record's node number is 128. An unplugged target reports
    // the same value at 426.
    EXPECT_EQ(GetBootloaderDevice(0).NodeNumber, 128);
    EXPECT_EQ(GetTargetIndex(64), 1);
    EXPECT_EQ(GetTargetIndex(99), -1);
    bas1394::NodeRecord onNode;
    onNode.NodeNumber = 3;
    // Despite the name, the result is the handle, 64, not the list index 1.
    EXPECT_EQ(GetTargetIndexByNode(onNode), 64) << "the handle, not the index";
    onNode.NodeNumber = 1;
    EXPECT_EQ(GetTargetIndexByNode(onNode), 0) << "the foreign node has no target";
    const ByteArray guidA = State.TargetList[0].Info.Guid;
    EXPECT_EQ(GetTargetHandleByGuid(guidA), 63);
    // The second argument names a handle as text that is skipped. Skipping 63, the only holder of
    // the GUID, leaves 0.
    EXPECT_EQ(GetTargetHandleByGuid(guidA, std::string("63")), 0) << "the only target with it is passed over";
    EXPECT_EQ(GetTargetHandleByGuid(guidA, std::string("64")), 63);
    // Only GUIDs of the same size match, so a four-byte prefix finds nothing.
    EXPECT_EQ(GetTargetHandleByGuid(ByteArray(guidA.begin(), guidA.begin() + 4)), 0) << "the sizes differ";

    // A target that leaves keeps its element and handle, off the bus.
    bus_.Unplug("a");
    ASSERT_EQ(Rescan(), 1);
    EXPECT_EQ(GetDeviceIndex(63), 0);
    // The unplugged target keeps element 0 and handle 63, with node number 128 marking it off the
    // bus.
    EXPECT_EQ(GetNodeNum(63).NodeNumber, 128);
    bas1394::NodeRecord gone;
    gone.DriverType = "vdev";
    gone.NodeNumber = 2;
    // The lookup goes by the node number given. Node 2 now holds b, so handle 64 is returned.
    EXPECT_EQ(OpenBootloaderDevice(gone), 64) << "node 2 is now b";
    gone.NodeNumber = 9;
    EXPECT_EQ(OpenBootloaderDevice(gone), -101);
    // Closing handle 63 succeeds, while 0 and -101 give -1. The element stays in the list
    // afterwards.
    EXPECT_EQ(CloseBootloaderDevice(63), 1);
    EXPECT_EQ(CloseBootloaderDevice(0), -1);
    EXPECT_EQ(CloseBootloaderDevice(-101), -1);
    EXPECT_EQ(GetDeviceIndex(63), 0);
    // Three rescans have run by now, yet the callback range is allocated once.
    EXPECT_EQ(Count("Allocating range of 1394 memory for bootloader callbacks..."), 1)
        << "the callback range is allocated once, not on every reset";
}

TEST_F(Targets, InfoRegistersInEveryProtocolVersion) {
    struct Case {
        ProtocolVariant protocol;
        int32_t version;
        const char* line;
    };
    // A case's line is null when its protocol logs nothing particular. The big-endian variant
    // reports kProtocolV2BigEndian rather than 2.
    for (Case c : {Case{ProtocolVariant::V1, 1, nullptr}, Case{ProtocolVariant::V3, 3, "The protocol version is 3"},
                   Case{ProtocolVariant::V2, 2, nullptr},
                   Case{ProtocolVariant::V2BigEndian, kProtocolV2BigEndian,
                        "ReadInfoRegisters: Protocol version 2 is implemented as BigEndian"}}) {
        SCOPED_TRACE(int(c.protocol));
        bus_.RemoveNode("d");
        // GUID tail 7 becomes the GUID's last byte, 0x07, in the expected value below.
        AddDevice("d", Config(c.protocol, 7));
        ClearLines();
        bas1394::NodeRecord node;
        node.DriverType = "vdev";
        // The node record is built by hand, taking the node number from the bus, so
        // ReadInfoRegisters is called without a scan.
        node.NodeNumber = int16_t(bus_.PhyOf("d"));
        node.Topology.LinkActive = 1;
        InfoRegisters info;
        ASSERT_EQ(ReadInfoRegisters(node, info), 1);
        EXPECT_EQ(info.ProtocolVersion, c.version);
        EXPECT_EQ(info.Guid, Guid({0x0A, 0x3C, 0x7E, 0x10, 0x00, 0x01, 0x00, 0x07}));
        // 0x01000005 is the 16777221 shown in the summary line below.
        EXPECT_EQ(info.BootloaderVersion, 0x01000005);
        EXPECT_EQ(info.HardwareModelId, 460);
        EXPECT_EQ(info.HardwareRevision, 1);
        EXPECT_EQ(std::string(info.BootloaderDate.begin(), info.BootloaderDate.end()), "20260105");
        if (c.line) {
            EXPECT_TRUE(Find(c.line)) << c.line;
        }
        auto summary = Find("Node #1: bootloader version=16777221, hardware version=460.1, software version=");
        ASSERT_TRUE(summary);
        // The summary is logged at USER level in every protocol.
        EXPECT_EQ(summary->level, basDebug::USER);
    }
}

TEST_F(Targets, InfoRegistersReadTwiceWhenTheNodeDoesNotAnswer) {
    AddDevice("d");
    bas1394::NodeRecord node;
    node.DriverType = "vdev";
    node.NodeNumber = 1;
    node.Topology.LinkActive = 1;
    sim::FaultSpec once;
    once.kind = sim::FaultSpec::Kind::NoResponse;
    once.count = 1;
    // A single dropped response is absorbed by a retry, so the first read still returns 1.
    bus_.AddFault("d", once);
    InfoRegisters info;
    EXPECT_EQ(ReadInfoRegisters(node, info), 1);
    sim::FaultSpec always;
    always.kind = sim::FaultSpec::Kind::NoResponse;
    bus_.AddFault("d", always);
    ClearLines();
    // When the node never answers, the transaction's code, 121, is returned. The failure line
    // appears twice, once for each attempt.
    EXPECT_EQ(ReadInfoRegisters(node, info), 121);
    EXPECT_EQ(Count("bas1394.AsyncReadWrapper failed in ReadInfoRegisters, code 121  params: NodeNum=1 "
                    "addr=FFFFC8020000 numbytes=12 addr=FFFFC8020000"),
              2);
}

TEST_F(Targets, Compatibility) {
    struct Case {
        const char* vendor;
        int32_t version;
        bool ok;
        const char* line;
    };
    // Vendor names match without regard to case, so "VasKonEL" and "vaskonel" both pass. Protocol
    // versions 1 to 3 and the big-endian variant pass, and 4 does not. "vaskone1" fails on the
    // vendor alone.
    for (Case c : {Case{"VasKonEL", 1, true, nullptr}, Case{"vaskonel", 3, true, nullptr},
                   Case{"vaskonel", kProtocolV2BigEndian, true, "VerifyCompatibility: Protocol Version 2 is implemented as Big Endian"},
                   Case{"vaskonel", 4, false, "VerifyCompatibility: invalid protocol version: (app=1, 2, target=4)"},
                   Case{"vaskone1", 1, false,
                        "VerifyCompatibility: Vaskonel IDs do not match, Vaskonel ID asc('vaskonEl'), device returned "
                        "{76 61 73 6B 6F 6E 65 31}"}}) {
        InfoRegisters info;
        // The vendor field takes exactly eight characters from each case's string.
        info.VendorId.assign(c.vendor, c.vendor + 8);
        info.ProtocolVersion = c.version;
        EXPECT_EQ(VerifyCompatibility(info), c.ok) << c.vendor << " " << c.version;
        if (c.line) {
            EXPECT_TRUE(Find(c.line)) << c.line;
        }
    }
}

TEST_F(Targets, CommandSet) {
    AddDevice("d");
    ASSERT_EQ(Rescan(), 1);
    const int32_t h = HandleOf("d");
    ASSERT_EQ(h, 63);
    ClearLines();

    int32_t crc = 0, validity = 0;
    // Slot 0 is empty. The call still returns 1 and reports the slot through a non-zero validity
    // and a warning.
    EXPECT_EQ(ReadImageCRC(h, 0, crc, validity), 1);
    EXPECT_NE(validity, 0) << "an empty slot";
    EXPECT_TRUE(Find("ReadImageCRC warning: target indicates invalid CRC value: 0x"));
    EXPECT_EQ(ReadImageCRC(0, 0, crc, validity), -101);

    // GUID and MAC go as the callers pass them: each quadlet reversed.
    EXPECT_EQ(ProgramGUID(h, {0x10, 0x7E, 0x3C, 0x0A, 0x02, 0x00, 0x01, 0x00}), 1);
    EXPECT_TRUE(Find("Setting GUID to 0A 3C 7E 10 00 01 00 02..."));
    // The same reversal gives 00 0A 3C 11 and 22 33 00 00. Only the first six of those eight bytes
    // form the MAC.
    EXPECT_EQ(ProgramMAC(h, {0x11, 0x3C, 0x0A, 0x00, 0x00, 0x00, 0x33, 0x22}), 1);
    auto mac = Find("Setting MAC address to ");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->message, "Setting MAC address to 00 0A 3C 11 22 33...");
    EXPECT_TRUE(Find("Successfully set MAC address to the new value."));
    Dev("d", [](sim::lumarel::Lumarel460& d) {
        EXPECT_EQ(d.guid(), (sim::lumarel::Guid{0x0A, 0x3C, 0x7E, 0x10, 0x00, 0x01, 0x00, 0x02}));
        EXPECT_EQ(d.mac(), (sim::lumarel::Mac{0x00, 0x0A, 0x3C, 0x11, 0x22, 0x33}));
    });

    // Unlike the GUID, the debug GUID reads back in the order it was set.
    EXPECT_EQ(SetDebugGUID(h, {1, 2, 3, 4, 5, 6, 7, 8}), 1);
    ByteArray debug;
    EXPECT_EQ(GetDebugGUID(h, debug), 1);
    EXPECT_EQ(debug, Guid({1, 2, 3, 4, 5, 6, 7, 8}));
    // This getter returns 0 for handle 0, where most commands return -101.
    EXPECT_EQ(GetDebugGUID(0, debug), 0);

    EXPECT_EQ(InitializePersistentParams(h), 1);
    EXPECT_TRUE(Find("InitializePersistentParams succeeded"));
    EXPECT_EQ(InitializeConfigToFactoryDefaults(h), 1);
    EXPECT_EQ(SwitchTo1394Shell(h, 0, 0), 1);
    int32_t started = 0;
    // The result 1 means the transaction succeeded. The target's own refusal arrives separately in
    // started as -1.
    EXPECT_EQ(StartImage(h, 2, started), 1) << "no debugger image: the target answers -1";
    EXPECT_EQ(started, -1);
    EXPECT_TRUE(Find("StartImage Failed: bad CRC of debugger image on embedded target!"));
    // The device's counters confirm that each initialisation reached it exactly once, and that the
    // shell switch took effect.
    Dev("d", [](sim::lumarel::Lumarel460& d) {
        EXPECT_EQ(d.persistent().initializations, 1u);
        EXPECT_EQ(d.persistent().factoryDefaultLoads, 1u);
        EXPECT_TRUE(d.ShellRouted());
    });
    EXPECT_EQ(Haltbootloader(h), 1);
    EXPECT_TRUE(Find("Sent halt command to node #1"));
    EXPECT_EQ(ResetDevice(h, kResetStayInBootloader), 1);
    EXPECT_TRUE(Find("Resetting bootloader device 0x63"));
}

TEST_F(Targets, FactoryDefaultsWithoutAnAnswerOnlyWhenTheRequestWentOut) {
    AddDevice("d");
    ASSERT_EQ(Rescan(), 1);
    // The device is set not to answer this one command.
    Dev("d", [](sim::lumarel::Lumarel460& d) { d.faults().silentFactoryDefaults = true; });
    // The request went out, so the missing answer is taken as success. The USER-level line records
    // transaction code -1.
    EXPECT_EQ(InitializeConfigToFactoryDefaults(63), 1);
    auto line = Find("InitializeConfigToFactoryDefaults: bootloader does not respond to this command, assuming "
                     "success, transaction code -1");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, basDebug::USER);
    // Off the bus the request cannot be sent: that is a failure.
    bus_.Unplug("d");
    ClearLines();
    // Off the bus the send itself fails, so the result is not 1 and nothing is assumed.
    EXPECT_NE(InitializeConfigToFactoryDefaults(63), 1);
    EXPECT_FALSE(Find("assuming success"));
}

TEST_F(Targets, KeysRoundTrip) {
    AddDevice("d");
    ASSERT_EQ(Rescan(), 1);
    struct Case {
        std::string name;
        size_t size;
    };
    // The names range from 4 to 45 characters. The sizes give one payload above 256 and others
    // below one 128-byte piece.
    for (const Case& c : {Case{"serial", 300}, Case{"abcd", 20}, Case{"twelve_chars", 5},
                          Case{std::string(45, 'k'), 200}}) {
        SCOPED_TRACE(c.name);
        ByteArray data(c.size);
        // The bytes follow i*7+1 truncated to eight bits. For example i = 40 gives 281, stored as
        // 25.
        for (size_t i = 0; i < c.size; ++i) data[i] = uint8_t(i * 7 + 1);
        uint64_t before = 0;
        Dev("d", [&](sim::lumarel::Lumarel460& d) { before = d.RequestsTaken(); });
        ASSERT_EQ(WriteKey(63, c.name, data), 1);
        Dev("d", [&](sim::lumarel::Lumarel460& d) {
            ASSERT_TRUE(d.keys().count(c.name));
            EXPECT_EQ(d.keys().at(c.name), data);
            if (c.name == "serial") {
                // 300 bytes go out as 128, 128 and 44, three requests counted on the device.
                EXPECT_EQ(d.RequestsTaken() - before, 3u) << "chunks of 128, 128 and 44";
            }
        });
        ByteArray back;
        ASSERT_EQ(ReadKey(63, c.name, back), 1);
        // The result holds the key's size plus one elements, so the last one is dropped before
        // comparing.
        ASSERT_EQ(back.size(), c.size + 1) << "indexes 0 to the key's size";
        EXPECT_EQ(ByteArray(back.begin(), back.end() - 1), data);
    }
    ByteArray none;
    // A key of size 0 counts as missing, so the call returns -1.
    EXPECT_EQ(ReadKey(63, "missing", none), -1);
    EXPECT_TRUE(Find("ReadKey: size of key data for key 'missing' is 0!"));
    EXPECT_EQ(ReadKey(0, "x", none), -101);
    EXPECT_EQ(WriteKey(0, "x", none), -101);
}

TEST_F(Targets, BootloaderVersionZeroIsOpenedButNotConnected) {
    auto config = Config();
    AddDevice("d", config);
    Dev("d", [](sim::lumarel::Lumarel460& d) {
        sim::lumarel::ImageInfo info;
        // With an image installed and the device in application mode, its bootloader version reads
        // as 0.
        d.InstallImage(0, ByteArray(64, 1), info);
        d.SetMode(sim::lumarel::Mode::Application);
    });
    clock_.Advance(100);
    ASSERT_EQ(Rescan(), 1);
    // The target still gets handle 63, but the connection fails and it is not listed as
    // firmware-upgradable.
    ASSERT_EQ(HandleOf("d"), 63);
    EXPECT_EQ(State.TargetList[0].Info.BootloaderVersion, 0);
    EXPECT_TRUE(Find("BuildBootloaderDeviceList: failed to connect to bootloader target, node #1"));
    EXPECT_FALSE(Find("is firmware-upgradable"));
    // No debug GUID is read, so Guid keeps its single zero element, which the GUID passes leave as
    // it is.
    EXPECT_EQ(State.TargetList[0].Guid, ByteArray(1, 0)) << "no debug GUID read, no GUID pass";
}

TEST_F(Targets, GuidPasses) {
    AddDevice("a", Config(ProtocolVariant::V1, 1));
    AddDevice("b", Config(ProtocolVariant::V1, 2));
    ASSERT_EQ(Rescan(), 1);
    ClearLines();

    // Two targets reporting one debug GUID get the first two generated values.
    State.TargetList[0].Guid = State.TargetList[1].Guid = Guid({9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(HandleDuplicateGUIDs(), 1);
    EXPECT_EQ(State.TargetList[0].Guid, Guid({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(State.TargetList[1].Guid, Guid({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}));

    // A null debug GUID gets the next one.
    State.TargetList[1].Guid = ByteArray(8, 0);
    // The null debug GUID takes the next value down, FF..FC. The device's own debug GUID is
    // written with it, as the check below shows.
    EXPECT_EQ(HandleNullGUIDs(), 1);
    EXPECT_EQ(State.TargetList[1].Guid, Guid({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}));
    EXPECT_TRUE(Find("Null bootloader GUID found on node #2, set Debug GUID to FF FF FF FF FF FF FF FC"));
    Dev("b", [](sim::lumarel::Lumarel460& d) {
        EXPECT_EQ(d.debugGuid(), (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}));
    });

    // Synchronisation brings them back; a target that ignores it fails the pass and stops the rest.
    EXPECT_EQ(SynchronizeGUIDs(), 1);
    EXPECT_EQ(State.TargetList[1].Guid, State.TargetList[1].Info.Guid);
    AddDevice("c", Config(ProtocolVariant::V1, 3));
    Dev("c", [](sim::lumarel::Lumarel460& d) { d.faults().ignoreDebugGuid = true; });
    ClearLines();
    // The rescan still returns 1, but a failed synchronisation ends the GUID passes, so the
    // null-GUID pass never logs.
    ASSERT_EQ(Rescan(), 1);
    EXPECT_TRUE(Find("BuildDeviceList error: SynchronizeGUIDs failed, code -1"));
    EXPECT_FALSE(Find("Null bootloader GUID found")) << "the later passes do not run";
}

TEST_F(Targets, ASecondTargetNeverWipesATargetWithANullBootloaderGuid) {
    bas1394::NodeRecord n1, n2;
    n1.DriverType = n2.DriverType = "vdev";
    n1.NodeNumber = 1;
    n2.NodeNumber = 2;
    InfoRegisters info;
    info.VendorId.assign({'v', 'a', 's', 'k', 'o', 'n', 'e', 'l'});
    info.ProtocolVersion = 1;
    info.BootloaderVersion = 5;  // null GUID: a factory-fresh board
    // The first call returns 0 for a null GUID, yet it creates a target that opens as 63.
    ASSERT_EQ(CreateBootloaderDevice(n1, info), 0);
    EXPECT_EQ(OpenBootloaderDevice(n1), 63);
    info.Guid = Guid({0x0A, 0x3C, 0x7E, 0, 0, 0, 0, 9});
    // The second target gets its own element and handle. Element 0 keeps node 1 and handle 63.
    ASSERT_EQ(CreateBootloaderDevice(n2, info), 1);
    EXPECT_EQ(OpenBootloaderDevice(n2), 64);
    EXPECT_EQ(GetDeviceIndex(63), 0);
    EXPECT_EQ(GetNodeNum(63).NodeNumber, 1);
    EXPECT_EQ(State.TargetList[1].Guid, ByteArray(8, 0));
    // A new target's shell buffer is sized kShellBufferSize and its State is 2.
    EXPECT_EQ(State.TargetList[1].ShellBuffer.size(), size_t(kShellBufferSize));
    EXPECT_EQ(State.TargetList[1].State, 2);
}

// Two devices that report one bootloader GUID are two targets, each on its own node with its
// own handle, scan after scan: neither takes the other's place, and a lookup by the GUID finds
// both.
TEST_F(Targets, TwoDevicesWithOneGuidAreTwoTargets) {
    AddDevice("a", Config(ProtocolVariant::V1, 1));
    // Both devices use GUID tail 1, so both report one GUID.
    AddDevice("b", Config(ProtocolVariant::V1, 1));
    // Two passes show that a rescan keeps each handle on its own node.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(Rescan(), 1);
        ASSERT_EQ(State.TargetList.size(), 2u);
        EXPECT_EQ(HandleOf("a"), 63);
        EXPECT_EQ(HandleOf("b"), 64);
        EXPECT_EQ(GetNodeNum(63).NodeNumber, 1);
        EXPECT_EQ(GetNodeNum(64).NodeNumber, 2);
    }
    const ByteArray guid = State.TargetList[0].Info.Guid;
    ASSERT_EQ(State.TargetList[1].Info.Guid, guid);
    // The result lists node numbers. The second argument excludes a node, so excluding node 2
    // leaves only node 1.
    EXPECT_EQ(NodesCarryingGuid(guid), (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(NodesCarryingGuid(guid, 2), (std::vector<int16_t>{1}));
    EXPECT_EQ(NodesCarryingGuid(Guid({0x0A, 0x3C, 0x7E, 0x10, 0, 1, 0, 2})), (std::vector<int16_t>{}));
    // The local host's GUID is found in its config ROM, though it is no target.
    const auto& host = bas1394::State.NodeTable[0].ConfigRom.BusInfo.Guid;
    // The search also reads the node table's config ROMs, which is how the host's node 0 is found.
    EXPECT_EQ(NodesCarryingGuid(ByteArray(host.begin(), host.end())), (std::vector<int16_t>{0}));
}

TEST_F(Targets, ABusResetDuringTheScanInterruptsIt) {
    AddDevice("d");
    ASSERT_EQ(Rescan(), 1);
    sim::FaultSpec cut;
    cut.kind = sim::FaultSpec::Kind::ResetAfter;
    cut.afterRequests = 1;
    // The reset fires after the device's first request, part way through the rescan that
    // BusResetHandler starts.
    bus_.AddFault("d", cut);
    const int refreshes = main_.nodesChanged;
    ClearLines();
    EXPECT_EQ(BusResetHandler(), 1);
    EXPECT_TRUE(Find("The bootloader discovery process has been interrupted by another bus reset!"));
    EXPECT_FALSE(Find("BuildBootloaderDeviceList completed"));
    // An interrupted scan leaves the main window's node count unchanged and never logs its
    // completion line.
    EXPECT_EQ(main_.nodesChanged, refreshes);
    EXPECT_TRUE(State.BootloaderListReady[0]);
    // The list from the earlier scan stays ready, and its target keeps element 0.
    EXPECT_EQ(GetDeviceIndex(63), 0) << "the target stays in the list";
}

TEST_F(Targets, EmptyNodeTableAndBusyList) {
    bas1394::ResetNodeTable();
    // With no nodes nothing is scanned, and flag 2 is set instead of flag 0.
    EXPECT_EQ(BusResetHandler(), 1);
    EXPECT_TRUE(State.BootloaderListReady[2]);
    EXPECT_FALSE(Find("Scanning"));

    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        // The other thread takes the mutex with a zero wait and holds it until told to release it,
        // so the calls below time out.
        kernel::WaitForSingleObject(State.TargetListMutexHandle, 0);
        held = true;
        while (!release) std::this_thread::yield();
        kernel::ReleaseMutex(State.TargetListMutexHandle);
    });
    while (!held) std::this_thread::yield();
    // Time-outs return -100 and clear flag 0. The shell read and write meet the same mutex and
    // return -100 too.
    EXPECT_EQ(BusResetHandler(), -100);
    EXPECT_FALSE(State.BootloaderListReady[0]);
    EXPECT_TRUE(Find("BusResetHandler failed: Timed out waiting for TargetList mutex"));
    ByteArray chars;
    EXPECT_EQ(ReadShellCharacters(63, chars, false), -100);
    EXPECT_EQ(WriteShellCharacters(63, {'a'}), -100);
    release = true;
    // The join runs after the release, so the mutex is free before the fixture tears down.
    other.join();
}

TEST_F(Targets, DebuggerProbe) {
    ASSERT_EQ(bus_.AddNode("dbg", std::make_unique<sim::lumarel::DebuggerNode>()), sim::kResultSuccess);
    AddDevice("d");
    bas1394::NodeRecord node;
    node.DriverType = "vdev";
    node.NodeNumber = int16_t(bus_.PhyOf("dbg"));
    node.Topology.LinkActive = 1;
    // These four ROM bytes are what the probe is given for the debugger node.
    node.ConfigRom.BusInfo.RawBytes = {0x01, 0x0A, 0x3C, 0x7E};
    // The probe accepts the answer without checking its byte 2. The 1000 is passed through
    // unchanged.
    EXPECT_TRUE(CheckForDebugSupport(node, 1000)) << "byte 2 of the answer is not checked";
    EXPECT_TRUE(DetectDebugger(node));
    // A detected debugger is recorded in DebuggerNodes[0] with its node number.
    EXPECT_EQ(State.DebuggerNodes[0].Device.NodeNumber, node.NodeNumber);
    EXPECT_TRUE(Find("Debugger is running on node #1"));
    // A node without the probe refuses the pattern: no answer is awaited.
    node.NodeNumber = int16_t(bus_.PhyOf("d"));
    const int64_t t0 = clock_.NowMicros();
    EXPECT_FALSE(CheckForDebugSupport(node, 1000));
    // The device refuses the probe's write, so the clock does not move: no answer is awaited after
    // a failed send.
    EXPECT_EQ(clock_.NowMicros(), t0);
    EXPECT_TRUE(Find("CheckForDebugSupport failed: AsyncWriteWrapper failed, code -1"));
}

}  // namespace
}  // namespace boottest
