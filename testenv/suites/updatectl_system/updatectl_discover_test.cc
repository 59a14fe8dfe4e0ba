// Discovery at site scale: thirty real devices on one bridge, all answering at once,
// and every one of them listed exactly once by each of several "updatectl discover"
// calls with the default timeout.
#include <gtest/gtest.h>

#include <map>

#include "json/json.h"
#include "testenv/device/test_util.h"

namespace {

using device_test::Quote;
using device_test::Sandbox;
using device_test::SandboxSuite;

constexpr int kDevices = 30;

class UpdatectlDiscoverTest : public SandboxSuite<kDevices> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NE(box_, nullptr) << "the sandbox did not come up";
  }
};

TEST_F(UpdatectlDiscoverTest, EveryCallListsEachDeviceExactlyOnce) {
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    int status = -1;
    const std::string out = box_->Client(Quote(UPDATECTL) + " discover --json", &status);
    ASSERT_EQ(status, 0) << out;
    JsonPtr doc(Common_Json_Parse(out.c_str(), nullptr, nullptr));
    ASSERT_TRUE(doc) << out;
    ASSERT_EQ(Common_Json_TypeCode(doc->type), JsonType_Array);
    std::map<std::string, int> seen;  // MAC -> times listed
    for (int k = 0; k < doc->nArrayCount; ++k) {
      const char *mac = nullptr;
      Common_Json_GetAttrValue(Common_cJSON_GetArrayItem(doc.get(), k), -1, "Mac", nullptr, &mac,
                               nullptr, nullptr);
      ++seen[mac != nullptr ? mac : "(none)"];
    }
    for (int i = 1; i <= kDevices; ++i) {
      EXPECT_EQ(seen[Sandbox::DevMac(i)], 1) << Sandbox::DevMac(i);
      seen.erase(Sandbox::DevMac(i));
    }
    EXPECT_TRUE(seen.empty()) << seen.size() << " answers from no device of the sandbox";
  }
}

}  // namespace
