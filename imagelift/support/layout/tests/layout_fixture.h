// Plain stand-ins for a window, its controls and the screen, and a program context that
// records every log line.
#pragma once

#include "forms/app.h"
#include "forms/layout_window.h"
#include "support/db_manager.h"
#include "support/debug_log.h"
#include "support/program_context.h"
#include "testing/temp_root.h"
#include "vbrt/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Geometry lives in public fields that tests read and set directly. Each setter bumps `writes`, so
// a test can prove a control was never touched. A read-only height raises 383 before the count and
// the assignment, so a refused write leaves both `height` and `writes` as they were.
class FakeControl : public forms::ILayoutControl {
public:
    FakeControl(std::string type, std::string name, double top, double left, double width, double height)
        : top(top), left(left), width(width), height(height), type_(std::move(type)), name_(std::move(name)) {}
    std::string TypeName() const override { return type_; }
    std::string LayoutName() const override { return name_; }
    double LayoutTop() const override { return top; }
    double LayoutLeft() const override { return left; }
    double LayoutWidth() const override { return width; }
    double LayoutHeight() const override { return height; }
    void SetLayoutTop(double t) override { write("Top"), top = t; }
    void SetLayoutLeft(double l) override { write("Left"), left = l; }
    void SetLayoutWidth(double w) override { write("Width"), width = w; }
    void SetLayoutHeight(double h) override {
        if (readOnlyHeight) vb::Raise(383, "", "'Height' property is read-only");
        write("Height"), height = h;
    }
    double top, left, width, height;
    bool readOnlyHeight = false;
    int writes = 0;

private:
    // The property name is ignored; only the count is kept.
    void write(const char*) { ++writes; }
    std::string type_, name_;
};

// A window whose frame is 4 pixels wide on each side with a 30-pixel title bar; Top and Left
// count from `origin` (the MDI client area's screen corner for a child window).
class FakeWindow : public forms::ILayoutWindow {
public:
    FakeWindow(std::string name, double top, double left, double width, double height)
        : top(top), left(left), width(width), height(height), name_(std::move(name)) {}
    std::string LayoutName() const override { return name_; }
    std::string TypeName() const override { return typeName; }
    int32_t LayoutWindowState() const override { return state; }
    double LayoutTop() const override { return top; }
    double LayoutLeft() const override { return left; }
    double LayoutWidth() const override { return width; }
    double LayoutHeight() const override { return height; }
    // Each setter checks before it assigns. A state other than 0 raises 384, and a negative size
    // raises 380, so nothing changes on failure. Top and Left pass 0, so only the state test
    // applies to them. Then `snap` rounds the value to whole pixels.
    void SetLayoutTop(double t) override { check(0), top = snap(t); }
    void SetLayoutLeft(double l) override { check(0), left = snap(l); }
    void SetLayoutWidth(double w) override { check(w), width = snap(w); }
    void SetLayoutHeight(double h) override { check(h), height = snap(h); }
    std::vector<forms::ILayoutControl*> LayoutControls() override {
        std::vector<forms::ILayoutControl*> v;
        for (auto& c : controls) v.push_back(c.get());
        return v;
    }
    // Screen rectangle in pixels, offset by `origin`. For example, origin (4, 50), left 3000 and
    // top 1500 give left 4+200=204 and top 50+100=150, and width 6000 adds 400 to give right 604.
    // With `rectFails` set it raises 5 instead.
    forms::PixelRect WindowRectPx() const override {
        if (rectFails) vb::Raise(5, "");
        int32_t l = origin.x + px(left), t = origin.y + px(top);
        return {l, t, l + px(width), t + px(height)};
    }
    // The client area is 8 pixels narrower and 34 pixels shorter than the window, clamped at 0. A
    // 6000x4500-twip window (400x300 px) gives 392x266. `zeroClient` returns an all-zero rectangle
    // instead.
    forms::PixelRect ClientRectPx() const override {
        if (zeroClient) return {0, 0, 0, 0};
        return {0, 0, std::max(px(width) - 8, 0), std::max(px(height) - 34, 0)};
    }
    forms::PixelPoint ParentOriginPx() const override { return origin; }
    forms::PixelPoint ParentAreaPx() const override { return area; }

