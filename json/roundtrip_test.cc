// Text -> tree -> text -> tree gives the same tree, for the documents the service
// exchanges and for generated trees with every byte value in their strings.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "json/json.h"
#include "json/test_util.h"

namespace json_test {
namespace {

const char *const kCorpus[] = {
    // Update start request, as the HTTP layer maps it.
    (R"({"Header":{"Method":"POST","Uri":"/Update/Start","Version":"HTTP/1.1",)"
     R"("Connection":"keep-alive","From":"192.168.1.20:50123","Auth":""},)"
     R"("Data":{"TransMode":2,"FilePath":"fw/IPC_V5.2.1_build(3).bin","FileSize":2147483647,)"
     R"("Md5sum":"0123456789abcdef0123456789abcdef","TftpServer":"192.168.1.20","TftpPort":69}})"),
    // Progress answer.
    (R"({"Header":{"Code":0,"Describe":"ok","SendType":"Unicast"},)"
     R"("Data":{"Partial":3,"Progress":57,"PartProgress":12,"Status":1,"TimeOut":60,)"
     R"("Uri":"/Update/Updating/-2147483648"}})"),
    // Discovery answer: arrays of objects, escapes, UTF-8 and \u escapes.
    (R"({"Header":{"Code":0,"SendType":"Broadcast","Method":"ANSWER"},)"
     R"("Data":{"SerialNo":"IPC-00\u00e9-\ud83d\ude00","Name":"\u6444\u50cf\u673a \"Tor\" S\u00fcd",)"
     R"("Describe":"line1\nline2\ttab\\backslash\/slash\r\b\f\u0001\u001f",)"
     R"("Utf8Raw":"Kamera Eingang — Süd 摄像机",)"
     R"("MacInfo":[{"EthName":"eth0","MacAddr":"00:11:22:33:44:55"},)"
     R"({"EthName":"wlan0","MacAddr":"66:77:88:99:aa:bb"}],)"
     R"("Ports":[{"Name":"http","Port":80},{"Name":"rtsp","Port":554},{"Name":"update","Port":10008}],)"
     R"("Ipv4":{"Address":"192.168.1.10","Netmask":"255.255.255.0","Gateway":"192.168.1.1","Dhcp":false},)"
     R"("Limits":[2147483647,-2147483648,0,-1,1],"Flags":[true,false,null]}})"),
    // Doubles in each written form.
    (R"({"Data":{"Rate":3.5,"Neg":-0.25,"Pi":3.141593,"Small":1.5e-07,"Tiny":-2.5e-300,)"
     R"("Big":1.234568e+09,"Huge":1.5e+75,"Max":1.797693e+308,"Half":0.5,"Deci":123.456}})"),
    // Nesting and empty containers at several depths.
    R"({"a":{"b":{"c":[{"d":[[],{},[[{}]]]},{"e":{}}]}},"f":[],"g":{}})",
    R"([1,"two",[3,[4,[5]]],{"six":6}])",
    R"("just a string")",
    "-2147483648",
};

class CorpusRoundTrip : public testing::TestWithParam<const char *> {};

void ExpectRoundTrip(const JsonNode *first, bool formatted) {
  int length = 0;
  JsonText text(formatted ? Common_Json_Print(first, &length) : Common_Json_ToText(first, &length));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(StrictJson::Check(text.get())) << text.get();
  const char *end = nullptr;
  JsonPtr second(Common_Json_Parse(text.get(), &end, nullptr));
  ASSERT_NE(second, nullptr) << text.get();
  EXPECT_EQ(end, text.get() + length);
  std::string why;
  EXPECT_TRUE(SameTree(first, second.get(), &why)) << why << "\n" << text.get();
  // Written again, the second tree gives the same text.
  JsonText again(formatted ? Common_Json_Print(second.get(), nullptr)
                           : Common_Json_ToText(second.get(), nullptr));
  EXPECT_STREQ(again.get(), text.get());
}

TEST_P(CorpusRoundTrip, FormattedAndCompact) {
  JsonPtr first(Common_Json_Parse(GetParam(), nullptr, nullptr));
  ASSERT_NE(first, nullptr) << GetParam();
  ExpectRoundTrip(first.get(), true);
  ExpectRoundTrip(first.get(), false);
}

INSTANTIATE_TEST_SUITE_P(Messages, CorpusRoundTrip, testing::ValuesIn(kCorpus));

TEST(RoundTrip, IntegralDoubleComesBackAsInteger) {
  // The text form has no fraction for an integral double: this is the one change of
  // type a round trip makes.
  JsonPtr first(Common_Json_Parse("[1.0,2500000000.0,-0.0]", nullptr, nullptr));
  JsonText text(Common_Json_ToText(first.get(), nullptr));
  EXPECT_STREQ(text.get(), "[1,2500000000,-0]");
  JsonPtr second(Common_Json_Parse(text.get(), nullptr, nullptr));
  EXPECT_EQ(second->pArrays[0]->type, JsonType_Int);
  EXPECT_EQ(second->pArrays[1]->valueint, INT_MAX);  // saturated
  EXPECT_EQ(second->pArrays[2]->valueint, 0);
  EXPECT_TRUE(SameTree(first.get(), second.get(), nullptr));
}

// ---------------------------------------------------------------------------------
// Generated trees.

class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : rng_(seed) {}

