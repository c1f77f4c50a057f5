// A fresh platform root and the manual clock for each window test.
#pragma once

#include "clock/clock.h"
#include "forms/app.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_root.h"

// The window tests name files in their root as texts.
class TempRoot : public testing_support::ScopedRoot {
public:
    TempRoot() : ScopedRoot("forms_test") {}
    std::string path() const { return str(); }
};

// Window tests measure in twips at the design scale, 15 to a pixel, whatever font the desktop
// has (the desktop's own scale has a test of its own).
class FormsTest : public ::testing::Test {
protected:
    FormsTest() { forms::SetScreen(&screen_); }
    ~FormsTest() override { forms::SetScreen(nullptr); }
    TempRoot root_;
    clk::ManualClock clock_;
    clk::ScopedClock scoped_{clock_};
    forms::FixedScreen screen_{1024, 768};
};
