// The transaction wrappers, the text-to-address conversion, the module log filter and the
// loader's failure paths, on the fake library.
#include <gtest/gtest.h>

#include "bus1394/access_library.h"
#include "bus1394/transactions.h"
#include "tests/bus_fixture.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace bustest {
namespace {

using namespace bas1394;

// The 48-bit address 0xFFFFF0000400 that the log lines show. The high part -1 gives 0xFFFF, and
// the cast keeps the bit pattern of 0xF0000400 in the signed low part.
Address48 RomBase() {
    Address48 a;
    a.OffsetHigh = -1;
    a.OffsetLow = static_cast<int32_t>(0xF0000400u);
    return a;
}

// The fake library gives node 2 a ROM of 600 quadlets, each 0x01020304, so every quadlet read
// yields the bytes 1, 2, 3, 4.
class TransactionsTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        Fake().AddRom(2, std::vector<uint32_t>(600, 0x01020304));
    }
    // Passes a time-out of -1 and writes the read bytes into data_.
    int32_t Read(const NodeRecord& node, int32_t length, bool quadlets = false) {
        return AsyncReadWrapperVB(node, RomBase(), length, quadlets, -1, data_);
    }
    std::vector<uint8_t> data_;
};

// Every case is refused before the library is called. Nodes 63 and -1 are refused with no bas1394
// line at all. Sizes 0 and 2049 (the maximum is 2048) and an inactive link are each refused with a
// warning.
TEST_F(TransactionsTest, ReadRefusalsMakeNoRequest) {
    struct Case {
        int16_t node;
        int32_t length;
        bool link;
        const char* line;
    };
    const Case cases[] = {
        {63, 4, true, nullptr},
        {-1, 4, true, nullptr},
        {2, 0, true, "AsyncRead failure: (addr 0xFFFFF0000400, node 2): invalid size of requested payload: 0.  "
                     "The maximum payload is 2048.  Exiting abnormally"},
        {2, 2049, true, "invalid size of requested payload: 2049."},
        {2, 4, false, "AsyncRead failure: node 2 has an inactive LLC (according to the SelfID packet).  "
                      "Exiting abnormally"},
    };
    for (const Case& c : cases) {
        ClearLines();
        EXPECT_EQ(Read(Node(c.node, c.link), c.length), -1) << c.node << " " << c.length;
        if (c.line) {
            ASSERT_TRUE(Find(c.line)) << c.line;
            EXPECT_EQ(Find(c.line)->level, basDebug::WARNING);
        } else {
            EXPECT_TRUE(Messages("bas1394").empty());
        }
    }
    EXPECT_EQ(Fake().calls["AsyncReadWrapper"], 0);
}

// A read of 5 bytes becomes two quadlets, giving 8 bytes. The maximum of 2048 bytes is read whole.
TEST_F(TransactionsTest, LengthsRoundUpToWholeQuadlets) {
    EXPECT_EQ(Read(Node(2), 5), 1);
    EXPECT_EQ(data_, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    EXPECT_EQ(Read(Node(2), 2048), 1);
    EXPECT_EQ(data_.size(), 2048u);
    EXPECT_EQ(Fake().readTimeouts.back(), 200);  // a negative time-out means the default
    const auto line = Find("AsyncRead of 0xFFFFF0000400, node 2 succeeded.   function call time=0ms. Exiting normally.");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, basDebug::DETAIL);
}

