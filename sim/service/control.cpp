// The bus service's control commands: JSON requests of the control tool and of tests that
// change the simulated bus and its devices (plug, power, faults, notices, node requests ...).
#include "service/host.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "bus/audio_device.h"
#include "bus/description.h"
#include "bus/json_codec.h"
#include "bus/wire.h"

namespace bussvc {

using nlohmann::json;

namespace {

// Returns the field by reference and throws invalid_argument naming it when it is absent; Control
// catches that and answers {"error": text} with kControlFailed.
const json& need(const json& request, const char* field) {
    if (!request.contains(field)) throw std::invalid_argument(std::string("missing \"") + field + "\"");
    return request.at(field);
}

// A field that is present but not a string, such as 5 or null, is refused rather than converted.
std::string needString(const json& request, const char* field) {
    const json& v = need(request, field);
    if (!v.is_string()) throw std::invalid_argument(std::string("\"") + field + "\" must be a text");
    return v.get<std::string>();
}

// A whole number that fits an int (a fraction or a huge value is refused, never converted).
int needInt(const json& request, const char* field) {
    const json& v = need(request, field);
    // 3.0 is not an integer and is refused, and 4294967296 is above INT_MAX. The unsigned test is
    // needed because 18446744073709551615 reads as -1 through int64_t and would pass the range
    // checks.
    if (!v.is_number_integer() || v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX ||
        (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT_MAX)))
        throw std::invalid_argument(std::string("\"") + field + "\" must be a whole number");
    return int(v.get<int64_t>());
}

bool needBool(const json& request, const char* field) {
    const json& v = need(request, field);
    if (!v.is_boolean()) throw std::invalid_argument(std::string("\"") + field + "\" must be true or false");
    return v.get<bool>();
}

// The bytes of a "data" text: hex digits, blanks between them allowed.
std::vector<uint8_t> hexBytes(const std::string& text) {
    // Blanks are dropped first, so "0a 1b" becomes "0a1b". An odd digit count such as "abc" is
    // refused before any parsing.
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) throw std::invalid_argument("\"data\" needs whole bytes of hex");
    std::vector<uint8_t> out;
    // Only strings made wholly of hex digits reach ParseHex. A bad character and a ParseHex
    // failure both give the same message.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) ||
        !sim::wire::ParseHex(digits, out))
        throw std::invalid_argument("\"data\" must be hex digits");
    return out;
}

}  // namespace

