#include <gtest/gtest.h>

#include <map>
#include <set>

#include "clock/clock.h"
#include "setup/update_steps.h"

namespace setup {
namespace {

int64_t NowMs() { return clk::Current().Counter() / (clk::kCounterFrequency / 1000); }

// How a faked downloader run behaves, in milliseconds after its start.
struct FakeRun {
    int64_t captionFrom = 1000;
    int64_t captionUntil = 5000;
    int64_t processUntil = 5200;
    std::string status;  // written when the process ends; empty: no status file
};

std::string OkLine(const std::string& message) { return "00:00:01.000, TRACE, basAutomation, " + message + "\r\n"; }

class FakeMachine : public UpdateEnvironment, public UpdateView {
public:
    std::set<std::string> files{kDownloaderApp};
    std::vector<FakeRun> script;  // one per run, in order
    std::vector<std::string> commandLines, messages;
    int32_t progress = 0;
    std::string text;
    bool timer = false, finishOffered = false;
    int lockedRenames = 0;  // the rename back fails this often (the file is still in use)

    struct Started {
        int64_t start;
        FakeRun run;
        bool wrote = false;
    };
    std::map<int64_t, Started> processes;

    void Advance() {
        for (auto& [pid, p] : processes)
            if (!p.wrote && NowMs() >= p.start + p.run.processUntil) {
                p.wrote = true;
                if (!p.run.status.empty()) files.insert(kStatusFile), statusText = p.run.status;
            }
    }
    std::string statusText;

    bool CaptionWindowExists() override {
        Advance();
        for (auto& [pid, p] : processes)
            if (NowMs() >= p.start + p.run.captionFrom && NowMs() < p.start + p.run.captionUntil) return true;
        return false;
    }
    bool HiddenWindowExists() override { return anyRunning(); }
    bool MoveFile(const std::string& from, const std::string& to) override {
        if (!files.count(from) || files.count(to)) return false;
        if (from == kDownloaderExe && (anyRunning() || lockedRenames-- > 0)) return false;
        files.erase(from);
        files.insert(to);
        return true;
    }
    bool DeleteFile(const std::string& path) override { return files.erase(path) > 0; }
    // Another run (not started by the update) holds the status file from one time until another.
    int64_t heldFrom = 0, heldUntil = -1;
    std::string blocked;  // what stands at the status file's name for good, when anything
    StatusFileClear ClearStatusFile(std::string& detail) override {
        if (!blocked.empty()) {
            detail = blocked;
            return StatusFileClear::Blocked;
        }
        if (NowMs() >= heldFrom && NowMs() < heldUntil) {
            detail = "process 4242 (Imagelift.app)";
            return StatusFileClear::Held;
        }
        files.erase(kStatusFile);
        return StatusFileClear::Cleared;
    }
    int64_t StartProcess(const std::string& commandLine) override {
        commandLines.push_back(commandLine);
        if (!files.count(kDownloaderExe) || commandLines.size() > script.size()) return 0;
        const int64_t pid = 100 + int64_t(commandLines.size());
        processes[pid] = {NowMs(), script[commandLines.size() - 1]};
        return pid;
    }
    bool ProcessRunning(int64_t pid) override {
        Advance();
        auto it = processes.find(pid);
        return it != processes.end() && NowMs() < it->second.start + it->second.run.processUntil;
    }
    std::optional<std::string> ReadStatusFile() override {
        Advance();
        if (!files.count(kStatusFile)) return std::nullopt;
        return statusText;
    }
    void ShowMessage(const std::string& t) override { messages.push_back(t); }
    void Log(const std::string& line) override { logged.push_back(line); }
    std::vector<std::string> logged;
    uint16_t NextRandom() override { return 0x7ABC; }

    int32_t ProgressPos() override { return progress; }
    void SetProgressPos(int32_t pos) override { progress = pos; }
    void SetMessage(const std::string& t) override { text = t; }
    void StartTimer() override { timer = true; }
    void StopTimer() override { timer = false; }
    void OfferFinish() override { finishOffered = true; }
    // The caption windows seen, by run, when the dialog came over them.
    std::vector<size_t> keptInView;
    void KeepInView() override { keptInView.push_back(commandLines.size()); }

