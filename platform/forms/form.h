// Forms and controls over the desktop's widgets, in the shape the windows are written in.
//
// A window is a class derived from Form (or MDIForm) with its controls as members, declared in
// tab order; each control knows its name and its type name ("TextBox", "MSFlexGrid" ...), and
// the form keeps them in an ordered Controls collection. Geometry is in twips (15 to a pixel on
// an ordinary screen), control positions count from their container's client area, and the
// position of a child of the MDI frame counts from the frame's client area.
//
// Life cycle: the form object outlives its window. Load (or Show, which loads) runs the form's
// Form_Design (the design values of its controls) and then Form_Load; Unload asks
// Form_QueryUnload and Form_Unload, either of which may cancel, then hides the window, stops
// its timers and withdraws it; the same object can be shown again and loads afresh. Unloading a
// form that is not loaded, or is already unloading, does nothing. Unloading never deletes a
// widget at once: a close box, a button or a menu item may unload its own form from inside
// its event, so the MDI sub-window an unloaded child leaves behind is deleted only once control
// is back in the event loop.
//
// Everything here runs on the user-interface thread. Other threads reach a window only through
// the window messages of platform/user (PostMessage), which the event loop delivers.
#pragma once

#include "forms/app.h"
#include "forms/end_request.h"
#include "forms/layout_window.h"
#include "forms/property.h"
#include "user/user.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QMdiSubWindow;
class QMdiArea;
class QMenuBar;
class QObject;
class QKeyEvent;
class QAction;
class QRect;
class QSize;

