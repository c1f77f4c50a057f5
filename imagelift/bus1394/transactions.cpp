/*
 * Carries 1394 reads, writes and transfer sequences to bus nodes through a loaded access library,
 * turns the library's result codes into the program's own, and logs each outcome. LoadVsk1394Dll
 * has to come first: it fills the shared State (library module, client window, pump timers) and
 * routes the program's elapsed-time query to the library, while UnloadVsk1394Dll frees address
 * ranges, deregisters and unloads. A read passes through ReadRequest and then finishRead, which
 * logs through LogReadOutcome. A write ends in finishWrite, and AsyncSequenceVB hands a whole list
 * of steps to the library when sequenceFits allows, otherwise it runs them one by one through the
 * two wrappers. State.BusResetPending is set when a read reports a reset, and from then on it
 * turns later failures into the reset result.
 */
#include "bus1394/transactions.h"

#include <algorithm>
#include <exception>

#include "bus1394/access_library.h"
#include "bus1394/host_resources.h"
#include "bus1394/state.h"
#include "clock/clock.h"
#include "forms/end_request.h"
#include "fs/fs.h"
#include "bus1394/internal.h"
#include "support/byte_utils.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"
#include "vbrt/skipped_failure.h"

namespace bas1394 {

namespace {

using internal::FailureLine;

// Elapsed milliseconds of one request, as the program's clock helper gives them.
float Elapsed(int64_t start) { return imagelift::ElapsedMs(start); }

std::string TimeText(float ms) { return vb::CStr(ms); }

// One library request for the driver kind of the node: "vdev" nodes go through the library,
// "klmd" nodes get the other driver's code without a request, any other kind gives 0.
int32_t ReadRequest(const NodeRecord& node, const Address48& address, int32_t count,
                    uint8_t* buffer, int32_t timeoutMs) {
    if (node.DriverType == kDriverKlmd) return kOtherDriverKind;
    if (node.DriverType == kDriverVdev) {
        const int32_t result = lib::AsyncReadWrapper(node.NodeNumber, &address, count, buffer, timeoutMs);
        // An answer of the device: progress for the watch over a program asked to end.
        if (result == 1) forms::NoteProgress();
        return result;
    }
    return 0;
}

// True when the module's log drops a line of `level` now (a download drops its detail lines):
// a line built for every read is composed only when kept.
bool LogDrops(const basDebug::LevelArg& level) {
    try {
        return basDebug::ModuleLogDrops(basDebug::kBootloaderRule, level);
    } catch (...) {
        vb::PassOverFailure();
        return true;  // the log would drop it as well
    }
}

// Writes one line for a read's result, choosing text and level by the code. offsetReached is the
// low offset the read got to: for a block read it is the start offset, and for a quadlet read it
// is the start plus the bytes completed. For example, start 0x1000 with the third quadlet failing
// gives 0x1008.
void LogReadOutcome(int32_t code, const Address48& address, uint32_t offsetReached,
                    int16_t nodeNumber, float elapsedMs) {
    // Only the success line is dropped early, so warning lines are always built and sent.
    if (code == kSuccess && LogDrops("DETAIL")) return;
    const std::string h = basUtils::FormatHex(address.OffsetHigh, "0000");
    const std::string l = basUtils::FormatHex(static_cast<int32_t>(offsetReached), "00000000");
    // The timed-out and default cases use this unpadded form, so their address reads as the high
    // part followed by a low part without leading zeros.
    const std::string lShort = vb::Hex(static_cast<int32_t>(offsetReached));
    const std::string n = std::to_string(nodeNumber);
    const std::string x = vb::Hex(code);
    const std::string t = TimeText(elapsedMs);
    switch (code) {
    case kSuccess:
        LogMsg("AsyncRead of 0x" + h + l + ", node " + n + " succeeded.  " + " function call time=" +
                   t + "ms. " + "Exiting normally.",
               "DETAIL");
        break;
    case sim::kResultNoResponse:
        LogMsg("AsyncRead of 0x" + h + l + ", node " + n + " failed, code 0x" + x +
                   ": Node did not respond. " + " function call time=" + t + "ms. " +
                   "Exiting abnormally",
               "WARNING");
        break;
    case sim::kResultTimedOut:
        LogMsg("AsyncRead of 0x" + h + lShort + ", node " + n + " timed out. " +
                   "function call time=" + t + "ms.  " + "Exiting abnormally",
               "WARNING");
        break;
    case sim::kResultShutdown:
        LogMsg(std::string("AsyncRead failure: the Application Shutdown Event has somehow become set "
                           "in the Vsk1394api.dll.  ") +
                   "No multithreaded transactions can complete.  " + "function call time=" + t +
                   "ms.  " + "Exiting abnormally",
               "WARNING");
        break;
    case sim::kResultResetOccurred:
        // This flag is a side effect of logging, and finishRead depends on it being set before its
        // own check. Later failed reads and writes report the reset result while it stays set.
        State.BusResetPending = true;
        LogMsg(std::string("AsyncRead failure: a bus reset has interrupted the transaction in "
                           "progress from within the DLL layer.  ") +
                   "function call time=" + t + "ms.  " + "Exiting abnormally",
               "WARNING");
        break;
    case sim::kResultUnknownError:
        LogMsg("AsyncRead failure (addr 0x" + h + l + ", node " + n +
                   "): common unknown error, code 0x" + x + " .  " +
                   "TODO: determine if this is caused by an error response packet or no response.  " +
                   "function call time=" + t + "ms.  " + "Exiting abnormally",
               "WARNING");
        break;
    case sim::kResultResponseError:
        LogMsg("AsyncRead failure (addr 0x" + h + l + ", node " + n +
                   "): 1394 response error, code 0x" + x + " .  " +
                   "This is caused by an address error rcode and possibly by other error "
                   "conditions.  " +
                   "function call time=" + t + "ms.  " + "Exiting abnormally",
               "WARNING");
        break;
    default:
        LogMsg("AsyncRead of 0x" + h + lShort + ", node " + n + " failed, code 0x" + x +
                   " function call time=" + t + "ms. " + "Exiting abnormally",
               "WARNING");
        break;
    }
}

// A read's result from the library's code, with its log line.
int32_t finishRead(const NodeRecord& node, const Address48& address, uint32_t reached, int32_t code, float elapsed) {
    // The sum is taken in 32 bits, so a reached offset past 0xFFFFFFFF wraps within OffsetLow.
    LogReadOutcome(code, address, static_cast<uint32_t>(address.OffsetLow) + reached, node.NodeNumber, elapsed);
    // The log call above has already set the pending flag for a reset code. Any other failure seen
    // while a reset is pending is reported as an interruption too.
    if (code == sim::kResultResetOccurred || (code != kSuccess && State.BusResetPending)) return kInterruptedByReset;
    return code;
}

// A write's result from the library's code: 1, else -105 after a bus reset or -1, with the
// failure's log lines.
int32_t finishWrite(const NodeRecord& node, const Address48& address, int32_t code, int64_t start) {
    // A success returns at once, with no timing and no log line.
    if (code == kSuccess) return kSuccess;
    const float elapsed = Elapsed(start);
    // The mapped result depends only on the pending flag, not on which failure code came back.
    const int32_t result = State.BusResetPending ? kInterruptedByReset : kRefused;
    const std::string x = vb::Hex(code);
    LogMsg("AsyncWriteWrapperVB: call to AsyncWrite failed, code" + std::to_string(code) + "(0x" + x + "), node " +
               std::to_string(node.NodeNumber) + ", address 0x" + vb::Hex(address.OffsetHigh) +
               vb::Hex(address.OffsetLow) + ", call time = " + TimeText(elapsed) + " ms",
           "TRACE");
    std::string why;
    if (code == sim::kResultResponseError) {
        why = " indicates that a response error packet was received from the target.";
    } else if (code == sim::kResultUnknownError) {
        why = " indicates that no response packet was received from the target.  TODO: verify this.";
    } else {
        why = " is an unknown error response.";
    }
    LogMsg("AsyncWriteWrapperVB: code 0x" + x + why, "TRACE");
    return result;
}

// True when the steps may go to the library as one sequence: the node is reached through it and
// every step passes the checks its own wrapper makes. Otherwise each step goes through its
// wrapper, which refuses it with the wrapper's own line.
bool sequenceFits(const NodeRecord& node, const TransferStep* steps, int32_t count) {
    // The count must fit the record array that AsyncSequenceVB builds on the stack, and the
    // library must offer the sequence call at all.
    if (count < 1 || count > kMaxTransferSequence || !lib::HasAsyncTransferSequence()) return false;
    // These are the same node checks that the read wrapper makes, so a step refused here gets the
    // read wrapper's own refusal.
    if (node.NodeNumber < 0 || node.NodeNumber > 62 || node.Topology.LinkActive == 0) return false;
    if (node.DriverType != kDriverVdev) return false;
    for (int32_t i = 0; i < count; ++i) {
        const TransferStep& t = steps[i];
        if (!t.data) return false;
        // A write is measured by the bytes it carries and a read by the length it asks for.
        const size_t bytes = t.write ? t.data->size() : size_t(t.length);
        if (t.write ? bytes == 0 : t.length < 1) return false;
        // The size is rounded up to whole quadlets before the payload limit is compared. For
        // example, 2047 bytes counts as 2048.
        if (((bytes + 3) & ~size_t(3)) > size_t(kMaxPayload)) return false;
    }
    return true;
}

// Leading hex digits of a text as an unsigned value (0 when there are none).
uint64_t LeadingHexValue(const std::string& text) {
    // Parsing stops at the first character that is not hex. So "1A2g" gives 0x1A2, and "0x10"
    // gives 0 because the 'x' ends it after the leading zero.
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = (v << 4) | static_cast<uint64_t>(d);
        // The check runs after each digit, so any text whose value passes 48 bits raises error 6,
        // whatever follows.
        if (v > 0xFFFFFFFFFFFFull) vb::Raise(6, "bas1394");
    }
    return v;
}

}  // namespace

