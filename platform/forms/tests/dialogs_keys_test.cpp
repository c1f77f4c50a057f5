// Dialogs and the keyboard: message and input boxes through the presenter, the common dialog, a
// modal form, the form's key preview, and Enter and Esc as a dialog box takes them.
#include "forms/tests/every_control.h"
#include "tests/test_support.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace forms;
using formstest::errorNumber;
using formstest::frmEverything;

TEST_F(FormsTest, DialogsGoThroughThePresenter) {
    ScriptedPresenter scripted;
    ScopedPresenter use(scripted);
    App().Title = "Imagelift";
    scripted.AnswerMessage(vbYes);
    scripted.AnswerInput(std::string("  support@example.com "));
    EXPECT_EQ(MsgBox("Add one?", vbYesNo + vbQuestion), vbYes);
    EXPECT_EQ(InputBox("Enter the address:", "Support E-mail"), "  support@example.com ");
    EXPECT_EQ(InputBox("Again?"), "");  // nothing scripted: cancelled
    ASSERT_EQ(scripted.asked().size(), 3u);
    EXPECT_EQ(scripted.asked()[0].title, "Imagelift");  // an empty title is the program's
    EXPECT_EQ(scripted.asked()[0].buttons, vbYesNo + vbQuestion);
    EXPECT_EQ(scripted.asked()[1].title, "Support E-mail");
    EXPECT_EQ(scripted.unscripted(), 1);

    frmEverything f;
    f.Show();
    scripted.AnswerFile("/tmp/rom");
    f.CommonDialog1.DefaultExt = "txt";
    f.CommonDialog1.ShowSave();
    EXPECT_EQ(f.CommonDialog1.FileName, "/tmp/rom.txt");
    f.CommonDialog1.ShowSave();  // cancelled
    EXPECT_EQ(f.CommonDialog1.FileName, "");
    f.CommonDialog1.CancelError = true;
    EXPECT_EQ(errorNumber([&] { f.CommonDialog1.ShowOpen(); }), 32755);

    Clipboard::SetText("0A 3C");
    EXPECT_EQ(Clipboard::GetText(), "0A 3C");
    f.Unload();
}

TEST_F(FormsTest, WithoutADisplayDialogsAnswerAtOnce) {
    // Nobody can answer on the offscreen platform: the question is told and answered as
    // unattended instead of waiting for ever.
    EnsureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_EQ(MsgBox("Overwrite?", vbYesNo), vbNo);
    EXPECT_EQ(MsgBox("Done."), vbOK);
    EXPECT_EQ(InputBox("Enter the address:", "Support E-mail", "x"), "");
    frmEverything f;
    f.Show();
    f.CommonDialog1.ShowOpen();
    EXPECT_EQ(f.CommonDialog1.FileName, "");
    f.Unload();
}

TEST_F(FormsTest, AModalDialogRunsPostedMessagesUntilItCloses) {
    class frmAbout : public Form {
    public:
        frmAbout() : Form("frmAbout") {}
        int queries = 0;

    protected:
        void Form_QueryUnload(int32_t&, int32_t UnloadMode) override {
            ++queries;
            EXPECT_EQ(UnloadMode, vbFormControlMenu);
        }
    };
    frmAbout about;
    about.Load();
    // Closing through the window's message, as another thread or program would.
    user::PostMessage(about.hWnd(), user::WM_CLOSE, 0, 0);
    QTimer lost;  // ends the dialog only if the message were lost
    lost.setSingleShot(true);
    QObject::connect(&lost, &QTimer::timeout, [&] { about.Hide(); });
    lost.start(10000);
    about.Show(vbModal);
    EXPECT_FALSE(about.IsLoaded());
    EXPECT_EQ(about.queries, 1);
}