// Parses the request, forwards it when it names another bus, and otherwise runs it through
// control(). It always returns a code and fills reply with JSON, where a failure is {"error":
// text}.
int32_t BusHost::Control(const std::string& request, std::string& reply) {
    std::string why;
    // Text that is not JSON yields a discarded value with its reason in why; the check below
    // reports it.
    json req = sim::ParseJson(request, &why);
    int32_t code = kControlOk;
    json answer;
    // A command for another bus of the service ("bus": its index) goes to that bus's host.
    if (req.is_object() && req.contains("bus") && sim::JsonField(req, "bus").is_number_integer() &&
        sim::JsonField(req, "bus").get<int64_t>() != bus_.BusIndex()) {
        // Only 0 to 1023 are looked up, so a negative index never wraps when converted to
        // uint32_t.
        const int64_t index = sim::JsonField(req, "bus").get<int64_t>();
        BusHost* other = nullptr;
        {
            // m_ is held only while reading the otherBuses_ lookup. The forwarded Control runs
            // without this host's lock.
            std::lock_guard<std::recursive_mutex> lock(m_);
            if (otherBuses_ && index >= 0 && index < 1024) other = otherBuses_(uint32_t(index));
        }
        // A lookup that resolves to this host is refused just like a missing bus, so a command
        // never runs on a bus it did not name.
        if (!other || other == this) {
            reply = json{{"error", "no bus " + std::to_string(index)}}.dump();
            return kControlFailed;
        }
        // With "bus" removed, the other host handles the command as its own instead of routing it
        // again.
        req.erase("bus");
        return other->Control(req.dump(), reply);
    }
    // A "bus" equal to this bus's index, or one that is not an integer, is dropped here, and the
    // command runs on this bus.
    if (req.is_object()) req.erase("bus");
    // For example, "[1]" and {"cmd": 5} are both refused with the same message.
    if (!req.is_object() || !req.contains("cmd") || !sim::JsonField(req, "cmd").is_string()) {
        std::string error = "a control command is a JSON object with a \"cmd\" text";
        if (req.is_discarded()) error += " (" + why + ")";
        answer = {{"error", error}};
        code = kControlFailed;
    } else {
        // Carried out and saved in one hold of the bus lock, like a client's request.
        const std::string cmd = sim::JsonField(req, "cmd").get<std::string>();
        // Exceptions are caught inside the lambda so that settled always reaches its saves.
        // Passing true forces the virtual device list to be written, and this is all "save" does,
        // since saveCommand itself does nothing.
        const bool saved = settled(
            [&] {
                try {
                    answer = control(req);
                } catch (const std::exception& e) {
                    answer = {{"error", e.what()}};
                    code = kControlFailed;
                }
            },
            cmd == "vdev_add" || cmd == "vdev_remove" || cmd == "save");
        // A change that applied but could not be written is reported as a failure. An error
        // already in answer is kept.
        if (!saved && code == kControlOk) {
            answer = {{"error", "the change could not be saved"}};
            code = kControlFailed;
        }
    }
    reply = answer.dump();
    return code;
}

json BusHost::control(const json& req) {
    using Command = json (BusHost::*)(const json&);
    // The map is built once. Its std::less<> comparator permits lookups with other string types.
    static const std::map<std::string, Command, std::less<>> commands = {
        {"state", &BusHost::stateCommand},
        {"description", &BusHost::descriptionCommand},
        {"reset", &BusHost::resetCommand},
        {"reset_storm", &BusHost::resetStormCommand},
        {"power", &BusHost::power},
        {"device", &BusHost::deviceCommand},
        {"plug", &BusHost::plugCommand},
        {"unplug", &BusHost::unplugCommand},
        {"link", &BusHost::linkCommand},
        {"add_node", &BusHost::addNode},
        {"remove_node", &BusHost::removeNodeCommand},
        {"fault", &BusHost::faultCommand},
        {"clear_faults", &BusHost::clearFaultsCommand},
        {"notice", &BusHost::noticeCommand},
        {"node_write", &BusHost::nodeWriteCommand},
        {"node_read", &BusHost::nodeReadCommand},
        {"vdev_add", &BusHost::virtualDeviceAddCommand},
        {"vdev_remove", &BusHost::virtualDeviceRemoveCommand},
        {"audio", &BusHost::audioControlCommand},
        {"save", &BusHost::saveCommand},
        {"shutdown", &BusHost::shutdownCommand},
    };
    const std::string cmd = sim::JsonField(req, "cmd").get<std::string>();
    const auto found = commands.find(cmd);
    // An unknown name throws, and Control turns that into an error answer.
    if (found == commands.end()) throw std::invalid_argument("unknown command " + sim::QuoteText(cmd));
    return (this->*found->second)(req);
}

// Accepts any id in NodeIds, which includes unplugged nodes. Callers that need the node on the bus
// check PhyOf themselves.
std::string BusHost::knownNode(const json& req) {
    std::string id = needString(req, "id");
    auto ids = bus_.NodeIds();
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        throw std::invalid_argument("no node " + sim::QuoteText(id) + " on the bus");
    return id;
}

json BusHost::stateCommand(const json&) {
    // Describe runs without m_ held; Sessions takes m_ itself.
    json s = bus_.Describe();
    s["sessions"] = Sessions();
    return s;
}