void LogMsg(const std::string& message, const basDebug::LevelArg& level) {
    // Every line of this module goes to the module log under the bootloader rule, tagged
    // "bas1394".
    basDebug::ModuleLog(basDebug::kBootloaderRule, "bas1394", message, level);
}

void BindElapsedTimeToLibrary() {
    // From here on, the program's elapsed-time query is answered by the library. It is installed
    // only after a load succeeds.
    imagelift::Ctx().QueryElapsedTimeMsLongInt = [](int64_t* start) {
        return lib::QueryElapsedTimeMsLongInt(start);
    };
}

// Returns the library module handle, or 0 when the load fails. If an exception comes after a
// successful load, the handle is still returned.
int32_t LoadVsk1394Dll(int32_t window, IBusPumpTimers* timers) {
    int32_t result = 0;
    try {
        // The window, timers and empty-record marker are stored before the load, so they are set
        // even when the load returns 0.
        State.EmptyNodeRecord.NodeNumber = kNoNode;
        State.ClientWindow = window;
        State.PumpTimers = timers;
        std::string folder = imagelift::Ctx().App.Path;
        // When the application path is empty, the program's own folder is used instead.
        if (folder.empty()) folder = fs::ProgramFolder();
        LogMsg(std::string("About to load '") + kAccessLibraryFile + "'...", "TRACE");
        LogMsg("App path = '" + folder + "'", "TRACE");
        // The current-directory lookup only feeds the log. The load below always uses the
        // application folder.
        const std::string cur = fs::CurDir();
        LogMsg("CurDir = '" + cur + "'", "TRACE");
        std::string inCurDir = cur + "/" + kAccessLibraryFile;
        const bool present = fs::FileExists(inCurDir);
        LogMsg(std::string("Dir(") + kAccessLibraryFile + ") = '" +
                   (present ? std::string(kAccessLibraryFile) : std::string()) + "'",
               "TRACE");

        State.LibraryModule = lib::Load(fs::ToNativePath(folder + "/" + kAccessLibraryFile).string());
        if (State.LibraryModule == 0) {
            LogMsg(std::string("ERROR loading ") + kAccessLibraryFile +
                       "!  Call to LoadLibrary returned 0.  The app will generate numerous errors "
                       "and the 1394 interface will not be enabled.",
                   "ERROR");
            return 0;
        }
        BindElapsedTimeToLibrary();
        LogMsg("LoadLibrary call returned, module handle = 0x" + vb::Hex(State.LibraryModule), "TRACE");
        result = State.LibraryModule;
        // With no window there is no client registration, so the library has nowhere to send
        // bus-reset or incoming notices.
        if (window == 0) {
            LogMsg("No window passed to bas1394.LoadVsk1394Dll.  Receiving callbacks will not be "
                   "possible (Bus Reset and Incoming Transaction notices)",
                   "WARNING");
        } else {
            const int32_t r = lib::RegisterClient(window);
            // A failed registration is logged, but the load still counts as done and still returns
            // the handle.
            if (r != 1) {
                LogMsg("RegisterClient failed in bas1394.LoadVsk1394Dll, code " + std::to_string(r),
                       "WARNING");
            }
            // Registering reaches the bus; without one no device will ever show.
            if (const std::string why = lib::BusUnavailableReason(); !why.empty()) {
                // (The bus client has said it on standard error already.)
                LogMsg("ERROR: no 1394 bus: " + why, "ERROR");
            }
            // A bus other than the one the program was started for: it goes on with the bus
            // there is, but its log says why the devices may not be the ones expected.
            if (const std::string other = lib::BusDescriptionMismatch(); !other.empty()) {
                LogMsg("ERROR: " + other, "ERROR");
            }
        }
    } catch (const std::exception& e) {
        LogMsg(FailureLine(e, "LoadVSk1394Dll"), "ERROR");
    }
    return result;
}