// The library's code is returned as it is unless a reset is pending: 121 alone gives 121, and 121
// with a reset pending gives -105. A reset reported during the read also gives -105. Each case
// posts a warning line.
TEST_F(TransactionsTest, ReadResultsAndTheirLines) {
    struct Case {
        int32_t code;
        bool pendingBefore;
        int32_t result;
        const char* line;
    };
    const Case cases[] = {
        {121, false, 121,
         "AsyncRead of 0xFFFFF0000400, node 2 failed, code 0x79: Node did not respond.  "
         "function call time=0ms. Exiting abnormally"},
        {121, true, -105, "Node did not respond."},
        {sim::kResultResetOccurred, false, -105,
         "AsyncRead failure: a bus reset has interrupted the transaction in progress "
         "from within the DLL layer.  function call time=0ms.  Exiting abnormally"},
        {sim::kResultTimedOut, false, sim::kResultTimedOut,
         "AsyncRead of 0xFFFFF0000400, node 2 timed out. function call "
         "time=0ms.  Exiting abnormally"},
        {sim::kResultShutdown, false, sim::kResultShutdown,
         "AsyncRead failure: the Application Shutdown Event has somehow become "
         "set in the Vsk1394api.dll.  No multithreaded transactions can complete."},
        {sim::kResultUnknownError, false, sim::kResultUnknownError,
         "AsyncRead failure (addr 0xFFFFF0000400, node 2): common unknown error, code 0x8000013D .  TODO: "
         "determine if this is caused by an error response packet or no response.  function call time=0ms.  "
         "Exiting abnormally"},
        {sim::kResultResponseError, true, -105,
         "AsyncRead failure (addr 0xFFFFF0000400, node 2): 1394 response error, "
         "code 0x80000017 .  This is caused by an address error rcode"},
        {5, false, 5,
         "AsyncRead of 0xFFFFF0000400, node 2 failed, code 0x5 function call time=0ms. Exiting abnormally"},
    };
    for (const Case& c : cases) {
        ClearLines();
        // Set for each case, since the reset case leaves the flag set.
        State.BusResetPending = c.pendingBefore;
        Fake().onRead = [&](int32_t, uint32_t, int32_t) { return std::optional<int32_t>(c.code); };
        EXPECT_EQ(Read(Node(2), 4), c.result) << c.code;
        ASSERT_TRUE(Find(c.line)) << c.line;
        EXPECT_EQ(Find(c.line)->level, basDebug::WARNING);
        // Only the interrupted read raises the flag itself; it started with no reset pending.
        if (c.code == sim::kResultResetOccurred) {
            EXPECT_TRUE(State.BusResetPending);
        }
    }
}

// A "klmd" node's read returns kOtherDriverKind without any library call, and its line carries
// code 0xEE000200. The "VDEV" read returns 0, also without a call. Both writes return -1 with
// different lines, and no write reaches the library.
TEST_F(TransactionsTest, DriverKinds) {
    NodeRecord klmd = Node(2);
    klmd.DriverType = "klmd";
    EXPECT_EQ(Read(klmd, 4), kOtherDriverKind);
    EXPECT_TRUE(Find("failed, code 0xEE000200 function call time="));
    NodeRecord other = Node(2);
    other.DriverType = "VDEV";  // compared exactly
    EXPECT_EQ(Read(other, 4), 0);
    EXPECT_EQ(Fake().calls["AsyncReadWrapper"], 0);

    int32_t timeout = 0;
    std::vector<uint8_t> data{1, 2, 3, 4};
    EXPECT_EQ(AsyncWriteWrapperVB(klmd, RomBase(), 0, timeout, data), -1);
    EXPECT_TRUE(Find("AsyncWriteWrapperVB: code 0xEE000200 is an unknown error response."));
    EXPECT_EQ(AsyncWriteWrapperVB(other, RomBase(), 0, timeout, data), -1);
    EXPECT_EQ(Find("AsyncWriteWrapperVB: Unknown Driver error.  Exiting abnormally.")->level, basDebug::ERROR_LEVEL);
    EXPECT_EQ(Fake().calls["AsyncWriteWrapper"], 0);
}

// Quadlet mode splits 32 bytes into 4-byte reads, and the fourth address, 0x400 + 0xC, fails. That
// gives 4 reads and 3 DoEvents, one between each pair of reads.
TEST_F(TransactionsTest, QuadletModeStopsAtTheFailingQuadletAndLetsEventsRunBetween) {
    Fake().onRead = [](int32_t, uint32_t address, int32_t bytes) -> std::optional<int32_t> {
        EXPECT_EQ(bytes, 4);
        if (address == 0xF000040Cu) return sim::kResultResponseError;
        return std::nullopt;
    };
    EXPECT_EQ(Read(Node(2), 32, true), sim::kResultResponseError);
    EXPECT_EQ(Fake().reads.size(), 4u);
    EXPECT_EQ(doEvents_, 3);
    EXPECT_TRUE(Find("AsyncRead failure (addr 0xFFFFF000040C, node 2): 1394 response error"));

    Fake().onRead = nullptr;
    doEvents_ = 0;
    ClearLines();
    // 12 bytes take 3 reads with 2 DoEvents between them, and the success line names the last
    // address read.
    EXPECT_EQ(Read(Node(2), 12, true), 1);
    EXPECT_EQ(doEvents_, 2);
    EXPECT_TRUE(Find("AsyncRead of 0xFFFFF000040C, node 2 succeeded."));  // index reached = length
}

