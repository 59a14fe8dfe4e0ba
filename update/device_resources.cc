// The device-facing resources: discovery, the MAC change and the network
// reconfiguration of "eth0".
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "update/internal.h"

namespace update_detail {
namespace {

// Only the net-info reads use this name; the command formats below spell out "eth0" themselves.
constexpr char kEthName[] = "eth0";
// Network commands fit this buffer whole or are not run.
constexpr std::size_t kNetCommandSize = 1024;

// The values of "eth0" that were asked for; absent ones stay null.
struct NetInfo {
  // Each member holds the string the seam's net-info call filled in, and is null when that value
  // was not asked for or not given.
  CommonPtr<char> address, netmask, gateway, mac;
};

// Only the wanted slots get an address; the rest are passed as null. values starts zeroed, so an
// unfilled slot stays null.
NetInfo ReadNetInfo(bool address, bool netmask, bool gateway, bool mac) {
  char *values[4] = {};
  Seams().pfnNetInfo(kEthName, 0, address ? &values[0] : nullptr, netmask ? &values[1] : nullptr,
                     gateway ? &values[2] : nullptr, mac ? &values[3] : nullptr);
  NetInfo info;
  info.address.reset(values[0]);
  info.netmask.reset(values[1]);
  info.gateway.reset(values[2]);
  info.mac.reset(values[3]);
  return info;
}

// The text is copied under g_VersionLock so it can be used after the lock is released. The member
// pointer picks the field, and a null field yields nullopt.
std::optional<std::string> VersionText(char *DeviceVersionInfo::*field) {
  CommonLockGuard guard(g_VersionLock);
  const char *text = g_tVersionInfo.*field;
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void PutAddresses(JsonNode *answer, const NetInfo &info) {
  PutText(answer, "Data/Ipv4", info.address.get());
  PutText(answer, "Data/Netmask", info.netmask.get());
  PutText(answer, "Data/Gateway", info.gateway.get());
  PutText(answer, "Data/Mac", info.mac.get());
}

// The lock is held throughout, because the texts are read straight from g_tVersionInfo's pointers.
void PutDeviceBlock(JsonNode *answer) {
  CommonLockGuard guard(g_VersionLock);
  const DeviceVersionInfo &v = g_tVersionInfo;
  const struct {
    const char *szPath;
    const char *szText;
  } leading[] = {
      {"Data/DeviceName", v.DeviceName},
      {"Data/ProductName", v.ProductName},
      {"Data/DeviceType", v.DeviceType},
      {"Data/DeviceModel", v.DeviceModel},
      {"Data/Country", v.Country},
      {"Data/City", v.City},
      {"Data/Web", v.Web},
      {"Data/Tel", v.Tel},
      {"Data/Copyright", v.Copyright},
      {"Data/Manufacturer", v.Manufacturer},
      {"Data/Brand", v.Brand},
      {"Data/Customer", v.Customer},
      {"Data/SensorModel", v.SensorModel},
  };
  for (const auto &field : leading) PutText(answer, field.szPath, field.szText);
  PutNumber(answer, "Data/IsOfDome", v.IsOfDome);
  PutNumber(answer, "Data/IsOfIr", v.IsOfIr);
  PutNumber(answer, "Data/LensSupport", v.LensSupport);
  PutText(answer, "Data/LensDrvType", v.LensDrvType);
  PutText(answer, "Data/szLensType", v.LensType);
  PutNumber(answer, "Data/IrisSupport", v.IrisSupport);
  PutText(answer, "Data/IrisType", v.IrisType);
  PutText(answer, "Data/Version", v.Version);
  PutNumber(answer, "Data/SvnNumber", v.SvnNumber);
  PutText(answer, "Data/HardVersion", v.HardVersion);
  PutText(answer, "Data/BuildDate", v.BuildDate);
  PutText(answer, "Data/ProductDate", v.ProductDate);
}

// The ports are copied under the lock and written outside it. Slots at -1 are skipped, so after a
// web reply without HttpsPort the answer has no Data/HttpsPort.
void PutPorts(JsonNode *answer) {
  ServicePorts ports{};
  {
    CommonLockGuard guard(g_VersionLock);
    ports = g_ServicePorts;
  }
  const struct {
    const char *szPath;
    int nValue;
  } slots[] = {{"Data/HttpPort", ports.HttpPort},   {"Data/HttpsPort", ports.HttpsPort},
               {"Data/OnvifPort", ports.OnvifPort}, {"Data/RtspEnable", ports.RtspEnable},
               {"Data/RtspPort", ports.RtspPort},   {"Data/RtspHttpPort", ports.RtspHttpPort}};
  for (const auto &slot : slots)
    if (slot.nValue != -1) PutNumber(answer, slot.szPath, slot.nValue);
}

// inet_pton returns 1 only for a dotted IPv4 address; a null text is rejected before the call.
bool IsIpv4(const char *text) {
  in_addr address{};
  return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool IsEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

// Runs the commands only when every one of them fits whole.
void RunNetCommands(std::initializer_list<const char *> formats,
                    std::initializer_list<const char *> words) {
  // Every command is formatted before any runs. If the add would not fit, the old default route is
  // not deleted either. The words pair with the formats by position, and each word is
  // shell-quoted.
  std::vector<std::array<char, kNetCommandSize>> commands(formats.size());
  auto word = words.begin();
  std::size_t i = 0;
  for (const char *format : formats) {
    if (!FormatCommand(commands[i].data(), commands[i].size(), format,
                       Common_ShellQuote(*word).c_str())) {
      LOG_ERR("network command longer than %zu characters, not run\n", kNetCommandSize - 1);
      return;
    }
    ++word;
    ++i;
  }
  for (auto &command : commands) RunCommand(command.data());
}

void ChangeRunningInterface(const char *ipv4, const char *netmask, const char *gateway) {
  // The address and netmask are applied together, and only when both parse as IPv4; the gateway is
  // handled separately.
  if (IsIpv4(ipv4) && IsIpv4(netmask)) {
    std::array<char, kNetCommandSize> command{};
    const std::string address = Common_ShellQuote(ipv4);
    const std::string mask = Common_ShellQuote(netmask);
    if (FormatCommand(command.data(), command.size(), "ifconfig eth0 %s netmask %s",
                      address.c_str(), mask.c_str()))
      RunCommand(command.data());
  }
  if (gateway == nullptr) return;
  NetInfo current = ReadNetInfo(false, false, true, false);
  const char *old = current.gateway.get();
  // With no current gateway the route is only added. With a different one, compared without case,
  // the old route is deleted and the new one added. An equal gateway runs nothing.
  if (IsEmpty(old)) {
    RunNetCommands({"route add default gw %s"}, {gateway});
  } else if (Common_StrCaseCmp(old, gateway) != 0) {
    RunNetCommands({"route del default gw %s", "route add default gw %s"}, {old, gateway});
  }
}

}  // namespace

// The answer is built from eth0's addresses, the version data, and the port loads. Those loads
// follow their ten-second cadence, so they may reuse values from an earlier query.
JsonNode *Discovery(JsonNode * /*request*/, const char * /*uri*/, const char * /*method*/,
                    int * /*code*/) {
  NetInfo net = ReadNetInfo(true, true, true, true);
  LoadVersion();

  std::optional<std::string> serial = VersionText(&DeviceVersionInfo::SerialNumber);
  // The chip serial is used only when the version data has no serial number.
  if (!serial) {
    if (const char *chip = GetChipSerial()) serial = chip;
  }
  std::optional<std::string> status = VersionText(&DeviceVersionInfo::Status);
  // Status is forced to "Unactivated" when either the serial or the stored status is missing.
  if (!serial || !status) status = "Unactivated";

  LoadRtspAttr();
  LoadWebPort();
  LoadOnvifPort();

  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  JsonNode *tree = answer.get();
  PutNumber(tree, "Header/Code", 0);
  PutText(tree, "Header/SendType", "Broadcast");
  PutText(tree, "Data/Status", status->c_str());
  if (serial) PutText(tree, "Data/SerialNumber", serial->c_str());
  PutAddresses(tree, net);
  PutNumber(tree, "Data/UpdatePort", kUpdatePort);
  PutNumber(tree, "Data/TranMask", kDiscoveryTranMask);
  PutPorts(tree);
  // The device block is sent only when the last version load stored texts. The plain int is read
  // through atomic_ref.
  if (std::atomic_ref<int>(bVersionLoaded).load(std::memory_order_relaxed) != 0)
    PutDeviceBlock(tree);

  DateTime now{};
  Common_GetLocalTime(&now);
  // Fourteen digits, year through second, plus the terminator fit the 32 bytes.
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", now.usYear, now.ucMonth,
                now.ucDay, now.ucHour, now.ucMinute, now.ucSecond);
  PutText(tree, "Data/DateTime", stamp);
  return answer.release();
}

// ModifyMac is called only when the request's serial equals the device's own and both the
// interface name and the MAC are given. Otherwise the code is -1. The answer carries the device's
// serial whenever it is known.
JsonNode *SetMac(JsonNode *request, const char * /*uri*/, const char * /*method*/, int *code) {
  const char *ethName = GetText(request, "/Data/EthName");
  const char *macAddr = GetText(request, "/Data/MacAddr");
  const char *serial = GetText(request, "/Data/SerialNumber");
  // Only a client that knows the device's serial number may change its MAC address.
  std::optional<std::string> own = VersionText(&DeviceVersionInfo::SerialNumber);
  const bool allowed =
      own && serial != nullptr && *own == serial && ethName != nullptr && macAddr != nullptr;
  *code = allowed ? ModifyMac(ethName, macAddr) : -1;

  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  PutNumber(answer.get(), "Header/Code", *code);
  if (own) PutText(answer.get(), "Data/SerialNumber", own->c_str());
  return answer.release();
}

JsonNode *NetConfig(JsonNode *request, const char * /*uri*/, const char * /*method*/, int *code) {
  const char *mac = GetText(request, "/Data/Mac");
  {
    // The block scope releases the MAC copy before any reconfiguration starts.
    NetInfo local = ReadNetInfo(false, false, false, true);
    // A request for another MAC, compared without case, gets code -1 and no answer.
    if (mac == nullptr || local.mac == nullptr || Common_StrCaseCmp(mac, local.mac.get()) != 0) {
      // Not addressed to this device.
      *code = -1;
      return nullptr;
    }
  }
  const char *ipv4 = GetText(request, "/Data/Ipv4");
  const char *netmask = GetText(request, "/Data/Netmask");
  const char *gateway = GetText(request, "/Data/Gateway");
  const char *permanent = GetText(request, "/Header/Permanent");
  // Permanent must parse to a non-zero number. When it does not, or SetNetAttr fails, only the
  // running interface is changed.
  const bool stored = permanent != nullptr && std::strtol(permanent, nullptr, 10) != 0 &&
                      SetNetAttr(ipv4, netmask, gateway) == 0;
  if (!stored) ChangeRunningInterface(ipv4, netmask, gateway);

  NetInfo now = ReadNetInfo(true, true, true, true);
  // Here the status comes only from the chip serial, unlike Discovery, which prefers the version
  // data.
  const char *chip = GetChipSerial();
  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  JsonNode *tree = answer.get();
  *code = 0;
  PutNumber(tree, "Header/Code", 0);
  PutText(tree, "Header/SendType", "Broadcast");
  PutText(tree, "Data/Status", chip != nullptr ? "Activated" : "Unactivated");
  PutText(tree, "Data/SerialNumber", chip);
  PutAddresses(tree, now);
  return answer.release();
}

}  // namespace update_detail