// Each call here is a step of the program's end: with a bus service that does not answer, each
// one ends with its bounded time-out, and the watch over a program asked to end counts it as
// progress (the end goes on, step by step, to its close of the store).
int32_t UnloadVsk1394Dll() {
    // Each handle is zeroed after it is freed, so a second unload does not free the same range
    // again.
    for (auto& range : State.AddressRanges) {
        if (range.Handle != 0) {
            FreeAddressRangeVB(range.Handle);
            forms::NoteProgress();
            range.Handle = 0;
        }
    }
    // Deregistering is called even when no library module is loaded.
    lib::DeRegisterClient(State.ClientWindow);
    forms::NoteProgress();
    if (State.LibraryModule != 0) {
        lib::Unload();
        State.LibraryModule = 0;
    }
    return 0;
}

// The level is sent on behalf of the window that was stored at load time.
int32_t SetDllMessageLevel(int32_t level) { return lib::SetDebugSpew(State.ClientWindow, level); }

int32_t AsyncReadWrapperVB(const NodeRecord& node, const Address48& address, int32_t length,
                           bool quadletMode, int32_t timeoutMs, std::vector<uint8_t>& data) {
    int32_t result = kRefused;
    try {
        // Only nodes 0 to 62 are read from, and anything else is refused without a log line.
        if (node.NodeNumber < 0 || node.NodeNumber > 62) return kRefused;
        // A negative time-out means the program's default transaction time-out.
        if (timeoutMs < 0) timeoutMs = imagelift::Ctx().Default1394TransactionTimeout;
        // The limit is checked on the requested length, before it is rounded up to quadlets.
        if (length < 1 || length > kMaxPayload) {
            LogMsg("AsyncRead failure: (addr 0x" + basUtils::FormatHex(address.OffsetHigh, "0000") +
                       basUtils::FormatHex(address.OffsetLow, "00000000") + ", node " +
                       std::to_string(node.NodeNumber) + "): " +
                       "invalid size of requested payload: " + std::to_string(length) + ".  " +
                       "The maximum payload is " + "2048" + ".  " + "Exiting abnormally",
                   "WARNING");
            return kRefused;
        }
        if (node.Topology.LinkActive == 0) {
            LogMsg("AsyncRead failure: node " + std::to_string(node.NodeNumber) +
                       " has an inactive LLC (according to the SelfID packet).  " +
                       "Exiting abnormally",
                   "WARNING");
            return kRefused;
        }
        // The length is rounded up to whole quadlets. For example, 5 becomes 8 and 8 stays 8.
        const int32_t rounded = (length + 3) & ~3;
        // The caller's buffer is refilled with zeros at the rounded length. On a failed quadlet
        // read, the bytes that were never read stay zero.
        data.assign(static_cast<size_t>(rounded), 0);

        int32_t code = 0;
        uint32_t reached = 0;
        int64_t start = clk::QueryPerformanceCounter();
        if (!quadletMode) {
            // A block read leaves reached at 0, so its log line names the start address.
            code = ReadRequest(node, address, rounded, data.data(), timeoutMs);
        } else {
            uint8_t quadlet[4];
            uint32_t i = 0;
            for (; i < static_cast<uint32_t>(rounded); i += 4) {
                // Timing restarts for each quadlet, so the elapsed time that is logged is for the
                // last quadlet only.
                start = clk::QueryPerformanceCounter();
                Address48 at = address;
                // Each quadlet is its own request at start plus i.
                at.OffsetLow = static_cast<int32_t>(static_cast<uint32_t>(address.OffsetLow) + i);
                code = ReadRequest(node, at, 4, quadlet, timeoutMs);
                if (code != kSuccess) break;
                std::copy(quadlet, quadlet + 4, data.begin() + i);
                code = kSuccess;
                // The event pump runs between quadlets but not after the last one.
                if (i + 4 < static_cast<uint32_t>(rounded)) clk::DoEvents();
            }
            // reached is the number of bytes done: the failing quadlet's offset, or the rounded
            // length when every quadlet succeeded.
            reached = i;
        }
        result = finishRead(node, address, reached, code, Elapsed(start));
    } catch (const std::exception& e) {
        LogMsg(FailureLine(e, "bas1394.AsyncReadWrapperVB"), "ERROR");
    }
    // If an exception was thrown, result is still the refusal value.
    return result;
}