// The write pads the caller's vector in place, so 6 bytes become 8 zero-filled. The time-out,
// passed by reference, comes back as 200 in place of -5.
TEST_F(TransactionsTest, WritePadsSendsAndJudges) {
    int32_t timeout = -5;
    std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(AsyncWriteWrapperVB(Node(63), RomBase(), 0, timeout, data), 1);  // broadcast is sent
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(timeout, 200);
    EXPECT_EQ(Fake().writes.back().size(), 8u);

    // Node 64 is refused, and so is node 2 with an inactive link; neither reaches the library.
    EXPECT_EQ(AsyncWriteWrapperVB(Node(64), RomBase(), 0, timeout, data), -1);
    EXPECT_EQ(AsyncWriteWrapperVB(Node(2, false), RomBase(), 0, timeout, data), -1);
    EXPECT_TRUE(Find("AsyncWrite failure: node 2 has an inactive LLC (according to the SelfID packet).  "
                     "Exiting abnormally"));

    // 2049 bytes are padded to 2052 and then refused with an error line. So far only the broadcast
    // has reached AsyncWriteWrapper.
    std::vector<uint8_t> big(2049, 0);
    EXPECT_EQ(AsyncWriteWrapperVB(Node(2), RomBase(), 0, timeout, big), -1);
    EXPECT_EQ(big.size(), 2052u);  // padded before it was refused
    EXPECT_EQ(Find(" in bas1394.AsyncWriteWrapperVB")->level, basDebug::ERROR_LEVEL);
    EXPECT_EQ(Fake().calls["AsyncWriteWrapper"], 1);

    struct Case {
        int32_t code;
        bool pending;
        int32_t result;
        const char* why;
    };
    // A response error gives -1. An unanswered write with a reset pending gives -105. Any other
    // code gives -1. Each case posts the call line, with the code in decimal and hex, and then a
    // line saying what the code means.
    const Case cases[] = {
        {sim::kResultResponseError, false, -1, " indicates that a response error packet was received from the target."},
        {sim::kResultUnknownError, true, -105,
         " indicates that no response packet was received from the target.  TODO: verify this."},
        {121, false, -1, " is an unknown error response."},
    };
    for (const Case& c : cases) {
        ClearLines();
        State.BusResetPending = c.pending;
        Fake().onWrite = [&](int32_t, uint32_t, int32_t) { return std::optional<int32_t>(c.code); };
        EXPECT_EQ(AsyncWriteWrapperVB(Node(2), RomBase(), 0, timeout, data), c.result);
        EXPECT_FALSE(State.BusResetPending && !c.pending);  // a write never sets the flag
        EXPECT_TRUE(Find("AsyncWriteWrapperVB: call to AsyncWrite failed, code" + std::to_string(c.code) + "(0x" +
                         vb::Hex(c.code) + "), node 2, address 0xFFFFF0000400, call time = 0 ms"));
        EXPECT_TRUE(Find("AsyncWriteWrapperVB: code 0x" + vb::Hex(c.code) + c.why));
    }
}

