/*
 * Implements a bus connection that is opened on first use and then cached. Get reads an atomic
 * shared pointer without the lock and opens under the mutex only when that pointer is empty. Host
 * replaces whatever was hosted or connected, and release takes the pieces apart in order.
 */
#include "busconnect/bus_connection.h"

#include <exception>
#include <utility>

#include "bus/bus.h"
#include "service/host.h"
#include "service/open_bus.h"

namespace busconnect {

BusConnection::BusConnection(bussvc::NoticeCallback onNotice, std::function<LoadOwnBus()> ownBus)
    : onNotice_(std::move(onNotice)), ownBus_(std::move(ownBus)) {}

BusConnection::~BusConnection() { release(); }

// The second check under the lock means only one thread opens the connection, while others waiting
// on the lock take the result it stored.
std::shared_ptr<bussvc::Access> BusConnection::Get(std::string* why) {
    if (auto a = access_.load(std::memory_order_acquire)) return a;
    std::lock_guard<std::mutex> lock(m_);
    if (auto a = access_.load()) return a;
    std::string reason;
    std::shared_ptr<bussvc::Access> a;
    try {
        // The loader is asked for only while nothing is hosted. An empty loader sends the
        // connection to the service, because OpenBus then gets a null host.
        if (LoadOwnBus load = hosts_.empty() && ownBus_ ? ownBus_() : nullptr) {
            ownedBus_ = std::make_unique<sim::Bus>(0);
            hosts_.push_back(std::make_unique<bussvc::BusHost>(*ownedBus_));
            load(*hosts_.front());
        }
        a = bussvc::OpenBus(hosts_.empty() ? nullptr : hosts_.front().get(), onNotice_, &reason);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // On failure only the library's own bus is torn down, so the next Get retries loading it from
    // scratch. Buses given through Host stay hosted.
    if (!a) {
        if (ownedBus_) {
            hosts_.clear();
            ownedBus_.reset();
        }
        failure_ = reason;
        if (why) *why = reason;
        return nullptr;
    }
    failure_.clear();
    access_.store(a, std::memory_order_release);
    return a;
}

std::shared_ptr<bussvc::Access> BusConnection::Current() const { return access_.load(std::memory_order_acquire); }

std::string BusConnection::Failure() const {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
}

void BusConnection::Host(const std::vector<sim::Bus*>& buses, Open when) {
    // release takes m_ itself, so it must run before the lock here is taken.
    release();
    std::lock_guard<std::mutex> lock(m_);
    for (sim::Bus* bus : buses) hosts_.push_back(std::make_unique<bussvc::BusHost>(*bus));
    for (auto& host : hosts_) {
        // Each lookup searches the host list as it stands at call time, matching the index against
        // each bus's BusIndex.
        host->SetOtherBuses([this](uint32_t index) -> bussvc::BusHost* {
            for (auto& h : hosts_)
                if (uint32_t(h->Bus().BusIndex()) == index) return h.get();
            return nullptr;
        });
    }
    // With no buses, Open::Now opens nothing, and the next Get goes to the service.
    if (when == Open::Now && !hosts_.empty())
        access_.store(std::shared_ptr<bussvc::Access>(hosts_.front()->Open(onNotice_)), std::memory_order_release);
}

void BusConnection::Host(sim::Bus* bus, Open when) {
    Host(bus ? std::vector<sim::Bus*>{bus} : std::vector<sim::Bus*>{}, when);
}

sim::Bus* BusConnection::Hosted() const {
    std::lock_guard<std::mutex> lock(m_);
    return hosts_.empty() ? nullptr : &hosts_.front()->Bus();
}

// The pieces are taken out under the lock and destroyed outside it (a connection's notice thread,
// joined on the way, may be delivering a notice just then); the session ends before its host and
// the host before the bus it serves.
void BusConnection::release() {
    std::shared_ptr<bussvc::Access> a;
    std::vector<std::unique_ptr<bussvc::BusHost>> hosts;
    std::unique_ptr<sim::Bus> bus;
    {
        std::lock_guard<std::mutex> lock(m_);
        a = access_.exchange(nullptr);
        hosts = std::move(hosts_);
        hosts_.clear();
        bus = std::move(ownedBus_);
    }
    a.reset();
    hosts.clear();
    bus.reset();
}

}  // namespace busconnect
