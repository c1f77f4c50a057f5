/*
 * Checks the bus-description loader through the bus fixture. Each test loads a JSON description
 * onto the fixture's bus, then checks node ids, node counts, config-ROM quadlets read over the bus
 * and the bus's own JSON view. Refusals are checked by a substring of the DescriptionError
 * message. A refused load must leave the bus's description and the recorded events as they were.
 * The last test goes through the file reader instead of already parsed JSON.
 */
#include "bus/description.h"

#include <fstream>

#include "tests/fixture.h"

namespace {

using namespace sim;
using json = nlohmann::json;

// Empty subclass that only names the test suite; every test gets a fresh temporary root, manual
// clock, bus and event recorder from BusFixture.
class Description : public simtest::BusFixture {};

TEST_F(Description, BuildsNodesInOrderWithKindsFlagsFaultsAndVirtualDevices) {
    // Six nodes, one per kind or feature; "gone" is unplugged, and local_host 4 is the position of
    // "pc", the node of kind host.
    Load(R"({
      "nodes": [
        {"id": "other", "kind": "foreign", "vendor": "Acme", "model": "Box", "guid": "0x00A0B0C0D0E0F001"},
        {"id": "boot", "kind": "minimal", "vendor_id": "0x0A3C7E"},
        {"id": "rawrom", "kind": "raw", "quadlets": ["0x0404BEEF", "0x31333934", "0", "0", "0"]},
        {"id": "gone", "kind": "unreadable", "plugged": false},
        {"id": "pc", "kind": "host", "guid": "0011223344556677"},
        {"id": "slow", "kind": "foreign", "faults": [ {"kind": "late_answer"} ]}
      ],
      "local_host": 4,
      "virtual_devices": ["1394_VIRTUAL_DEVICE"]
    })");
    // NodeIds keeps the description's order and includes the unplugged node.
    EXPECT_EQ(bus.NodeIds(), (std::vector<std::string>{"other", "boot", "rawrom", "gone", "pc", "slow"}));
    // NodeCount counts only plugged nodes: six ids less "gone" gives 5.
    EXPECT_EQ(bus.NodeCount(), 5);
    EXPECT_EQ(bus.LocalHostId(), "pc");
    // Phy ids go to plugged nodes in order, so skipping "gone" puts "pc" (index 4) at phy 3 and
    // "slow" at phy 4.
    EXPECT_EQ(bus.LocalHostPhy(), 3);
    ASSERT_EQ(bus.VirtualDevices().size(), 1u);
    EXPECT_EQ(bus.VirtualDevices()[0].name, "1394_VIRTUAL_DEVICE");

    // Receives the bus result of each read, while ReadQuadlet returns the four bytes joined
    // big-endian.
    int32_t code;
    // Phy 1 is "boot": a minimal ROM is one quadlet, 0x01 followed by the 24-bit vendor_id, so
    // 0x0A3C7E gives 0x010A3C7E.
    EXPECT_EQ(ReadQuadlet(1, kConfigRomBase, &code), 0x010A3C7Eu);
    // Raw quadlets are served as they are, wrong CRC included.
    EXPECT_EQ(ReadQuadlet(2, kConfigRomBase, &code), 0x0404BEEFu);
    // The local host's own ROM: the usual adapter image for that GUID.
    std::vector<uint32_t> hostRom;
    // WithNode runs the lambda on the node with that id, here to copy its ROM out.
    bus.WithNode("pc", [&](Node& n) { hostRom = n.ConfigRom(); });
    EXPECT_EQ(hostRom, (std::vector<uint32_t>{0x0404568F, 0x31333934, 0xF000B223, 0x00112233, 0x44556677, 0x00049F57,
                                              0x0C0083C0, 0x03001122, 0x81000002, 0x17000001, 0x0005D132, 0x00000000,
                                              0x00000000, 0x53696D20, 0x486F7374, 0x00000000}));
    std::vector<uint32_t> foreignRom;
    bus.WithNode("other", [&](Node& n) { foreignRom = n.ConfigRom(); });
    // The generated foreign ROM passes CheckConfigRom with no findings, and its quadlet 3 holds
    // the high half of the given GUID.
    EXPECT_TRUE(CheckConfigRom(foreignRom).empty());
    EXPECT_EQ(foreignRom[3], 0x00A0B0C0u);
    // Phy 4 is "slow", whose late_answer fault makes this read time out.
    ReadQuadlet(4, kConfigRomBase, &code);
    EXPECT_EQ(code, kResultTimedOut);

