/*
 * Wraps the Lumarel460 device model as a bus node. The constructor maps the device's protocol
 * region and both probe areas onto the device's Read and Write, and turns their outcomes into bus
 * replies. It also installs an Env, through which the device schedules timed work, leaves and
 * rejoins the bus, writes to the local host and reports state changes. State handling joins the
 * device's own state file with the audio unit's settings, and keeps a copy of the last saved audio
 * settings for reverting. DebuggerNode maps only the two probe areas, onto its own probe.
 */
#include "device/lumarel_node.h"

#include "fs/fs.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "bus/bus.h"
#include "bus/config_rom.h"
#include "bus/json_codec.h"
#include "clock/clock.h"
#include "device/node_kinds.h"

namespace sim::lumarel {

namespace {

// NoResponse becomes NoAck rather than an address error; the return after the switch covers a
// value outside the enum.
Reply ToReply(Lumarel460::Access access) {
    switch (access) {
        case Lumarel460::Access::Ok: return Reply::Ok();
        case Lumarel460::Access::AddressError: return Reply::Error(Rcode::AddressError);
        case Lumarel460::Access::NoResponse: return Reply::Error(Rcode::NoAck);
    }
    return Reply::Error(Rcode::AddressError);
}

}  // namespace

// Lets work scheduled on the clock find the node again: the node clears `node` when it goes
// away (under the bus lock, which the scheduled work also holds when it looks).
struct Lumarel460Node::Anchor {
    Lumarel460Node* node = nullptr;
};

class Lumarel460Node::Env : public Lumarel460::Env {
public:
    explicit Env(Lumarel460Node& node) : node_(node) {}

    void Schedule(uint32_t delayMs, std::function<void()> fn) override {
        Bus* bus = node_.bus();
        if (!bus) {
            fn();  // not on a bus: nothing to wait for
            return;
        }
        std::weak_ptr<Anchor> weak = node_.anchor_;
        const std::string id = node_.Id();
        // The callback holds a weak anchor and the node's id, never the node itself. When it
        // fires, it looks the node up by id under the bus lock and runs fn only if the anchor
        // still points at that same node. A destroyed node, or another node now using the id,
        // drops the work.
        clk::Current().Schedule(delayMs, [bus, weak, id, fn = std::move(fn)] {
            if (weak.expired()) return;
            bus->WithNode(id, [&](Node& n) {
                const auto anchor = weak.lock();
                if (anchor && anchor->node == &n) fn();
            });
        });
    }
    void Leave() override {
        if (Bus* bus = node_.bus()) bus->Unplug(node_.Id());
    }
    void Join() override {
        if (Bus* bus = node_.bus()) bus->Plug(node_.Id());
    }
    void WriteToHost(uint32_t offsetLow, std::span<const uint8_t> data) override {
        Bus* bus = node_.bus();
        // A negative phy id means none is assigned yet, so the data is dropped silently until both
        // ends have one.
        if (!bus || node_.PhyId() < 0 || bus->LocalHostPhy() < 0) return;
        bus->WriteFrom(node_.PhyId(), bus->LocalHostPhy(), kRegionHigh, offsetLow, uint32_t(data.size()), data.data());
    }
    void StateChanged() override { node_.StateChanged(); }

private:
    Lumarel460Node& node_;
};

Lumarel460Node::Lumarel460Node(DeviceConfig config)
    : Node(kLumarelKind), device_(std::move(config)), anchor_(std::make_shared<Anchor>()) {
    anchor_->node = this;
    env_ = std::make_unique<Env>(*this);
    device_.SetEnv(env_.get());
    // savedAudio_ starts as the default settings, so a revert before any save returns the audio
    // side to defaults.
    savedAudio_ = audio_.Save();
    SetConfigRom(device_.ConfigRom());
    const auto read = [this](const sim::Access& a, std::span<uint8_t> out) {
        return ToReply(device_.Read(a.offsetHigh, a.offsetLow, out));
    };
    const auto write = [this](const sim::Access& a, std::span<const uint8_t> data) {
        return ToReply(device_.Write(a.offsetHigh, a.offsetLow, data));
    };
    // All three regions share one reader and one writer; the device gets the full offsets and
    // tells the areas apart itself.
    MapRegion({kRegionHigh, kRegionBase, kRegionSize, read, write});
    MapRegion({kRegionHigh, kProbeWriteAddress, kProbeSize, read, write});
    MapRegion({kRegionHigh, kProbeReadAddress, kProbeSize, read, write});
}

Lumarel460Node::~Lumarel460Node() {
    // Clearing the pointer makes callbacks still pending on the clock skip their work; detaching
    // the Env keeps the device from calling into a dead node.
    anchor_->node = nullptr;
    device_.SetEnv(nullptr);
}

void Lumarel460Node::OnBusReset(uint32_t, int) { SetConfigRom(device_.ConfigRom()); }

std::optional<uint64_t> Lumarel460Node::Guid() const {
    uint64_t guid = 0;
    // The first byte ends up most significant: bytes 01 02 03 04 05 06 07 08 give
    // 0x0102030405060708.
    for (uint8_t b : device_.guid()) guid = guid << 8 | b;
    return guid;
}

nlohmann::json Lumarel460Node::Describe() const {
    nlohmann::json j = device_.Describe();
    j["audio"] = audio_.Describe();
    j["audio"]["present"] = AudioPresent();
    j["kind"] = Kind();
    if (!stateError_.empty()) j["state_error"] = stateError_;
    return j;
}

void Lumarel460Node::SaveState(const std::filesystem::path& dir) const {
    // The audio side's settings go into the device's state file, so that both are saved as one.
    nlohmann::json audio = audio_.Save();
    device_.SaveState(dir, audio);
    // The saved copy is updated only after the device's save returns, so a throwing save leaves
    // the previous copy.
    savedAudio_ = std::move(audio);
}

void Lumarel460Node::MarkStateSaved() {
    device_.MarkSaved();
    savedAudio_ = audio_.Save();
}

void Lumarel460Node::RevertUnsavedState() {
    device_.RevertToSaved();
    audio_.Load(savedAudio_);
}

void Lumarel460Node::LoadState(const std::filesystem::path& dir) {
    try {
        const nlohmann::json attached = device_.LoadState(dir);
        // The old error is cleared only once the device's own state has loaded.
        stateError_.clear();
        if (!attached.is_null()) {
            audio_.Load(attached);
        } else if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(dir / "audio.json", ec))) {
            // A folder of an older version keeps the audio settings in a file of their own.
            // Bounded: the file holds a few hundred numbers. Anything but a regular file there
            // (a FIFO would be waited on for ever) makes the state unreadable.
            constexpr size_t kLimit = 64 * 1024;
            std::string text;
            const fs::ReadResult read = fs::ReadRegularFile(dir / "audio.json", kLimit, text);
            if (read != fs::ReadResult::Ok)
                throw std::runtime_error("device state: " + (dir / "audio.json").string() + " " +
                                         fs::ReadResultText(read, kLimit));
            // With exceptions off, malformed text parses to a discarded value instead of throwing,
            // so it never moves the folder aside.
            audio_.Load(nlohmann::json::parse(text, nullptr, false));
        }
    } catch (const std::exception& e) {
        std::filesystem::path aside = dir.string() + ".unreadable";
        // If "dir.unreadable" is taken, "dir.unreadable2", then "dir.unreadable3" and so on are
        // tried.
        for (int n = 2; std::filesystem::exists(aside); ++n) aside = dir.string() + ".unreadable" + std::to_string(n);
        std::error_code ec;
        // A move aside, not a replacement: the folder is kept whole for a look, under a free name.
        std::filesystem::rename(dir, aside, ec);
        // When the rename fails, the message gives only the cause.
        stateError_ = std::string(e.what()) + (ec ? "" : "; moved to " + aside.string());
    }
    // Runs after success and failure alike, so the ROM matches whatever identity the device ended
    // with.
    SetConfigRom(device_.ConfigRom());
}