// timeoutMs is taken by reference, so a negative value is replaced in the caller's variable as
// well. mode is ignored.
int32_t AsyncWriteWrapperVB(const NodeRecord& node, const Address48& address, int16_t /*mode*/,
                            int32_t& timeoutMs, std::vector<uint8_t>& data) {
    int32_t result = kRefused;
    try {
        // The write wrapper accepts nodes 0 to 63.
        if (node.NodeNumber < 0 || node.NodeNumber > 63) return kRefused;
        if (timeoutMs < 0) timeoutMs = imagelift::Ctx().Default1394TransactionTimeout;
        if (node.Topology.LinkActive == 0) {
            LogMsg("AsyncWrite failure: node " + std::to_string(node.NodeNumber) +
                       " has an inactive LLC (according to the SelfID packet).  " +
                       "Exiting abnormally",
                   "WARNING");
            return kRefused;
        }
        // An array that was never sized has no upper bound to pad from.
        if (data.empty()) vb::Raise(9, "bas1394");
        while (data.size() % 4 != 0) data.push_back(0);
        if (data.size() > static_cast<size_t>(kMaxPayload)) {
            vb::Raise(5, "bas1394",
                      "invalid size of requested payload: " + std::to_string(data.size()) +
                          ".  The maximum payload is 2048.");
        }
        const int64_t start = clk::QueryPerformanceCounter();
        int32_t code;
        if (node.DriverType == kDriverKlmd) {
            // A "klmd" node sends no request. Its code goes to finishWrite, where it is logged and
            // mapped like a failure unless it equals the success code.
            code = kOtherDriverKind;
        } else if (node.DriverType == kDriverVdev) {
            code = lib::AsyncWriteWrapper(node.NodeNumber, &address,
                                          static_cast<int32_t>(data.size()), data.data(), timeoutMs);
            if (code == 1) forms::NoteProgress();
        } else {
            LogMsg("AsyncWriteWrapperVB: Unknown Driver error.  Exiting abnormally.", "ERROR");
            return kRefused;
        }
        result = finishWrite(node, address, code, start);
    } catch (const std::exception& e) {
        LogMsg(FailureLine(e, "bas1394.AsyncWriteWrapperVB"), "ERROR");
    }
    return result;
}

