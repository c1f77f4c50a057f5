// What the window tests share: a window holding one control of every kind, and the number of the
// run-time error a piece of code raises.
#pragma once

#include "forms/forms.h"
#include "vbrt/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace formstest {

using namespace forms;

// The number of the run-time error `fn` raises; 0 when it raises none.
inline int errorNumber(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const vb::Error& e) {
        return e.Number();
    }
    return 0;
}

// A window holding one control of every kind, written the way the program's windows are.
class frmEverything : public Form {
public:
    frmEverything() : Form("frmEverything") {}

    Menu mnuFile{this, "mnuFile", "&File"};
    Menu mnuFileOpen{&mnuFile, "mnuFileOpen", "&Open..."};
    Menu mnuFileSep{&mnuFile, "mnuFileSep", "-"};
    Menu mnuFileExit{&mnuFile, "mnuFileExit", "E&xit"};
    Label lblTitle{this, "lblTitle"};
    TextBox txtName{this, "txtName"};
    TextBox txtLog{this, "txtLog", TextBox::MultiLine | TextBox::VerticalScroll};
    CommandButton cmdOK{this, "cmdOK"};
    Frame fraOptions{this, "fraOptions"};
    CheckBox chkVerbose{&fraOptions, "chkVerbose"};
    OptionButton optFast{&fraOptions, "optSpeed", 0};
    OptionButton optSlow{&fraOptions, "optSpeed", 1};
    ComboBox cmbPort{this, "cmbPort"};
    ListBox lstFiles{this, "lstFiles"};
    MSFlexGrid mfgDevices{this, "mfgDevices"};
    TreeView trvRom{this, "trvRom"};
    ListView lvwPackages{this, "lvwPackages"};
    RichTextBox RTB1{this, "RTB1"};
    ProgressBar pgbDownload{this, "pgbDownload"};
    Image imgLogo{this, "imgLogo"};
    DriveListBox Drive1{this, "Drive1"};
    DirListBox Dir1{this, "Dir1"};
    FileListBox File1{this, "File1"};
    WebBrowser WebBrowser1{this, "WebBrowser1"};
    Timer tmrPoll{this, "tmrPoll"};
    CommonDialog CommonDialog1{this, "CommonDialog1"};

    int loads = 0, unloads = 0, resizes = 0, cmdOKClicks = 0;
    int cancelUnload = 0;
    std::vector<std::string> changes;

protected:
    void Form_Design() override {
        Caption = "Everything";
        Move(0, 0, 9000, 7005);
        lblTitle.Move(120, 120, 3000, 300);
        lblTitle.Caption = "Devices";
        txtName.Move(120, 480, 3000, 300);
        txtLog.Move(120, 900, 3000, 1500);
        cmdOK.Move(3300, 120, 1200, 375);
        cmdOK.Caption = "&OK";
        fraOptions.Move(3300, 600, 2400, 1500);
        chkVerbose.Move(120, 240, 2000, 300);
        cmbPort.Move(6000, 120, 2000, 315);
        mfgDevices.Move(120, 2500, 5000, 1500);
        tmrPoll.Interval = 0;
    }
    void Form_Load() override {
        ++loads;
        cmdOK.Click = [this] { ++cmdOKClicks; };
        txtName.Change = [this] { changes.push_back(txtName.Text); };
    }
    void Form_Unload(int32_t& Cancel) override {
        ++unloads;
        Cancel = cancelUnload;
        // Unloading again from inside the unload does nothing.
        EXPECT_TRUE(Unload());
    }
    void Form_Resize() override { ++resizes; }
};

}  // namespace formstest
