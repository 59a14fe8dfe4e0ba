// Common_GetLocalNetInfo against a real interface. Every test enters a fresh network
// namespace (per thread: the interface ioctls and the "ip route" child both follow the
// calling thread's namespace) and configures a veth named "eth0" there.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

#include "common/base.h"
#include "common/os.h"

namespace {

constexpr const char *kMac = "00:1a:2b:3c:4d:5e";

// Outputs preset to null, as the callers do; released at the end.
struct NetInfo {
  char *address = nullptr, *netmask = nullptr, *gateway = nullptr, *mac = nullptr;
  ~NetInfo() {
    for (char *text : {address, netmask, gateway, mac}) {
      if (text != nullptr) COMMON_FREE(text);
    }
  }
};

class NetInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    Ip("link add eth0 type veth peer name peer0");
    Ip("link set eth0 address 00:1A:2B:3C:4D:5E");
    Ip("link set peer0 up");
    Ip("link set eth0 up");
  }
  static void Ip(const std::string &arguments) {
    const std::string command = "ip " + arguments;
    ASSERT_EQ(system(command.c_str()), 0) << command;
  }
};

TEST_F(NetInfoTest, ConfiguredInterfaceReadsBackExactly) {
  Ip("addr add 192.168.77.10/20 dev eth0");
  Ip("route add 10.9.0.0/16 via 192.168.77.2");  // not the default: must be passed over
  Ip("route add default via 192.168.77.1");
  NetInfo info;
  ASSERT_EQ(
      Common_GetLocalNetInfo("eth0", 0, &info.address, &info.netmask, &info.gateway, &info.mac), 0);
  EXPECT_STREQ(info.address, "192.168.77.10");
  EXPECT_STREQ(info.netmask, "255.255.240.0");
  EXPECT_STREQ(info.gateway, "192.168.77.1");
  EXPECT_STREQ(info.mac, kMac);
}

TEST_F(NetInfoTest, WithoutAnAddress) {
  NetInfo info;
  // The netmask query fails on an interface without an address.
  EXPECT_EQ(Common_GetLocalNetInfo("eth0", 0, &info.address, &info.netmask, nullptr, nullptr), -1);
  EXPECT_EQ(info.address, nullptr);
  EXPECT_EQ(info.netmask, nullptr);
  // The address alone is not an error, and the MAC address is still there.
  NetInfo partial;
  EXPECT_EQ(Common_GetLocalNetInfo("eth0", 0, &partial.address, nullptr, nullptr, &partial.mac), 0);
  EXPECT_EQ(partial.address, nullptr);
  EXPECT_STREQ(partial.mac, kMac);
}

TEST_F(NetInfoTest, WithoutADefaultRoute) {
  Ip("addr add 10.1.2.3/24 dev eth0");
  NetInfo info;
  ASSERT_EQ(Common_GetLocalNetInfo("eth0", 0, &info.address, nullptr, &info.gateway, nullptr), 0);
  EXPECT_STREQ(info.address, "10.1.2.3");
  EXPECT_STREQ(info.gateway, "");

  // A default route straight onto the link names a device, not a gateway.
  Ip("route add default dev eth0");
  NetInfo direct;
  ASSERT_EQ(Common_GetLocalNetInfo("eth0", 0, nullptr, nullptr, &direct.gateway, nullptr), 0);
  EXPECT_STREQ(direct.gateway, "");
}

TEST_F(NetInfoTest, GatewayAloneNeedsNoInterface) {
  Ip("addr add 10.1.2.3/24 dev eth0");
  Ip("route add default via 10.1.2.254");
  NetInfo info;
  ASSERT_EQ(Common_GetLocalNetInfo("nosuchif", 0, nullptr, nullptr, &info.gateway, nullptr), 0);
  EXPECT_STREQ(info.gateway, "10.1.2.254");
  EXPECT_EQ(Common_GetLocalNetInfo("nosuchif", 0, nullptr, &info.netmask, nullptr, nullptr), -1);
}

}  // namespace
