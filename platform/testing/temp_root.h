// Test support: every test gets its own platform root, so tests never see each other's (or the
// user's) windows, mutexes, settings or bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_folder.h"

namespace testing_support {

// A fresh folder named after `prefix`, exported as LUMAREL_ROOT for as long as the object lives.
class ScopedRoot {
public:
    explicit ScopedRoot(const std::string& prefix = "lumarel_test") : folder_(prefix) {
        ::setenv("LUMAREL_ROOT", folder_.str().c_str(), 1);
    }
    ~ScopedRoot() { ::unsetenv("LUMAREL_ROOT"); }
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::string str() const { return folder_.str(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return folder_ / name; }

private:
    TempFolder folder_;
};

// A fresh folder named after `prefix`, exported as LUMAREL_ROOT while the test runs.
class TempRootTest : public ::testing::Test {
protected:
    explicit TempRootTest(std::string prefix = "lumarel_test") : prefix_(std::move(prefix)) {}
    void SetUp() override {
        scoped_.emplace(prefix_);
        root_ = scoped_->str();
    }
    void TearDown() override { scoped_.reset(); }
    std::string root_;

private:
    std::string prefix_;
    std::optional<ScopedRoot> scoped_;
};

}  // namespace testing_support