// Returns how many steps were attempted, counting a failing last step. Each attempted step gets
// its result written into the step.
int32_t AsyncSequenceVB(const NodeRecord& node, TransferStep* steps, int32_t count) {
    // In the fallback, steps run in order and stop after the first one that does not succeed. For
    // example, with 3 steps and the second failing, 2 is returned and the third step's result is
    // left unset. A count below 1 returns 0.
    if (!sequenceFits(node, steps, count)) {
        int32_t done = 0;
        while (done < count) {
            TransferStep& t = steps[done++];
            t.result = t.write ? AsyncWriteWrapperVB(node, t.address, 0, t.timeoutMs, *t.data)
                               : AsyncReadWrapperVB(node, t.address, t.length, false, t.timeoutMs, *t.data);
            if (t.result != kSuccess) break;
        }
        return done;
    }
    try {
        // The records hold pointers into the steps' vectors and into room. Neither may be resized
        // between here and the library call.
        AsyncTransferRecord records[kMaxTransferSequence];
        // A read's data is made anew only when the read is carried out: it lands here first.
        std::vector<uint8_t> room[kMaxTransferSequence];
        for (int32_t i = 0; i < count; ++i) {
            TransferStep& t = steps[i];
            if (t.timeoutMs < 0) t.timeoutMs = imagelift::Ctx().Default1394TransactionTimeout;
            if (t.write) {
                while (t.data->size() % 4 != 0) t.data->push_back(0);
            } else {
                room[i].assign(static_cast<size_t>((t.length + 3) & ~3), 0);
            }
            std::vector<uint8_t>& bytes = t.write ? *t.data : room[i];
            records[i].Write = t.write ? 1 : 0;
            records[i].Node = node.NodeNumber;
            records[i].Address = t.address;
            records[i].ByteCount = static_cast<int32_t>(bytes.size());
            records[i].TimeoutMs = t.timeoutMs;
            records[i].Buffer = bytes.data();
        }
        const int64_t start = clk::QueryPerformanceCounter();
        // The library's count is clamped to 0..count, so the loop below never goes past the steps
        // it was given.
        const int32_t done = std::clamp(lib::AsyncTransferSequence(records, count), 0, count);
        if (done > 0) forms::NoteProgress();
        // Every step is timed from the single start of the whole sequence. Results are mapped in
        // order, and the first failure ends the call, returning its one-based position.
        for (int32_t i = 0; i < done; ++i) {
            TransferStep& t = steps[i];
            if (!t.write) *t.data = std::move(room[i]);
            t.result = t.write ? finishWrite(node, t.address, records[i].Result, start)
                               : finishRead(node, t.address, 0, records[i].Result, Elapsed(start));
            if (t.result != kSuccess) return i + 1;
        }
        if (done > 0) return done;
        // Nothing carried out: the library refused the sequence as a whole.
        if (!steps[0].write) *steps[0].data = std::move(room[0]);
        steps[0].result = steps[0].write
                              ? finishWrite(node, steps[0].address, sim::kResultUnknownError, start)
                              : finishRead(node, steps[0].address, 0, sim::kResultUnknownError, Elapsed(start));
        return 1;
    } catch (const std::exception& e) {
        LogMsg(FailureLine(e, "bas1394.AsyncSequenceVB"), "ERROR");
        // Only step 0's result is set here. The other steps keep whatever result they had before.
        steps[0].result = kRefused;
        return 1;
    }
}

