#include "testenv/coremodule/coremodule.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base.h"
#include "json/json.h"

namespace coremodule {
namespace {

// Serialises appends to the record file so that concurrent handlers do not interleave their lines.
std::mutex g_recordLock;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

JsonNode *Parse(const std::string &text) {
  return Common_Json_Parse(text.c_str(), nullptr, nullptr);
}

std::string Identity(const Options &options) {
  return R"({"Header":{"Code":0},"Data":{"DeviceName":"Camera-01","SerialNumber":")" +
         options.serial +
         R"(","ProductName":"IPC-Z1","DeviceType":"IPC","DeviceModel":"Z1-4MP","Country":"CN",)"
         R"("City":"Hangzhou","Web":"web.invalid","Tel":"000-0000","Copyright":"Copyright Zelt",)"
         R"("Manufacturer":"Zelt","Brand":"Zelt","Customer":"General","SensorModel":"IMX335",)"
         R"("IsOfDome":0,"IsOfIr":1,"LensSupport":1,"LensDrvType":"Stepper","LensType":"2.8-12mm",)"
         R"("IrisSupport":0,"IrisType":"Fixed","Version":"V5.2.1 build 261216","SvnNumber":4321,)"
         R"("HardVersion":"HW1.0","BuildDate":"2026-12-16","ProductDate":"2026-12-01",)"
         R"("Status":"Activated"}})";
}

void Record(const Options &options, JsonNode *request) {
  if (options.record.empty()) return;
  JsonText text(Common_Json_ToText(request, nullptr));
  std::string line = text != nullptr ? text.get() : "null";
  line += '\n';
  std::lock_guard guard(g_recordLock);
  // The file is opened per request, so it may be removed or replaced between requests. If the open
  // fails, the line is dropped without an error.
  const int fd = open(options.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// The script member whose name equals uri without regard to case.
JsonNode *ScriptEntry(JsonNode *script, const std::string &uri) {
  for (JsonNode *member = Common_Json_GetChild(script); member != nullptr;
       member = Common_Json_GetNext(member)) {
    const char *name = nullptr;
    Common_Json_GetInfo(member, &name, nullptr, nullptr, nullptr, nullptr);
    if (Common_StrCaseCmp(name, uri.c_str()) == 0) return member;
  }
  return nullptr;
}

}  // namespace

JsonNode *DefaultReply(const std::string &uri, const Options &options) {
  // URIs compare without regard to case, so "/onvif/port" gets the ONVIF reply.
  auto is = [&uri](const char *want) { return Common_StrCaseCmp(uri.c_str(), want) == 0; };
  if (is("/Core/Version")) return Parse(Identity(options));
  if (is("/Webserver/Port"))
    return Parse(R"({"Header":{"Code":0},"Data":{"HttpPort":80,"HttpsPort":443}})");
  if (is("/Onvif/Port")) return Parse(R"({"Header":{"Code":0},"Data":{"OnvifPort":8000}})");
  if (is("/MediaServer/Rtsp/Attribute")) {
    return Parse(
        R"({"Header":{"Code":0},"Data":{"Rtsp":{"Enable":1,"RtspPort":554,"HttpPort":8080}}})");
  }
  if (is("/Network/Functions/ModifyMac") || is("/Network/NetAttr/Eth/0")) {
    return Parse(R"({"Header":{"Code":0}})");
  }
  return Parse(R"({"Header":{"Code":-1}})");
}

Reply Decide(const Options &options, const std::string &uri) {
  JsonPtr script;
  // The script is re-read and parsed for every request, so a test can rewrite it between
  // exchanges. JsonPtr frees the parsed document when this returns.
  if (!options.script.empty()) script.reset(Parse(ReadAll(options.script)));
  return Decide(options, script.get(), uri);
}

Reply Decide(const Options &options, JsonNode *script, const std::string &uri) {
  Reply reply;
  JsonNode *entry = script != nullptr ? ScriptEntry(script, uri) : nullptr;
  if (entry == nullptr) {
    reply.document =
        options.builtIn ? DefaultReply(uri, options) : Parse(R"({"Header":{"Code":404}})");
    return reply;
  }
  int delay = 0;
  // A negative DelayMs becomes 0, and an absent one leaves the delay at 0.
  if (JsonGetInt(entry, "DelayMs", &delay)) reply.delayMs = delay > 0 ? delay : 0;
  bool silent = false;
  JsonGetBool(entry, "Silent", &silent);
  if (silent) {
    // Held past any caller's time limit; the late failure answer finds nobody.
    if (reply.delayMs == 0) reply.delayMs = 10000;
    return reply;
  }
  JsonNode *document = Common_Json_GetItem(entry, -1, "Reply");
  if (document != nullptr) {
    // The Reply node is copied because the script document is freed when the outer Decide returns.
    // An entry without Reply, such as one with only DelayMs, gets the built-in reply even when
    // builtIn is off.
    reply.document = Common_cJSON_Duplicate(document, 1);
  } else {
    reply.document = DefaultReply(uri, options);
  }
  return reply;
}

int Answer(const Reply &decided, JsonNode **reply) {
  // The delay runs before the null check, so a silent request holds its handler for the full
  // delay.
  if (decided.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(decided.delayMs));
  if (decided.document == nullptr) return -1;
  // The document names the node "Reply" when it was copied out of the script.
  Common_Json_SetAttrName(decided.document, nullptr, "");
  *reply = decided.document;
  return 0;
}

std::string UriOf(JsonNode *request) {
  const char *uri = nullptr;
  JsonGetText(request, "Header/Uri", &uri);
  return uri != nullptr ? uri : "";
}

int Handler(ModuleClient *, JsonNode *request, JsonNode **reply, void *userData) {
  const auto *options = static_cast<const Options *>(userData);
  Record(*options, request);
  return Answer(Decide(*options, UriOf(request)), reply);
}

}  // namespace coremodule
