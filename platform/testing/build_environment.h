// The environment a test program needs from its build, built into the program itself.
//
// ctest starts every test with the build's folders in its environment (LUMAREL_BIN,
// LUMAREL_SOURCE, the lists of built files, the Qt platform: LUMAREL_TEST_ENV in the top
// CMakeLists.txt, and a test's own ENV). The build writes the same assignments into each test
// program (lumarel_test generates <name>_environment.cpp), which hands them to a
// BuildEnvironment before main runs, so the program started alone from the build folder
// (tests/<name>, with --gtest_filter) finds what it needs as it would under ctest. A variable
// that is already set keeps its value: ctest's, or one the user gives.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace testing_support {

struct BuildEnvironment {
    // Each assignment is "NAME=value"; one without '=' is ignored.
    BuildEnvironment(std::initializer_list<const char*> assignments) {
        for (const char* assignment : assignments) {
            const char* equals = std::strchr(assignment, '=');
            if (!equals || equals == assignment) continue;
            const std::string name(assignment, size_t(equals - assignment));
            ::setenv(name.c_str(), equals + 1, 0);
        }
    }
};

}  // namespace testing_support
