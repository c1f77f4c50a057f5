// How a driver library reaches the bus. Each library that talks to the bus keeps one connection
// of its own, as separate libraries do, and this is the one piece of code they share: the bus a
// test or tool hosts in the library's process when it was given one, else the bus service
// (started when none runs). The connection is opened on first use and kept; hosting other buses
// lets go of it, and the next use opens it again. What a library answers when there is no bus
// (its error codes, its log lines) stays with the library.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/access.h"

namespace sim {
class Bus;
}
namespace bussvc {
class BusHost;
}

namespace busconnect {

class BusConnection {
public:
    // Loads a bus of the library's own, given the host of a new bus 0; an exception says why it
    // could not (and then nothing is hosted).
    using LoadOwnBus = std::function<void(bussvc::BusHost&)>;
    enum class Open { OnFirstUse, Now };

    // `onNotice` receives the bus's notices while a connection is open. `ownBus` is asked on every
    // try to open while nothing is hosted: the loader of a bus to host in place of the service,
    // or nothing to reach the service.
    explicit BusConnection(bussvc::NoticeCallback onNotice = nullptr, std::function<LoadOwnBus()> ownBus = nullptr);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // The connection, opened when none is. nullptr when the bus cannot be reached; then `why`,
    // when given, says what went wrong.
    std::shared_ptr<bussvc::Access> Get(std::string* why = nullptr);
    // The connection as it stands, without trying to open one.
    std::shared_ptr<bussvc::Access> Current() const;
    // Why the last try to open failed; "" after one that succeeded and before the first.
    std::string Failure() const;

    // Hosts `buses` in this process from now on, in place of what was hosted or connected before;
    // each host passes requests for another bus index to the host of that bus. No buses: the
    // service again. With Open::Now the connection is opened at once, so that notices flow.
    // Nothing may be in flight on another thread while the hosts change.
    void Host(const std::vector<sim::Bus*>& buses, Open when = Open::OnFirstUse);
    // One bus, or none.
    void Host(sim::Bus* bus, Open when = Open::OnFirstUse);
    // The bus hosted in this process (the first one given, or the library's own), nullptr while
    // the connection goes to the service.
    sim::Bus* Hosted() const;

private:
    void release();

    const bussvc::NoticeCallback onNotice_;
    const std::function<LoadOwnBus()> ownBus_;
    mutable std::mutex m_;  // what the connection is made of
    std::atomic<std::shared_ptr<bussvc::Access>> access_;
    std::vector<std::unique_ptr<bussvc::BusHost>> hosts_;
    std::unique_ptr<sim::Bus> ownedBus_;  // the library's own bus, served by hosts_.front()
    std::string failure_;
};

}  // namespace busconnect