namespace forms {

class Form;
class MDIForm;
class Control;
class Menu;

// Twips per pixel on the screen in force.
double Tpx();
double Tpy();
// Dialog units in twips. A dialog is laid out in units of its font: across, a quarter of the
// font's average character width; down, an eighth of its height. They follow the font in use,
// so a caption sized in them fits whatever font the desktop gives (8-point MS Sans Serif at
// 96 dpi makes 1.5 and 1.625 pixels; without a desktop those are the units).
double DialogUnitsX(double units);
double DialogUnitsY(double units);
// Twips per pixel at the scale of the application's font: 15 at the design font (8-point MS Sans
// Serif, 96 dpi), fewer where the font in use is larger. The desktop's screen uses them.
double DesktopTwipsPerPixelX();
double DesktopTwipsPerPixelY();

// Starts the desktop application object when none runs yet (argc/argv are optional), installs
// the event-loop hooks: DoEvents, wake-ups for posted window messages, the interactive dialog
// presenter and the screen. Every Form does this on construction.
void EnsureApplication();
// Whether EnsureApplication put the program on the offscreen window system because it found no
// display (no DISPLAY or WAYLAND_DISPLAY) and no window system chosen by its caller
// (QT_QPA_PLATFORM): nothing the program shows is then seen unless it says how.
bool OffscreenForLackOfDisplay();
// Lets pending events, posted window messages and due timer ticks run, as the platform's
// DoEvents does. Also what clk::DoEvents runs once the application has started.
void DoEvents();
// Publishes the program's hidden application window (class "ThunderRT6Main", caption
// App().Title) for other programs that follow this one: it stays until the process ends, past
// the unloading of every form, and disappears with the process however it ends. Only the
// programs others watch this way call it; calling it again does nothing. Returns its handle.
user::HWND PublishApplicationWindow();

// Sounds the system's beep.
void Beep();
// Runs the event loop until no form is loaded any more (the program's main loop).
int RunMessageLoop();
// Ends the program on a request from outside: SIGTERM (as a desktop session sends when it ends),
// SIGINT (Ctrl-C in a terminal) or SIGHUP (the terminal closed, a remote session dropped), all
// three alike, and the display going away (its X server ended). `end` runs on the
// user-interface thread in whatever event loop is running when the request comes, a modal box's
// included, and ends the program its normal way (it closes the program's frame or main window);
// message and input boxes asked for meanwhile get the answer nobody can give (OK, Cancel, No) at
// once. Where the program still runs afterwards (it had nothing to close yet, or it refuses for
// now), the boxes that are open are answered the same way, so that the code that asked goes on to
// its own end instead of waiting for a person; the program asks again with EndAgainIfRequested
// once what held it has ended. Once the display is gone no event loop runs again: `end` runs
// from DoEvents (each time until the program has ended), or, where the window system learns of
// it first, from the window system's report, after which it would end the process itself. A
// signal that was ignored when the program started (nohup's SIGHUP, a shell's `trap '' INT`)
// stays ignored. A program that makes no progress (NoteProgress) for kEndWatchSeconds after the
// first request (its user-interface thread waits on something that never comes) is ended then
// with exit code 1, said on standard error and in its forced-end account. Installed once; a
// later call replaces `end`.
void EndOnRequest(std::function<void()> end);
// Whether such a request has come, and by which signal: forms/end_request.h.
// False once the window system is about to end the process itself (the display went away in
// the middle of its processing of events): `end` then ends the program now, whatever it would
// have waited for.
bool EndCanWait();
// Runs the request to end again, from the event loop, where one has come: for the program whose
// end was held back (a download ran) and that may end now.
void EndAgainIfRequested();
// Where an error that escaped an event handler is reported (standard error by default). No
// error leaves an event handler into the event loop.
void SetUnhandledErrorHandler(std::function<void(const std::string&)> handler);

// Window states.
enum : int32_t { vbNormal = 0, vbMinimized = 1, vbMaximized = 2 };
// Show modes.
enum : int32_t { vbModeless = 0, vbModal = 1 };
// Why a form unloads (Form_QueryUnload).
enum : int32_t { vbFormControlMenu = 0, vbFormCode = 1, vbAppWindows = 2, vbAppTaskManager = 3, vbFormMDIForm = 4 };
// Mouse pointers.
enum : int32_t { vbDefault = 0, vbArrow = 1, vbHourglass = 11 };
// Where a top-level window opens (StartUpPosition): where the program puts it; centred on its
// owner (on the screen when it has none); centred on the screen; the window layer's default,
// which is where the program puts it for a window shown modeless and centred on the owner for
// one shown modally (a dialog).
enum : int32_t { vbStartUpManual = 0, vbStartUpOwner = 1, vbStartUpScreen = 2, vbStartUpWindowsDefault = 3 };

// Keyboard: a key press as the character code a window sees (0: none), and key codes.
int32_t KeyAsciiOf(const QKeyEvent* event);
int32_t KeyCodeOf(const QKeyEvent* event);
int32_t ShiftOf(const QKeyEvent* event);  // 1 shift, 2 ctrl, 4 alt

// The layout interfaces' geometry, read and written through the window's or control's own
// Top, Left, Width and Height properties (twips).
template <class Interface, class Self>
class TwipsGeometry : public Interface {
public:
    double LayoutTop() const override { return self().Top(); }
    double LayoutLeft() const override { return self().Left(); }
    double LayoutWidth() const override { return self().Width(); }
    double LayoutHeight() const override { return self().Height(); }
    void SetLayoutTop(double twips) override { self().Top = twips; }
    void SetLayoutLeft(double twips) override { self().Left = twips; }
    void SetLayoutWidth(double twips) override { self().Width = twips; }
    void SetLayoutHeight(double twips) override { self().Height = twips; }

private:
    const Self& self() const { return static_cast<const Self&>(*this); }
    Self& self() { return static_cast<Self&>(*this); }
};

// Something controls sit on: a form's client area or a frame.
class Container {
public:
    virtual ~Container() = default;
    virtual QWidget* ContainerWidget() const = 0;
    virtual Form& OwnerForm() = 0;
};

// A form with the look of the platform's windows, placed on screen or inside the MDI frame.
class Form : public Container, public TwipsGeometry<ILayoutWindow, Form> {
public:
    enum Kind { TopLevel, MdiChild, MdiFrame };

    // `name` is the design name ("frmShell"); `mdiChild` places the form inside the MDI frame.
    explicit Form(std::string name, bool mdiChild = false);
    ~Form() override;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    const std::string Name;
    Property<std::string> Caption;
    Property<double> Top;
    Property<double> Left;
    Property<double> Width;
    Property<double> Height;
    Property<double> ScaleWidth;   // client area, twips (read-only here)
    Property<double> ScaleHeight;
    Property<int32_t> WindowState;
    Property<bool> Visible;
    Property<bool> Enabled;
    Property<bool> KeyPreview;
    Property<int32_t> MousePointer;
    Property<std::string> FontName;  // the window's font, which its controls take unless they set their own
    // Where a top-level window opens each time it comes on screen (vbStartUp...). Children of
    // the MDI frame open where they are placed, kept inside the frame.
    Property<int32_t> StartUpPosition;

    bool MDIChild() const { return kind_ == MdiChild; }
    bool IsLoaded() const { return loaded_; }
    user::HWND hWnd() const { return hwnd_; }

    // The controls in the order they were declared.
    const std::vector<Control*>& Controls() const { return controls_; }
    // The first control of that name (nullptr when none).
    Control* FindControl(const std::string& name) const;

