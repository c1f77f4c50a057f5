// Plumbing shared by the window layer's sources; not for windows.
#pragma once

#include "vbrt/error.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

class QColor;
class QObject;
class QString;
class QWidget;

namespace forms::detail {

// Texts of the programs are 8-bit Windows-1252; the widgets hold Unicode.
QString ToQ(const std::string& text);
std::string FromQ(const QString& text);
// Multi-line texts keep their lines apart with CR LF, as the programs write and count them; a
// text widget holds plain line feeds.
std::string CrLfToLf(std::string text);
std::string LfToCrLf(const std::string& text);

// A widget's font family, as a window or control's FontName reads and writes it ("Courier New"
// asks for a fixed-pitch face where the family itself is not installed).
std::string FontName(const QWidget* widget);
void SetFontName(QWidget* widget, const std::string& name);
// A widget's font size in points, as a control's FontSize reads and writes it: points measure
// the em, as a point size does here (a height in pixels names the cell: LogicalFont). A size of
// 0 or less sets the design font's 8.25.
double FontSize(const QWidget* widget);
void SetFontSize(QWidget* widget, double points);

// How far apart two colours are for a reader: 1 for the same colour, 21 for black on white.
double Contrast(const QColor& a, const QColor& b);
// `text`, or the nearest colour on its way to black (or white, on a dark background) that reads
// on `background`. Text wants a contrast of at least 4.5; the pen aims at 6, since the strokes of
// a small font, drawn smoothed, come out lighter than the pen.
QColor ReadableOn(const QColor& text, const QColor& background);
// Gives disabled labels, frames' captions and buttons text that reads on their background.
void MakeDisabledTextReadable();

void InstallDesktopPresenter();
// While a request to end runs, nobody answers a box: the presenter answers at once.
bool EndUnderWay();
// Once the display has gone, no box can be shown: the presenter answers at once.
bool DisplayGone();
// Answers every message, input and file box that is open as nobody can answer it.
void CloseOpenDialogs();
// An object living on the user-interface thread, for work handed over from other threads.
QObject* GuiTarget();
// The count of loaded forms, which the main loop runs on: a form counts itself in when it
// loads and out when it unloads (or is destroyed loaded), then tells the loop, which ends once
// none is left.
// The window manager asked `top` (a form's top-level window) to close while a modal box blocks
// it: its form holds the close until the box has gone. False: not a form's window.
bool HoldCloseOfBlockedWindow(QWidget* top);
// Hears the window manager's close requests that the window system drops for a window a modal
// box blocks (on X only), so that they are held instead.
void InstallBlockedCloseWatch();
// Whether a DoEvents runs (code at work lets events run), as against the program's own loop or
// a box's.
bool InsideDoEvents();
// Runs `fn` from the event loop once the outermost DoEvents has returned.
void AfterDoEvents(std::function<void()> fn);
void FormLoaded();
void FormUnloaded();
void FormLoadedCountChanged();
void ReportUnhandled(const std::string& where, const std::string& what);

// Marks the time an event handler of the program runs (see DoEvents): the window system's
// report of a broken display, should it come from an event loop the handler runs, never returns
// past the handler's own frames.
class HandlerScope {
public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    void* saved_;
};

// Runs an event handler; nothing it throws reaches the event loop.
template <class Fn>
void Fire(const char* where, Fn&& fn) {
    const HandlerScope scope;
    try {
        fn();
    } catch (const vb::Error& e) {
        ReportUnhandled(where, "Error #" + std::to_string(e.Number()) + ": " + e.Description());
    } catch (const std::exception& e) {
        ReportUnhandled(where, e.what());
    } catch (...) {
        ReportUnhandled(where, "unknown error");
    }
}

// Runs an event handler when one is set.
inline void FireIfSet(const char* where, const std::function<void()>& fn) {
    if (fn) Fire(where, fn);
}

// Run-time error 380: a value the property does not take.
[[noreturn]] inline void RaiseInvalidValue() { vb::Raise(380, "forms", "Invalid property value"); }

}  // namespace forms::detail
