// A stand-in for the bus service, for tests of the client side of the service's protocol.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/protocol.h"
#include "testing/temp_folder.h"

namespace svctest {

using namespace bussvc;

// A stand-in for the bus service on a root of its own: it greets every connection (the
// request connection and the notice connection of a client) and hands it to `serve` on a
// thread of its own, with its role (0 requests, 1 notices) and how many of that role came
// before it. It answers every greeting with client id 7 and, on the request connection, the
// notice token 77.
class FakeService {
public:
    using Serve = std::function<void(int fd, uint8_t role, int index)>;
    FakeService(const std::string& name, Serve serve)
        : serve_(std::move(serve)), folder_("bus-" + name), root_(folder_.path()) {
        std::filesystem::create_directories(ServiceFolder(root_.string()));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = SocketPath(root_.string());
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        listening_ =
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0;
        accept_ = std::thread([this] {
            for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                FrameHeader h;
                std::vector<uint8_t> p;
                if (RecvFrame(fd, h, p, 5000) != RecvStatus::Ok || h.op != uint16_t(Op::Hello)) {
                    ::close(fd);  // e.g. a client looking whether the service still listens
                    continue;
                }
                Reader r(p);
                r.U32();
                r.U32();
                uint8_t role = r.U8() ? 1 : 0;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    greetingBytes_[role].push_back(p);
                }
                int index = greetings_[role]++;
                SendFrame(fd, Op::Reply, role == 0 ? OkReply(Writer().U32(7).U64(77)) : OkReply(Writer().U32(7)));
                fds_.push_back(fd);
                workers_.emplace_back([this, fd, role, index] { serve_(fd, role, index); });
            }
        });
    }
    ~FakeService() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept loop
        accept_.join();
        ::close(listener_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    bool Listening() const { return listening_; }
    int Greetings(uint8_t role) const { return greetings_[role]; }
    // The payload of greeting `index` of that role, as the client sent it (empty when none came).
    std::vector<uint8_t> Greeting(uint8_t role, int index = 0) const {
        std::lock_guard<std::mutex> lock(m_);
        const auto& all = greetingBytes_[role];
        return index < int(all.size()) ? all[size_t(index)] : std::vector<uint8_t>();
    }
    ServiceOptions Options(int replyTimeoutMs) const {
        ServiceOptions o;
        o.root = root_.string();
        o.replyTimeoutMs = replyTimeoutMs;
        return o;
    }

    // Reads whatever comes until the connection closes, answering nothing.
    static void Ignore(int fd) {
        FrameReader frames(fd);
        FrameHeader h;
        std::vector<uint8_t> p;
        while (frames.Next(h, p) == RecvStatus::Ok) {
        }
    }

private:
    Serve serve_;
    testing_support::TempFolder folder_;
    std::filesystem::path root_;
    int listener_ = -1;
    bool listening_ = false;
    std::thread accept_;
    std::atomic<int> greetings_[2] = {0, 0};
    mutable std::mutex m_;
    std::vector<std::vector<uint8_t>> greetingBytes_[2];
    std::vector<int> fds_;  // accept thread only, until it is joined
    std::vector<std::thread> workers_;  // likewise
};

}  // namespace svctest