// The sum moves whenever either side's serial moves on its own.
uint64_t Lumarel460Node::StateSerial() const { return device_.StateSerial() + audio_.Serial(); }

bool Lumarel460Node::AudioPresent() const {
    return device_.mode() == Mode::Application && device_.Online() && PhyId() >= 0;
}

uint32_t Lumarel460Node::AudioRequest(uint32_t code, std::span<const uint8_t> in, uint32_t outSize,
                                      std::vector<uint8_t>& out) {
    const uint64_t before = audio_.Serial();
    uint32_t error = audio_.Request(code, in, outSize, out);
    // Only requests that changed the audio state report a change.
    if (audio_.Serial() != before) StateChanged();
    return error;
}

sim::AudioUnitFacts Lumarel460Node::AudioFacts() const {
    auto text = [](const std::array<uint8_t, 8>& t) {
        // Each field is eight bytes, cut at the first NUL; a field without a NUL yields all eight
        // characters.
        return std::string(reinterpret_cast<const char*>(t.data()), strnlen(reinterpret_cast<const char*>(t.data()), 8));
    };
    sim::AudioUnitFacts f;
    f.guid = device_.guid();
    f.identifier = AudioIdentifier();
    f.controlOpenable = !audio_.faults().controlUnopenable;
    const FlashSlot& app = device_.slot(0);
    f.softwareDate = text(app.info.date);
    f.softwareTime = text(app.info.time);
    f.bootloaderDate = text(device_.runningBootDate());
    f.bootloaderTime = text(device_.runningBootTime());
    return f;
}

nlohmann::json Lumarel460Node::AudioCommand(const nlohmann::json& command) {
    nlohmann::json answer;
    // The journal is added only when the field is exactly true.
    if (command.contains("journal") && JsonField(command, "journal") == true) answer["journal"] = audio_.JournalJson();
    audio_.Apply(command);
    answer["audio"] = audio_.Describe();
    answer["audio"]["present"] = AudioPresent();
    return answer;
}

bool Lumarel460Node::DeviceCommand(const nlohmann::json& command, std::string& error) {
    return ApplyDeviceCommand(device_, command, error);
}

std::string Lumarel460Node::AudioIdentifier() const {
    std::string id = device_.config().vendorText + "&" + device_.config().modelText;
    std::replace(id.begin(), id.end(), ' ', '_');
    return id;
}

DebuggerNode::DebuggerNode() : Node(kDebuggerKind) {
    SetConfigRom(MinimalRom(kCompanyId));
    MapRegion({kRegionHigh, kProbeWriteAddress, kProbeSize, nullptr,
               [this](const sim::Access& a, std::span<const uint8_t> data) {
                   // Offsets are made relative to the area's start before reaching the probe; a
                   // probe refusal becomes an address error.
                   return probe_.Write(a.offsetLow - kProbeWriteAddress, data) ? Reply::Ok()
                                                                              : Reply::Error(Rcode::AddressError);
               }});
    MapRegion({kRegionHigh, kProbeReadAddress, kProbeSize,
               [this](const sim::Access& a, std::span<uint8_t> out) {
                   return probe_.Read(a.offsetLow - kProbeReadAddress, out) ? Reply::Ok()
                                                                           : Reply::Error(Rcode::AddressError);
               },
               nullptr});
}

}  // namespace sim::lumarel
