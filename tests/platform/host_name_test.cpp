// The computer's name: the machine-info file's pretty name, else the kernel's host name.
#include <gtest/gtest.h>

#include "platform/host_name.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;

TEST(HostName, FromMachineInfoElseTheKernel) {
    test::TempDir dir;
    test::writeText(dir / "machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Lab\\\" box\"\n");
    EXPECT_EQ(platform::hostComputerName(dir / "machine-info"), "Ada's \"Lab\" box");
    test::writeText(dir / "bare", "PRETTY_HOSTNAME=studio\n");
    EXPECT_EQ(platform::hostComputerName(dir / "bare"), "studio");
    // Without a pretty name the kernel host name is used: the one the kernel publishes.
    auto kernel = test::readText("/proc/sys/kernel/hostname");
    if (kernel.ends_with('\n')) kernel.pop_back();
    ASSERT_FALSE(kernel.empty());
    EXPECT_EQ(platform::kernelHostName(), kernel);
    EXPECT_EQ(platform::hostComputerName(dir / "missing"), kernel);
}