    void Load();
    // An MDI child shown by another child (`owner`, or else the child that is active when it
    // shows) remembers that window as its opener: when it closes while it is the active one,
    // activation goes back there (see MDIForm::ChildUnloaded).
    void Show(int32_t modal = vbModeless, Form* owner = nullptr);
    void Hide();
    // Returns false when the unload was cancelled.
    bool Unload(int32_t unloadMode = vbFormCode);
    void Refresh();
    // Asks for a paint when events next run, not now: any number of calls before then paint
    // the window once, showing it as it stands at that moment. For a window changed many
    // times in a row (a log that grows line by line) where only the last state need be seen.
    void RefreshWhenIdle();
    // While held, Refresh does not paint. Controls changed meanwhile ask for their own areas
    // to be painted, and those areas are painted once, when events next run (after the hold,
    // as nothing lets events run inside it): letting go paints nothing by itself. For a change
    // of many controls that the user should see as one, at the cost of what changed.
    void HoldRedraw(bool hold);
    void SetFocus();
    void ZOrder(int32_t position = 0);
    // A top-level window that comes on screen without taking the keyboard from the window the
    // user works in and without being raised over it (the window of a run nobody attends).
    // Set before it shows.
    void SetOpensInBackground(bool background);
    void Move(double left, double top = -1, double width = -1, double height = -1);
    // The least size of the window's client area (twips): neither the user nor an arrangement
    // makes it smaller. 0 leaves that direction to the window layer.
    void SetLeastClientSize(double width, double height);
    // The least outer height that follows from it (twips; 0 when none is set).
    double LeastHeight() const;

    // Saves the form as it looks now as a PNG file.
    bool SaveImage(const std::string& pngPath);

    // The window layer's widgets, for drawing code and tests.
    QWidget* WindowWidget() const { return window_; }
    QWidget* ContainerWidget() const override { return client_; }
    Form& OwnerForm() override { return *this; }
    QMenuBar* MenuBar();  // created on first use

    // What the layout code sees.
    std::string LayoutName() const override { return Name; }
    std::string TypeName() const override { return kind_ == MdiFrame ? "MDIForm" : "Form"; }
    int32_t LayoutWindowState() const override { return WindowState(); }
    std::vector<ILayoutControl*> LayoutControls() override;
    PixelRect WindowRectPx() const override;
    PixelRect ClientRectPx() const override;
    PixelPoint ParentOriginPx() const override;
    PixelPoint ParentAreaPx() const override;

    // Window-layer plumbing (controls register themselves; the widgets report events).
    void RegisterControl(Control* control);
    void UnregisterControl(Control* control);
    // The tab order: every control in declaration order to begin with; a control given another
    // TabIndex moves to that place and the ones behind it move up by one.
    int32_t TabIndexOf(const Control* control) const;
    void SetTabIndex(Control* control, int32_t index);
    // A menu title of this form; `action` is its entry on the menu bar.
    void RegisterMenu(Menu* menu, QAction* action);
    const std::vector<Menu*>& TopMenus() const { return topMenus_; }
    bool Designing() const { return designing_; }
    void HandleResize();
    void HandleClose();
    // A close asked while a modal box blocks the window (held), and the box gone (it comes).
    void HoldBlockedClose();
    void HandleUnblocked();
    // With KeyPreview, the form sees a control's keys first (and may change or swallow them).
    void PreviewKeyDown(int32_t& keyCode, int32_t shift);
    void PreviewKeyPress(int32_t& keyAscii);
    void HandleKey(QKeyEvent* event);
    // Enter and Esc as a dialog box takes them, before the control with the focus (or the form)
    // sees them: Esc presses the command button whose Cancel is set, Enter the one whose Default
    // is set, each only when enabled and shown. Whether a button took the key; a form without
    // such a button leaves the key to its controls and its own key events.
    bool PressDialogButton(const QKeyEvent* event);
    void HandleStateChange();
    void HandleActivate();
    QMdiSubWindow* SubWindow() const { return sub_; }

protected:
    Form(std::string name, Kind kind);

    // The design values of the controls; runs on every load, before Form_Load. Properties that
    // may only be set at design time can be set here.
    virtual void Form_Design() {}
    virtual void Form_Load() {}
    virtual void Form_Activate() {}
    virtual void Form_QueryUnload(int32_t& Cancel, int32_t UnloadMode) { (void)Cancel, (void)UnloadMode; }
    virtual void Form_Unload(int32_t& Cancel) { (void)Cancel; }
    virtual void Form_Resize() {}
    virtual void Form_KeyPress(int32_t& KeyAscii) { (void)KeyAscii; }
    // A close the window manager asked of this top-level window while a modal box kept it from
    // taking input: the close is held and comes once no box blocks the window any more; this
    // says so.
    virtual void Form_CloseHeld() {}
    virtual void Form_KeyDown(int32_t& KeyCode, int32_t Shift) { (void)KeyCode, (void)Shift; }