TEST_F(FormsTest, KeyPreviewSeesKeysBeforeTheControl) {
    class frmKeys : public Form {
    public:
        frmKeys() : Form("frmKeys") {}
        TextBox Text1{this, "Text1"};
        std::vector<std::string> seen;

    protected:
        void Form_Design() override { KeyPreview = true; }
        void Form_Load() override {
            Text1.KeyPress = [this](int32_t& k) {
                seen.push_back("control " + std::to_string(k));
                if (k == 22) k = 0;  // no paste
            };
        }
        void Form_KeyPress(int32_t& KeyAscii) override {
            seen.push_back("form " + std::to_string(KeyAscii));
            if (KeyAscii == 'x') KeyAscii = 0;  // swallowed
            if (KeyAscii == 'b') KeyAscii = 'B';  // typed as another character
        }
    };
    frmKeys f;
    f.Show();
    for (auto [key, text, mods] : {std::tuple{Qt::Key_A, "a", Qt::NoModifier}, {Qt::Key_X, "x", Qt::NoModifier},
                                   {Qt::Key_V, "\x16", Qt::ControlModifier}, {Qt::Key_B, "b", Qt::NoModifier}}) {
        QKeyEvent press(QEvent::KeyPress, key, mods, QString::fromLatin1(text));
        QApplication::sendEvent(f.Text1.Widget(), &press);
    }
    const std::vector<std::string> expected = {"form 97", "control 97", "form 120", "form 22",
                                               "control 22", "form 98", "control 66"};
    EXPECT_EQ(f.seen, expected);
    EXPECT_EQ(f.Text1.Text(), "aB");
    f.Unload();
}

// Enter and Esc as a dialog box takes them: Esc presses the cancel button and Enter the default
// one, wherever the focus is, before the control sees the key. A disabled or hidden default
// button leaves the key to the control.
TEST_F(FormsTest, EnterPressesTheDefaultButtonAndEscTheCancelButton) {
    class frmDialog : public Form {
    public:
        frmDialog() : Form("frmDialog") {
            cmdOK.Click = [this] { pressed.push_back("OK"); };
            cmdCancel.Click = [this] { pressed.push_back("Cancel"); };
            cmdOther.Click = [this] { pressed.push_back("Other"); };
            Text1.KeyPress = [this](int32_t& k) { pressed.push_back("key " + std::to_string(k)); };
        }
        TextBox Text1{this, "Text1"};
        CommandButton cmdOK{this, "cmdOK"};
        CommandButton cmdCancel{this, "cmdCancel"};
        CommandButton cmdOther{this, "cmdOther"};
        std::vector<std::string> pressed;

    protected:
        void Form_Design() override {
            cmdOK.Default = true;
            cmdCancel.Cancel = true;
        }
    };
    struct Case {
        const char* name;
        Qt::Key key;
        const char* text;
        std::function<QWidget*(frmDialog&)> target;
        std::function<void(frmDialog&)> prepare;
        std::vector<std::string> pressed;
    };
    const auto text = [](frmDialog& f) { return f.Text1.Widget(); };
    const auto form = [](frmDialog& f) { return f.WindowWidget(); };
    const auto nothing = [](frmDialog&) {};
    const Case cases[] = {
        {"Enter in a text box", Qt::Key_Return, "\r", text, nothing, {"OK"}},
        {"keypad Enter on the form", Qt::Key_Enter, "\r", form, nothing, {"OK"}},
        {"Esc in a text box", Qt::Key_Escape, "\x1b", text, nothing, {"Cancel"}},
        {"Esc on the form", Qt::Key_Escape, "\x1b", form, nothing, {"Cancel"}},
        {"Enter on another button", Qt::Key_Return, "\r", [](frmDialog& f) { return f.cmdOther.Widget(); }, nothing,
         {"OK"}},
        {"Enter with the default button disabled", Qt::Key_Return, "\r", text,
         [](frmDialog& f) { f.cmdOK.Enabled = false; }, {"key 13"}},
        {"Esc with the cancel button hidden", Qt::Key_Escape, "\x1b", text,
         [](frmDialog& f) { f.cmdCancel.Visible = false; }, {"key 27"}},
        {"a plain key", Qt::Key_A, "a", text, nothing, {"key 97"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frmDialog f;
        f.Show();
        c.prepare(f);
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, QString::fromLatin1(c.text));
        QApplication::sendEvent(c.target(f), &press);
        EXPECT_EQ(f.pressed, c.pressed);
        f.Unload();
    }
}

}  // namespace