  JsonNode *Make(int depth) {
    int kind = Pick(depth >= 6 ? 6 : 8);
    switch (kind) {
      case 0:
        return Common_cJSON_CreateNull();
      case 1:
        return Common_cJSON_CreateBool(Pick(2));
      case 2:
        return Common_cJSON_CreateNumber(Int());
      case 3:
        return Common_cJSON_CreateDouble(Double());
      case 4:
      case 5:
        return Common_cJSON_CreateString(Bytes().c_str());
      case 6: {
        JsonNode *arr = Common_cJSON_CreateArray();
        for (int i = Pick(20); i > 0; i--) Common_cJSON_AddItemToArray(arr, Make(depth + 1));
        return arr;
      }
      default: {
        JsonNode *obj = Common_cJSON_CreateObject();
        for (int i = Pick(8); i > 0; i--) {
          // Distinct names: adding a name again would replace, not add.
          std::string name = Bytes() + "#" + std::to_string(i);
          Common_cJSON_AddItemToObject(obj, name.c_str(), Make(depth + 1));
        }
        return obj;
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int Int() {
    switch (Pick(4)) {
      case 0:
        return INT_MAX;
      case 1:
        return INT_MIN;
      default:
        return std::uniform_int_distribution<int>(INT_MIN, INT_MAX)(rng_);
    }
  }
  double Double() {
    for (;;) {
      double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(rng_);
      double v = mantissa * std::pow(10.0, Pick(40) - 20);
      // Integral doubles come back as integers, and beyond 1e9 the written form keeps
      // too few digits for a fraction.
      if (std::fabs(v - std::round(v)) > 1e-3 && std::fabs(v) < 1e9) return v;
    }
  }
  std::string Bytes() {
    std::string s;
    for (int i = Pick(12); i > 0; i--) {
      switch (Pick(4)) {
        case 0:
          s += static_cast<char>(1 + Pick(0x1f));
          break;  // control bytes
        case 1:
          s += "\"\\/"[Pick(3)];
          break;
        case 2:
          s += static_cast<char>(0x80 + Pick(0x80));
          break;  // any high byte
        default:
          s += static_cast<char>(0x20 + Pick(0x5f));
          break;
      }
    }
    return s;
  }
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedTreesSurviveBothForms) {
  for (unsigned seed = 1; seed <= 300; seed++) {
    TreeMaker maker(seed);
    JsonPtr tree(maker.Make(0));
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectRoundTrip(tree.get(), true);
    ExpectRoundTrip(tree.get(), false);
  }
}

}  // namespace
}  // namespace json_test
