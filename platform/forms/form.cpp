#include "forms/form.h"
#include "forms/control.h"
#include "forms/controls.h"
#include "forms/internal.h"

#include "user/window_registry.h"
#include "vbrt/error.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMoveEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cmath>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace forms {

namespace {

MDIForm* g_frame = nullptr;

// The top-level widget of a form: reports size, close, keys and state to the form.
class FormWindow : public QWidget {
public:
    explicit FormWindow(Form* form) : form_(form) {}

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        form_->HandleResize();
    }
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        form_->HandleClose();
    }
    void keyPressEvent(QKeyEvent* e) override { form_->HandleKey(e); }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::WindowStateChange) form_->HandleStateChange();
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowUnblocked) form_->HandleUnblocked();
        return QWidget::event(e);
    }

public:
    Form* form() const { return form_; }

private:
    Form* form_;
};

class FrameWindow : public QMainWindow {
public:
    explicit FrameWindow(Form* form) : form_(form) {}

protected:
    void resizeEvent(QResizeEvent* e) override {
        QMainWindow::resizeEvent(e);
        form_->HandleResize();
    }
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        form_->HandleClose();
    }
    void changeEvent(QEvent* e) override {
        QMainWindow::changeEvent(e);
        if (e->type() == QEvent::WindowStateChange) form_->HandleStateChange();
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowUnblocked) form_->HandleUnblocked();
        return QMainWindow::event(e);
    }

public:
    Form* form() const { return form_; }

private:
    Form* form_;
};

// Watches a control's widget (keys, focus) and an MDI child's sub-window (state, activation).
class EventTap : public QObject {
public:
    explicit EventTap(std::function<bool(QObject*, QEvent*)> fn) : fn_(std::move(fn)) {}
    bool eventFilter(QObject* o, QEvent* e) override { return fn_(o, e); }

private:
    std::function<bool(QObject*, QEvent*)> fn_;
};

// The frame the window manager gave the last top-level window it framed (left, top, right and
// bottom border, title bar included): the best guess for the next one until that one is framed
// too. None before the first.
QMargins g_frameGuess;

int marginsWidth(const QMargins& m) { return m.left() + m.right(); }
int marginsHeight(const QMargins& m) { return m.top() + m.bottom(); }

// The screen's area that windows may take (the desktop's panels left out) where a rectangle
// lies, or the first screen's.
QRect availableAreaAt(const QRect& r) {
    QScreen* screen = QGuiApplication::screenAt(r.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Moves (and, where it is larger, shrinks to no less than `least`) an outer rectangle so that
// it lies inside `area`; where the least size does not fit, its top left corner (the title bar
// with the window's menu) stays in view.
void keepInside(const QRect& area, const QSize& least, int& x, int& y, int& w, int& h) {
    w = std::max(std::min(w, area.width()), least.width());
    h = std::max(std::min(h, area.height()), least.height());
    x = std::max(area.left(), std::min(x, area.right() + 1 - w));
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - h));
}

// Halves go to the even pixel, as the platform's own conversions do: windows stacked from shares
// of an area (half a pixel each) then fill it without running one pixel past its edge.
int32_t pxFromTwips(double twips, double tpp) { return int32_t(std::nearbyint(twips / tpp)); }

// Whether top-level windows are framed by a window manager on an X server (the offscreen window
// system draws no frames and answers every request at once).
bool onX11() { return QGuiApplication::platformName() == "xcb"; }

// Asks the X server for a new size of a mapped top-level window's inside and for nothing else.
// The window layer's own resize states the inside's position as well, with static gravity, as
// the window layer last knew it: right after the frame's corner was asked for, that is the
// corner itself, and a window manager that takes it so puts the title bar above the screen. A
// request without a position leaves the window manager nothing to misread: it keeps the frame's
// corner where it is (north-west gravity) and grows the frame to the right and down. The window
// layer hears of the new size from the window manager's answer, as of any other. False where
// the X connection is not at hand.
bool askInsideSizeOnX11(QWindow* native, int w, int h) {
#if QT_CONFIG(xcb)
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || !native) return false;
    const qreal ratio = native->devicePixelRatio();
    const uint32_t size[2] = {uint32_t(std::max(1, int(std::lround(w * ratio)))),
                              uint32_t(std::max(1, int(std::lround(h * ratio))))};
    xcb_configure_window(connection, xcb_window_t(native->winId()), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         size);
    xcb_flush(connection);
    return true;
#else
    (void)native, (void)w, (void)h;
    return false;
#endif
}

}  // namespace

void RaiseReadOnly(const std::string& property) {
    vb::Raise(383, "forms", "'" + property + "' property is read-only");
}

// ------------------------------------------------------------------------------------- Form

Form::Form(std::string name, bool mdiChild) : Form(std::move(name), mdiChild ? MdiChild : TopLevel) {}

Form::Form(std::string name, Kind kind)
    : Name(std::move(name)),
      Caption([this] { return caption_; },
              [this](const std::string& c) {
                  caption_ = c;
                  window_->setWindowTitle(detail::ToQ(c));
                  if (hwnd_) {
                      user::SetWindowTextDirect(hwnd_, c);
                      if (kind_ != MdiChild) user::SetTopWindowCaption(hwnd_, c);
                  }
              }),
      Top([this] { return outerTopPx() * Tpy(); },
          [this](const double& t) {
              checkMovable();
              int x, y, w, h;
              outerPx(x, y, w, h);
              setOuterGeometryPx(x, pxFromTwips(t, Tpy()), w, h);
          }),
      Left([this] { return outerLeftPx() * Tpx(); },
           [this](const double& l) {
               checkMovable();
               int x, y, w, h;
               outerPx(x, y, w, h);
               setOuterGeometryPx(pxFromTwips(l, Tpx()), y, w, h);
           }),
      Width(
          [this] {
              int x, y, w, h;
              outerPx(x, y, w, h);
              return w * Tpx();
          },
          [this](const double& width) {
              checkMovable();
              if (width < 0) vb::Raise(380, "forms", "Invalid property value");
              int x, y, w, h;
              outerPx(x, y, w, h);
              setOuterGeometryPx(x, y, pxFromTwips(width, Tpx()), h, false);
          }),
      Height(
          [this] {
              int x, y, w, h;
              outerPx(x, y, w, h);
              return h * Tpy();
          },
          [this](const double& height) {
              checkMovable();
              if (height < 0) vb::Raise(380, "forms", "Invalid property value");
              int x, y, w, h;
              outerPx(x, y, w, h);
              setOuterGeometryPx(x, y, w, pxFromTwips(height, Tpy()), false);
          }),
      ScaleWidth([this] { return ClientRectPx().right * Tpx(); }, [](const double&) { RaiseReadOnly("ScaleWidth"); }),
      ScaleHeight([this] { return ClientRectPx().bottom * Tpy(); },
                  [](const double&) { RaiseReadOnly("ScaleHeight"); }),
      WindowState(
          [this] {
              Qt::WindowStates s = sub_ ? sub_->windowState() : window_->windowState();
              return s & Qt::WindowMinimized ? vbMinimized : s & Qt::WindowMaximized ? vbMaximized : vbNormal;
          },
          [this](const int32_t& s) {
              if (s < 0 || s > 2) vb::Raise(380, "forms", "Invalid property value");
              QWidget* w = sub_ ? static_cast<QWidget*>(sub_) : window_;
              Qt::WindowStates st = w->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
              if (s == vbMinimized) st |= Qt::WindowMinimized;
              if (s == vbMaximized) st |= Qt::WindowMaximized;
              w->setWindowState(st);
              HandleStateChange();
          }),
      Visible([this] { return loaded_ && (sub_ ? sub_->isVisible() : window_->isVisible()); },
              [this](const bool& v) {
                  if (v) Show();
                  else Hide();
              }),
      Enabled([this] { return window_->isEnabled(); },
              [this](const bool& e) {
                  window_->setEnabled(e);
                  // The frame shows an active child's menus as its own: they follow the child.
                  if (kind_ == MdiChild && g_frame) g_frame->showActiveMenus();
              }),
      KeyPreview([this] { return keyPreview_; }, [this](const bool& k) { keyPreview_ = k; }),
      MousePointer([this] { return mousePointer_; },
                   [this](const int32_t& p) {
                       mousePointer_ = p;
                       bool busy = p == vbHourglass;
                       if (busy && !cursorOverridden_) QApplication::setOverrideCursor(Qt::WaitCursor);
                       if (!busy && cursorOverridden_) QApplication::restoreOverrideCursor();
                       cursorOverridden_ = busy;
                   }),
      FontName([this] { return detail::FontName(window_); },
               [this](const std::string& name) { detail::SetFontName(window_, name); }),
      StartUpPosition([this] { return startUpPosition_; },
                      [this](const int32_t& p) {
                          if (p < vbStartUpManual || p > vbStartUpWindowsDefault) detail::RaiseInvalidValue();
                          startUpPosition_ = p;
                      }),
      kind_(kind) {
    init();
}

