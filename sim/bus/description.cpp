/*
 * Builds a simulated bus from a JSON description and keeps the registry of node kinds that turns
 * each entry into a Node. Built-in kinds are installed when the registry is first used, and others
 * can be added at run time. LoadDescription checks and builds every node first, adds or places the
 * local host, and checks state-folder names, GUIDs and counts. Only then does it clear and refill
 * the bus under one lock and reset it once. Helper errors are std::invalid_argument; MakeNode and
 * LoadDescription rethrow them as DescriptionError, prefixed with the node's id or position.
 */
#include "bus/description.h"

#include <map>
#include <mutex>
#include <set>

#include "bus/config_rom.h"
#include "bus/json_codec.h"

namespace sim {

namespace {

using json = nlohmann::json;

// Keys every node entry may carry, whatever its kind.
const std::set<std::string> kCommonKeys{"id", "kind", "link_active", "plugged", "phy", "faults"};

// Turns CheckJsonKeys' std::invalid_argument into DescriptionError, so an unknown key reaches the
// caller as a description error; other exception types pass through unchanged.
void CheckKeys(const json& j, const std::set<std::string>& allowed, const std::string& where) {
    try {
        CheckJsonKeys(j, allowed, where);
    } catch (const std::invalid_argument& e) {
        throw DescriptionError(e.what());
    }
}

// The set is taken by value, so adding kCommonKeys changes only this copy; any key outside the
// kind's own keys and the common ones is rejected with the node's id.
void CheckNodeKeys(const NodeContext& c, std::set<std::string> allowed) {
    allowed.insert(kCommonKeys.begin(), kCommonKeys.end());
    CheckKeys(c.nodeDesc, allowed, "node " + QuoteText(c.id));
}

// An absent key gives the fallback; a present key that is not a JSON string throws, even when the
// fallback would do.
std::string TextParam(const json& nodeDesc, const char* key, const std::string& fallback) {
    if (!nodeDesc.contains(key)) return fallback;
    if (!JsonField(nodeDesc, key).is_string()) throw std::invalid_argument(std::string(key) + ": expected a text");
    return JsonField(nodeDesc, key).get<std::string>();
}

// Kind factories pass 0xFFFFFF as max for 24-bit ROM fields, so "vendor_id": 0x1000000 throws "too
// large" while 0xFFFFFF passes; the default max admits every uint32_t.
uint32_t U32Param(const json& nodeDesc, const char* key, uint32_t fallback, uint32_t max = 0xFFFFFFFFu) {
    if (!nodeDesc.contains(key)) return fallback;
    uint32_t v = JsonU32(JsonField(nodeDesc, key), key);
    if (v > max) throw std::invalid_argument(std::string(key) + ": " + QuoteJson(JsonField(nodeDesc, key)) + " is too large");
    return v;
}

// An empty list and a non-list are both refused; more than kConfigRomSpace / 4 entries would not
// fit the ROM space, and each entry is parsed by JsonU32.
std::vector<uint32_t> QuadletList(const json& list, const char* key) {
    if (!list.is_array() || list.empty()) throw std::invalid_argument(std::string(key) + ": expected a list of quadlets");
    if (list.size() > kConfigRomSpace / 4)
        throw std::invalid_argument(std::string(key) + ": more than 256 quadlets do not fit the ROM space");
    std::vector<uint32_t> out;
    for (const auto& q : list) out.push_back(JsonU32(q, key));
    return out;
}

// The local host adapter: a general ROM with its vendor's name, a contender for roles.
std::unique_ptr<Node> MakeHost(const NodeContext& c) {
    // The vendor immediate is the GUID's top 24 bits: the default 0x0011223344556677 >> 40 gives
    // 0x001122, so a "guid" entry also changes the vendor ID.
    CheckNodeKeys(c, {"guid", "vendor", "rom_readable"});
    BusInfo info;
    info.bmc = true;
    info.cycClkAcc = 0;
    info.maxRec = 0xB;
    info.maxRom = 2;
    info.linkSpeed = 3;
    info.guid = c.nodeDesc.contains("guid") ? JsonU64(JsonField(c.nodeDesc, "guid"), "guid") : 0x0011223344556677ull;
    RomDirectory root;
    root.Immediate(key::kNodeCapabilities, 0x0083C0)
        .Immediate(key::kVendor, uint32_t(info.guid >> 40))
        .Text(TextParam(c.nodeDesc, "vendor", "Sim Host"))
        .Immediate(key::kModel, 0x000001);
    auto node = std::make_unique<PlainNode>("host", BuildConfigRom(info, root));
    // ROM reads stay acknowledged unless "rom_readable" is false, in which case ReadRequest
    // answers NoAck.
    node->SetRomReadable(c.nodeDesc.value("rom_readable", true));
    PhyConfig phy;
    phy.contender = true;
    phy.powerClass = 4;
    node->SetPhy(phy);
    return node;
}

// Another vendor's device: vendor and model names, a unit directory, an unprogrammed GUID.
std::unique_ptr<Node> MakeForeign(const NodeContext& c) {
    CheckNodeKeys(c, {"guid", "vendor_id", "vendor", "model_id", "model", "specifier_id", "version", "rom"});
    // With "rom" the ROM comes wholly from that JSON, and the other kind keys pass the key check
    // but are not used.
    if (c.nodeDesc.contains("rom")) return std::make_unique<PlainNode>("foreign", BuildConfigRomFromJson(JsonField(c.nodeDesc, "rom")));
    BusInfo info;
    // Without "guid" the GUID is all ones, which IdentifyingGuid ignores, so several foreign nodes
    // may omit it without clashing.
    info.guid = c.nodeDesc.contains("guid") ? JsonU64(JsonField(c.nodeDesc, "guid"), "guid") : ~uint64_t(0);
    info.generation = 0;
    auto unit = std::make_shared<RomDirectory>();
    // The unit directory is built first and then linked into the root through
    // Directory(key::kUnit); each value falls back to its default and is limited to 24 bits.
    unit->Immediate(key::kSpecifierId, U32Param(c.nodeDesc, "specifier_id", 0x00A02D, 0xFFFFFF))
        .Immediate(key::kVersion, U32Param(c.nodeDesc, "version", 0x010001, 0xFFFFFF));
    RomDirectory root;
    root.Immediate(key::kVendor, U32Param(c.nodeDesc, "vendor_id", 0x00A02D, 0xFFFFFF))
        .Text(TextParam(c.nodeDesc, "vendor", "Vendor Name"))
        .Immediate(key::kModel, U32Param(c.nodeDesc, "model_id", 0x000001, 0xFFFFFF))
        .Text(TextParam(c.nodeDesc, "model", "Model Name"))
        .Immediate(key::kNodeCapabilities, 0x0083C0)
        .Directory(key::kUnit, unit);
    return std::make_unique<PlainNode>("foreign", BuildConfigRom(info, root));
}

std::unique_ptr<Node> MakeMinimal(const NodeContext& c) {
    CheckNodeKeys(c, {"vendor_id"});
    // Presence is checked first, so U32Param's fallback of 0 is never used here.
    if (!c.nodeDesc.contains("vendor_id")) throw std::invalid_argument("vendor_id: missing (the minimal ROM's company ID)");
    return std::make_unique<PlainNode>("minimal", MinimalRom(U32Param(c.nodeDesc, "vendor_id", 0, 0xFFFFFF)));
}

std::unique_ptr<Node> MakeRaw(const NodeContext& c) {
    CheckNodeKeys(c, {"quadlets"});
    // The quadlets are taken as listed, with no CRC or header check.
    if (!c.nodeDesc.contains("quadlets")) throw std::invalid_argument("quadlets: missing (the ROM, one quadlet each)");
    return std::make_unique<PlainNode>("raw", QuadletList(JsonField(c.nodeDesc, "quadlets"), "quadlets"));
}

std::unique_ptr<Node> MakeUnreadable(const NodeContext& c) {
    CheckNodeKeys(c, {"error"});
    // The default "no_response" clears ROM readability, so ROM reads get NoAck; "address_error"
    // keeps a readable but empty ROM; any other text throws.
    std::string error = TextParam(c.nodeDesc, "error", "no_response");
    auto node = std::make_unique<PlainNode>("unreadable");
    if (error == "no_response") node->SetRomReadable(false);
    else if (error != "address_error") throw std::invalid_argument("error: \"no_response\" or \"address_error\"");
    return node;  // an empty ROM answers address errors
}

// "rom" as a list is taken as raw quadlets, and anything else goes through BuildConfigRomFromJson;
// without "rom" the ROM is empty and ROM reads give address errors.
std::unique_ptr<Node> MakePlain(const NodeContext& c) {
    CheckNodeKeys(c, {"rom", "registers"});
    std::vector<uint32_t> rom;
    if (c.nodeDesc.contains("rom"))
        rom = JsonField(c.nodeDesc, "rom").is_array() ? QuadletList(JsonField(c.nodeDesc, "rom"), "rom") : BuildConfigRomFromJson(JsonField(c.nodeDesc, "rom"));
    auto node = std::make_unique<PlainNode>("plain", std::move(rom));
    if (c.nodeDesc.contains("registers")) {
        if (!JsonField(c.nodeDesc, "registers").is_array()) throw std::invalid_argument("registers: expected a list");
        for (const auto& r : JsonField(c.nodeDesc, "registers")) {
            if (!r.is_object() || !r.contains("address")) throw std::invalid_argument("registers: each needs an \"address\"");
            CheckKeys(r, {"address", "value", "writable"}, "node " + QuoteText(c.id) + " register");
            uint64_t a = JsonU64(JsonField(r, "address"), "register address");
            // Rejects bits above 48 and addresses that are not multiples of 4; 0xFFFFF0000800
            // splits into high 0xFFFF and low 0xF0000800. A repeated address overwrites the
            // earlier register, "value" defaults to 0, and "writable" defaults to false.
            if (a >> 48 || a % 4) throw std::invalid_argument("register address: a quadlet address of 48 bits");
            node->SetRegister(uint16_t(a >> 32), uint32_t(a), U32Param(r, "value", 0), r.value("writable", false));
        }
    }
    return node;
}

// The mutex guards the kind map. The constructor installs the six built-in factories, so they
// exist before any lookup. std::map keeps kinds sorted, so NodeKinds lists them alphabetically.
struct Registry {
    std::mutex m;
    std::map<std::string, NodeFactory> kinds;
    Registry() {
        kinds["host"] = MakeHost;
        kinds["foreign"] = MakeForeign;
        kinds["minimal"] = MakeMinimal;
        kinds["raw"] = MakeRaw;
        kinds["unreadable"] = MakeUnreadable;
        kinds["plain"] = MakePlain;
    }
};

Registry& registry() {
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static Registry r;
    return r;
}

}  // namespace

void RegisterNodeKind(const std::string& kind, NodeFactory factory) {
    std::lock_guard<std::mutex> g(registry().m);
    // Assigning by key replaces any factory already under this kind, built-ins included.
    registry().kinds[kind] = std::move(factory);
}

bool IsNodeKindRegistered(const std::string& kind) {
    std::lock_guard<std::mutex> g(registry().m);
    return registry().kinds.count(kind) != 0;
}

std::vector<std::string> NodeKinds() {
    std::lock_guard<std::mutex> g(registry().m);
    std::vector<std::string> out;
    for (const auto& [k, f] : registry().kinds) out.push_back(k);
    return out;
}

// The factory is copied out under the lock and called after it is released. A factory may
// therefore call RegisterNodeKind or MakeNode without blocking on this non-recursive mutex.
std::unique_ptr<Node> MakeNode(const std::string& kind, const NodeContext& context) {
    NodeFactory f;
    {
        std::lock_guard<std::mutex> g(registry().m);
        auto it = registry().kinds.find(kind);
        if (it != registry().kinds.end()) f = it->second;
    }
    if (!f) {
        std::string known;
        // NodeKinds takes the lock itself, which is why this runs after the locked block has
        // closed; names are joined with ", ".
        for (const auto& k : NodeKinds()) known += (known.empty() ? "" : ", ") + k;
        throw DescriptionError("node " + QuoteText(context.id) + ": unknown kind " + QuoteText(kind) + " (known: " + known + ")");
    }
    try {
        auto node = f(context);
        if (!node) throw DescriptionError("node " + QuoteText(context.id) + ": kind " + QuoteText(kind) + " built nothing");
        return node;
    } catch (const DescriptionError&) {
        throw;
    } catch (const std::exception& e) {
        throw DescriptionError("node " + QuoteText(context.id) + " (" + kind + "): " + e.what());
    }
}

namespace {

// Holds one node and its plug state and faults between checking and the commit to the bus.
struct BuiltNode {
    std::string id;
    std::unique_ptr<Node> node;
    bool plugged = true;
    std::vector<FaultSpec> faults;
};

}  // namespace

// Kept characters are ASCII letters, digits, '-' and '_'; each other byte becomes '_'. So "u.1"
// gives "u_1", a two-byte UTF-8 character gives "__", and an empty id gives "_".
std::string StateFolderName(const std::string& id) {
    std::string out;
    for (char c : id) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += safe ? c : '_';
    }
    return out.empty() ? "_" : out;
}

