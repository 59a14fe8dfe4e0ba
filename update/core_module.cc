// The exchanges with the core module (127.0.0.1:10009): the device's identity and
// the ports of its other services, and the MAC and network changes it stores.
#include <atomic>
#include <cstring>

#include "common/common.h"
#include "update/internal.h"

namespace {

using update_detail::GetNumber;
using update_detail::GetText;

// One cadence per query, holding the time of the last query let through; ResetCadences restores
// them all.
QueryCadence g_tVersionCadence;
QueryCadence g_tWebCadence;
QueryCadence g_tOnvifCadence;
QueryCadence g_tRtspCadence;

// At most one query in any 10 seconds, whether or not it succeeds. The pairs are not
// locked: two callers arriving together may both pass, which costs one extra query.
bool CadenceAllows(QueryCadence &cadence) {
  const std::int64_t now = update_detail::MonotonicSeconds();
  std::atomic_ref<std::int64_t>(cadence.now).store(now, std::memory_order_relaxed);
  std::atomic_ref<std::int64_t> last(cadence.last);
  // With last at 100, a call at 109 is refused and one at 110 passes. last moves before the query
  // is sent, so a failed query also waits out the window.
  if (now <= last.load(std::memory_order_relaxed) + 9) return false;
  last.store(now, std::memory_order_relaxed);
  return true;
}

// A request with Header/Uri and Header/Method (and an empty Data object when asked).
JsonPtr NewRequest(const char *uri, const char *method, bool withData) {
  // Returns null when any part cannot be built; Exchange then turns that into a null reply.
  JsonPtr request(update_detail::NewAnswer(withData));
  if (!request || !JsonPutText(request.get(), "Header/Uri", uri) ||
      !JsonPutText(request.get(), "Header/Method", method))
    return nullptr;
  return request;
}

// One exchange; the reply when it arrived with code 0 or 200, else null.
JsonPtr Exchange(JsonNode *request) {
  if (request == nullptr) return nullptr;
  const update_detail::UpdateSeams &seams = update_detail::Seams();
  JsonNode *raw = nullptr;
  if (Update_Tcp_Require(seams.szCoreHost, seams.nCorePort, request, &raw, kCoreModuleTimeoutMs) !=
      0)
    return nullptr;
  JsonPtr reply(raw);
  // Starts at -1 so that a reply without Header/Code counts as a failure.
  int code = -1;
  GetNumber(reply.get(), "/Header/Code", &code);
  if (code != 0 && code != 200) return nullptr;
  return reply;
}

JsonNode *DataObject(JsonNode *reply) {
  JsonNode *data = Common_Json_GetItem(reply, -1, "/Data");
  // A Data member that is not an object counts as no data, and the caller stores nothing.
  return data != nullptr && Common_Json_TypeCode(data->type) == JsonType_Object ? data : nullptr;
}

// How a successful /Core/Version reply changes each field.
enum class Rule { kReplace, kSetOnce, kSetOnceUncounted, kNumber };
// kNumber entries use pNumber; every other rule uses pText.
struct VersionField {
  const char *szName;
  Rule eRule;
  char *DeviceVersionInfo::*pText;
  std::int32_t DeviceVersionInfo::*pNumber;
};
using D = DeviceVersionInfo;
constexpr VersionField kVersionFields[] = {
    {"DeviceName", Rule::kReplace, &D::DeviceName, nullptr},
    {"SerialNumber", Rule::kReplace, &D::SerialNumber, nullptr},
    {"ProductName", Rule::kSetOnce, &D::ProductName, nullptr},
    {"DeviceType", Rule::kSetOnce, &D::DeviceType, nullptr},
    {"DeviceModel", Rule::kSetOnce, &D::DeviceModel, nullptr},
    {"Country", Rule::kSetOnce, &D::Country, nullptr},
    {"City", Rule::kSetOnce, &D::City, nullptr},
    {"Web", Rule::kSetOnce, &D::Web, nullptr},
    {"Tel", Rule::kSetOnce, &D::Tel, nullptr},
    {"Copyright", Rule::kSetOnce, &D::Copyright, nullptr},
    {"Manufacturer", Rule::kSetOnce, &D::Manufacturer, nullptr},
    {"Brand", Rule::kSetOnce, &D::Brand, nullptr},
    {"Customer", Rule::kSetOnce, &D::Customer, nullptr},
    {"SensorModel", Rule::kSetOnce, &D::SensorModel, nullptr},
    {"IsOfDome", Rule::kNumber, nullptr, &D::IsOfDome},
    {"IsOfIr", Rule::kNumber, nullptr, &D::IsOfIr},
    {"LensSupport", Rule::kNumber, nullptr, &D::LensSupport},
    {"LensDrvType", Rule::kSetOnce, &D::LensDrvType, nullptr},
    {"LensType", Rule::kSetOnceUncounted, &D::LensType, nullptr},
    {"IrisSupport", Rule::kNumber, nullptr, &D::IrisSupport},
    {"IrisType", Rule::kSetOnce, &D::IrisType, nullptr},
    {"Version", Rule::kSetOnce, &D::Version, nullptr},
    {"SvnNumber", Rule::kNumber, nullptr, &D::SvnNumber},
    {"HardVersion", Rule::kSetOnce, &D::HardVersion, nullptr},
    {"BuildDate", Rule::kSetOnce, &D::BuildDate, nullptr},
    {"ProductDate", Rule::kSetOnce, &D::ProductDate, nullptr},
    {"Status", Rule::kSetOnce, &D::Status, nullptr},
};

// Applies one field's rule; true when a counted text was stored.
bool ApplyField(JsonNode *data, const VersionField &field) {
  // A missing number overwrites the field with 0. A missing text leaves the field as it was, and
  // set-once fields keep their first value across loads. The copy is made before the old text is
  // freed, so a failed copy keeps the old value.
  DeviceVersionInfo &info = g_tVersionInfo;
  if (field.eRule == Rule::kNumber) {
    int value = 0;
    if (!GetNumber(data, field.szName, &value)) value = 0;
    info.*field.pNumber = value;
    return false;
  }
  const char *text = GetText(data, field.szName);
  if (text == nullptr) return false;
  char *&slot = info.*field.pText;
  if (field.eRule != Rule::kReplace && slot != nullptr) return false;
  char *copy = Common_Strdup(text, "LoadVersion", __LINE__);
  if (copy == nullptr) return false;
  Common_Free(slot, "LoadVersion", __LINE__);
  slot = copy;
  return field.eRule != Rule::kSetOnceUncounted;
}

// A port slot from a successful reply; a lacking member resets it to "not reported".
void StorePort(JsonNode *data, const char *path, std::int32_t &slot) {
  // A missing member stores -1 over any earlier port.
  int value = -1;
  if (!GetNumber(data, path, &value)) value = -1;
  slot = value;
}

template <typename Store>
void LoadPorts(QueryCadence &cadence, const char *uri, Store store) {
  // A refused cadence sends nothing. A failed exchange keeps the earlier values, and the store
  // runs under the same lock LoadVersion uses.
  if (!CadenceAllows(cadence)) return;
  JsonPtr request = NewRequest(uri, "Get", false);
  JsonPtr reply = Exchange(request.get());
  JsonNode *data = DataObject(reply.get());
  if (data == nullptr) return;
  CommonLockGuard guard(g_VersionLock);
  store(data);
}

}  // namespace