    // The frame's hooks for its children.
    virtual void AfterUnload() {}

private:
    friend class MDIForm;
    void init();
    bool unload(int32_t unloadMode, bool askFirst);
    void attachToFrame();
    void detachFromFrame();
    void publish();
    void showTopLevel(bool modal, Form* owner);
    // Where a top-level window centred on what it opened on (centredOn_) puts its frame's
    // corner for an outer size of w x h.
    void centredCorner(int w, int h, int& x, int& y) const;
    // The window manager has framed a top-level window that came on screen: it is given the
    // outer rectangle asked for, now that the frame's size is known, and kept inside the
    // screen's available area.
    void settleFrame();
    // Moves (and where it is larger, shrinks) a framed top-level window's frame back inside the
    // screen where it is not (for the moves and sizes that follow settleFrame).
    void keepFrameInside();
    // Brings a framed top-level window's frame back inside its screen's available area (once the
    // screen or its usable area has changed).
    void keepFrameOnScreen();
    // Places a window settled before its frame was known again, by its frame, now known.
    void finishSettling();
    void applyLeastSize();
    double outerLeftPx() const;
    double outerTopPx() const;
    void checkMovable() const;
    // `positioned`: x and y are asked for (not just carried along with a new size).
    void setOuterGeometryPx(int x, int y, int w, int h, bool positioned = true);
    // Puts a top-level window's frame corner at x, y on the screen (as a position of the frame,
    // not of the window inside), keeping the size last asked for.
    void placeFramePx(int x, int y);
    // The one way a top-level window's place and size are asked for: the frame's corner at
    // x, y (when `place`) and the inside's size w x h.
    void requestFramePx(bool place, int x, int y, int w, int h);
    // The inside's size (requestedInside_) for an outer size, for a top-level window not yet
    // framed: the outer size less the frame the last window got.
    void insideForOuterPx(int w, int h);
    // The inside's size: the one asked of the window manager until it answers, then the window's.
    QSize insidePx() const;
    void outerPx(int& x, int& y, int& w, int& h) const;
    void layoutClient();
    // Fits the window inside its MDI sub-window to the sub-window's size, shown or not.
    void placeInsideSubWindow();

    Kind kind_;
    std::string className_;  // the class other programs see ("ThunderRT6FormDC", "ThunderRT6MDIForm")
    QWidget* window_ = nullptr;   // the window (inside sub_ for an MDI child)
    QWidget* client_ = nullptr;   // controls sit here
    QMenuBar* menuBar_ = nullptr;
    QMdiSubWindow* sub_ = nullptr;
    QObject* subTap_ = nullptr;  // the sub-window's event filter that reports to this form
    Form* opener_ = nullptr;     // the MDI child this one was shown from, while it is loaded
    user::HWND hwnd_ = 0;
    std::string caption_;
    bool loaded_ = false;
    bool redrawHeld_ = false;
    bool unloading_ = false;
    bool closeHeldByBox_ = false;
    void closeHeldWhenFree();
    bool designing_ = false;
    bool keyPreview_ = false;
    int32_t mousePointer_ = vbDefault;
    int32_t startUpPosition_ = vbStartUpWindowsDefault;
    int leastClient_[2] = {0, 0};  // pixels
    bool cursorOverridden_ = false;
    // The outer rectangle (frame included) asked for while a top-level window was not yet
    // framed on screen: its frame's size is known only once the window manager has framed it.
    // Left and Top read it back until then. `positionAsked_`: its corner was asked for too;
    // otherwise the window manager places the window.
    bool hasRequestedOuter_ = false;
    int requestedOuter_[4] = {0, 0, 0, 0};
    bool positionAsked_ = false;
    int requestedInside_[2] = {0, 0};  // the size given to the inside meanwhile
    // A mapped top-level window's inside size asked of the window manager and not yet answered
    // (a Resize comes): the window layer's own size is the old one until then.
    bool insideAsked_ = false;
    int askedInside_[2] = {0, 0};
    std::vector<QSize> statedInside_;  // the sizes the corner's requests stated meanwhile
    bool cornerAsked_ = false;  // likewise the frame's corner, until the window next moves
    int askedCorner_[2] = {0, 0};
    // Shown, and waiting for the window manager to frame it (its first expose).
    bool settling_ = false;
    bool inBackground_ = false;  // opens without being activated or raised
    int rechecks_ = 0;            // moves after settling still checked by keepFrameInside
    bool provisional_ = false;    // settled before the frame was known: placed again on the next move
    int settledInside_[2] = {0, 0};  // the inside's size settleFrame asked for
    // Centred when it came on screen: on this rectangle (screen pixels), again once framed.
    bool centred_ = false;
    int centredOn_[4] = {0, 0, 0, 0};
    QObject* exposeTap_ = nullptr;  // on the window's native window: its expose settles the frame
    std::vector<Control*> controls_;
    std::vector<Control*> tabOrder_;
    std::vector<Menu*> topMenus_;
    std::vector<QAction*> topMenuActions_;  // the menu bar entries of topMenus_
    // State and sizes of the last Resize event, so one change raises one event however many
    // widgets report it (an MDI child's frame and its inside both do).
    int lastResize_[5] = {-1, -1, -1, -1, -1};
};

// The one MDI frame of a program: its client area holds the MDI child forms.
class MDIForm : public Form {
public:
    explicit MDIForm(std::string name);
    ~MDIForm() override;