json BusHost::descriptionCommand(const json&) {
    // m_ guards descriptionFile_ and description_, which Load sets under it. An empty file name is
    // answered as null.
    std::lock_guard<std::recursive_mutex> lock(m_);
    return {{"file", descriptionFile_.empty() ? json() : json(descriptionFile_)},
            {"fingerprint", sim::JsonFingerprint(description_)}};
}

json BusHost::resetCommand(const json&) { return {{"generation", bus_.Reset(sim::ResetCause::Request)}}; }

json BusHost::resetStormCommand(const json& req) {
    int count = needInt(req, "count");
    // For example, 0 and 1001 are refused, and needInt has already rejected anything that is not a
    // whole number.
    if (count < 1 || count > 1000) throw std::invalid_argument("\"count\" must be 1 to 1000");
    bus_.ResetStorm(count);
    return {{"generation", bus_.Generation()}};
}

json BusHost::power(const json& req) {
    const bool on = needBool(req, "on");
    const std::string id = knownNode(req);
    // A Lumarel 460 switches its own power: switched on it boots and joins after its reset time;
    // switched off it leaves the bus.
    if (on && withDevice(id, {{"power_cycle", true}})) return {{"generation", bus_.Generation()}};
    if (!on && withDevice(id, {{"power_off", true}}))
        return {{"generation", bus_.Generation()}, {"phy", bus_.PhyOf(id)}};
    // Any other node switched off leaves the bus like an unplugged one; switched on it joins again.
    return setPlugged(id, on);
}

json BusHost::deviceCommand(const json& req) {
    std::string id = knownNode(req);
    // Every field except cmd and id goes to DeviceCommand unchanged.
    json command = req;
    command.erase("cmd");
    command.erase("id");
    if (!withDevice(id, command)) throw std::invalid_argument("node " + sim::QuoteText(id) + " is not a Lumarel 460");
    return json::object();
}

json BusHost::plugCommand(const json& req) { return setPlugged(knownNode(req), true); }

json BusHost::unplugCommand(const json& req) { return setPlugged(knownNode(req), false); }

json BusHost::setPlugged(const std::string& id, bool on) {
    // Only a refused plug is an error. Whatever Unplug returns, the answer carries the current
    // generation and the node's phy.
    bool ok = on ? bus_.Plug(id) : bus_.Unplug(id);
    if (!ok && on) throw std::invalid_argument("node " + sim::QuoteText(id) + " cannot join: no room on the bus");
    return {{"generation", bus_.Generation()}, {"phy", bus_.PhyOf(id)}};
}

json BusHost::linkCommand(const json& req) {
    std::string id = knownNode(req);
    bus_.SetLinkActive(id, needBool(req, "active"));
    return {{"generation", bus_.Generation()}};
}

