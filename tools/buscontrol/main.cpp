// buscontrol: looks at and changes the simulated 1394 bus of the platform root (LUMAREL_ROOT)
// through the bus service, which it starts when none runs (except for "stop").
//
//   buscontrol state                      the bus and every device as JSON
//   buscontrol reset [COUNT]              one bus reset, or COUNT in a row
//   buscontrol plug ID | unplug ID        a known node joins or leaves the bus
//   buscontrol power ID on|off            a device switched on (joins) or off (leaves)
//   buscontrol link ID on|off             a node's link layer on or off
//   buscontrol add-node JSON [POSITION]   a new node from a bus-description entry
//   buscontrol remove-node ID
//   buscontrol fault ID JSON              inject a fault, e.g. '{"kind":"no_response"}'
//   buscontrol clear-faults [ID]
//   buscontrol notice driver_error|other_driver_reset
//   buscontrol node-write ID ADDRESS HEX [NODE]   node ID writes bytes (default: to the host)
//   buscontrol vdev-add NAME | vdev-remove NAME   the virtual device list
//   buscontrol send JSON                  any control command as it stands
//   buscontrol stop                       end the running service
//
// Prints the service's JSON answer; exit code 0 when done, 1 when refused, 2 on bad usage. Named
// with LUMAREL_BUS_DESCRIPTION a bus that the running service does not host, it says so, sends
// nothing and exits 1 (except "stop", which ends that service). A service folder that another
// user owns or may write is refused as the programs refuse it (exit 1, naming the folder and how
// to mend it): its socket and lock could be anyone's. A closed standard output is refused before
// anything is sent (exit 1); an answer that cannot be written to it (a full disk) ends the tool
// with exit 1 once the service has done what was asked: its caller would read nothing as an
// answer.
// "stop" returns once the service has ended (it saves the devices' state on its way out), so
// that its state folder may be removed or a new service started right after.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/codes.h"
#include "bus/json_codec.h"
#include "clock/clock.h"
#include "fs/fs.h"
#include "service/client.h"
#include "service/protocol.h"

using nlohmann::json;

namespace {

int usage(const std::string& why) {
    std::cerr << "buscontrol: " << why << "\n"
              << "commands: state | reset [COUNT] | plug ID | unplug ID | power ID on|off |\n"
                 "  link ID on|off | add-node JSON [POSITION] | remove-node ID | fault ID JSON |\n"
                 "  clear-faults [ID] | notice driver_error|other_driver_reset |\n"
                 "  node-write ID ADDRESS HEX [NODE] | vdev-add NAME | vdev-remove NAME |\n"
                 "  send JSON | stop\n";
    return 2;
}

json parseJson(const std::string& text, const char* what) {
    std::string why;
    json j = sim::ParseJson(text, &why);
    if (j.is_discarded()) throw std::invalid_argument(std::string(what) + " " + sim::QuoteText(text) + ": " + why);
    return j;
}

bool onOff(const std::string& v) {
    if (v == "on") return true;
    if (v == "off") return false;
    throw std::invalid_argument("expected on or off, not \"" + v + "\"");
}

// Every number of the command line: decimal, or hex after "0x". A text that is no whole number,
// or one outside [lo, hi], is refused before anything is sent, naming the command, what the
// number is and what is wrong with it.
int number(const std::string& command, const char* what, const std::string& v, long long lo, long long hi) {
    const std::string named = command + ": " + what + " '" + v + "'";
    const bool negative = !v.empty() && v[0] == '-';
    std::string_view digits(v);
    if (negative || (!v.empty() && v[0] == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range))
        throw std::invalid_argument(named + " is not a whole number");
    const std::string range = " is out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
    if (error == std::errc::result_out_of_range || magnitude > (unsigned long long)(LLONG_MAX))
        throw std::invalid_argument(named + range);
    const long long n = negative ? -(long long)(magnitude) : (long long)(magnitude);
    if (n < lo || n > hi) throw std::invalid_argument(named + range);
    return int(n);
}

// Builds the control command for the arguments.
json command(const std::vector<std::string>& a) {
    const std::string& c = a[0];
    auto need = [&](size_t n) {
        if (a.size() < n + 1 || a.size() > n + 1) throw std::invalid_argument(c + " takes " + std::to_string(n) + " argument(s)");
    };
    auto needRange = [&](size_t lo, size_t hi) {
        if (a.size() < lo + 1 || a.size() > hi + 1) throw std::invalid_argument("wrong number of arguments for " + c);
    };
    if (c == "state") { need(0); return {{"cmd", "state"}}; }
    if (c == "reset") {
        needRange(0, 1);
        if (a.size() == 1) return {{"cmd", "reset"}};
        return {{"cmd", "reset_storm"}, {"count", number(c, "count", a[1], 1, 1000)}};
    }
    if (c == "plug" || c == "unplug") { need(1); return {{"cmd", c}, {"id", a[1]}}; }
    if (c == "power") { need(2); return {{"cmd", "power"}, {"id", a[1]}, {"on", onOff(a[2])}}; }
    if (c == "link") { need(2); return {{"cmd", "link"}, {"id", a[1]}, {"active", onOff(a[2])}}; }
    if (c == "add-node") {
        needRange(1, 2);
        json j = {{"cmd", "add_node"}, {"node", parseJson(a[1], "the node")}};
        // A place among the known nodes; -1 or one past the last adds it at the end.
        if (a.size() == 3) j["position"] = number(c, "position", a[2], -1, sim::kMaxKnownNodes);
        return j;
    }
    if (c == "remove-node") { need(1); return {{"cmd", "remove_node"}, {"id", a[1]}}; }
    if (c == "fault") { need(2); return {{"cmd", "fault"}, {"id", a[1]}, {"fault", parseJson(a[2], "the fault")}}; }
    if (c == "clear-faults") {
        needRange(0, 1);
        json j = {{"cmd", "clear_faults"}};
        if (a.size() == 2) j["id"] = a[1];
        return j;
    }
    if (c == "notice") { need(1); return {{"cmd", "notice"}, {"kind", a[1]}}; }
    if (c == "node-write") {
        needRange(3, 4);
        json j = {{"cmd", "node_write"}, {"id", a[1]}, {"address", a[2]}, {"data", a[3]}};
        // A node number (63: every node) or a whole node ID (0xFFC0 and the number).
        if (a.size() == 5) j["node"] = number(c, "node", a[4], 0, 0xFFFF);
        return j;
    }
    if (c == "vdev-add" || c == "vdev-remove") {
        need(1);
        return {{"cmd", c == "vdev-add" ? "vdev_add" : "vdev_remove"}, {"name", a[1]}};
    }
    if (c == "send") { need(1); return parseJson(a[1], "the command"); }
    if (c == "stop") { need(0); return {{"cmd", "shutdown"}}; }
    throw std::invalid_argument("unknown command \"" + c + "\"");
}

// Waits (at most about ten seconds) until no service holds the service lock of the platform
// root: a service holds it until it has saved its last state and closed its socket. The lock is
// opened as every file of a known name is, without waiting: a FIFO put in its place would hold
// open(2) for ever. When anything but a regular file stands there, the lock cannot tell, and the
// end is taken from the socket: no service answers there any more.
bool waitForServiceEnd() {
    const std::string lock = bussvc::ServiceFolder(bussvc::PlatformRoot()) + "/service.lock";
    const fs::KnownFile known = fs::OpenKnownFile(lock, O_RDONLY | O_NOFOLLOW);
    if (!known && known.problem == fs::KnownFileProblem::CannotOpen && known.error == ENOENT)
        return true;  // no lock file: no service
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        if (known) {
            ended = ::flock(known.fd, LOCK_SH | LOCK_NB) == 0;
        } else {
            bussvc::ServiceOptions options;
            options.checkDescription = false;
            ended = bussvc::ConnectToRunningService(nullptr, options) == nullptr;
        }
        if (!ended) clk::Sleep(50);
    }
    if (known) ::close(known.fd);  // also lets go of the lock taken here
    return ended;
}