// A sequence gives what its steps give one call each (results, requests, lines), whether the
// library takes it in one call or not, and stops after the first step that fails.
TEST_F(TransactionsTest, ASequenceGivesWhatItsStepsGiveOneByOne) {
    // failingCall counts the writes and the read together. A failing step still counts in done:
    // failing call 1 gives done 1, and failing call 3 (the read) gives 3.
    struct Case {
        const char* name;
        int32_t failingCall;  // 0 none; else the 1-based call that fails
        int32_t code;
        bool pending;
        int32_t done;
    };
    const Case cases[] = {
        {"all succeed", 0, 1, false, 3},
        {"first write answered with an error", 1, sim::kResultResponseError, false, 1},
        {"second write unanswered after a reset", 2, sim::kResultUnknownError, true, 2},
        {"read unanswered", 3, 121, false, 3},
        {"read cut off by a reset", 3, sim::kResultResetOccurred, false, 3},
    };
    struct Outcome {
        int32_t done;
        std::vector<int32_t> results;
        std::vector<std::vector<uint8_t>> writes, data;
        std::vector<std::pair<int32_t, uint32_t>> reads;
        std::vector<std::pair<std::string, int32_t>> lines;
        bool pending;
    };
    // Runs the same three steps (a 6-byte write, a 4-byte write with a default time-out, a 10-byte
    // read) with the sequence call offered or not. It snapshots the results, the traffic, the
    // buffers, the lines with their levels and the reset flag.
    auto run = [&](const Case& c, bool offered) {
        OfferSequence(offered);
        Fake().writes.clear();
        Fake().reads.clear();
        ClearLines();
        State.BusResetPending = c.pending;
        int call = 0;
        auto inject = [&](int32_t, uint32_t, int32_t) {
            // call starts at 0 and is incremented before the compare, so a failingCall of 0 never
            // matches, whatever the code.
            return ++call == c.failingCall ? std::optional<int32_t>(c.code) : std::nullopt;
        };
        Fake().onWrite = inject;
        Fake().onRead = inject;
        std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6}, header{7, 8, 9, 10}, answer;
        Address48 at = RomBase();
        TransferStep steps[] = {{.address = at, .write = true, .data = &payload},
                                {.address = at, .write = true, .timeoutMs = -1, .data = &header},
                                {.address = at, .length = 10, .data = &answer}};
        Outcome o;
        o.done = AsyncSequenceVB(Node(2), steps, 3);
        // Only the results of the steps that ran are collected; the later steps' results are never
        // set.
        for (int i = 0; i < o.done; ++i) o.results.push_back(steps[i].result);
        o.writes = Fake().writes;
        o.reads = Fake().reads;
        // The buffers are compared as well, because writes pad their data in place.
        o.data = {payload, header, answer};
        for (const Line& l : status_.lines) o.lines.emplace_back(l.message, l.level);
        o.pending = State.BusResetPending;
        return o;
    };
    for (const Case& c : cases) {
        // Each case runs both ways: one by one the sequence entry is never called, and offered it
        // is called exactly once. Then both outcomes must match.
        const Outcome oneByOne = run(c, false);
        EXPECT_EQ(Fake().calls["AsyncTransferSequence"], 0) << c.name;
        const Outcome together = run(c, true);
        EXPECT_EQ(Fake().calls["AsyncTransferSequence"], 1) << c.name;
        Fake().calls.clear();
        EXPECT_EQ(together.done, c.done) << c.name;
        EXPECT_EQ(together.done, oneByOne.done) << c.name;
        EXPECT_EQ(together.results, oneByOne.results) << c.name;
        EXPECT_EQ(together.writes, oneByOne.writes) << c.name;
        EXPECT_EQ(together.reads, oneByOne.reads) << c.name;
        EXPECT_EQ(together.data, oneByOne.data) << c.name;
        EXPECT_EQ(together.lines, oneByOne.lines) << c.name;
        EXPECT_EQ(together.pending, oneByOne.pending) << c.name;
    }
    // A step its wrapper would refuse sends the whole sequence one call at a time.
    OfferSequence(true);
    Fake().onWrite = nullptr;
    Fake().onRead = nullptr;
    std::vector<uint8_t> payload{1, 2, 3, 4}, big(2049, 0);
    TransferStep steps[] = {{.address = RomBase(), .write = true, .data = &payload},
                            {.address = RomBase(), .write = true, .data = &big}};
    // The 2049-byte step makes the whole sequence go one call at a time: both steps run, the
    // second returns -1, and no sequence call is made.
    EXPECT_EQ(AsyncSequenceVB(Node(2), steps, 2), 2);
    EXPECT_EQ(steps[1].result, -1);
    EXPECT_EQ(Find(" in bas1394.AsyncWriteWrapperVB")->level, basDebug::ERROR_LEVEL);
    EXPECT_EQ(Fake().calls["AsyncTransferSequence"], 0);
}

