// Test support: the real access library hosting a simulated bus inside the test process
// (in_process_bus.h), with each step that goes wrong failing the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/in_process_bus.h"

namespace bustest {

class HostedBus : public InProcessBus {
public:
    // Loads the access library from `programFolder`, hands it this bus and loads it into the bus
    // layer as the program does, with a window of its own for the library's notices.
    void Start(const std::string& programFolder) {
        const std::string problem = InProcessBus::Start(programFolder);
        ASSERT_EQ(problem, "");
    }

    // Runs `f` on the device model of node `id` under the bus lock.
    template <class F>
    void Dev(const std::string& id, F&& f) {
        ASSERT_TRUE(WithDevice(id, std::forward<F>(f))) << "no node " << id;
    }
    void Emit(const std::string& id, const std::string& text) {
        ASSERT_TRUE(InProcessBus::Emit(id, text)) << "no node " << id;
    }
};

}  // namespace bustest