// Standard output must be open before anything is asked: a descriptor 1 left closed would be
// taken by the first file or socket the tool opens, and the answer written into it.
bool standardOutputOpen() {
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
        // Said nowhere then; /dev/null keeps the messages out of whatever opens next.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDERR_FILENO) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    if (::fcntl(STDOUT_FILENO, F_GETFD) >= 0) return true;
    std::cerr << "buscontrol: standard output is closed: the answer could not be written; nothing was sent\n";
    return false;
}

// Writes the answer; false (said on standard error) when it could not be written whole.
bool printAnswer(const std::string& text) {
    std::cout << text << std::flush;
    int error = std::cout ? 0 : (errno ? errno : EIO);
    if (!error && std::fflush(stdout) != 0) error = errno;
    if (!error) return true;
    std::cerr << "buscontrol: the answer could not be written to standard output (" << std::strerror(error) << ")\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command");
    json cmd;
    try {
        cmd = command(args);
    } catch (const std::exception& e) {
        return usage(e.what());
    }
    if (!standardOutputOpen()) return 1;
    try {
        std::unique_ptr<bussvc::Access> bus;
        if (args[0] == "stop") {
            // As the programs refuse such a folder: the socket in it could be another user's,
            // and "no service" would be an answer the tool does not have.
            if (const auto problem = fs::PrivateFolderProblem(bussvc::ServiceFolder(bussvc::PlatformRoot()))) {
                std::cerr << "buscontrol: " << *problem << "\n";
                return 1;
            }
            bussvc::ServiceOptions options;
            options.checkDescription = false;  // the service to end may well host another bus
            bus = bussvc::ConnectToRunningService(nullptr, options);
            if (!bus) return printAnswer("{\"stopped\":false,\"running\":false}\n") ? 0 : 1;
        } else {
            bus = bussvc::ConnectToService(nullptr);
            // The bus named by LUMAREL_BUS_DESCRIPTION is not the one running: a command for
            // it would look at or change another bus (the connection has said so).
            if (!bus->DescriptionMismatch().empty()) return 1;
        }
        std::string reply;
        int32_t code = bus->Control(cmd.dump(), reply);
        json answer = sim::ParseJson(reply);
        bus.reset();  // the service ends only when its last connection has gone
        const bool printed = printAnswer((answer.is_discarded() ? reply : answer.dump(2)) + "\n");
        if (code == 0 && args[0] == "stop" && !waitForServiceEnd()) {
            std::cerr << "buscontrol: the service has not ended within 10 s\n";
            return 1;
        }
        return code == 0 && printed ? 0 : 1;
    } catch (const bussvc::ServiceError&) {
        return 1;  // the bus client has said why on standard error
    } catch (const std::exception& e) {
        std::cerr << "buscontrol: " << e.what() << "\n";
        return 1;
    }
}