json BusHost::addNode(const json& req) {
    // The node object needs "id" and "kind". "position" is optional and is -1 when absent.
    const json& nodeDesc = need(req, "node");
    if (!nodeDesc.is_object()) throw std::invalid_argument("\"node\" must be an object");
    std::string id = needString(nodeDesc, "id");
    std::string kind = needString(nodeDesc, "kind");
    int position = req.contains("position") ? needInt(req, "position") : -1;
    // The node is built outside the bus lock; only the checks and the add below happen inside it.
    sim::NodeContext ctx{nodeDesc, id, NodeStateFolder(id)};
    auto node = sim::MakeNode(kind, ctx);
    // "plugged" defaults to true when absent.
    const bool plugged = nodeDesc.value("plugged", true);
    // Checked and added under one lock, so that two requests cannot pass the check together.
    int32_t code = sim::kResultSuccess;
    std::string sharing, guidOf;
    // A node without a GUID skips the duplicate test, because the comparison requires guid to be
    // set.
    const std::optional<uint64_t> guid = sim::IdentifyingGuid(*node);
    bus_.Locked([&] {
        sharing = sim::StateFolderSharedWith(bus_.NodeIds(), id);
        // A node already known to the bus (on it or unplugged) that carries the new one's GUID.
        for (const std::string& other : bus_.NodeIds()) {
            const sim::Node* n = bus_.FindNode(other);
            if (guid && n && sim::IdentifyingGuid(*n) == guid) guidOf = other;
        }
        // When a check fails, nothing is added and code stays success, so the throws below report
        // the reason instead.
        if (sharing.empty() && guidOf.empty()) code = bus_.AddNode(id, std::move(node), position, plugged);
    });
    if (!sharing.empty())
        throw std::invalid_argument("node " + sim::QuoteText(id) + " would share its state folder " +
                                    sim::QuoteText(sim::StateFolderName(id)) + " with node " +
                                    sim::QuoteText(sharing) + "; give it an id that differs in more than " +
                                    "characters outside A-Z, a-z, 0-9, '-' and '_'");
    if (!guidOf.empty())
        throw std::invalid_argument("node " + sim::QuoteText(id) + " was not added: its GUID " +
                                    sim::GuidText(*guid) + " is the GUID of node " + sim::QuoteText(guidOf) +
                                    " already; every node needs a GUID of its own");
    if (code != sim::kResultSuccess)
        throw std::invalid_argument("node " + sim::QuoteText(id) + " was not added, code " + std::to_string(code));
    // Records the node's state serial and writes its initial state if its folder holds none, so
    // that saveNodes watches it from now on.
    trackNode(id, true);
    return {{"generation", bus_.Generation()}, {"phy", bus_.PhyOf(id)}};
}

json BusHost::removeNodeCommand(const json& req) {
    std::string id = knownNode(req);
    // trackNode(false) drops its serial, so later saves no longer look at the node.
    bus_.RemoveNode(id);
    trackNode(id, false);
    return {{"generation", bus_.Generation()}};
}

json BusHost::faultCommand(const json& req) {
    std::string id = knownNode(req);
    // The answer counts every fault that node now has, including earlier ones.
    sim::FaultSpec f = sim::FaultFromJson(need(req, "fault"));
    bus_.AddFault(id, f);
    return {{"faults", bus_.Faults(id).size()}};
}

json BusHost::clearFaultsCommand(const json& req) {
    // With "id", only that node is cleared, and it must exist; without "id", faults are cleared on
    // all nodes.
    if (req.contains("id"))
        bus_.ClearFaults(knownNode(req));
    else
        bus_.ClearAllFaults();
    return json::object();
}

json BusHost::noticeCommand(const json& req) {
    std::string kind = needString(req, "kind");
    // Only these two kinds are accepted; any other text is refused.
    if (kind == "driver_error")
        bus_.InjectNotice(sim::EventKind::DriverError);
    else if (kind == "other_driver_reset")
        bus_.InjectNotice(sim::EventKind::OtherDriverReset);
    else
        throw std::invalid_argument("\"kind\" must be \"driver_error\" or \"other_driver_reset\"");
    return json::object();
}

// A request issued by a node of the bus (e.g. into a host range of the local host): from node
// "id" to node "node" (default: the local host) at "address".
BusHost::NodeRequest BusHost::nodeRequest(const json& req) {
    std::string id = knownNode(req);
    // A negative phy means the node is known to the bus but not on it, for example unplugged.
    int source = bus_.PhyOf(id);
    if (source < 0) throw std::invalid_argument("node " + sim::QuoteText(id) + " is not on the bus");
    // "node" is taken as a phy number without further checking.
    int dest = req.contains("node") ? needInt(req, "node") : bus_.LocalHostPhy();
    uint64_t address = sim::JsonU64(need(req, "address"), "address");
    // Bits 32 to 47 become high and bits 0 to 31 become low; bits above 47 are dropped. For
    // example, 0xFFFFF0000400 gives high 0xFFFF and low 0xF0000400.
    return {source, dest, uint16_t(address >> 32), uint32_t(address)};
}