// A linear scan that returns the first other id mapping to the same folder; LoadDescription calls
// it once per node, so the check grows quadratically with the node count.
std::string StateFolderSharedWith(const std::vector<std::string>& ids, const std::string& id) {
    const std::string folder = StateFolderName(id);
    for (const std::string& other : ids)
        if (other != id && StateFolderName(other) == folder) return other;
    return {};
}

std::optional<uint64_t> IdentifyingGuid(const Node& node) {
    const std::optional<uint64_t> guid = node.Guid();
    // Zero and all ones are treated as "no GUID" as well as an absent one.
    if (!guid || *guid == 0 || *guid == ~uint64_t(0)) return std::nullopt;
    return guid;
}

std::string GuidText(uint64_t guid) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out(16, '0');
    // Digits are filled from the right, one nibble per step: 0x1A gives "000000000000001A".
    for (int i = 15; i >= 0; --i, guid >>= 4) out[size_t(i)] = digits[guid & 0xF];
    return out;
}

void LoadDescription(Bus& bus, const json& d, const std::filesystem::path& stateRoot) {
    if (!d.is_object()) throw DescriptionError("bus description: expected a JSON object");
    CheckKeys(d, {"nodes", "local_host", "virtual_devices"}, "bus description");
    if (!d.contains("nodes") || !JsonField(d, "nodes").is_array()) throw DescriptionError("bus description: \"nodes\" must be a list");
    const json& nodes = JsonField(d, "nodes");

    // Build and check everything before the bus is touched.
    std::vector<BuiltNode> built;
    std::set<std::string> ids;
    // Stays -1 until an entry of kind "host" is seen, and then holds that entry's index in
    // "nodes".
    int hostIndex = -1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const json& n = nodes[i];
        std::string where = "node " + std::to_string(i);
        if (!n.is_object()) throw DescriptionError(where + ": expected an object");
        if (!n.contains("id") || !JsonField(n, "id").is_string() || JsonField(n, "id").get<std::string>().empty())
            throw DescriptionError(where + ": \"id\" must be a non-empty text");
        std::string id = JsonField(n, "id").get<std::string>();
        where += " (" + QuoteText(id) + ")";
        if (!ids.insert(id).second) throw DescriptionError(where + ": the id is used twice");
        // The set already holds this id and the earlier ones only, so the second node of a
        // clashing pair is the one reported.
        if (const std::string other = StateFolderSharedWith(std::vector<std::string>(ids.begin(), ids.end()), id);
            !other.empty())
            throw DescriptionError(where + ": the id would share its state folder " + QuoteText(StateFolderName(id)) +
                                   " with node " + QuoteText(other) +
                                   "; ids must differ in more than characters outside A-Z, a-z, 0-9, '-' and '_'");
        if (!n.contains("kind") || !JsonField(n, "kind").is_string()) throw DescriptionError(where + ": \"kind\" must be a text");
        std::string kind = JsonField(n, "kind").get<std::string>();
        if (kind == "host") {
            if (hostIndex >= 0) throw DescriptionError(where + ": a bus has one local host");
            hostIndex = int(i);
        }
        BuiltNode b;
        b.id = id;
        // With an empty stateRoot every node gets an empty stateDir, meaning no state folder.
        NodeContext ctx{n, id, stateRoot.empty() ? std::filesystem::path() : stateRoot / StateFolderName(id)};
        // The kind factory runs before the common keys are read, so its errors come first and
        // carry the node id rather than the position.
        b.node = MakeNode(kind, ctx);
        try {
            b.plugged = JsonBool(n, "plugged", true, "");
            // Without "link_active" the flag the factory left is kept; a "phy" entry replaces the
            // whole PhyConfig, including the host's contender and power class.
            b.node->SetLinkActiveFlag(JsonBool(n, "link_active", b.node->LinkActive(), ""));
            if (n.contains("phy")) b.node->SetPhy(PhyFromJson(JsonField(n, "phy")));
            if (n.contains("faults")) {
                if (!JsonField(n, "faults").is_array()) throw std::invalid_argument("faults: expected a list");
                for (const auto& f : JsonField(n, "faults")) b.faults.push_back(FaultFromJson(f));
            }
        } catch (const std::exception& e) {
            throw DescriptionError(where + ": " + e.what());
        }
        built.push_back(std::move(b));
    }

    if (d.contains("local_host")) {
        const json& lh = JsonField(d, "local_host");
        // The upper bound is inclusive, so a default host can be appended after the last node.
        if (!lh.is_number_integer() || lh.get<int64_t>() < 0 || lh.get<int64_t>() > int64_t(built.size()))
            throw DescriptionError("local_host: a position from 0 to " + std::to_string(built.size()));
        int pos = int(lh.get<int64_t>());
        if (hostIndex >= 0 && hostIndex != pos)
            throw DescriptionError("local_host: " + std::to_string(pos) + " but the node of kind \"host\" is at " +
                                   std::to_string(hostIndex));
        if (hostIndex < 0) {
            // Only the exact id "host" maps to the folder "host", so this check also keeps the
            // inserted host's state folder from clashing.
            if (ids.count("host")) throw DescriptionError("local_host: the id \"host\" is taken by another kind");
            BuiltNode h;
            h.id = "host";
            json nodeDesc{{"id", "host"}, {"kind", "host"}};
            h.node = MakeNode("host", NodeContext{nodeDesc, "host", stateRoot.empty() ? std::filesystem::path() : stateRoot / "host"});
            // Inserting shifts every later node one place; the inserted host carries the default
            // GUID, which the check below also covers.
            built.insert(built.begin() + pos, std::move(h));
            hostIndex = pos;
        }
    }
    // Every node that carries a GUID carries its own (the local host included).
    std::map<uint64_t, std::string> guids;
    for (const auto& b : built) {
        const std::optional<uint64_t> guid = IdentifyingGuid(*b.node);
        if (!guid) continue;
        // The first node with a GUID claims it, and any later node with the same identifying GUID
        // is refused, naming both ids.
        if (const auto [at, added] = guids.emplace(*guid, b.id); !added)
            throw DescriptionError("node " + QuoteText(b.id) + ": its GUID " + GuidText(*guid) + " is the GUID of node " +
                                   QuoteText(at->second) + " as well; every node needs a GUID of its own");
    }
    int plugged = 0;
    // Only plugged nodes count toward kMaxNodes; unplugged ones may exceed it.
    for (const auto& b : built) plugged += b.plugged;
    if (plugged > kMaxNodes) throw DescriptionError("bus description: " + std::to_string(plugged) + " plugged nodes, at most 63");

    std::vector<std::pair<std::string, uint64_t>> vdevs;
    if (d.contains("virtual_devices")) {
        const json& v = JsonField(d, "virtual_devices");
        if (!v.is_array() || v.size() > size_t(kMaxVirtualDevices))
            throw DescriptionError("virtual_devices: a list of at most 10 names");
        for (const auto& name : v) {
            if (!name.is_string() || name.get<std::string>().empty() || name.get<std::string>().size() > 255)
                throw DescriptionError("virtual_devices: each a name of 1 to 255 characters");
            // Each name is paired with this bus's index; its length is counted in bytes.
            vdevs.emplace_back(name.get<std::string>(), uint64_t(bus.BusIndex()));
        }
    }

    // Every check has passed by now. Clearing, adding, choosing the host and the single
    // Configuration reset happen in one lock hold, so other threads never see a half-built bus.
    bus.Locked([&] {
        bus.Clear();
        // The host id is read before the loop moves the nodes out of built.
        std::string hostId = hostIndex >= 0 ? built[size_t(hostIndex)].id : std::string();
        for (auto& b : built) {
            bus.AddNode(b.id, std::move(b.node), -1, b.plugged, false);
            for (const auto& f : b.faults) bus.AddFault(b.id, f);
        }
        if (!hostId.empty()) bus.SetLocalHost(hostId);
        bus.Reset(ResetCause::Configuration);
        // Virtual devices are added only after the reset.
        for (const auto& [name, instance] : vdevs) bus.AddVirtualDevice(name, instance);
    });
}

void LoadDescriptionFile(Bus& bus, const std::filesystem::path& file, const std::filesystem::path& stateRoot) {
    std::string why;
    // ReadJsonFile signals failure with a discarded value and puts the reason in why.
    json d = ReadJsonFile(file, &why);
    if (d.is_discarded()) throw DescriptionError("bus description \"" + file.string() + "\": " + why);
    try {
        LoadDescription(bus, d, stateRoot);
    } catch (const DescriptionError& e) {
        // Description errors are prefixed with the file path; other exception types pass through
        // unchanged.
        throw DescriptionError("bus description \"" + file.string() + "\": " + e.what());
    }
}

}  // namespace sim