    bool anyRunning() {
        for (auto& [pid, p] : processes)
            if (NowMs() < p.start + p.run.processUntil) return true;
        return false;
    }
};

class UpdateStepsTest : public ::testing::Test {
protected:
    // Ticks every 100 ms while the timer runs, at most `limitMs` of clock time.
    void RunTimer(int64_t limitMs = 30 * 60 * 1000) {
        const int64_t end = NowMs() + limitMs;
        while (m.timer && !steps.Finished() && NowMs() < end) {
            clock.Advance(100);
            steps.Tick();
        }
    }
    clk::ManualClock clock;
    clk::ScopedClock scoped{clock};
    FakeMachine m;
    UpdateSteps steps{m, m};
};

const std::string kDownloadOk = OkLine(kDownloadSuccessLine);
const std::string kGuidOk = OkLine(kGuidSuccessLine);

TEST_F(UpdateStepsTest, BothRunsInOrderThenFinish) {
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    m.files.insert(kAccessLog);
    steps.Begin();
    EXPECT_EQ(m.text, kWaitText);
    RunTimer();
    ASSERT_TRUE(steps.Finished());
    EXPECT_EQ(m.commandLines, (std::vector<std::string>{kDownloadCommandLine, ".\\Imagelift.exe /G 0A3C7E10 00017ABC"}));
    EXPECT_FALSE(steps.Failed());
    EXPECT_EQ(m.text, kCompletedText);
    EXPECT_EQ(m.progress, 1000);
    EXPECT_TRUE(m.finishOffered);
    EXPECT_TRUE(m.files.count(kDownloaderApp));
    EXPECT_FALSE(m.files.count(kDownloaderExe));
    EXPECT_FALSE(m.files.count(kAccessLog));
    EXPECT_TRUE(m.messages.empty());
    // The dialog came over each run's window once it showed.
    EXPECT_EQ(m.keptInView, (std::vector<size_t>{1, 2}));
}

// The downloader left as ".\Imagelift.exe" by an update that ended during a run is renamed back
// when the dialog opens, and the update then runs; where it is in its place (or missing) nothing
// moves.
TEST_F(UpdateStepsTest, ADownloaderLeftRenamedIsRenamedBackAndTheUpdateRuns) {
    const struct {
        const char* name;
        std::set<std::string> files, after;
        bool recovered;
    } cases[] = {
        {"left renamed", {kDownloaderExe}, {kDownloaderApp}, true},
        {"in its place", {kDownloaderApp}, {kDownloaderApp}, false},
        {"both", {kDownloaderApp, kDownloaderExe}, {kDownloaderApp, kDownloaderExe}, false},
        {"missing", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        machine.files = c.files;
        UpdateSteps recovering{machine, machine};
        EXPECT_EQ(recovering.RecoverInterruptedUpdate(), c.recovered);
        EXPECT_EQ(machine.files, c.after);
        EXPECT_EQ(machine.logged, c.recovered ? std::vector<std::string>{kRecoveredText} : std::vector<std::string>{});
    }

    m.files = {kDownloaderExe};
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    ASSERT_TRUE(steps.RecoverInterruptedUpdate());
    steps.Begin();
    RunTimer();
    ASSERT_TRUE(steps.Finished());
    EXPECT_FALSE(steps.Failed());
    EXPECT_TRUE(m.messages.empty()) << m.messages.front();
    EXPECT_EQ(m.files, (std::set<std::string>{kDownloaderApp, kStatusFile}));
}

TEST(RunSucceeded, SuccessLineAndNoLineOfFailure) {
    const std::string ok = "00:00:08.301, USER, basAutomation, Successfully programmed new bootloader firmware image.\r\n";
    const struct {
        std::string text;
        bool succeeded;
    } cases[] = {
        {ok, true},
        {"", false},
        {"00:00:01.000, USER, basApp, Started\r\n", false},
        // A bus reset cut the bus layer's scan short; the run went on and succeeded.
        {"00:00:04.301, ERROR, bas1394, VdevBusResetHandler call failed, code -1(0xFFFFFFFF)\r\n" + ok, true},
        {ok + "00:00:09.000, ERROR, basBootloader, Operation aborted due to hardware incompatibility\r\n", false},
        {"00:00:02.000, ERROR, basAutomation, Failed to Download Image.\r\n" + ok, false},
        {ok + "00:00:09.000, FATAL, basApp, Out of memory\r\n", false},
        {"no fields at all\nSuccessfully programmed new bootloader firmware image.", true},
    };
    for (const auto& c : cases) EXPECT_EQ(RunSucceeded(c.text, kDownloadSuccessLine), c.succeeded) << c.text;
    EXPECT_FALSE(RunSucceeded(ok, kGuidSuccessLine));
}

TEST_F(UpdateStepsTest, FailedOrMissingStatusSkipsTheGuidRunAndStillFinishes) {
    const std::string tooMany =
        "There are 21 targets on the 1394 bus that are compatible with firmware downloading from this application.  "
        "Cannot proceed.";
    const struct {
        std::string status, cause;  // the cause the dialog adds below the failure text
    } cases[] = {
        {std::string(), ""},
        {OkLine("started"), ""},
        {kDownloadOk + "00:00:02.000, ERROR, basAutomation, Error #5\r\n", "Error #5"},
        {kDownloadOk + "00:00:02.000, FATAL, x, y\r\n", "y"},
        {"00:00:03.000, ERROR, basAutomation, " + tooMany + "\r\n", tooMany},
    };
    for (const auto& [status, cause] : cases) {
        FakeMachine fresh;
        fresh.script = {{.status = status}, {.status = kGuidOk}};
        UpdateSteps s(fresh, fresh);
        s.Begin();
        const int64_t end = NowMs() + 60000;
        while (fresh.timer && !s.Finished() && NowMs() < end) clock.Advance(100), s.Tick();
        EXPECT_TRUE(s.Failed()) << status;
        EXPECT_EQ(fresh.commandLines.size(), 1u) << status;
        // The failure's own text stays; the status file's cause comes below it.
        EXPECT_EQ(fresh.text, cause.empty() ? std::string(kFailedText) : kFailedText + std::string("\n") + cause);
        EXPECT_TRUE(fresh.finishOffered);
        EXPECT_TRUE(fresh.files.count(kDownloaderApp));
    }
}

TEST(FailureCause, TheLastLineThatFailedTheRunElseTheLastError) {
    const std::string busError = "00:00:04.301, ERROR, bas1394, VdevBusResetHandler call failed, code -1\r\n";
    const struct {
        std::string text, cause;
    } cases[] = {
        {"", ""},
        {OkLine("nothing"), ""},
        // The bus layer's own errors name the cause only where nothing failed the run.
        {busError, "VdevBusResetHandler call failed, code -1"},
        {"00:00:02.000, ERROR, basBootloader, Operation aborted, hardware, incompatible\r\n" + busError,
         "Operation aborted, hardware, incompatible"},
        {"00:00:01.000, ERROR, basAutomation, first\r\n00:00:02.000, ERROR, basAutomation, second\n", "second"},
        {"00:00:01.000, ERROR, basAutomation, " + std::string(1000, 'x') + "\r\n",
         std::string(kCauseLimit - 3, 'x') + "..."},
        {"ERROR without fields\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FailureCause(c.text), c.cause) << c.text;
}

TEST_F(UpdateStepsTest, AFailedGuidRunIsReported) {
    m.script = {{.status = kDownloadOk}, {.status = OkLine("nothing")}};
    steps.Begin();
    RunTimer();
    EXPECT_EQ(m.commandLines.size(), 2u);
    EXPECT_TRUE(steps.Failed());
    EXPECT_EQ(m.text, kFailedText);
}

TEST_F(UpdateStepsTest, ASlowStartIsWaitedFor) {
    // The caption shows only after 20 s; the GUID run must not start while the first still runs.
    m.script = {{.captionFrom = 20000, .captionUntil = 40000, .processUntil = 41000, .status = kDownloadOk},
                {.status = kGuidOk}};
    steps.Begin();
    RunTimer();
    ASSERT_EQ(m.commandLines.size(), 2u);
    EXPECT_GE(m.processes[102].start, 41000);
    EXPECT_FALSE(steps.Failed());
}

TEST_F(UpdateStepsTest, ARunThatNeverEndsFailsAfterTheLimit) {
    m.script = {{.captionFrom = 0, .captionUntil = 1000, .processUntil = int64_t(kRunLimitMs) * 2, .status = kDownloadOk}};
    steps.Begin();
    RunTimer();
    EXPECT_TRUE(steps.Finished());
    EXPECT_TRUE(steps.Failed());
    EXPECT_EQ(m.commandLines.size(), 1u);
    // The process still holds the file: the rename back gives up with a message naming both.
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_NE(m.messages[0].find(".\\Imagelift.exe"), std::string::npos);
    EXPECT_NE(m.messages[0].find(".\\Imagelift.app"), std::string::npos);
}

TEST_F(UpdateStepsTest, MissingAppIsADeadEnd) {
    m.files.clear();
    steps.Begin();
    RunTimer();
    EXPECT_EQ(m.messages, std::vector<std::string>{kUncompressText});
    EXPECT_FALSE(m.timer);
    EXPECT_FALSE(steps.Finished());
    EXPECT_TRUE(m.commandLines.empty());
}

TEST_F(UpdateStepsTest, AWindowOpenBeforeTheFirstTickHoldsStepZero) {
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    m.processes[1] = {0, {.captionFrom = 0, .captionUntil = 3000, .processUntil = 3000, .status = {}}};
    steps.Begin();
    RunTimer(2000);
    EXPECT_TRUE(m.commandLines.empty());
    EXPECT_EQ(m.progress, 0);  // step 0 does not move the bar
    RunTimer();
    EXPECT_EQ(m.commandLines.size(), 2u);
}

TEST_F(UpdateStepsTest, RenameBackIsRetriedBoundedly) {
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    m.lockedRenames = kRenameAttempts - 1;
    steps.Begin();
    RunTimer();
    EXPECT_TRUE(m.files.count(kDownloaderApp));
    EXPECT_TRUE(m.messages.empty());
}

TEST_F(UpdateStepsTest, CloseMidRunLeavesTheRunAloneCloseAfterItRenamesBack) {
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    steps.Begin();
    clock.Advance(100);
    steps.Tick();  // the download run starts
    ASSERT_TRUE(m.files.count(kDownloaderExe));
    steps.OnClose();  // still running: nothing renamed
    EXPECT_TRUE(m.files.count(kDownloaderExe));
    clock.Advance(10000);
    steps.OnClose();
    EXPECT_TRUE(m.files.count(kDownloaderApp));
    EXPECT_FALSE(m.files.count(kDownloaderExe));
}

// A run of the folder that the update did not start (from another platform root, whose window
// it cannot see) holds the status file: the update removes nothing and starts nothing beside
// it. It says in the dialog that it waits, goes on once the folder is free, and stops, saying
// why, when the folder stays busy past the limit.
TEST_F(UpdateStepsTest, AnotherRunOfTheFolderIsWaitedForOrStopsTheUpdate) {
    const int64_t never = int64_t(kBusyFolderLimitMs) * 10;
    const struct {
        const char* name;
        int64_t heldFrom, heldUntil;
        size_t runs;           // runs the update started
        int64_t firstStartMs;  // not before: the download run
        int64_t secondStartMs; // not before: the GUID run
        bool failed;
        std::string text;  // the dialog's text at the end
    } cases[] = {
        {"beside the first run", 0, 20000, 2, 20000, 20000, false, kCompletedText},
        {"between the runs", 5100, 15000, 2, 0, 15000, false, kCompletedText},
        {"for good", 0, never, 0, 0, 0, true,
         std::string(kBusyFolderText) + " (process 4242 (Imagelift.app)).\n" + kBusyFolderStopText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clk::ManualClock caseClock;
        clk::ScopedClock useIt{caseClock};
        FakeMachine machine;
        machine.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
        machine.heldFrom = c.heldFrom;
        machine.heldUntil = c.heldUntil;
        UpdateSteps update{machine, machine};
        update.Begin();
        std::string waiting;
        while (machine.timer && !update.Finished() && NowMs() < never) {
            caseClock.Advance(100);
            update.Tick();
            if (waiting.empty() && machine.text.rfind(kBusyFolderText, 0) == 0) waiting = machine.text;
        }
        EXPECT_EQ(waiting, std::string(kBusyFolderText) + " (process 4242 (Imagelift.app)).\n" + kBusyFolderWaitText);
        ASSERT_TRUE(update.Finished());
        EXPECT_EQ(update.Failed(), c.failed);
        EXPECT_EQ(machine.text, c.text);
        ASSERT_EQ(machine.commandLines.size(), c.runs);
        if (c.runs > 0) {
            EXPECT_GE(machine.processes[101].start, c.firstStartMs);
            EXPECT_GE(machine.processes[102].start, c.secondStartMs);
        }
        // Never renamed, or renamed back.
        EXPECT_TRUE(machine.files.count(kDownloaderApp));
        EXPECT_FALSE(machine.files.count(kDownloaderExe));
        EXPECT_TRUE(machine.messages.empty()) << machine.messages.front();
    }
}

// Something that is not a status file stands at its name and cannot be moved: no run could write
// its account there, so the update stops on its first tick, saying what and why, and starts no
// run.
TEST_F(UpdateStepsTest, AStatusFileNameThatCannotBeFreedStopsTheUpdateAtOnce) {
    m.script = {{.status = kDownloadOk}, {.status = kGuidOk}};
    m.blocked = ".\\script-data\\1394_write_status.txt is not a regular file, and it cannot be moved aside.";
    steps.Begin();
    clock.Advance(100);
    steps.Tick();
    EXPECT_TRUE(steps.Finished());
    EXPECT_TRUE(steps.Failed());
    EXPECT_EQ(m.text, std::string(kBlockedStatusText) + m.blocked + "\n" + kBlockedStatusMendText);
    EXPECT_TRUE(m.commandLines.empty());
    EXPECT_TRUE(m.finishOffered);
    EXPECT_TRUE(m.files.count(kDownloaderApp));
}

TEST(GuidCommandLine, FourUpperCaseDigitsInTheGeneratorsRange) {
    EXPECT_EQ(GuidCommandLine(0), ".\\Imagelift.exe /G 0A3C7E10 00010000");
    EXPECT_EQ(GuidCommandLine(0x7FFF), ".\\Imagelift.exe /G 0A3C7E10 00017FFF");
    EXPECT_EQ(GuidCommandLine(0xabc), ".\\Imagelift.exe /G 0A3C7E10 00010ABC");
}

}  // namespace
}  // namespace setup