void Form::init() {
    EnsureApplication();
    if (kind_ == MdiFrame) {
        className_ = "ThunderRT6MDIForm";
        window_ = new FrameWindow(this);
    } else {
        className_ = "ThunderRT6FormDC";
        window_ = new FormWindow(this);
        client_ = new QWidget(window_);
        window_->resize(320, 240);
        layoutClient();
    }
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    QObject::connect(window_, &QObject::destroyed, [this] {
        window_ = nullptr;
        client_ = nullptr;
    });
}

Form::~Form() {
    if (cursorOverridden_) QApplication::restoreOverrideCursor();
    if (loaded_) {
        detail::FormUnloaded();
        if (kind_ != MdiChild) user::WithdrawTopWindow(hwnd_);
    }
    if (hwnd_) user::DestroyWindow(hwnd_);
    if (kind_ == MdiChild && g_frame) g_frame->ChildUnloaded(this);
    detachFromFrame();
    delete window_;
    detail::FormLoadedCountChanged();
}

Control* Form::FindControl(const std::string& name) const {
    for (Control* c : controls_)
        if (c->Name == name) return c;
    return nullptr;
}

void Form::RegisterControl(Control* control) {
    controls_.push_back(control);
    tabOrder_.push_back(control);
}

void Form::UnregisterControl(Control* control) {
    std::erase(controls_, control);
    std::erase(tabOrder_, control);
}

// Only controls with a window take part in the tab order (menus, timers and common dialogs have
// none, so they have no place in it).
int32_t Form::TabIndexOf(const Control* control) const {
    int32_t place = 0;
    for (const Control* c : tabOrder_) {
        if (!c->Widget()) continue;
        if (c == control) return place;
        ++place;
    }
    return -1;
}