    // The control tool's view names everything above.
    json d = bus.Describe();
    // The local node id is 0xFFC0 plus phy 3: bus number 0x3FF, the local bus, fills the top ten
    // bits as in IEEE 1394 node ids.
    EXPECT_EQ(d["local_node_id"], "FFC3");
    // Describe lists nodes in description order, unplugged ones included, so index 3 is "gone" and
    // index 5 is "slow".
    EXPECT_EQ(d["nodes"][3]["plugged"], false);
    EXPECT_EQ(d["nodes"][5]["faults"][0]["kind"], "late_answer");
    // ROM quadlets appear as eight uppercase hex digits without a prefix.
    EXPECT_EQ(d["nodes"][1]["state"]["rom"][0], "010A3C7E");
}

TEST_F(Description, DefaultHostAtAPositionAndRegisteredKinds) {
    // The factory gets the node's description and its state folder; it stores the length of the
    // folder's name in a register so the test can tell which folder each node was given, and
    // vendor defaults to 7.
    RegisterNodeKind("test-device", [](const NodeContext& c) {
        auto n = std::make_unique<PlainNode>("test-device", MinimalRom(c.nodeDesc.value("vendor", 7u)));
        n->SetRegister(kCsrHigh, 0xF0000800, uint32_t(c.stateDir.filename().string().size()));
        return n;
    });
    EXPECT_TRUE(IsNodeKindRegistered("test-device"));
    // local_host 1 with no node of kind host inserts a default node named "host" at position 1,
    // shifting the later nodes up by one.
    sim::LoadDescription(bus, json::parse(R"({"nodes": [ {"id": "d1", "kind": "test-device", "vendor": 9},
                                                        {"id": "dev-two", "kind": "test-device"},
                                                        {"id": "../up", "kind": "test-device"} ],
                                             "local_host": 1})"),
                         root_ / "state");
    EXPECT_EQ(bus.NodeIds(), (std::vector<std::string>{"d1", "host", "dev-two", "../up"}));
    // Phy ids: d1 0, host 1, dev-two 2, ../up 3.
    EXPECT_EQ(bus.LocalHostPhy(), 1);
    int32_t code;
    // Phy 0 is d1 with vendor 9, so its minimal ROM reads 0x01000009.
    EXPECT_EQ(ReadQuadlet(0, kConfigRomBase, &code), 0x01000009u);
    EXPECT_EQ(ReadQuadlet(2, 0xF0000800, &code), 7u);  // its state folder is <root>/dev-two
    EXPECT_EQ(ReadQuadlet(3, 0xF0000800, &code), 5u);  // "___up", not a folder outside the root
}

