// The connection a driver library keeps to the bus, and what each library answers when there is
// no bus to reach.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "audiodrv/audiodrv.h"
#include "bus/bus.h"
#include "busconnect/bus_connection.h"
#include "clock/clock.h"
#include "devices/bus_devices.h"
#include "fwdl/vsk_fwdl.h"
#include "service/host.h"
#include "testing/temp_root.h"

namespace {

using busconnect::BusConnection;

class BusConnectionTest : public testing_support::TempRootTest {
protected:
    BusConnectionTest() : TempRootTest("lumarel_busconnect") {}
    clk::ManualClock clock_;
    clk::ScopedClock scoped_{clock_};
};

// A bus of the library's own that cannot be loaded leaves nothing hosted and says why; the next
// try loads it and forgets the reason. A bus given later replaces it, opened at once or on first
// use as asked, and giving none lets go of every bus.
TEST_F(BusConnectionTest, OwnBusHostedBusAndRelease) {
    std::string refusal = "the description cannot be read";
    BusConnection bus(nullptr, [&]() -> BusConnection::LoadOwnBus {
        return [&](bussvc::BusHost& host) {
            if (!refusal.empty()) throw std::runtime_error(refusal);
            host.Load(nullptr);
        };
    });
    std::string why;
    EXPECT_EQ(bus.Get(&why), nullptr);
    EXPECT_EQ(why, refusal);
    EXPECT_EQ(bus.Failure(), refusal);
    EXPECT_EQ(bus.Hosted(), nullptr);

    refusal.clear();
    {
        // A session is let go before the hosts change, as the libraries' callers do.
        const auto own = bus.Get();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(bus.Get(), own);  // kept
        EXPECT_EQ(bus.Failure(), "");
        ASSERT_NE(bus.Hosted(), nullptr);
        EXPECT_FALSE(bus.Hosted()->NodeIds().empty());
    }

    sim::Bus given(0);
    bus.Host(&given);
    EXPECT_EQ(bus.Hosted(), &given);
    EXPECT_EQ(bus.Current(), nullptr);
    EXPECT_NE(bus.Get(), nullptr);
    bus.Host(&given, BusConnection::Open::Now);
    EXPECT_NE(bus.Current(), nullptr);

    bus.Host(nullptr);
    EXPECT_EQ(bus.Hosted(), nullptr);
    EXPECT_EQ(bus.Current(), nullptr);
}

// Where the bus service cannot be used (its folder may be written by others), each library
// answers with its own value. The audio class is named without regard to case.
TEST_F(BusConnectionTest, EachLibraryAnswersWithItsOwnValueWhenNoBusCanBeReached) {
    const std::string folder = root_ + "/bus";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    audiodrv::HostBus(nullptr);
    busdev::HostBuses({});
    VSKFWDL_HostBus(nullptr);

    const struct {
        const char* what;
        std::function<int64_t()> run;
        int64_t answer;
    } cases[] = {
        {"audio driver: the control device",
         [] {
             if (audiodrv::CreateFile("\\\\.\\{006902CB-E626-45b4-8A62-2EAAD63F8D12}", 0) != audiodrv::kInvalidHandle)
                 return int64_t(-1);
             return int64_t(audiodrv::GetLastError());
         },
         audiodrv::kErrorFileNotFound},
        {"audio driver: the interface list",
         [] {
             std::string path;
             const audiodrv::Handle set =
                 audiodrv::GetClassDevs(audiodrv::kAudioInterfaceClass, audiodrv::kDigcfDeviceInterface);
             const bool found = audiodrv::EnumDeviceInterface(set, audiodrv::kAudioInterfaceClass, 0, path);
             audiodrv::DestroyDeviceInfoList(set);
             return found ? int64_t(-1) : int64_t(audiodrv::GetLastError());
         },
         audiodrv::kErrorNoMoreItems},
        {"firmware information: the audio class in lower case",
         [] {
             int32_t count = -1;
             const int32_t result = VSKFWDL_EnumerateDevices("{006902cb-e626-45b4-8a62-2eaad63f8d12}", &count);
             return count == 0 ? int64_t(result) : int64_t(-1);
         },
         2},
        {"firmware information: another class asks nothing of the bus",
         [] {
             int32_t count = -1;
             return int64_t(VSKFWDL_EnumerateDevices("{006902CB-E626-45B4-8A62-2EAAD63F8D13}", &count));
         },
         0},
        {"bus devices: bus 0",
         [] {
             if (busdev::CreateFile("\\\\.\\1394BUS0") != busdev::kInvalidHandle) return int64_t(-1);
             return int64_t(busdev::GetLastError());
         },
         busdev::kErrorFileNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.answer);
    }
}

}  // namespace
