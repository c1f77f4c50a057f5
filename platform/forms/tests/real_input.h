// A person's mouse and window manager on the X server a window test runs on (scripts/xvfb_test):
// the events come from the server, as a user's do, and travel the whole way through the window
// system to the widgets. For what only real input shows: a close box that unloads its window
// from inside the click, a click on a grid row that scrolls it, a scroll bar dragged, a wheel
// turned sideways.
#pragma once

#include <QPoint>
#include <QSize>
#include <QStyle>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <string>

namespace formstest {

class RealInput {
public:
    // Opens a connection of its own to the display the program uses (the desktop application must
    // be running). Its clicks are single clicks, however soon one follows another.
    RealInput();
    ~RealInput();
    RealInput(const RealInput&) = delete;
    RealInput& operator=(const RealInput&) = delete;

    // Whether the display and its test extension (fake input) are there.
    bool Ready() const { return display_ != nullptr; }

    // Moves the pointer to `global` (screen pixels), lets the program see it arrive there, then
    // presses and releases a button on it (1 the left, 3 the right).
    void Click(QPoint global, unsigned button = 1);
    // Asks a top-level window to close as a window manager's close box does.
    void CloseWindow(const QWidget& window);
    // Sizes a top-level window's client area to `size` (pixels) as a window manager does when a
    // person drags its border: the server resizes the window and tells the program.
    void ResizeWindow(const QWidget& window, QSize size);

    // Presses the left button on `from`, moves the pointer to `to` in steps, the program seeing
    // each move, and lets the button go there.
    void Drag(QPoint from, QPoint to);
    // Turns the wheel at `global` by `clicks` notches, with Shift held when `shift` is set. A
    // sideways wheel (a tilted wheel, a touchpad's sideways stroke) turns left or right.
    enum class Turn { Up, Down, Left, Right };
    void Wheel(QPoint global, Turn turn, int clicks = 1, bool shift = false);

    // Presses the keys of `keysyms` (X key symbols: XK_Alt_L, 'w' ...) one after the other,
    // holding each down, then lets them go in the opposite order: a chord such as Alt+W, or a
    // single key. The keys go to the window that has the keyboard.
    void Chord(std::initializer_list<unsigned long> keysyms);
    // Presses and lets go the key named `keysym` (the X name: "Escape", "Return", "Up", "h"), as
    // a person types it on the window that has the keyboard, and lets the program see it.
    void Key(const char* keysym);
    // Types each character of `text` (letters, digits, blanks) with its key.
    void Type(const std::string& text);
    // Gives a top-level window the keyboard, as a window manager does with a window it shows.
    void Focus(const QWidget& window);

    // Lets the program handle everything the server has for it: the server has handled all sent
    // so far, and the program's events have run (in rounds, as one event leads to another).
    void Settle(int rounds = 3);
    // Settles until `done` holds, at most `rounds` times; whether it holds.
    bool SettleUntil(const std::function<bool()>& done, int rounds = 200);

private:
    void* display_ = nullptr;  // the X display connection
};

// Where the close box of an MDI sub-window's title bar is, in screen pixels: its centre, as the
// sub-window's style places it.
QPoint CloseBoxOf(const QWidget& subWindow);
// The minimise box, likewise; and any button of the title bar.
QPoint MinimiseBoxOf(const QWidget& subWindow);
QPoint TitleBarButtonOf(const QWidget& subWindow, QStyle::SubControl button);

}  // namespace formstest
