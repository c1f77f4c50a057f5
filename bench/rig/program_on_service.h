// Benchmark rig: the built downloader as a process on a bus service of the benchmark's own. The
// service's root holds a program folder made from the build's, and the service is started before
// the first run (by default it stays up for a minute with no client), so that every measured run
// meets a running service as a program started later would.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/imagelift_process.h"
#include "bus/service_fixture.h"

namespace benchrig {

class ProgramOnService {
public:
    // `description` is the bus (the embedded default when null).
    explicit ProgramOnService(const std::string& name, const nlohmann::json* description = nullptr,
                              int idleMs = 60000) {
        ::setenv("LUMAREL_BIN", LUMAREL_BIN_DIR, 0);
        service_ = std::make_unique<bustest::ServiceRoot>(name, description, idleMs);
        folder_ = imagelifttest::MakeProgramFolder(service_->Root() / "program");
        service_->Control(nlohmann::json{{"cmd", "state"}});  // the service runs from here on
    }

protected:
    std::unique_ptr<bustest::ServiceRoot> service_;
    std::filesystem::path folder_;
};

}  // namespace benchrig