int LoadVersion() {
  // Returns 0 in every case; the outcome shows only in the stored fields and bVersionLoaded.
  if (!CadenceAllows(g_tVersionCadence)) return 0;
  JsonPtr request = NewRequest("/Core/Version", "Get", false);
  JsonPtr reply = Exchange(request.get());
  JsonNode *data = DataObject(reply.get());
  if (data == nullptr) return 0;
  CommonLockGuard guard(g_VersionLock);
  bool stored = false;
  // ApplyField is evaluated before the ||, so every field is applied even after one has already
  // counted.
  for (const VersionField &field : kVersionFields) stored = ApplyField(data, field) || stored;
  // Only a counted text stored by this load sets the flag; a reply that sets just LensType and the
  // numbers leaves it at 0.
  std::atomic_ref<int>(bVersionLoaded).store(stored ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int LoadWebPort() {
  LoadPorts(g_tWebCadence, "/Webserver/Port", [](JsonNode *data) {
    StorePort(data, "HttpPort", g_ServicePorts.HttpPort);
    StorePort(data, "HttpsPort", g_ServicePorts.HttpsPort);
  });
  return 0;
}

int LoadOnvifPort() {
  LoadPorts(g_tOnvifCadence, "/Onvif/Port",
            [](JsonNode *data) { StorePort(data, "OnvifPort", g_ServicePorts.OnvifPort); });
  return 0;
}

int LoadRtspAttr() {
  LoadPorts(g_tRtspCadence, "/MediaServer/Rtsp/Attribute", [](JsonNode *data) {
    StorePort(data, "Rtsp/Enable", g_ServicePorts.RtspEnable);
    StorePort(data, "Rtsp/RtspPort", g_ServicePorts.RtspPort);
    StorePort(data, "Rtsp/HttpPort", g_ServicePorts.RtspHttpPort);
  });
  return 0;
}

int ModifyMac(const char *ethName, const char *macAddr) {
  if (ethName == nullptr || macAddr == nullptr) return -1;
  JsonPtr request = NewRequest("/Network/Functions/ModifyMac", "Put", true);
  // MacInfo is made an array, and index 0 puts EthName and MacAddr into its first element.
  if (!request ||
      Common_Json_SetAttrValue(request.get(), -1, "Data/MacInfo", JsonType_Array, nullptr, 0, 0) ==
          nullptr ||
      Common_Json_SetAttrValue(request.get(), 0, "Data/MacInfo/EthName", JsonType_String, ethName,
                               0, 0) == nullptr ||
      Common_Json_SetAttrValue(request.get(), 0, "Data/MacInfo/MacAddr", JsonType_String, macAddr,
                               0, 0) == nullptr)
    return -1;
  // 0 only when the core module answered with code 0 or 200.
  return Exchange(request.get()) ? 0 : -1;
}

int SetNetAttr(const char *ipv4, const char *netmask, const char *gateway) {
  // The request always names eth0 and turns DHCP off.
  JsonPtr request = NewRequest("/Network/NetAttr/Eth/0", "Put", true);
  if (!request || !JsonPutText(request.get(), "Data/EthName", "eth0") ||
      !JsonPutInt(request.get(), "Data/EnableDhcp", 0))
    return -1;
  const struct {
    const char *szPath;
    const char *szValue;
  } values[] = {{"Data/IpAddrV4", ipv4}, {"Data/IpMaskV4", netmask}, {"Data/GatewayV4", gateway}};
  for (const auto &value : values) {
    // A null value leaves its member out of the request instead of failing.
    if (value.szValue != nullptr && !JsonPutText(request.get(), value.szPath, value.szValue))
      return -1;
  }
  return Exchange(request.get()) ? 0 : -1;
}

namespace update_detail {
void ResetCadences() {
  // After a reset the next call of each Load function queries again, regardless of the 10-second
  // window.
  for (QueryCadence *cadence :
       {&g_tVersionCadence, &g_tWebCadence, &g_tOnvifCadence, &g_tRtspCadence})
    *cadence = QueryCadence{};
}
}  // namespace update_detail