int32_t HexString2Address(const std::string& text, Address48& address) {
    // Text that does not start with "0x" and has no nonzero leading hex value is flagged. "&H1000"
    // is flagged too, because '&' ends the leading digits, yet it still parses as 0x1000 below.
    if (text.rfind("0x", 0) != 0 && LeadingHexValue(text) == 0) {
        // In automation mode the bad text raises error 14592. Otherwise a status line is written
        // and parsing goes on.
        if (imagelift::Ctx().AutomationMode) {
            vb::Raise(14592, "basUtils",
                      "What are you trying to do with the address?  Try again!  Use '0x' for Hex!");
        }
        imagelift::WriteStatusFileLine("What are you trying to do with the address: " + text +
                                       "?  " + "Try again!  Use '0x' for Hex!");
    }
    // Spaces, "0x" and "&H" are removed wherever they appear. An uppercase "0X" is not removed.
    std::string digits = vb::Replace(vb::Replace(vb::Replace(text, " ", ""), "0x", ""), "&H", "");
    // Fewer than 8 digits all go to the low part. For example, "0x12345" gives OffsetLow 0x12345
    // and OffsetHigh 0.
    if (digits.size() < 8) {
        address.OffsetLow = static_cast<int32_t>(static_cast<uint32_t>(LeadingHexValue(digits)));
        address.OffsetHigh = 0;
    } else {
        // The last 8 digits form the low part and the rest the high part. For example,
        // "0xFFFF12345678" gives high 0xFFFF and low 0x12345678.
        const std::string low = digits.substr(digits.size() - 8);
        const std::string high = digits.substr(0, digits.size() - 8);
        // More than 4 high digits cannot fit the 16-bit high part, so error 6 is raised.
        if (high.size() > 4) vb::Raise(6, "bas1394");
        address.OffsetLow = static_cast<int32_t>(static_cast<uint32_t>(LeadingHexValue(low)));
        address.OffsetHigh = static_cast<int16_t>(static_cast<uint16_t>(LeadingHexValue(high)));
    }
    // The only result is 1. Bad input either raises or parses up to its first character that is
    // not hex.
    return 1;
}

}  // namespace bas1394
