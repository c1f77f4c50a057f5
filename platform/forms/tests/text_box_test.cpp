// Text boxes: their text and selection, the control characters they hold but do not show, and
// what they give the clipboard.
#include "forms/tests/every_control.h"
#include "tests/test_support.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

using namespace forms;
using formstest::frmEverything;

TEST_F(FormsTest, TextBoxCountsCrLfAndAppendsThroughSelText) {
    // The same whether the box shows or is hidden (a hidden box leaves its widget alone until it
    // is shown, and must then show what it was given).
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        frmEverything f;
        f.Show();
        TextBox& t = f.txtLog;
        t.Visible = !hidden;
        int changes = 0;
        t.Change = [&] { ++changes; };
        t.Text = "one\r\ntwo";
        EXPECT_EQ(changes, 1);
        t.SelStart = int32_t(t.Text().size());
        t.SelText = "\r\nthree";
        EXPECT_EQ(t.Text(), "one\r\ntwo\r\nthree");
        EXPECT_EQ(t.SelStart(), 15);
        EXPECT_EQ(changes, 2);
        t.SelStart = 5;
        t.SelLength = 3;
        EXPECT_EQ(t.SelText(), "two");
        t.SelText = "2";
        EXPECT_EQ(t.Text(), "one\r\n2\r\nthree");
        t.SelStart = 0;
        t.SelLength = 3;
        EXPECT_EQ(user::GetWindowText(t.hWnd()), "one\r\n2\r\nthree");

        t.Visible = true;
        auto* edit = qobject_cast<QPlainTextEdit*>(t.Widget());
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->toPlainText().toStdString(), "one\n2\nthree");
        EXPECT_EQ(edit->textCursor().selectedText().toStdString(), "one");
        EXPECT_EQ(t.SelText(), "one");
        // Windows-1252 texts survive the widget.
        t.Text = "caf\xE9 \x80";
        EXPECT_EQ(t.Text(), "caf\xE9 \x80");
        f.Unload();
    }
}

// A console echoes an arrow key as ESC [ A: the box keeps the escape in its text, and shows it as
// nothing (not as a missing-glyph box), as it shows every control character it does not act on.
// An edit the user makes in the widget leaves those characters in the text.
TEST_F(FormsTest, ATextBoxShowsNoGlyphForAControlCharacterItDoesNotActOn) {
    frmEverything f;
    f.Show();
    for (TextBox* box : {&f.txtLog, &f.txtName}) {
        SCOPED_TRACE(box->Name);
        QWidget* w = box->Widget();
        auto* edit = qobject_cast<QPlainTextEdit*>(w);
        auto* line = qobject_cast<QLineEdit*>(w);
        ASSERT_TRUE(edit || line);
        QWidget* face = edit ? edit->viewport() : w;
        const auto picture = [&](const std::string& text) {
            box->Text = text;
            w->clearFocus();
            DoEvents();
            return face->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        const std::string controls = "> \x1b[A\x03\x7f\x81\x1b[D";
        EXPECT_TRUE(picture(controls) == picture("> [A[D"));
        EXPECT_FALSE(picture(controls) == picture("> [A [D"));  // the pictures do tell texts apart
        picture(controls);
        EXPECT_EQ(box->Text(), controls);
        int changes = 0;
        box->Change = [&] { ++changes; };
        if (edit) {
            QTextCursor c = edit->textCursor();
            c.movePosition(QTextCursor::End);
            c.insertText("z");
            c.setPosition(1);
            c.deletePreviousChar();
        } else {
            line->end(false);
            line->insert("z");
            line->home(false);
            line->del();
        }
        EXPECT_EQ(box->Text(), " \x1b[A\x03\x7f\x81\x1b[Dz");
        EXPECT_EQ(changes, 2);
        box->Change = nullptr;
    }
    f.Unload();
}

// What leaves a box for the clipboard is the text it holds, not what it shows: the control
// characters it shows as nothing go out as themselves, by the copy and cut keys, by its context
// menu's Copy, and after its Select All.
TEST_F(FormsTest, CopyingFromATextBoxGivesTheClipboardTheControlCharactersItHolds) {
    frmEverything f;
    f.Show();
    const auto key = [](QWidget* w, Qt::Key k, char typed) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::ControlModifier, QString(QChar(typed)));
        QApplication::sendEvent(w, &press);
    };
    const auto menu = [](QWidget* w, std::initializer_list<const char*> items) {
        for (const char* item : items) {  // the menu opened once for each, as a user does
            std::unique_ptr<QMenu> m;
            if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) m.reset(edit->createStandardContextMenu());
            else m.reset(qobject_cast<QLineEdit*>(w)->createStandardContextMenu());
            const auto actions = m->actions();
            const auto action = std::find_if(actions.begin(), actions.end(), [&](QAction* a) {
                return a->text().remove('&').section('\t', 0, 0) == QLatin1String(item);
            });
            ASSERT_NE(action, actions.end()) << item;
            (*action)->trigger();
        }
    };
    struct Way {
        const char* name;
        std::function<void(QWidget*)> act;
        bool all;  // the whole text goes
        bool cut;
    };
    const Way ways[] = {
        {"Ctrl+C", [&](QWidget* w) { key(w, Qt::Key_C, '\x03'); }, false, false},
        {"Copy from the menu", [&](QWidget* w) { menu(w, {"Copy"}); }, false, false},
        {"Select All, then Copy from the menu", [&](QWidget* w) { menu(w, {"Select All", "Copy"}); }, true, false},
        {"Ctrl+X", [&](QWidget* w) { key(w, Qt::Key_X, '\x18'); }, false, true},
    };
    for (TextBox* box : {&f.txtLog, &f.txtName}) {
        const bool multi = box->MultiLineMode();
        // A multi-line box gives out its line ends as the widget has them.
        const std::string text = multi ? "> \x1b[A\x03 ok\x7f\r\nnext \x81" : "> \x1b[A\x03 ok\x7f next \x81";
        const std::string given = multi ? "> \x1b[A\x03 ok\x7f\nnext \x81" : text;
        for (const Way& way : ways) {
            SCOPED_TRACE(box->Name + ": " + way.name);
            box->Text = text;
            box->SelStart = 2;
            box->SelLength = 6;  // ESC [ A ^C " o"
            Clipboard::Clear();
            way.act(box->Widget());
            DoEvents();
            EXPECT_EQ(Clipboard::GetText(), way.all ? given : text.substr(2, 6));
            EXPECT_EQ(box->Text(), way.cut ? text.substr(0, 2) + text.substr(8) : text);
        }
    }
    f.Unload();
}

// A single-line box given a text longer than it shows has its caret at the start, and shows the
// beginning of the text.
TEST_F(FormsTest, ATextGivenToASingleLineBoxShowsItsBeginning) {
    frmEverything f;
    f.Show();
    f.txtName.Text = "Node=1  Handle=63  GUID=00 11 22 33 44 55 66 77  State=bootloader running";
    auto* line = qobject_cast<QLineEdit*>(f.txtName.Widget());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->cursorPosition(), 0);
    EXPECT_EQ(f.txtName.SelStart(), 0);
    f.Unload();
}

}  // namespace