    // The window owns the control through a `unique_ptr`. Only pointers move inside the vector, so
    // the returned reference stays valid when tests insert further controls.
    FakeControl& Add(std::string type, std::string name, double top, double left, double width, double height) {
        controls.push_back(std::make_unique<FakeControl>(std::move(type), std::move(name), top, left, width, height));
        return *controls.back();
    }

    double top, left, width, height;
    int32_t state = 0;
    std::string typeName = "Form";
    forms::PixelPoint origin{};
    forms::PixelPoint area{};  // the MDI frame's client area in pixels; {0, 0}: the screen
    bool zeroClient = false;
    bool rectFails = false;  // the platform cannot tell the window's rectangle
    bool snapToPixels = true;  // as real windows do
    // `LayoutControls` hands these out in this order, which is the order tests rely on when
    // inserting.
    std::vector<std::unique_ptr<FakeControl>> controls;

private:
    // Rounds to the nearest pixel at 15 twips each, so 1500 gives 100.
    static int32_t px(double twips) { return int32_t(std::lround(twips / 15)); }
    // With snapping, 1510 becomes lround(100.67)=101 pixels, which is 1515 twips. Turning it off
    // keeps the exact twips for tests that check unrounded arithmetic.
    double snap(double twips) const { return snapToPixels ? std::lround(twips / 15) * 15.0 : twips; }
    void check(double size) const {
        if (state != 0) vb::Raise(384, "");
        if (size < 0) vb::Raise(380, "", "Invalid property value");
    }
    std::string name_;
};

// One line posted to the status window; `module` is empty when none was given.
struct LoggedLine {
    std::string message;
    int32_t level;
    std::string module;
};

// Acts as the program's status window, so every posted line lands in `lines_`. TearDown resets the
// store before uninstalling the screen and removing the temporary root, so the store closes while
// its folder still exists.
class LayoutTest : public ::testing::Test, public imagelift::IStatusWindow {
protected:
    void SetUp() override {
        scopedRoot_.emplace("layout_test");
        root_ = scopedRoot_->str();
        ctx_.StatusWindow0 = this;
        ctx_.App.Title = "Imagelift";
        forms::SetScreen(&screen_);
    }
    void TearDown() override {
        ctx_.DbManager.reset();
        forms::SetScreen(nullptr);
        scopedRoot_.reset();
    }
    void PostMessage(const std::string& message, float, int32_t& priority,
                     const std::optional<std::string>& module) override {
        // The float argument is dropped; `priority` becomes the line's level.
        lines_.push_back({message, priority, module.value_or("")});
    }
    // A settings-and-log store in the temporary folder.
    void UseStore() {
        std::filesystem::path folder = std::filesystem::path(root_) / "program";
        std::filesystem::create_directories(folder);
        // The database file is written here directly, so the store opens it rather than copying a
        // template.
        dbschema::CreateCleanDatabase(folder / clsDbManager::kDatabaseFile);
        ctx_.DbManager = std::make_unique<clsDbManager>(folder, basDebug::ReportStoreLine);
    }
    // Substring match; matching lines are copied in the order they were posted.
    std::vector<LoggedLine> LinesContaining(const std::string& text) const {
        std::vector<LoggedLine> v;
        for (auto& l : lines_)
            if (l.message.find(text) != std::string::npos) v.push_back(l);
        return v;
    }

    std::optional<testing_support::ScopedRoot> scopedRoot_;
    std::string root_;
    imagelift::ProgramContext ctx_;
    // Installs `ctx_` as the current context. Declared after `ctx_`, it is built after it and
    // destroyed before it, which restores the previous context while `ctx_` still exists.
    imagelift::ScopedContext scoped_{ctx_};
    // 1024x768 pixels, which is 15360x11520 twips at 15 per pixel.
    forms::FixedScreen screen_{1024, 768};
    std::vector<LoggedLine> lines_;
};
