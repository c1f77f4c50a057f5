/*
 * Scales one window's controls from a design snapshot, stores the window's rectangle between
 * sessions, and keeps the window in view. LayoutForm attaches the window, records its client size
 * and every control of a scaled kind in records_, then RestoreLayout reads the four stored edges,
 * applies them between two VerifyFormPosition checks and calls ResizeForm. ResizeForm and
 * ResetLayout both reach the recorded controls through WalkControls, which pairs each live control
 * with its record by name. SaveLayout runs from Release or the destructor while form_ is still
 * set. Problems are logged through DebugLog under the module name "clsLayoutManager".
 */
#include "layout/layout_manager.h"

#include <algorithm>

#include "forms/app.h"
#include "registry/registry.h"
#include "support/db_manager.h"
#include "support/debug_log.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"
#include "vbrt/skipped_failure.h"

#include <array>
#include <cmath>
#include <optional>

namespace {

constexpr int32_t kMinimumSize = 100;  // twips
// The order matches the edge arrays in SaveLayout and RestoreLayout (top, left, bottom, right);
// reordering one without the others would store or read edges under the wrong keys.
constexpr const char* kEdges[4] = {"Top", "Left", "Bottom", "Right"};

// An omitted level is a missing LevelArg, which DebugLog reads as TRACE.
void StatusDisplay(const std::string& message, const basDebug::LevelArg& level = {}) {
    basDebug::DebugLog(message, level, "clsLayoutManager");
}

// The application title is the first part of every settings key, before the window's name and the
// edge.
std::string AppTitle() { return imagelift::Ctx().App.Title; }

// A control's snapshot value: a whole number of twips, halves to the even number.
int32_t Whole(double twips) { return vb::CLng(vb::RoundHalfEven(twips)); }

// The outer rectangle in the coordinates Top and Left are measured in.
forms::PixelRect OuterRect(const forms::ILayoutWindow& w) {
    // Subtracting the parent's origin gives the coordinates Top and Left use: a window rectangle
    // at left 300 px under a parent origin at x 100 becomes left 200.
    forms::PixelRect r = w.WindowRectPx();
    forms::PixelPoint o = w.ParentOriginPx();
    return {r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
}

}  // namespace

// records_ starts with the placeholder at index 0, so WalkControls can use 0 to mean "no record
// found".
clsLayoutManager::clsLayoutManager()
    : kinds_{"TextBox",  "Frame",    "MSFlexGrid",    "TabStrip", "ComboBox",     "CheckBox",
             "Label",    "ListBox",  "CommandButton", "TreeView", "DriveListBox", "ListView",
             "DirListBox", "ProgressBar", "Image",    "RichTextBox"},
      records_(1) {}

clsLayoutManager::~clsLayoutManager() { Release(); }

// Clearing form_ after saving turns a later Release, or the destructor that follows it, into a
// no-op, so the rectangle is saved once.
void clsLayoutManager::Release() {
    if (!form_) return;
    SaveLayout();
    form_ = nullptr;
}

bool clsLayoutManager::IsScaledKind(const std::string& typeName) const {
    for (const auto& k : kinds_)
        if (k == typeName) return true;
    return false;
}

// The snapshot must come before the restore: RestoreLayout ends in ResizeForm, which scales from
// the snapshot, and a snapshot taken afterwards would record the restored size as the design size.
void clsLayoutManager::LayoutForm(forms::ILayoutWindow& window) {
    form_ = &window;
    TakeLayoutSnapshot();
    RestoreLayout();
}

void clsLayoutManager::TakeLayoutSnapshot() {
    // The old records are cleared before the check, so a failed call with no window leaves only
    // the placeholder.
    records_.assign(1, ControlLayout{});
    if (!form_) vb::Raise(91, "clsLayoutManager");
    forms::PixelRect client = form_->ClientRectPx();
    clientWidth_ = client.right - client.left;
    clientHeight_ = client.bottom - client.top;
    for (forms::ILayoutControl* c : form_->LayoutControls()) {
        std::string type = c->TypeName();
        if (!IsScaledKind(type)) continue;
        ControlLayout r;
        r.Name = c->LayoutName();
        r.Top = Whole(c->LayoutTop());
        r.Left = Whole(c->LayoutLeft());
        r.Height = Whole(c->LayoutHeight());
        r.Width = Whole(c->LayoutWidth());
        // SkipTop, SkipLeft and FixedWidth keep their default false here; only these two kinds
        // keep their height.
        r.FixedHeight = type == "ComboBox" || type == "DriveListBox";
        records_.push_back(r);
    }
}

std::string clsLayoutManager::Setting(const std::string& key, const std::string& defaultValue) const {
    auto& ctx = imagelift::Ctx();
    // The settings store takes precedence; the per-user store is read only when there is no
    // DbManager.
    if (ctx.DbManager) return ctx.DbManager->GetSetting(AppTitle(), form_->LayoutName(), key, defaultValue);
    return registry::GetSetting(AppTitle(), form_->LayoutName(), key, defaultValue);
}

void clsLayoutManager::StoreSetting(const std::string& key, const std::string& value) const {
    auto& ctx = imagelift::Ctx();
    if (ctx.DbManager) ctx.DbManager->SaveSetting(AppTitle(), form_->LayoutName(), key, value);
    else registry::SaveSetting(AppTitle(), form_->LayoutName(), key, value);
}

int32_t clsLayoutManager::SaveLayout() {
    int32_t result = -1;
    if (!form_) return result;
    // Each step that fails is skipped; the next one runs.
    try {
        int32_t state = form_->LayoutWindowState();
        // In these two window states SaveLayout returns -1 without storing anything.
        if (state == 2 || state == 1) return result;  // the last normal rectangle stays
    } catch (...) {
        // A step that fails is skipped without a word; the next one runs.
        vb::PassOverFailure();
    }
    forms::PixelRect r{};
    try {
        r = OuterRect(*form_);
    } catch (...) {
        // Without the window's rectangle there is nothing true to store; storing an empty
        // rectangle would lose the one saved last time.
        vb::PassOverFailure();
        return result;
    }
    const std::array<int32_t, 4> edges{r.top, r.left, r.bottom, r.right};
    // Each edge is stored on its own, so one failed write leaves the other three written; the
    // result is 1 even if every write failed.
    for (size_t i = 0; i < 4; ++i) {
        // A step that fails is skipped without a word; the next one runs.
        vb::IgnoreFailure([&] { StoreSetting(kEdges[i], std::to_string(edges[i])); });
    }
    return 1;
}

int32_t clsLayoutManager::RestoreLayout() {
    int32_t result = -1;
    if (!form_) return result;
    forms::PixelRect current = OuterRect(*form_);
    // The current edges serve as defaults, so a key never stored yields the window's current
    // rectangle.
    const std::array<int32_t, 4> defaults{current.top, current.left, current.bottom, current.right};
    std::array<int32_t, 4> stored = defaults;
    // A stored rectangle that cannot be read, or that is turned inside out, counts as absent:
    // the window keeps its current edges.
    bool valid = true;
    // The loop stops at the first edge that does not read as a number.
    for (size_t i = 0; i < 4 && valid; ++i) {
        std::string text = Setting(kEdges[i], std::to_string(defaults[i]));
        try {
            stored[i] = vb::CLng(text);
        } catch (const vb::Error&) {
            valid = false;
        }
    }
    // A bottom above the top, e.g. top 500 and bottom 400, or a right edge left of the left edge,
    // rejects the whole rectangle.
    if (valid && (stored[2] < stored[0] || stored[3] < stored[1])) valid = false;
    if (!valid) {
        StatusDisplay("The stored layout of '" + form_->LayoutName() + "' is not usable.  Ignoring it...",
                      basDebug::WARNING);
        stored = defaults;
    }

    VerifyFormPosition(*form_);
    const double tpx = forms::Screen().TwipsPerPixelX(), tpy = forms::Screen().TwipsPerPixelY();
    // Stored pixels become twips: top 100 px at 15 twips per pixel is 1500 twips, and bottom 600
    // gives a height of (600 - 100) * 15 = 7500 twips.
    form_->SetLayoutTop(float(stored[0] * tpy));
    form_->SetLayoutLeft(float(stored[1] * tpx));
    // The subtraction is done in double so that extreme stored values cannot overflow 32 bits.
    form_->SetLayoutHeight(float((double(stored[2]) - stored[0]) * tpy));
    form_->SetLayoutWidth(float((double(stored[3]) - stored[1]) * tpx));
    // The rectangle as stored may lie off the screen now (another screen size).
    VerifyFormPosition(*form_);
    // The new client size differs from the snapshot's, so the controls are scaled to it now.
    ResizeForm();
    return 1;
}

void clsLayoutManager::SetControl(forms::ILayoutControl& control, void (forms::ILayoutControl::*setter)(double),
                                  double twips) {
    // Failures are logged, never passed on, so one control that refuses a value does not stop the
    // others; error 383 is logged as a warning naming the control.
    try {
        (control.*setter)(twips);
    } catch (...) {
        vb::Error e = vb::CurrentException();
        if (e.Number() == 383)
            StatusDisplay("Error #383: " + control.LayoutName() + ", type " + control.TypeName() + " " +
                              e.Description() + " in ResizeForm",
                          basDebug::WARNING);
        else
            StatusDisplay(vb::ErrorLine("Error #", e, " in ResizeForm"));
    }
}

template <class Apply>
void clsLayoutManager::WalkControls(const char* notFoundPrefix, Apply&& apply) {
    // p is the index of the last matched record; 0 is the placeholder, never a real control.
    size_t p = 0;
    for (forms::ILayoutControl* c : form_->LayoutControls()) {
        if (!IsScaledKind(c->TypeName())) continue;
        std::string name = c->LayoutName();
        // The records follow the collection's order, so the next record normally matches.
        if (p + 1 < records_.size() && records_[p + 1].Name == name) {
            ++p;
        } else {
            // found stays 0 when no record has the name, which is why index 0 holds the
            // placeholder.
            size_t found = 0;
            for (size_t i = 1; i < records_.size() && !found; ++i)
                if (records_[i].Name == name) found = i;
            if (!found) {
                // A control with no record, for example one created after the snapshot, is logged
                // and left as it is.
                StatusDisplay(notFoundPrefix + name + "'");
                continue;
            }
            p = found;
        }
        apply(*c, records_[p]);
    }
}

int32_t clsLayoutManager::ResizeForm() {
    if (!form_) return 0;
    // An MDI frame is never scaled; its controls keep their positions.
    if (form_->TypeName() == "MDIForm") return MdiResizeAllowed();
    try {
        // In this window state nothing is scaled and 0 is returned.
        if (form_->LayoutWindowState() == 1) return 0;
        forms::PixelRect client = form_->ClientRectPx();
        // The factor of an axis whose snapshot had no extent cannot be formed; that axis is
        // left as it is rather than collapsing every control onto it.
        std::optional<float> x, y;
        // Example: a snapshot client width of 400 px and a current width of 600 px give x = 1.5,
        // so a control recorded at Left 1200 twips moves to 1800.
        if (clientWidth_ != 0) x = float(double(client.right - client.left) / clientWidth_);
        else StatusDisplay("Error #11: Division by zero in ResizeForm");
        if (clientHeight_ != 0) y = float(double(client.bottom - client.top) / clientHeight_);
        else StatusDisplay("Error #11: Division by zero in ResizeForm");
        // A negative factor stops the resize before any control is touched.
        if (x && *x < 0) return 0;
        if (y && *y < 0) return 0;
        // With a smallest factor of 1 and x = 0.8, x becomes 1 and the controls keep their design
        // size across.
        if (x) x = std::max(*x, smallestX_);
        if (y) y = std::max(*y, smallestY_);
        WalkControls("Error in frmMain.Resize.  Could not find control named '",
                     [&](forms::ILayoutControl& c, const ControlLayout& r) {
                         using C = forms::ILayoutControl;
                         // Top and Height follow the vertical factor, Left and Width the
                         // horizontal; an axis without a factor is not touched.
                         if (y && !r.SkipTop) SetControl(c, &C::SetLayoutTop, double(*y) * r.Top);
                         if (x && !r.SkipLeft) SetControl(c, &C::SetLayoutLeft, double(*x) * r.Left);
                         if (x && !r.FixedWidth) SetControl(c, &C::SetLayoutWidth, double(*x) * r.Width);
                         if (y && !r.FixedHeight) SetControl(c, &C::SetLayoutHeight, double(*y) * r.Height);
                     });
    } catch (...) {
        // Any other failure is logged, and the result is still 0.
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in ResizeForm"));
    }
    return 0;
}

void clsLayoutManager::SetSmallestScale(float x, float y) {
    // Negative values become 0, which sets no floor because a negative factor never reaches the
    // clamp.
    smallestX_ = std::max(x, 0.0f);
    smallestY_ = std::max(y, 0.0f);
}

int32_t clsLayoutManager::ResetLayout() {
    auto& ctx = imagelift::Ctx();
    // Without a settings store nothing is removed and the window is not moved or resized either.
    if (!form_ || !ctx.DbManager) return -1;
    for (const char* key : kEdges) ctx.DbManager->RemoveSetting(AppTitle(), form_->LayoutName(), key);
    const double tpx = forms::Screen().TwipsPerPixelX(), tpy = forms::Screen().TwipsPerPixelY();
    form_->SetLayoutTop(0);
    form_->SetLayoutLeft(0);
    // The snapshot's client size, in pixels, is converted to twips and applied as the window's
    // outer width and height.
    form_->SetLayoutWidth(clientWidth_ * tpx);
    form_->SetLayoutHeight(clientHeight_ * tpy);
    // In this window state the controls are not reset, although the window's rectangle already has
    // been.
    if (form_->LayoutWindowState() == 1) return -1;
    WalkControls("clsLayoutManager.ResetLayout error: Could not find control named '",
                 [](forms::ILayoutControl& c, const ControlLayout& r) {
                     // The recorded values are applied as they stand, without scaling.
                     if (!r.SkipTop) c.SetLayoutTop(r.Top);
                     if (!r.SkipLeft) c.SetLayoutLeft(r.Left);
                     if (!r.FixedWidth) c.SetLayoutWidth(r.Width);
                     if (!r.FixedHeight) c.SetLayoutHeight(r.Height);
                 });
    return -1;
}

void FitWindowToArea(forms::ILayoutWindow& window, double areaWidth, double areaHeight,
                     const std::function<void(const std::string&, int32_t)>& log) {
    const std::string n = window.LayoutName();
    const std::string min = std::to_string(kMinimumSize);
    // The minimum is applied first, then the cap to the area, then the moves, so a window that is
    // too large for the area ends up with its top and left at 0.
    if (window.LayoutHeight() < kMinimumSize) {
        log("The height of '" + n + "' is below the minimum of " + min + ".  Adjusting...", basDebug::TRACE);
        window.SetLayoutHeight(kMinimumSize);
    }
    if (window.LayoutWidth() < kMinimumSize) {
        log("The width of '" + n + "' is below the minimum of " + min + ".  Adjusting...", basDebug::TRACE);
        window.SetLayoutWidth(kMinimumSize);
    }
    // The bottom 25 twips stay free (the edge of a task bar or of the frame's client area).
    const double W = areaWidth;
    // Example: an area 9000 twips high leaves H = 8975; a window at top 8000 and 2000 high reaches
    // 10000, so its top moves to 6975.
    const double H = areaHeight - 25;
    if (window.LayoutWidth() > W) {
        log("'" + n + "' is wider than the screen.  Adjusting...", basDebug::WARNING);
        window.SetLayoutWidth(W);
    }
    if (window.LayoutHeight() > H) {
        log("'" + n + "' is higher than the screen.  Adjusting...", basDebug::TRACE);
        window.SetLayoutHeight(H);
    }
    if (window.LayoutTop() < 0) {
        log("The top of '" + n + "' is above the screen.  Adjusting...", basDebug::TRACE);
        window.SetLayoutTop(0);
    }
    if (window.LayoutLeft() < 0) {
        log("The Left of '" + n + "' is off the screen.  Adjusting...", basDebug::TRACE);
        window.SetLayoutLeft(0);
    }
    if (window.LayoutTop() + window.LayoutHeight() > H) {
        log("The bottom of '" + n + "' is off the screen.  Adjusting...", basDebug::TRACE);
        window.SetLayoutTop(H - window.LayoutHeight());
    }
    if (window.LayoutLeft() + window.LayoutWidth() > W) {
        log("The right side of '" + n + "' is off the screen.  Adjusting...", basDebug::TRACE);
        window.SetLayoutLeft(W - window.LayoutWidth());
    }
}

void clsLayoutManager::VerifyFormPosition(forms::ILayoutWindow& window) {
    try {
        // A child of the MDI frame is seen only inside the frame's client area, where its Top and
        // Left count from: it is kept there. A top-level window is kept on the screen.
        double areaWidth = forms::Screen().Width(), areaHeight = forms::Screen().Height();
        // A positive parent area on both axes is the client area of an MDI frame; its pixel size,
        // converted to twips, replaces the screen size.
        const forms::PixelPoint area = window.ParentAreaPx();
        if (area.x > 0 && area.y > 0) {
            areaWidth = forms::Screen().TwipsPerPixelX() * area.x;
            areaHeight = forms::Screen().TwipsPerPixelY() * area.y;
        }
        // The area is rounded to whole twips, halves to even, before fitting.
        FitWindowToArea(window, vb::RoundHalfEven(areaWidth), vb::RoundHalfEven(areaHeight),
                        [](const std::string& line, int32_t level) { StatusDisplay(line, level); });
    } catch (...) {
        // Unlike a direct call to FitWindowToArea, failures here are logged at ERROR level and
        // never reach the caller.
        StatusDisplay(vb::ErrorLine("ERROR #", vb::CurrentException(), " in VerifyFormPosition"),
                      basDebug::ERROR_LEVEL);
    }
}