void Form::SetTabIndex(Control* control, int32_t index) {
    if (index < 0) detail::RaiseInvalidValue();
    std::vector<Control*> order;
    for (Control* c : tabOrder_)
        if (c != control && c->Widget()) order.push_back(c);
    order.insert(order.begin() + std::min<size_t>(size_t(index), order.size()), control);
    for (Control* c : tabOrder_)
        if (c != control && !c->Widget()) order.push_back(c);
    tabOrder_ = std::move(order);
    // The keyboard walks the widgets in the same order.
    QWidget* previous = nullptr;
    for (Control* c : tabOrder_) {
        QWidget* w = c->Widget();
        if (!w) continue;
        if (previous) QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void Form::RegisterMenu(Menu* menu, QAction* action) {
    topMenus_.push_back(menu);
    topMenuActions_.push_back(action);
    MenuBar()->addAction(action);
    layoutClient();
}

QMenuBar* Form::MenuBar() {
    if (!menuBar_) {
        if (kind_ == MdiFrame) {
            menuBar_ = static_cast<QMainWindow*>(window_)->menuBar();
        } else {
            menuBar_ = new QMenuBar(window_);
            menuBar_->setNativeMenuBar(false);
            menuBar_->setVisible(kind_ == TopLevel);
        }
    }
    return menuBar_;
}

std::vector<ILayoutControl*> Form::LayoutControls() {
    return std::vector<ILayoutControl*>(controls_.begin(), controls_.end());
}

void Form::outerPx(int& x, int& y, int& w, int& h) const {
    if (!sub_ && hasRequestedOuter_) {
        x = requestedOuter_[0], y = requestedOuter_[1], w = requestedOuter_[2], h = requestedOuter_[3];
        return;
    }
    QRect r = sub_ ? sub_->geometry() : window_->frameGeometry();
    // What was asked of the window manager and not yet answered reads back as asked, as it
    // would had the window layer taken it at once.
    if (!sub_ && insideAsked_) r.setSize(r.size() + insidePx() - window_->size());
    if (!sub_ && cornerAsked_) r.moveTopLeft(QPoint(askedCorner_[0], askedCorner_[1]));
    x = r.x(), y = r.y(), w = r.width(), h = r.height();
}

QSize Form::insidePx() const {
    if (!sub_ && insideAsked_) return QSize(askedInside_[0], askedInside_[1]);
    return window_->size();
}

double Form::outerLeftPx() const {
    int x, y, w, h;
    outerPx(x, y, w, h);
    return x;
}

double Form::outerTopPx() const {
    int x, y, w, h;
    outerPx(x, y, w, h);
    return y;
}

void Form::checkMovable() const {
    if (WindowState() != vbNormal) vb::Raise(384, "forms");
}

void Form::setOuterGeometryPx(int x, int y, int w, int h, bool positioned) {
    if (sub_) {
        sub_->setGeometry(x, y, std::max(w, 0), std::max(h, 0));
        placeInsideSubWindow();
    } else if (!window_->isVisible() || settling_) {
        // The frame's size is known only once the window manager has framed the window: until
        // then the outer rectangle is remembered (and read back), the window inside takes the
        // size the last frame leaves it, and the rectangle is applied again once framed.
        hasRequestedOuter_ = true;
        requestedOuter_[0] = x, requestedOuter_[1] = y, requestedOuter_[2] = w, requestedOuter_[3] = h;
        if (positioned) positionAsked_ = true;
        // Already asked to map, a window is told its frame's place again with each change, in
        // the same breath as its new size (see requestFramePx).
        insideForOuterPx(w, h);
        requestFramePx(settling_ && positionAsked_, x, y, requestedInside_[0], requestedInside_[1]);
    } else {
        // The program's own placement wins over a settling still to be finished.
        provisional_ = false;
        const QRect frame = window_->frameGeometry();
        const QRect inner = window_->geometry();
        // Framed: a position is the frame's.
        requestFramePx(true, x, y, w - (frame.width() - inner.width()), h - (frame.height() - inner.height()));
    }
    layoutClient();
}

void Form::insideForOuterPx(int w, int h) {
    // The offscreen window system draws the frames itself and knows them as soon as the window
    // exists. (An X window is not asked before its window manager has framed it: the window
    // layer would take the frame it finds then, none, for good.)
    QMargins frame = g_frameGuess;
    if (QGuiApplication::platformName() == "offscreen" && window_->windowHandle() && window_->windowHandle()->handle())
        frame = window_->windowHandle()->frameMargins();
    requestedInside_[0] = std::max(w - marginsWidth(frame), 0);
    requestedInside_[1] = std::max(h - marginsHeight(frame), 0);
}

void Form::placeFramePx(int x, int y) {
    // A mapped window's size still on its way to the window manager goes with the corner again:
    // the corner's request carries the size the window layer knows, which is not yet that one.
    if (insideAsked_) requestFramePx(true, x, y, askedInside_[0], askedInside_[1]);
    else requestFramePx(true, x, y, window_->width(), window_->height());
}

void Form::requestFramePx(bool place, int x, int y, int w, int h) {
    w = std::max(w, 0), h = std::max(h, 0);
    window_->winId();
    QWindow* native = window_->windowHandle();
    // The corner is given as the frame's position (the window manager reads it with north-west
    // gravity): the frame's corner goes there whatever its borders turn out to be. As the
    // inside's position (static gravity), which is what a plain move or resize says, the
    // window manager would put the title bar above it, off the screen at the top, whenever the
    // window layer's idea of where the inside lies is not yet the window manager's.
    if (native && window_->isVisible() && onX11()) {
        // Mapped: one gravity for every request, north-west. The corner first (its request
        // states the size the window layer knows), then the size alone, with no position.
        if (place) {
            if (insideAsked_) statedInside_.push_back(native->size());
            native->setFramePosition(QPoint(x, y));
            cornerAsked_ = true;
            askedCorner_[0] = x, askedCorner_[1] = y;
        }
        if (askInsideSizeOnX11(native, w, h)) {
            if (!insideAsked_) statedInside_.clear();
            if (place) statedInside_.push_back(window_->size());
            insideAsked_ = window_->size() != QSize(w, h);
            askedInside_[0] = w, askedInside_[1] = h;
            // The window's contents are laid out for the size asked at once, as the window
            // layer's own resize would: a program that sizes its frame around its children reads
            // the client area back right away.
            layoutClient();
            return;
        }
    }
    if (window_->isVisible()) {
        // No window manager to misread a request (the offscreen window system): the window
        // layer's own move, of the frame's corner, and resize, both taken at once.
        if (place) window_->move(x, y);
        window_->resize(w, h);
        return;
    }
    // Not mapped yet: nothing goes to the window manager before the map but the last place
    // and size, with the gravity the corner sets.
    window_->resize(w, h);
    if (place && native) native->setFramePosition(QPoint(x, y));
}

void Form::placeInsideSubWindow() {
    // A hidden widget takes a new geometry without a resize event (that waits until it shows),
    // so the sub-window's layout would not notice the change: it is told.
    if (!sub_ || !sub_->layout()) return;
    sub_->layout()->invalidate();
    sub_->layout()->activate();
    // A layout passes over a widget hidden on purpose, as a window shown again after it was
    // unloaded still is until it shows: it is fitted by hand.
    if (window_ && window_->isHidden() && window_->geometry() != sub_->contentsRect()) {
        window_->setGeometry(sub_->contentsRect());
        layoutClient();
    }
}

void Form::layoutClient() {
    if (!window_) return;
    const QSize inside = insidePx();
    if (kind_ == MdiFrame) {
        // The frame's menu bar and area, as the main window's own layout places them on a resize.
        QLayout* layout = window_->layout();
        if (!insideAsked_ || !layout) return;
        int menuH = 0;
        if (QWidget* bar = layout->menuBar(); bar && !bar->isHidden() && !bar->isWindow()) {
            menuH = bar->heightForWidth(inside.width());
            if (menuH < 0) menuH = bar->sizeHint().height();
            menuH = std::max(menuH, bar->minimumHeight());
            bar->setGeometry(0, 0, inside.width(), menuH);
        }
        layout->setGeometry(QRect(0, menuH, inside.width(), std::max(inside.height() - menuH, 0)));
        return;
    }
    if (!client_) return;
    int menuH = (menuBar_ && menuBar_->isVisibleTo(window_) && !menuBar_->actions().isEmpty())
                    ? menuBar_->sizeHint().height()
                    : 0;
    if (menuBar_) menuBar_->setGeometry(0, 0, inside.width(), menuH);
    client_->setGeometry(0, menuH, inside.width(), std::max(inside.height() - menuH, 0));
}

PixelRect Form::WindowRectPx() const {
    if (sub_) {
        QPoint origin = sub_->mdiArea()->viewport()->mapToGlobal(sub_->pos());
        return {origin.x(), origin.y(), origin.x() + sub_->width(), origin.y() + sub_->height()};
    }
    int x, y, w, h;
    outerPx(x, y, w, h);
    return {x, y, x + w, y + h};
}

PixelRect Form::ClientRectPx() const {
    if (kind_ == MdiFrame) {
        // The area inside the frame's borders, with or without the scroll bars it shows while a
        // child lies partly outside: sizes worked out from it (a frame sized around its
        // children, children tiled over it) do not change with a scroll bar that comes and goes
        // as the children are placed one after the other.
        const QRect inside = static_cast<const MDIForm*>(this)->Area()->contentsRect();
        return {0, 0, inside.width(), inside.height()};
    }
    if (!client_) return {};
    return {0, 0, client_->width(), client_->height()};
}

PixelPoint Form::ParentAreaPx() const {
    if (!sub_ || !sub_->mdiArea()) return {};
    // The whole inside of the frame's area, scroll bars or not: once a child lies inside it,
    // the scroll bars have nothing to show and go.
    const QRect inside = sub_->mdiArea()->contentsRect();
    return {inside.width(), inside.height()};
}

PixelPoint Form::ParentOriginPx() const {
    if (sub_) {
        QPoint p = sub_->mdiArea()->viewport()->mapToGlobal(QPoint(0, 0));
        return {p.x(), p.y()};
    }
    return {};
}

void Form::publish() {
    if (kind_ == MdiChild) return;
    user::PublishTopWindow(hwnd_, className_, caption_, Visible());
}

void Form::Load() {
    if (loaded_) return;
    if (kind_ == MdiChild) {
        MDIForm* frame = MDIForm::Current();
        if (!frame) vb::Raise(366, "forms", "No MDI form available to load");
        // Loading a child loads its frame and puts the frame on screen, as the platform does;
        // the frame's own Show later only activates it.
        frame->Load();
        if (frame->IsLoaded() && !frame->window_->isVisible()) frame->showTopLevel(false, nullptr);
        attachToFrame();
    }
    hwnd_ = user::CreateWindow(className_, caption_, [this](user::HWND h, uint32_t msg, user::WPARAM w, user::LPARAM l) {
        if (msg == user::WM_SETTEXT) {
            Caption = l ? std::string(reinterpret_cast<const char*>(l)) : std::string();
            return user::LRESULT(1);
        }
        if (msg == user::WM_CLOSE) {
            Unload(vbFormControlMenu);
            return user::LRESULT(0);
        }
        return user::DefWindowProc(h, msg, w, l);
    });
    loaded_ = true;
    closeHeldByBox_ = false;
    std::fill(lastResize_, lastResize_ + 5, -1);
    detail::FormLoaded();
    for (Control* c : controls_) c->ResetForLoad();
    designing_ = true;
    detail::Fire("Form_Design", [&] { Form_Design(); });
    designing_ = false;
    publish();
    detail::Fire("Form_Load", [&] { Form_Load(); });
}

void Form::attachToFrame() {
    MDIForm* frame = MDIForm::Current();
    if (!frame || sub_) return;
    QSize size = window_->size();
    sub_ = frame->Area()->addSubWindow(window_);
    sub_->setAttribute(Qt::WA_DeleteOnClose, false);
    sub_->setOption(QMdiSubWindow::RubberBandResize, false);
    auto* tap = new EventTap([this](QObject*, QEvent* e) {
        if (e->type() == QEvent::WindowStateChange) {
            // Back from its icon (its restore box, the Window list, Ctrl+F5): once the area has
            // placed it, it keeps clear of the icons that stay.
            const auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
            MDIForm* frame = MDIForm::Current();
            if ((old & Qt::WindowMinimized) && frame && sub_ && !(sub_->windowState() & Qt::WindowMinimized)) {
                const QPointer<QMdiSubWindow> restored = sub_;
                QTimer::singleShot(0, frame->Area(), [frame, restored] {
                    if (restored) frame->keepClearOfIcons(restored);
                });
            }
            HandleStateChange();
        }
        if (e->type() == QEvent::Resize) HandleResize();
        return false;
    });
    tap->setParent(sub_);
    sub_->installEventFilter(tap);
    subTap_ = tap;
    // Keep the window's outer size as it was set before it went into the frame. The sub-window
    // learns its frame margins (title bar, borders) from the style when it is polished, which
    // otherwise happens only when it first shows: until then the window inside would be measured
    // against a frame of no size, and a window that sizes itself at load would get it wrong.
    sub_->ensurePolished();
    const QMargins margins = sub_->contentsMargins();
    sub_->resize(size.width() + margins.left() + margins.right(), size.height() + margins.top() + margins.bottom());
    placeInsideSubWindow();
    applyLeastSize();
    frame->children_.push_back(this);
}

void Form::SetLeastClientSize(double width, double height) {
    leastClient_[0] = width > 0 ? pxFromTwips(width, Tpx()) : 0;
    leastClient_[1] = height > 0 ? pxFromTwips(height, Tpy()) : 0;
    applyLeastSize();
}

double Form::LeastHeight() const {
    if (!window_ || !leastClient_[1]) return 0;
    return (sub_ ? sub_->minimumHeight() : window_->minimumHeight()) * Tpy();
}

void Form::applyLeastSize() {
    if (!window_ || kind_ == MdiFrame) return;
    const int menuH = (menuBar_ && menuBar_->isVisibleTo(window_) && !menuBar_->actions().isEmpty())
                          ? menuBar_->sizeHint().height()
                          : 0;
    if (sub_) {
        const QMargins m = sub_->contentsMargins();
        sub_->setMinimumSize(leastClient_[0] ? leastClient_[0] + m.left() + m.right() : 0,
                             leastClient_[1] ? leastClient_[1] + menuH + m.top() + m.bottom() : 0);
    } else {
        window_->setMinimumSize(leastClient_[0], leastClient_[1] ? leastClient_[1] + menuH : 0);
    }
}

void Form::detachFromFrame() {
    if (!sub_) return;
    QMdiSubWindow* sub = sub_;
    sub_ = nullptr;
    // The form no longer hears from this sub-window.
    if (subTap_) sub->removeEventFilter(subTap_);
    subTap_ = nullptr;
    QMdiArea* area = sub->mdiArea();
    if (window_) {
        if (area) area->removeSubWindow(window_);
        window_->setParent(nullptr);
        window_->hide();
    }
    // The unload may run inside one of the sub-window's own events: its close box unloads the
    // form from inside the sub-window's mouse release, which goes on to repaint the title bar
    // once the close returns. So the sub-window leaves the frame now, empty and hidden, and is
    // deleted when control is back in the event loop.
    sub->hide();
    if (area) area->removeSubWindow(sub);
    sub->deleteLater();
    layoutClient();
}

void Form::Show(int32_t modal, Form* owner) {
    Load();
    if (!loaded_) return;  // unloaded while loading
    if (sub_) {
        // The window a child is opened from is where the user goes back to when it closes: the
        // owner named, or else the child the user was working in when this one came up.
        Form* from = owner && owner->sub_ ? owner : g_frame ? g_frame->ActiveForm() : nullptr;
        if (from && from != this) opener_ = from;
        sub_->show();
        window_->show();
        sub_->mdiArea()->setActiveSubWindow(sub_);
        layoutClient();
    } else {
        showTopLevel(modal == vbModal, owner);
    }
    detail::Fire("Form_Activate", [&] { Form_Activate(); });
    if (modal == vbModal && !sub_) {
        // A nested loop that keeps timers and posted messages running, as a modal window does.
        while (loaded_ && window_ && window_->isVisible()) {
            QEventLoop loop;
            auto* tap = new EventTap([&loop](QObject*, QEvent* e) {
                if (e->type() == QEvent::Hide) loop.quit();
                return false;
            });
            window_->installEventFilter(tap);
            loop.exec();
            if (window_) window_->removeEventFilter(tap);
            delete tap;
        }
        if (window_) window_->setWindowModality(Qt::NonModal);
    }
}

// A top-level window comes on screen in two steps. Asked to map, it is told the outer
// rectangle it should take: the size of the inside from the frame the window manager gave the
// last window (none known: none), and, where a position was asked for or the window is centred,
// its frame's corner, inside the screen's available area. A window without either is placed by
// the window manager. Once the window manager has framed it (its first expose), settleFrame
// puts the frame where it was asked to be, with the real frame's size, inside the screen.
// A window manager that is slow to map the window (busy, or stopped for a while) changes
// nothing: the place goes with the window's hints and the fitting waits for the frame.
void Form::showTopLevel(bool modal, Form* owner) {
    if (modal) window_->setWindowModality(Qt::ApplicationModal);
    const bool comingOnScreen = !window_->isVisible();
    if (comingOnScreen) {
        int x, y, w, h;
        outerPx(x, y, w, h);
        centred_ = startUpPosition_ == vbStartUpOwner || startUpPosition_ == vbStartUpScreen ||
                   (startUpPosition_ == vbStartUpWindowsDefault && modal);
        if (centred_) {
            const Form* on = startUpPosition_ == vbStartUpScreen ? nullptr : owner;
            QRect target = availableAreaAt(QRect(x, y, w, h));
            if (on && on != this && on->window_ && on->loaded_) {
                if (on->sub_) target = QRect(on->sub_->mapToGlobal(QPoint(0, 0)), on->sub_->size());
                else target = on->window_->frameGeometry();
            }
            centredOn_[0] = target.x(), centredOn_[1] = target.y(), centredOn_[2] = target.width(),
            centredOn_[3] = target.height();
            centredCorner(w, h, x, y);
            positionAsked_ = true;
        }
        hasRequestedOuter_ = true;
        requestedOuter_[0] = x, requestedOuter_[1] = y, requestedOuter_[2] = w, requestedOuter_[3] = h;
        window_->winId();
        insideForOuterPx(w, h);
        int fx = x, fy = y, fw = w, fh = h;
        if (positionAsked_) keepInside(availableAreaAt(QRect(x, y, w, h)), QSize(), fx, fy, fw, fh);
        requestFramePx(positionAsked_, fx, fy, requestedInside_[0], requestedInside_[1]);
        settling_ = true;
        if (!exposeTap_ && window_->windowHandle()) {
            auto* tap = new EventTap([this](QObject* o, QEvent* e) {
                // The window manager's answer to a size asked for: from now on the window layer
                // knows the size (the window manager's, or a person's who drags the border).
                if (e->type() == QEvent::Resize && insideAsked_) {
                    // The answer to the size asked, or a size the window manager or a person
                    // chose; not the answer to a corner's request, which states the size the
                    // window layer knew then.
                    const QSize now = window_->size();
                    if (now == QSize(askedInside_[0], askedInside_[1]) ||
                        std::find(statedInside_.begin(), statedInside_.end(), now) == statedInside_.end())
                        insideAsked_ = false;
                }
                if (e->type() == QEvent::Move) cornerAsked_ = false;
                if (e->type() == QEvent::Expose && settling_ && static_cast<QWindow*>(o)->isExposed())
                    // After the events already queued (the window manager's word on where the
                    // window now lies comes with its expose).
                    QTimer::singleShot(0, window_, [this] { settleFrame(); });
                else if ((e->type() == QEvent::Move || e->type() == QEvent::Resize) && !settling_ && provisional_)
                    QTimer::singleShot(0, window_, [this] { finishSettling(); });
                else if ((e->type() == QEvent::Move || e->type() == QEvent::Resize) && !settling_ && rechecks_ > 0)
                    QTimer::singleShot(0, window_, [this] { keepFrameInside(); });
                return false;
            });
            tap->setParent(window_);
            window_->windowHandle()->installEventFilter(tap);
            exposeTap_ = tap;
            // A screen that changes its size or its usable area (a panel added, a smaller mode)
            // is followed as a start is: the frame is brought back inside what is left.
            auto follow = [this](QScreen* screen) {
                QObject::connect(screen, &QScreen::availableGeometryChanged, window_,
                                 [this] { QTimer::singleShot(0, window_, [this] { keepFrameOnScreen(); }); });
            };
            for (QScreen* screen : QGuiApplication::screens()) follow(screen);
            QObject::connect(qApp, &QGuiApplication::screenAdded, window_, follow);
        }
    }
    window_->show();
    // The offscreen window system has no window manager: the window is framed as it shows.
    if (comingOnScreen && QGuiApplication::platformName() == "offscreen") settleFrame();
    if (QGuiApplication::platformName() != "offscreen" && !inBackground_) window_->raise();
    layoutClient();
    user::SetTopWindowVisible(hwnd_, true);
}

void Form::centredCorner(int w, int h, int& x, int& y) const {
    const QRect target(centredOn_[0], centredOn_[1], centredOn_[2], centredOn_[3]);
    x = target.center().x() + 1 - w / 2;
    y = target.center().y() + 1 - h / 2;
}

void Form::settleFrame() {
    if (!settling_ || !window_ || sub_ || !window_->isVisible()) return;
    settling_ = false;
    const QRect frame = window_->frameGeometry(), inner = window_->geometry();
    const QMargins m(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                     frame.bottom() - inner.bottom());
    if (m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0 && !m.isNull()) g_frameGuess = m;
    // The inside keeps the size the program gave it: it has laid its window out by that (a
    // frame sized around its children). A frame larger than guessed makes the window larger
    // by as much, as it did when the frame's size was not known at all. (What the window layer
    // says now may be a size the window manager had not yet caught up with.)
    int x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    if (hasRequestedOuter_) {
        w = requestedInside_[0] + marginsWidth(m), h = requestedInside_[1] + marginsHeight(m);
        if (positionAsked_) x = requestedOuter_[0], y = requestedOuter_[1];
    }
    if (centred_) centredCorner(w, h, x, y);
    // A frame the window layer has not heard of yet (a busy machine, a window manager slow to
    // say) would centre the window by its inside: it is placed now as well as it can be, and
    // again once the window manager's word on the frame comes with the next move.
    provisional_ = m.isNull() && QGuiApplication::platformName() != "offscreen" && (centred_ || positionAsked_);
    if (!provisional_) positionAsked_ = centred_ = false;
    hasRequestedOuter_ = false;
    // A window manager that is slow to tell where the frame went (a busy machine) may leave
    // the window layer with a frame it has not heard of yet: the next few moves are checked.
    rechecks_ = QGuiApplication::platformName() != "offscreen" ? 3 : 0;
    if (window_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    // The whole frame, title bar included, inside the screen's available area. (The offscreen
    // window system's screen is seen by nobody: a window may stand larger than it.)
    const QSize least(window_->minimumWidth() + marginsWidth(m), window_->minimumHeight() + marginsHeight(m));
    if (QGuiApplication::platformName() != "offscreen") keepInside(availableAreaAt(QRect(x, y, w, h)), least, x, y, w, h);
    // The size is asked again even where the window layer already says so: the window manager
    // may have the request for a size the window had on the way still to answer. The corner as
    // the frame's: the window manager puts it there itself, whatever the window layer has yet
    // to hear of the frame.
    settledInside_[0] = std::max(w - marginsWidth(m), 0), settledInside_[1] = std::max(h - marginsHeight(m), 0);
    requestFramePx(true, x, y, settledInside_[0], settledInside_[1]);
    layoutClient();
}

void Form::finishSettling() {
    if (!provisional_ || !window_ || sub_ || !window_->isVisible() || settling_) return;
    provisional_ = false;
    const QRect frame = window_->frameGeometry(), inner = window_->geometry();
    const QMargins m(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                     frame.bottom() - inner.bottom());
    int x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    if (centred_) centredCorner(w, h, x, y);
    else if (positionAsked_) x = requestedOuter_[0], y = requestedOuter_[1];
    positionAsked_ = centred_ = false;
    if (m.isNull() || (window_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    g_frameGuess = m;
    // Settled without its frame, the window took the inside's size for the frame's: with the
    // frame now known, a frame that no longer fits is made smaller as a start makes it, not
    // left reaching past the usable area by the frame's borders.
    const QSize inside(settledInside_[0], settledInside_[1]);
    w = inside.width() + marginsWidth(m), h = inside.height() + marginsHeight(m);
    const QSize least(window_->minimumWidth() + marginsWidth(m), window_->minimumHeight() + marginsHeight(m));
    keepInside(availableAreaAt(QRect(x, y, w, h)), least, x, y, w, h);
    // A corner that stays is not stated again: some window managers take a restated corner for
    // the inside's.
    const bool moved = x != frame.x() || y != frame.y();
    if (QSize(w, h) != inside + QSize(marginsWidth(m), marginsHeight(m)))
        requestFramePx(moved, x, y, w - marginsWidth(m), h - marginsHeight(m));
    else if (moved) placeFramePx(x, y);
}

void Form::keepFrameInside() {
    if (rechecks_ <= 0 || !window_ || sub_ || !window_->isVisible() || settling_) return;
    --rechecks_;
    if (window_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const QRect frame = window_->frameGeometry(), inner = window_->geometry();
    const int mw = frame.width() - inner.width(), mh = frame.height() - inner.height();
    int x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    keepInside(availableAreaAt(frame), QSize(window_->minimumWidth() + mw, window_->minimumHeight() + mh), x, y, w, h);
    const bool moved = x != frame.x() || y != frame.y();
    if (w != frame.width() || h != frame.height()) requestFramePx(moved, x, y, w - mw, h - mh);
    else if (moved) placeFramePx(x, y);
}

void Form::keepFrameOnScreen() {
    if (!window_ || sub_ || !window_->isVisible() || settling_ || QGuiApplication::platformName() == "offscreen")
        return;
    if (window_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const QRect frame = window_->frameGeometry(), inner = window_->geometry();
    const int mw = frame.width() - inner.width(), mh = frame.height() - inner.height();
    int x, y, w, h;
    outerPx(x, y, w, h);
    const int wasX = x, wasY = y, wasW = w, wasH = h;
    keepInside(availableAreaAt(QRect(x, y, w, h)), QSize(window_->minimumWidth() + mw, window_->minimumHeight() + mh),
               x, y, w, h);
    if (x != wasX || y != wasY || w != wasW || h != wasH) requestFramePx(x != wasX || y != wasY, x, y, w - mw, h - mh);
}

void Form::Hide() {
    if (!loaded_) Load();
    settling_ = false;
    insideAsked_ = cornerAsked_ = false;
    if (sub_) sub_->hide();
    else window_->hide();
    if (kind_ != MdiChild && hwnd_) user::SetTopWindowVisible(hwnd_, false);
}

bool Form::Unload(int32_t unloadMode) { return unload(unloadMode, true); }

bool Form::unload(int32_t unloadMode, bool askFirst) {
    if (!loaded_ || unloading_) return true;
    unloading_ = true;
    int32_t cancel = 0;
    if (askFirst) detail::Fire("Form_QueryUnload", [&] { Form_QueryUnload(cancel, unloadMode); });
    if (cancel == 0 && kind_ == MdiFrame && !static_cast<MDIForm*>(this)->unloadChildren(vbFormMDIForm)) cancel = 1;
    if (cancel == 0) detail::Fire("Form_Unload", [&] { Form_Unload(cancel); });
    if (cancel != 0) {
        unloading_ = false;
        return false;
    }
    for (Control* c : controls_) c->StopForUnload();
    if (cursorOverridden_) {
        QApplication::restoreOverrideCursor();
        cursorOverridden_ = false;
        mousePointer_ = vbDefault;
    }
    if (kind_ == MdiChild && g_frame) g_frame->ChildUnloaded(this);
    detachFromFrame();
    if (window_) window_->hide();
    settling_ = false;
    insideAsked_ = cornerAsked_ = false;
    if (kind_ != MdiChild) user::WithdrawTopWindow(hwnd_);
    user::DestroyWindow(hwnd_);
    hwnd_ = 0;
    loaded_ = false;
    unloading_ = false;
    detail::FormUnloaded();
    AfterUnload();
    detail::FormLoadedCountChanged();
    return true;
}

void Form::Refresh() {
    if (redrawHeld_) return;
    if (window_ && window_->isVisible()) window_->repaint();
}

void Form::RefreshWhenIdle() {
    if (window_ && window_->isVisible()) window_->update();
}

// Not the widgets' own switch for painting: turning that back on asks for the whole window
// to be painted again, though only a few of its controls changed.
void Form::HoldRedraw(bool hold) { redrawHeld_ = hold; }

void Form::SetFocus() {
    if (sub_) sub_->mdiArea()->setActiveSubWindow(sub_);
    if (window_) window_->activateWindow();
}

void Form::ZOrder(int32_t position) {
    QWidget* w = sub_ ? static_cast<QWidget*>(sub_) : window_;
    if (position == 0) w->raise();
    else w->lower();
}

void Form::SetOpensInBackground(bool background) {
    inBackground_ = background;
    // Shown so, the window asks the window manager not to give it the keyboard; a window
    // manager that keeps the window being worked in on top then maps it below that one.
    window_->setAttribute(Qt::WA_ShowWithoutActivating, background);
}

void Form::Move(double left, double top, double width, double height) {
    checkMovable();
    int x, y, w, h;
    outerPx(x, y, w, h);
    setOuterGeometryPx(pxFromTwips(left, Tpx()), top < 0 ? y : pxFromTwips(top, Tpy()),
                       width < 0 ? w : pxFromTwips(width, Tpx()), height < 0 ? h : pxFromTwips(height, Tpy()));
}

bool Form::SaveImage(const std::string& pngPath) {
    QWidget* w = sub_ ? static_cast<QWidget*>(sub_) : window_;
    if (!w) return false;
    return w->grab().save(QString::fromStdString(pngPath), "PNG");
}

void Form::HandleResize() {
    layoutClient();
    if (!loaded_ || designing_ || unloading_) return;
    int x, y, w, h;
    outerPx(x, y, w, h);
    PixelRect client = ClientRectPx();
    const int now[5] = {WindowState(), w, h, client.right, client.bottom};
    if (std::equal(now, now + 5, lastResize_)) return;
    std::copy(now, now + 5, lastResize_);
    detail::Fire("Form_Resize", [&] { Form_Resize(); });
}

void Form::HandleClose() {
    // A disabled window takes no input, its close box and window menu included.
    if (window_ && !window_->isEnabled()) return;
    Unload(vbFormControlMenu);
}

void Form::HoldBlockedClose() {
    if (!loaded_ || closeHeldByBox_) return;
    closeHeldByBox_ = true;
    detail::Fire("Form_CloseHeld", [&] { Form_CloseHeld(); });
}

void Form::HandleUnblocked() {
    if (closeHeldByBox_ && window_) QTimer::singleShot(0, window_, [this] { closeHeldWhenFree(); });
}

void Form::closeHeldWhenFree() {
    // The code that showed the box may show the next one at once, which blocks the window again
    // and keeps the close held; or it may still be at work, letting events run (a device write):
    // the close waits until that code has returned to the program's own loop.
    if (!closeHeldByBox_ || !window_ || QApplication::activeModalWidget()) return;
    if (detail::InsideDoEvents()) {
        detail::AfterDoEvents([this, window = QPointer<QWidget>(window_)] {
            if (window) closeHeldWhenFree();
        });
        return;
    }
    closeHeldByBox_ = false;
    if (loaded_) HandleClose();
}

namespace detail {

bool HoldCloseOfBlockedWindow(QWidget* top) {
    Form* form = nullptr;
    if (auto* w = dynamic_cast<FormWindow*>(top)) form = w->form();
    if (auto* w = dynamic_cast<FrameWindow*>(top)) form = w->form();
    if (!form) return false;
    form->HoldBlockedClose();
    return true;
}

}  // namespace detail

void Form::PreviewKeyDown(int32_t& keyCode, int32_t shift) {
    if (keyPreview_ && loaded_) detail::Fire("Form_KeyDown", [&] { Form_KeyDown(keyCode, shift); });
}

void Form::PreviewKeyPress(int32_t& keyAscii) {
    if (keyPreview_ && loaded_) detail::Fire("Form_KeyPress", [&] { Form_KeyPress(keyAscii); });
}

bool Form::PressDialogButton(const QKeyEvent* e) {
    if (!loaded_ || (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) return false;
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (!enter && e->key() != Qt::Key_Escape) return false;
    const auto usable = [this](CommandButton* b) {
        return b && b->Widget() && b->Widget()->isEnabled() && b->Widget()->isVisibleTo(window_);
    };
    for (Control* c : controls_) {
        auto* b = dynamic_cast<CommandButton*>(c);
        if (usable(b) && (enter ? b->Default() : b->Cancel())) {
            b->Press();
            return true;
        }
    }
    return false;
}

void Form::HandleKey(QKeyEvent* e) {
    if (!loaded_) return;
    if (PressDialogButton(e)) return;
    int32_t code = KeyCodeOf(e);
    if (code) detail::Fire("Form_KeyDown", [&] { Form_KeyDown(code, ShiftOf(e)); });
    int32_t ascii = KeyAsciiOf(e);
    if (ascii) detail::Fire("Form_KeyPress", [&] { Form_KeyPress(ascii); });
}

void Form::HandleStateChange() { HandleResize(); }

void Form::HandleActivate() {
    if (loaded_) detail::Fire("Form_Activate", [&] { Form_Activate(); });
}

// ---------------------------------------------------------------------------------- MDIForm

MDIForm::MDIForm(std::string name) : Form(std::move(name), MdiFrame) {
    auto* main = static_cast<QMainWindow*>(window_);
    area_ = new QMdiArea(main);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    main->setCentralWidget(area_);
    client_ = area_;
    main->resize(800, 600);
    QObject::connect(area_, &QMdiArea::subWindowActivated, [this](QMdiSubWindow* sub) {
        Form* child = nullptr;
        for (Form* f : children_)
            if (f->sub_ == sub && sub) child = f;
        ChildActivated(child);
    });
    // Ctrl+F4 closes the active child, as its close box does (and, as there, not while it is
    // disabled), wherever in the frame the keyboard is.
    auto* closeChild = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4), main);
    closeChild->setContext(Qt::WindowShortcut);
    QObject::connect(closeChild, &QShortcut::activated, [this] {
        if (Form* child = ActiveForm()) child->HandleClose();
    });
    // Ctrl+F5 brings the active child back to its own size, from its icon or from maximised.
    auto* restoreChild = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F5), main);
    restoreChild->setContext(Qt::WindowShortcut);
    QObject::connect(restoreChild, &QShortcut::activated, [this] {
        if (Form* child = ActiveForm()) RestoreChild(*child);
    });
    g_frame = this;
}

MDIForm::~MDIForm() {
    for (Form* f : children_) f->detachFromFrame();
    children_.clear();
    if (g_frame == this) g_frame = nullptr;
}

MDIForm* MDIForm::Current() { return g_frame; }

Form* MDIForm::ActiveForm() const {
    QMdiSubWindow* sub = area_->activeSubWindow();
    for (Form* f : children_)
        if (sub && f->sub_ == sub) return f;
    return nullptr;
}

std::vector<Form*> MDIForm::ChildForms() const { return children_; }

std::vector<QMdiSubWindow*> MDIForm::arrangedSubWindows() const {
    std::vector<QMdiSubWindow*> subs;
    for (Form* f : children_)
        if (f->sub_ && f->sub_->isVisible() && !(f->sub_->windowState() & Qt::WindowMinimized)) subs.push_back(f->sub_);
    return subs;
}

std::vector<QMdiSubWindow*> MDIForm::iconSubWindows() const {
    std::vector<QMdiSubWindow*> icons;
    for (Form* f : children_)
        if (f->sub_ && f->sub_->isVisible() && (f->sub_->windowState() & Qt::WindowMinimized)) icons.push_back(f->sub_);
    return icons;
}

int MDIForm::lineUpIcons(QSize area) {
    const std::vector<QMdiSubWindow*> icons = iconSubWindows();
    if (icons.empty()) return 0;
    int rowHeight = 0;
    for (QMdiSubWindow* icon : icons) rowHeight = std::max(rowHeight, icon->height());
    int x = 0, y = area.height() - rowHeight;
    for (QMdiSubWindow* icon : icons) {
        if (x > 0 && x + icon->width() > area.width()) {
            x = 0;
            y -= rowHeight;
        }
        icon->move(x, std::max(0, y));
        // Above the windows: no window hides an icon.
        icon->raise();
        x += icon->width();
    }
    return area.height() - std::max(0, y);
}

double MDIForm::IconRowsHeight() const {
    const int bottom = area_->viewport()->height();
    int top = bottom;
    for (QMdiSubWindow* icon : iconSubWindows()) top = std::min(top, icon->y());
    return std::max(0, bottom - top) * Tpy();
}

void MDIForm::RestoreChild(Form& child) {
    QMdiSubWindow* sub = child.sub_;
    if (!sub) return;
    const bool wasIcon = (sub->windowState() & Qt::WindowMinimized) != 0;
    if (sub->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)) sub->showNormal();
    area_->setActiveSubWindow(sub);
    if (wasIcon) keepClearOfIcons(sub);
}

void MDIForm::keepClearOfIcons(QMdiSubWindow* restored) {
    const QSize view = area_->viewport()->size();
    const int icons = lineUpIcons(view);
    if (!icons || (restored->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) return;
    const int limit = view.height() - icons;
    QRect at = restored->geometry();
    if (at.bottom() < limit) return;
    at.moveTop(std::max(0, limit - at.height()));
    if (at.bottom() >= limit) at.setHeight(std::max(restored->minimumHeight(), limit - at.top()));
    restored->setGeometry(at);
}

void MDIForm::Arrange(int32_t arrangement) {
    std::vector<QMdiSubWindow*> subs = arrangedSubWindows();
    if (arrangement == 3 || subs.empty()) {
        lineUpIcons(area_->viewport()->size());
        return;
    }
    // Placed from the client area's corner, which the area shows again first.
    ScrollHome();
    for (QMdiSubWindow* sub : subs)
        if (sub->windowState() & Qt::WindowMaximized) sub->showNormal();
    if (arrangement == 0) {
        // The active child ends on top of the stack.
        QMdiSubWindow* active = area_->activeSubWindow();
        std::stable_partition(subs.begin(), subs.end(), [&](QMdiSubWindow* s) { return s != active; });
    }
    // Children that cannot be made small enough for the area (their least size) reach out of
    // it, and the area shows a scroll bar over its inside: they are then placed again in what
    // the scroll bar leaves, so that none lies under it.
    QSize area = area_->contentsRect().size();
    const int barWidth = area_->verticalScrollBar()->sizeHint().width();
    const int barHeight = area_->horizontalScrollBar()->sizeHint().height();
    for (int pass = 0; pass < 3; ++pass) {
        const int icons = lineUpIcons(area);
        const QRect all = arrangeIn(subs, arrangement, QSize(area.width(), std::max(1, area.height() - icons)));
        QSize inside = area_->contentsRect().size();
        const bool down = all.bottom() >= inside.height(), across = all.right() >= inside.width();
        const bool downAfter = down || (across && all.bottom() >= inside.height() - barHeight);
        const bool acrossAfter = across || (down && all.right() >= inside.width() - barWidth);
        if (downAfter) inside.rwidth() -= barWidth;
        if (acrossAfter) inside.rheight() -= barHeight;
        if (inside == area) break;
        area = inside;
    }
    ScrollHomeWhenAllInside();
}

QRect MDIForm::arrangeIn(const std::vector<QMdiSubWindow*>& subs, int32_t arrangement, QSize area) {
    QRect all;
    if (arrangement == 0) {
        // One title bar (with the frame's top border) down and right for each child; past half
        // the area the stack starts again at the corner, so every child keeps at least half.
        const int step = std::max(subs.front()->contentsMargins().top(), 8);
        const int places = std::max(1, std::min(area.width(), area.height()) / 2 / step);
        for (size_t i = 0; i < subs.size(); ++i) {
            const int at = int(i % size_t(places)) * step;
            const QSize size = subs[i]
                                   ->size()
                                   .boundedTo(QSize(area.width() - at, area.height() - at))
                                   .expandedTo(subs[i]->minimumSize());
            subs[i]->setGeometry(QRect(QPoint(at, at), size));
            subs[i]->raise();
            all |= subs[i]->geometry();
        }
        return all;
    }
    // Along the tiling: heights for 1 (one above the other), widths for 2. Lines of children
    // share the length; as many lines as it takes to give each child its least size.
    const bool stacked = arrangement == 1;
    const int length = stacked ? area.height() : area.width();
    const int breadth = stacked ? area.width() : area.height();
    int least = 1;
    for (QMdiSubWindow* sub : subs) {
        const QSize smallest = sub->minimumSize().expandedTo(sub->minimumSizeHint());
        least = std::max(least, stacked ? smallest.height() : smallest.width());
    }
    const int n = int(subs.size());
    const int perLine = std::clamp(length / least, 1, n);
    const int lines = (n + perLine - 1) / perLine;
    for (int i = 0; i < n; ++i) {
        const int line = i / perLine, place = i % perLine;
        const int inLine = line == lines - 1 ? n - line * perLine : perLine;
        const int a = length * place / inLine, b = length * (place + 1) / inLine;
        const int c = breadth * line / lines, d = breadth * (line + 1) / lines;
        subs[size_t(i)]->setGeometry(stacked ? QRect(c, a, d - c, b - a) : QRect(a, c, b - a, d - c));
        all |= subs[size_t(i)]->geometry();
    }
    return all;
}

void MDIForm::ScrollHome() {
    QScrollBar* across = area_->horizontalScrollBar();
    QScrollBar* down = area_->verticalScrollBar();
    if (across->value() == 0 && down->value() == 0) return;
    across->setValue(0);
    down->setValue(0);
    // The area moves its children to scroll and reconsiders its scroll bars when a child moves,
    // but not for the moves of its own scrolling: it is told that one moved.
    for (Form* f : children_)
        if (f->sub_ && f->sub_->isVisible()) {
            QMoveEvent moved(f->sub_->pos(), f->sub_->pos());
            QCoreApplication::sendEvent(f->sub_, &moved);
            break;
        }
}

void MDIForm::ScrollHomeWhenAllInside() {
    QScrollBar* across = area_->horizontalScrollBar();
    QScrollBar* down = area_->verticalScrollBar();
    // Where the children lie with the area not scrolled: scrolling moves them by its values.
    QRect all;
    for (Form* f : children_)
        if (f->sub_ && f->sub_->isVisible()) all |= f->sub_->geometry();
    all.translate(across->value(), down->value());
    if (all.isNull() || QRect(QPoint(0, 0), area_->contentsRect().size()).contains(all)) ScrollHome();
}

void MDIForm::ChildActivated(Form* child) {
    showMenusOf(child && !child->TopMenus().empty() ? child : this);
    if (child) child->HandleActivate();
}

void MDIForm::showActiveMenus() {
    Form* child = ActiveForm();
    showMenusOf(child && !child->TopMenus().empty() ? child : this);
}

void MDIForm::showMenusOf(Form* form) {
    // The active child's menus take the frame's place, as the platform's MDI frames do. A child
    // can become the active one while it is disabled (Ctrl+Tab walks to it, or it was active
    // when it was disabled): it takes no input, so its menus show greyed and open for nobody,
    // access keys included.
    QMenuBar* bar = MenuBar();
    for (QAction* a : bar->actions()) bar->removeAction(a);
    for (QAction* a : form->topMenuActions_) bar->addAction(a);
    bar->setEnabled(form == this || (form->window_ && form->window_->isEnabled()));
}

Form* MDIForm::OpenerOf(const Form& child) const {
    return std::find(children_.begin(), children_.end(), &child) != children_.end() ? child.opener_ : nullptr;
}

QMdiSubWindow* MDIForm::nextActive(const Form& leaving) const {
    // A child that takes no input (the main window while a download window works) would take
    // the frame's menus with it and leave the user nothing to click: activation goes back to
    // the window the closing one was opened from, or else to the child used last, among those
    // still open, shown and enabled.
    const auto usable = [&](const Form* f) {
        return f && f != &leaving && f->sub_ && f->sub_->isVisible() && f->window_ && f->window_->isEnabled();
    };
    if (usable(leaving.opener_)) return leaving.opener_->sub_;
    const QList<QMdiSubWindow*> used = area_->subWindowList(QMdiArea::ActivationHistoryOrder);
    for (auto it = used.rbegin(); it != used.rend(); ++it)
        for (Form* f : children_)
            if (f->sub_ == *it && usable(f)) return f->sub_;
    return nullptr;
}

void MDIForm::ChildUnloaded(Form* child) {
    std::erase(children_, child);
    // Nobody goes back to a window that has closed.
    for (Form* f : children_)
        if (f->opener_ == child) f->opener_ = nullptr;
    // The closing child leaves the frame only after this; activation moves on while it is still
    // there, so the frame never makes some other child the active one in between.
    if (child->sub_ && area_->activeSubWindow() == child->sub_) {
        if (QMdiSubWindow* next = nextActive(*child)) area_->setActiveSubWindow(next);
    }
    child->opener_ = nullptr;
    if (ActiveForm() == nullptr) showMenusOf(this);
    // Once the child has left, what stays may all fit the area again.
    if (!homeQueued_) {
        homeQueued_ = true;
        QTimer::singleShot(0, area_, [this] {
            homeQueued_ = false;
            ScrollHomeWhenAllInside();
        });
    }
}

bool MDIForm::unloadChildren(int32_t mode) {
    // Every child is asked first; any of them can keep the frame open. Then they unload.
    auto children = children_;
    for (Form* child : children) {
        int32_t cancel = 0;
        detail::Fire("Form_QueryUnload", [&] { child->Form_QueryUnload(cancel, mode); });
        if (cancel != 0) return false;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (!(*it)->unload(mode, false)) return false;
    return true;
}

void MDIForm::AfterUnload() {}

}  // namespace forms