// An optional 0x and any spaces are ignored. The last eight digits go to OffsetLow, and the digits
// before them go to OffsetHigh as a signed 16-bit value, so ffff becomes -1. With only four
// digits, "0xffff" stays entirely in the low part.
TEST_F(TransactionsTest, HexString2Address) {
    struct Case {
        const char* text;
        int16_t high;
        uint32_t low;
    };
    for (const Case& c : {Case{"0xffffc8029000", -1, 0xC8029000u}, Case{"0x40ab", 0, 0x40ABu},
                          Case{"1234", 0, 0x1234u}, Case{"0x ffff c802 9000", -1, 0xC8029000u},
                          Case{"0xffff", 0, 0xFFFFu}}) {
        Address48 a;
        EXPECT_EQ(HexString2Address(c.text, a), 1) << c.text;
        EXPECT_EQ(a.OffsetHigh, c.high) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(a.OffsetLow), c.low) << c.text;
    }
    Address48 a;
    EXPECT_THROW(HexString2Address("0x1234567890123", a), vb::Error);  // 13 digits
    // In automation mode, text that is not hex throws the error checked below.
    ctx_.AutomationMode = true;
    try {
        HexString2Address("zz", a);
        FAIL();
    } catch (const vb::Error& e) {
        EXPECT_EQ(e.Number(), 14592);
        EXPECT_EQ(e.Source(), "basUtils");
        EXPECT_EQ(e.Description(), "What are you trying to do with the address?  Try again!  Use '0x' for Hex!");
    }
}

// While a download runs, only WATCH, ERROR and USER reach the log. DETAIL, TRACE and WARNING are
// dropped, and so is a message given with no level.
TEST_F(TransactionsTest, LogFilterWhileDownloading) {
    ctx_.DownloadInProgress = true;
    for (const char* level : {"DETAIL", "TRACE", "WARNING", "WATCH", "ERROR", "USER"}) LogMsg(level, level);
    LogMsg("missing");
    EXPECT_EQ(Messages("bas1394"), (std::vector<std::string>{"WATCH", "ERROR", "USER"}));
}

// Points the app path at the empty temporary root, so the file is missing. Loading returns 0 and
// logs the failure and where it looked, but it still records window 77. Later library calls throw
// error 53 naming the file.
TEST_F(TransactionsTest, MissingLibraryFile) {
    lib::Unload();
    ctx_.App.Path = root_.string();
    EXPECT_EQ(LoadVsk1394Dll(77), 0);
    const auto line = Find("ERROR loading Vsk1394api.dll!  Call to LoadLibrary returned 0.  The app will generate "
                           "numerous errors and the 1394 interface will not be enabled.");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, basDebug::ERROR_LEVEL);
    EXPECT_TRUE(Find("About to load 'Vsk1394api.dll'..."));
    EXPECT_TRUE(Find("App path = '" + root_.string() + "'"));
    EXPECT_TRUE(Find("Dir(Vsk1394api.dll) = ''"));
    EXPECT_EQ(State.ClientWindow, 77);
    try {
        lib::RegisterClient(1);
        FAIL();
    } catch (const vb::Error& e) {
        EXPECT_EQ(e.Number(), 53);
        EXPECT_NE(e.Description().find("Vsk1394api.dll"), std::string::npos);
    }
    // A read then fails through the wrapper's failure path.
    EXPECT_EQ(AsyncReadWrapperVB(Node(2), RomBase(), 4, false, 0, data_), -1);
    EXPECT_TRUE(Find("Error #53: File not found: Vsk1394api.dll in bas1394.AsyncReadWrapperVB"));
}

// SetDllMessageLevel hands the registered window and the level to the library, and returns the
// library's answer.
TEST_F(TransactionsTest, MessageLevelGoesToTheRegisteredWindow) {
    State.ClientWindow = 41;
    Fake().debugSpewResult = 87;  // whatever the library answers is handed back
    EXPECT_EQ(SetDllMessageLevel(13), 87);
    EXPECT_EQ(Fake().spewWindow, 41);
    EXPECT_EQ(Fake().spewLevel, 13);
}

// Only nonzero handles are freed, so index 1 is skipped. Each freed handle is zeroed whatever the
// free returns, and the client deregisters once.
TEST_F(TransactionsTest, UnloadFreesHeldRangesAndDeregisters) {
    State.AddressRanges.assign(3, AddressRangeRecord{});
    State.AddressRanges[0].Handle = 11;
    State.AddressRanges[2].Handle = 13;
    Fake().freeResult = 5;  // freed or not, the handle is let go
    UnloadVsk1394Dll();
    EXPECT_EQ(Fake().freed, (std::vector<int32_t>{11, 13}));
    EXPECT_EQ(State.AddressRanges[0].Handle, 0);
    EXPECT_EQ(State.AddressRanges[2].Handle, 0);
    EXPECT_EQ(Fake().calls["DeRegisterClient"], 1);
}

}  // namespace
}  // namespace bustest
