/*
 * Implements the default request handling of a simulated node. Registers sit in a map keyed by
 * (high, low) offset, and regions sit in a second map ordered by start address. FindRegion finds
 * the one candidate region for an address with a single upper_bound lookup. The GUID is read
 * straight from the stored ROM quadlets, and Describe renders ROM, registers and regions as text
 * for JSON. The state and lifecycle hooks do nothing by default, and PlainNode only loads a ROM.
 */
#include "bus/node.h"

#include <cstdio>
#include <cstring>

#include "bus/wire.h"

namespace sim {

namespace {

std::string Hex8(uint32_t v) {
    char buf[16];
    // Eight upper-case hex digits with leading zeros: 0x12 gives "00000012".
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string Address(uint16_t high, uint32_t low) {
    char buf[24];
    // Joins 4 high and 8 low hex digits: high 0xFFFF with low 0xF0000800 gives "0xFFFFF0000800",
    // the same form description register addresses take.
    std::snprintf(buf, sizeof buf, "0x%04X%08X", high, low);
    return buf;
}

// True when [low, low + length) lies inside [start, start + size) of the same high part.
bool Inside(uint32_t low, uint32_t length, uint32_t start, uint64_t size) {
    // low - start is taken only after low >= start, so it cannot underflow, and the 64-bit sum
    // cannot wrap. With start 0x100 and size 0x10, low 0x10C and length 4 fits, but length 8 does
    // not.
    return low >= start && uint64_t(low - start) + length <= size;
}

}  // namespace

Node::Node(std::string kind) : kind_(std::move(kind)) {}
Node::~Node() = default;

void Node::SetRegister(uint16_t offsetHigh, uint32_t offsetLow, uint32_t value, bool writable) {
    // Assigning by key replaces both the value and the writability of a register already at this
    // address.
    registers_[{offsetHigh, offsetLow}] = Reg{value, writable};
}

void Node::MapRegion(Region region) {
    Key k{region.offsetHigh, region.offsetLow};
    // Regions are keyed by start, so a new one at the same start replaces the old; overlaps with
    // other starts are not checked here.
    regions_[k] = std::move(region);
}

const Region* Node::FindRegion(uint16_t offsetHigh, uint32_t offsetLow, uint32_t length) const {
    // The region starting at or below the address is the only candidate (regions do not nest).
    auto it = regions_.upper_bound({offsetHigh, offsetLow});
    if (it == regions_.begin()) return nullptr;
    --it;
    const Region& r = it->second;
    if (r.offsetHigh != offsetHigh) return nullptr;
    return Inside(offsetLow, length, r.offsetLow, r.length) ? &r : nullptr;
}

Reply Node::ReadRequest(const Access& a, std::span<uint8_t> out) {
    if (a.offsetHigh == kCsrHigh && Inside(a.offsetLow, a.length, kConfigRomBase, kConfigRomSpace)) {
        // An unreadable ROM answers NoAck before alignment or range is checked.
        if (!romReadable_) return Reply::Error(Rcode::NoAck);
        // The ROM is read in whole quadlets at quadlet addresses.
        if ((a.offsetLow - kConfigRomBase) % 4) return Reply::Error(Rcode::AddressError);
        size_t first = (a.offsetLow - kConfigRomBase) / 4;
        size_t count = a.length / 4;
        // Reads that run past the stored quadlets, or any read of an empty ROM, give an address
        // error. out must hold a.length bytes.
        if (first + count > rom_.size()) return Reply::Error(Rcode::AddressError);
        for (size_t i = 0; i < count; ++i) wire::PutBe32(out.data() + 4 * i, rom_[first + i]);
        return Reply::Ok();
    }
    // Registers match only a quadlet access at their exact address; a block read starting there
    // goes on to the regions.
    if (!registers_.empty() && a.length == 4) {
        auto it = registers_.find({a.offsetHigh, a.offsetLow});
        if (it != registers_.end()) {
            wire::PutBe32(out.data(), it->second.value);
            return Reply::Ok();
        }
    }
    if (const Region* r = FindRegion(a.offsetHigh, a.offsetLow, a.length)) {
        // A region without a read handler answers a type error rather than an address error.
        if (!r->read) return Reply::Error(Rcode::TypeError);
        return r->read(a, out);
    }
    return Reply::Error(Rcode::AddressError);
}

Reply Node::WriteRequest(const Access& a, std::span<const uint8_t> data) {
    // The whole ROM space is checked first, so registers or regions placed inside it are never
    // reached.
    if (a.offsetHigh == kCsrHigh && Inside(a.offsetLow, a.length, kConfigRomBase, kConfigRomSpace)) {
        // Mirrors the read path: an unreadable ROM answers NoAck, and a readable one refuses
        // writes with a type error.
        if (!romReadable_) return Reply::Error(Rcode::NoAck);
        return Reply::Error(Rcode::TypeError);  // the ROM is read-only
    }
    if (!registers_.empty() && a.length == 4) {
        auto it = registers_.find({a.offsetHigh, a.offsetLow});
        if (it != registers_.end()) {
            if (!it->second.writable) return Reply::Error(Rcode::TypeError);
            // The new value is the first four data bytes, taken big-endian, the same order
            // ReadRequest writes.
            it->second.value = wire::Be32(data.data());
            return Reply::Ok();
        }
    }
    if (const Region* r = FindRegion(a.offsetHigh, a.offsetLow, a.length)) {
        if (!r->write) return Reply::Error(Rcode::TypeError);
        return r->write(a, data);
    }
    return Reply::Error(Rcode::AddressError);
}

void Node::OnBusReset(uint32_t, int) {}
void Node::OnUnplugged() {}

std::optional<uint64_t> Node::Guid() const {
    // ROM header (info_length in the top byte), then "1394", the capabilities and the GUID.
    if (!romReadable_ || rom_.size() < 5 || (rom_[0] >> 24) < 4 || rom_[1] != 0x31333934u) return std::nullopt;
    return (uint64_t(rom_[3]) << 32) | rom_[4];
}

nlohmann::json Node::Describe() const {
    nlohmann::json j;
    j["kind"] = kind_;
    nlohmann::json rom = nlohmann::json::array();
    // ROM quadlets appear as 8-digit hex texts; registers and regions follow in map order, which
    // is address order.
    for (uint32_t q : rom_) rom.push_back(Hex8(q));
    j["rom"] = rom;
    j["rom_readable"] = romReadable_;
    if (!registers_.empty()) {
        nlohmann::json regs = nlohmann::json::array();
        for (const auto& [k, r] : registers_)
            regs.push_back({{"address", Address(k.first, k.second)}, {"value", Hex8(r.value)},
                            {"writable", r.writable}});
        j["registers"] = regs;
    }
    if (!regions_.empty()) {
        nlohmann::json regs = nlohmann::json::array();
        for (const auto& [k, r] : regions_)
            regs.push_back({{"address", Address(k.first, k.second)}, {"length", r.length}});
        j["regions"] = regs;
    }
    return j;
}

void Node::SaveState(const std::filesystem::path&) const {}
void Node::LoadState(const std::filesystem::path&) {}
// Zero means nothing to save, so a default node is never saved.
uint64_t Node::StateSerial() const { return 0; }

std::string Node::StateError() const { return {}; }
void Node::MarkStateSaved() {}
void Node::RevertUnsavedState() {}

AudioDevice* Node::AsAudioDevice() { return nullptr; }

PlainNode::PlainNode(std::string kind, std::vector<uint32_t> rom) : Node(std::move(kind)) {
    // The ROM is stored as given, readable by default, with no registers or regions.
    SetConfigRom(std::move(rom));
}

}  // namespace sim