json BusHost::nodeWriteCommand(const json& req) {
    const NodeRequest r = nodeRequest(req);
    std::vector<uint8_t> data = hexBytes(needString(req, "data"));
    // The bus's result goes back as "code". Only bad input makes the command itself fail.
    int32_t code = bus_.WriteFrom(r.source, r.dest, r.high, r.low, uint32_t(data.size()), data.data());
    return {{"code", code}};
}

json BusHost::nodeReadCommand(const json& req) {
    const NodeRequest r = nodeRequest(req);
    int length = needInt(req, "length");
    // Must be a multiple of 4 from 4 to 2048: 6 is refused, 8 is accepted.
    if (length < 4 || length > 2048 || length % 4) throw std::invalid_argument("\"length\" must be 4 to 2048 in quadlets");
    std::vector<uint8_t> data(size_t(length), 0);
    int32_t code = bus_.ReadFrom(r.source, r.dest, r.high, r.low, uint32_t(length), data.data());
    // "data" is an empty text unless the read succeeded.
    return {{"code", code}, {"data", code == sim::kResultSuccess ? sim::wire::Hex(data) : std::string()}};
}

json BusHost::virtualDeviceAddCommand(const json& req) { return changeVirtualDevices(req, true); }

json BusHost::virtualDeviceRemoveCommand(const json& req) { return changeVirtualDevices(req, false); }

json BusHost::changeVirtualDevices(const json& req, bool add) {
    std::string name = needString(req, "name");
    // An absent "instance" means 0.
    uint64_t instance = req.contains("instance") ? sim::JsonU64(sim::JsonField(req, "instance"), "instance") : 0;
    int32_t code = add ? bus_.AddVirtualDevice(name, instance) : bus_.RemoveVirtualDevice(name, instance);
    // A nonzero code becomes an error. Saving the list is left to settled, because Control flags
    // vdev_add and vdev_remove.
    if (code != 0) throw std::invalid_argument("virtual device " + sim::QuoteText(name) + ": code " + std::to_string(code));
    return json::object();
}

json BusHost::audioControlCommand(const json& req) { return audioCommand(knownNode(req), req); }

// Every command is saved before it is answered; this one saves what others left unsaved
// (and fails while the virtual device list cannot be written).
json BusHost::saveCommand(const json&) { return json::object(); }

json BusHost::shutdownCommand(const json&) {
    // The handler is copied under m_ and called after the lock is released, so it runs without m_
    // held.
    std::function<void()> h;
    {
        std::lock_guard<std::recursive_mutex> lock(m_);
        h = shutdown_;
    }
    if (!h) throw std::invalid_argument("this bus is not hosted by a service");
    h();
    return json::object();
}

json BusHost::audioCommand(const std::string& id, const json& command) {
    json answer;
    // onDevice returns false when the node has no audio device.
    if (!onDevice(id, [&](sim::AudioDevice& d) { answer = d.AudioCommand(command); }))
        throw std::invalid_argument("node " + sim::QuoteText(id) + " is not a Lumarel 460");
    return answer;
}

bool BusHost::withDevice(const std::string& id, const json& command) {
    // DeviceCommand reports failure as text; this turns it into an exception, which onDevice
    // passes on.
    return onDevice(id, [&](sim::AudioDevice& d) {
        std::string error;
        d.DeviceCommand(command, error);
        if (!error.empty()) throw std::invalid_argument(error);
    });
}

bool BusHost::onDevice(const std::string& id, const std::function<void(sim::AudioDevice&)>& fn) {
    bool isDevice = false;
    std::string error;
    // Exceptions from fn are caught inside the WithNode callback and rethrown only after WithNode
    // returns, so none propagates through WithNode.
    bus_.WithNode(id, [&](sim::Node& n) {
        sim::AudioDevice* d = n.AsAudioDevice();
        if (!d) return;
        isDevice = true;
        try {
            fn(*d);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!error.empty()) throw std::invalid_argument(error);
    // Returns false when the node has no audio device; fn is then never called.
    return isDevice;
}

}  // namespace bussvc