    // The active child form (nullptr when none).
    Form* ActiveForm() const;
    // 0 cascade, 1 tile horizontally (one above the other), 2 tile vertically. Every shown
    // child takes part, whichever is active. Cascade steps each child one title bar down and
    // right of the one before, so that every title bar shows, each at its own size or the
    // largest that fits the client area from its place. Tiling gives each child an equal share
    // of the client area, or, where the shares would be smaller than a child's least size,
    // several rows (or columns) of them. Afterwards nothing lies outside the client area, which
    // shows its top left corner; children whose least sizes cannot fit it are placed within what
    // its scroll bars leave, none under a scroll bar.
    // Minimised children take no part: their icons line up along the bottom of the client area
    // in view (3 lines up only the icons), and the others are arranged in what the icons leave.
    void Arrange(int32_t arrangement);
    // The height (twips) the rows of minimised children's icons take at the bottom of the
    // client area; 0 when no child is minimised.
    double IconRowsHeight() const;
    // Brings a minimised or maximised child back to its own size and makes it the active one,
    // clear of the icons below it (the Window list's pick, Ctrl+F5, the child's restore box).
    void RestoreChild(Form& child);
    // Shows the client area's top left corner again once every child lies inside it (a scroll
    // bar would scroll nothing into view): after a child closes, moves or is arranged.
    void ScrollHomeWhenAllInside();
    // Shows the client area's top left corner (where Top and Left count from when it shows it).
    void ScrollHome();
    // The loaded child forms in the order they were opened.
    std::vector<Form*> ChildForms() const;
    // The child form `child` was shown from, while both are loaded (nullptr when none).
    Form* OpenerOf(const Form& child) const;
    QMdiArea* Area() const { return area_; }

    // The frame that MDI child forms go into.
    static MDIForm* Current();

    // Window-layer plumbing.
    void ChildActivated(Form* child);
    void ChildUnloaded(Form* child);

protected:
    void AfterUnload() override;

private:
    friend class Form;
    // Shows the active child's menus (the frame's own when it has none), usable while it is
    // enabled.
    void showActiveMenus();
    void showMenusOf(Form* form);
    bool unloadChildren(int32_t mode);
    // Where activation goes when the active child `leaving` closes.
    QMdiSubWindow* nextActive(const Form& leaving) const;
    // The shown, not minimised children's sub-windows in the order they were opened.
    std::vector<QMdiSubWindow*> arrangedSubWindows() const;
    // Cascades (0) or tiles (1, 2) the children over an area of that size from the client
    // area's corner; the rectangle they take together.
    static QRect arrangeIn(const std::vector<QMdiSubWindow*>& subs, int32_t arrangement, QSize area);
    // Lines the minimised children's icons up along the bottom of an area of that size from the
    // client area's corner, left to right and in rows upwards; the height their rows take.
    int lineUpIcons(QSize area);
    std::vector<QMdiSubWindow*> iconSubWindows() const;
    // A child that came back from its icon keeps clear of the icons' rows (moved up, else
    // shortened to its least height), and the icons show above it.
    void keepClearOfIcons(QMdiSubWindow* restored);
    QMdiArea* area_ = nullptr;
    std::vector<Form*> children_;
    bool homeQueued_ = false;
};

// Raises run-time error 383 for a property that cannot be set while the program runs.
[[noreturn]] void RaiseReadOnly(const std::string& property);

}  // namespace forms