TEST_F(Description, BadDescriptionsAreRefusedClearlyAndChangeNothing) {
    // A two-node baseline whose description every refused load must leave untouched.
    Load(R"({"nodes": [ {"id": "host", "kind": "host"}, {"id": "dev", "kind": "foreign"} ]})");
    json before = bus.Describe();
    // Cleared so that only events caused by the refused loads would be counted.
    events.clear();
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"([])", "expected a JSON object"},
        {R"({"nodes": {}})", "\"nodes\" must be a list"},
        {R"({"nodes": [], "extra": 1})", "unknown key \"extra\""},
        {R"({"nodes": [ {"kind": "host"} ]})", "node 0: \"id\""},
        {R"({"nodes": [ {"id": "a", "kind": "host"}, {"id": "a", "kind": "foreign"} ]})", "used twice"},
        {R"({"nodes": [ {"id": "a", "kind": "warp-drive"} ]})", "unknown kind \"warp-drive\""},
        {R"({"nodes": [ {"id": "a", "kind": "host"}, {"id": "b", "kind": "host"} ]})", "one local host"},
        {R"({"nodes": [ {"id": "a", "kind": "host"} ], "local_host": 1})", "kind \"host\" is at 0"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign"} ], "local_host": 5})", "local_host"},
        {R"({"nodes": [ {"id": "a", "kind": "minimal"} ]})", "vendor_id"},
        {R"({"nodes": [ {"id": "a", "kind": "raw", "quadlets": ["0xZZ"]} ]})", "quadlets"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "colour": "red"} ]})", "unknown key \"colour\""},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "link_active": "yes"} ]})", "link_active"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "phy": {"gap_count": 64}} ]})", "gap_count"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "phy": {"ports": ["up"]}} ]})", "ports"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "faults": [ {"kind": "gremlins"} ]} ]})", "gremlins"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "faults": [ {"kind": "no_response", "count": 0} ]} ]})", "count"},
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "faults": [ {"kind": "code"} ]} ]})", "needs \"code\""},
        {R"({"nodes": [ {"id": "a", "kind": "unreadable", "error": "maybe"} ]})", "error"},
        {R"({"nodes": [], "virtual_devices": [""]})", "virtual_devices"},
        // Ids that would share one state folder: the second is refused, whatever kind it is.
        {R"({"nodes": [ {"id": "u.1", "kind": "foreign"}, {"id": "u_1", "kind": "foreign"} ]})",
         "node 1 (\"u_1\"): the id would share its state folder \"u_1\" with node \"u.1\""},
        {R"({"nodes": [ {"id": "u.1", "kind": "foreign"}, {"id": "u:1", "kind": "host"} ]})", "with node \"u.1\""},
        // Two nodes with one GUID: the second is refused, naming both (the local host, given or
        // placed by "local_host", counts as any other).
        {R"({"nodes": [ {"id": "a", "kind": "foreign", "guid": "0A3C7E1000010002"}, {"id": "m", "kind": "minimal", "vendor_id": 1},
                        {"id": "b", "kind": "foreign", "guid": "0x0A3C7E1000010002"} ]})",
         "node \"b\": its GUID 0A3C7E1000010002 is the GUID of node \"a\" as well; every node needs a GUID of its own"},
        {R"({"nodes": [ {"id": "cam", "kind": "foreign", "guid": "0011223344556677"} ], "local_host": 0})",
         "node \"cam\": its GUID 0011223344556677 is the GUID of node \"host\" as well"},
    };
    // Each case must throw a DescriptionError whose message holds the expected words; an accepted
    // case is reported with its text.
    for (const auto& c : cases) {
        try {
            Load(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " -> " << e.what();
        }
    }
    // 64 well-formed foreign nodes: refused only because there are too many.
    json tooMany{{"nodes", json::array()}};
    for (int i = 0; i < 64; ++i) tooMany["nodes"].push_back({{"id", "n" + std::to_string(i)}, {"kind", "foreign"}});
    EXPECT_THROW(sim::LoadDescription(bus, tooMany), DescriptionError);

    // After every refusal the bus still describes itself as before and has sent no event.
    EXPECT_EQ(bus.Describe(), before);
    EXPECT_TRUE(events.empty());
}

// A GUID of all ones (what an unprogrammed node reads) or of all zeros tells no node apart:
// any number of nodes may carry one, beside nodes without a GUID (a minimal ROM).
TEST_F(Description, NodesWithoutAGuidOfTheirOwnAreNotCountedAsSharingOne) {
    // A count of 7 shows that none of these nodes was refused.
    Load(R"({"nodes": [ {"id": "host", "kind": "host"}, {"id": "a", "kind": "foreign"}, {"id": "b", "kind": "foreign"},
                        {"id": "z1", "kind": "foreign", "guid": "0"}, {"id": "z2", "kind": "foreign", "guid": "0"},
                        {"id": "m1", "kind": "minimal", "vendor_id": 1}, {"id": "m2", "kind": "minimal", "vendor_id": 1} ]})");
    EXPECT_EQ(bus.NodeIds().size(), 7u);
}

TEST_F(Description, FilesThatAreMissingOrNotJsonAreNamedInTheMessage) {
    auto file = root_ / "bus.json";
    try {
        // The file does not exist yet in the fresh temporary root.
        LoadDescriptionFile(bus, file);
        ADD_FAILURE();
    } catch (const DescriptionError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos);
    }
    // Truncated JSON; the message must give both the cause and the file's name.
    std::ofstream(file) << "{ \"nodes\": [ ";
    try {
        LoadDescriptionFile(bus, file);
        ADD_FAILURE();
    } catch (const DescriptionError& e) {
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("bus.json"), std::string::npos);
    }
    // The same file overwritten with a valid description loads after the two failures.
    std::ofstream(file) << R"({ "nodes": [ {"id": "host", "kind": "host"} ] })";
    LoadDescriptionFile(bus, file);
    EXPECT_EQ(bus.NodeCount(), 1);
}

}  // namespace
