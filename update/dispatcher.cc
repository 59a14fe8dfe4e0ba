// The request handler of port 10008: picks the /Update resource by URI and method
// and builds its answer.
#include <strings.h>

#include <cstring>

#include "common/common.h"
#include "update/internal.h"

namespace update_detail {
namespace {

// Resource list: fixed text, not derived from the table below.
struct ResourceEntry {
  const char *szUri;
  const char *szLabel;
  const char *szDescribe;
};
constexpr ResourceEntry kResources[] = {
    {kUriDiscovery, "Discovery", "Broadcast to discovery devices."},
    {kUriNetConfig, "NetConfig", "Temporarily modify network information"},
    {kUriTransMode, "TransMode",
     "To get TransMode bit mask:b0-Rest,b1-tftpA[active],b2-tftpP[passive],b3-ftpA,b4-ftpP,"
     "b5-privA,bit6-privB,bit7-local file"},
    {kUriStart, "StartUpdate", "Post:Config and Start update."},
    {"/Update/Updating/<Id>", "Updating",
     "Delete:Destory update;Get:get updating status.Put: upload data."},
    {kUriSetMac, "ModifyMac", "Modify Mac"},
};

JsonNode *ResourceList(JsonNode * /*request*/, const char * /*uri*/, const char * /*method*/,
                       int * /*code*/) {
  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  PutNumber(answer.get(), "Header/Code", kCodeOk);
  if (Common_Json_SetAttrValue(answer.get(), -1, "Data/ResList", JsonType_Array, nullptr, 0, 0) ==
      nullptr)
    return answer.release();
  int index = 0;
  for (const ResourceEntry &entry : kResources) {
    Common_Json_SetAttrValue(answer.get(), index, "Data/ResList/Uri", JsonType_String, entry.szUri,
                             0, 0);
    Common_Json_SetAttrValue(answer.get(), index, "Data/ResList/Label", JsonType_String,
                             entry.szLabel, 0, 0);
    Common_Json_SetAttrValue(answer.get(), index, "Data/ResList/Describe", JsonType_String,
                             entry.szDescribe, 0, 0);
    ++index;
  }
  return answer.release();
}

JsonNode *TransModeMask(JsonNode * /*request*/, const char * /*uri*/, const char * /*method*/,
                        int * /*code*/) {
  JsonPtr answer(NewAnswer(true));
  if (!answer) return nullptr;
  PutNumber(answer.get(), "Header/Code", kCodeOk);
  PutNumber(answer.get(), "Data/TransModeMask", kTransModeMask);
  return answer.release();
}

// A resource's work: its answer, or null for the short answer with *code.
using Resource = JsonNode *(*)(JsonNode *request, const char *uri, const char *method, int *code);

struct Route {
  const char *szUri;     // compared whole, letter case ignored
  const char *szUri2;    // a second spelling, or null
  int nPrefix;           // > 0: only this many characters are compared
  const char *szMethod;  // null: any method
  Resource pfnWork;
};
constexpr Route kRoutes[] = {
    {kUriUpdate, kUriUpdateList, 0, "get", ResourceList},
    {kUriDiscovery, nullptr, 0, "get", Discovery},
    {kUriSetMac, nullptr, 0, "put", SetMac},
    {kUriNetConfig, nullptr, 0, "put", NetConfig},
    {kUriTransMode, nullptr, 0, "get", TransModeMask},
    {kUriStart, nullptr, 0, "post", StartJob},
    {kUriUpdating, nullptr, kUriUpdatingLength, nullptr, JobStatus},
};

bool Matches(const Route &route, const char *uri, const char *method) {
  const bool uriMatches =
      route.nPrefix > 0
          ? Common_StrnCaseCmp(uri, route.szUri, route.nPrefix) == 0
          : Common_StrCaseCmp(uri, route.szUri) == 0 ||
                (route.szUri2 != nullptr && Common_StrCaseCmp(uri, route.szUri2) == 0);
  return uriMatches &&
         (route.szMethod == nullptr || Common_StrCaseCmp(method, route.szMethod) == 0);
}

// Empties one Password member where it stands. Nothing is looked up again by name:
// a request may hold the member twice in different letter cases, and a lookup finds
// only the first. A text is wiped in its own bytes, so the copy never holds the
// password again; any other value gives way to an empty text of the same name at the
// same place.
void BlankValue(JsonNode *object, JsonNode *member) {
  if (Common_Json_TypeCode(member->type) == JsonType_String && member->valuestring != nullptr) {
    explicit_bzero(member->valuestring, std::strlen(member->valuestring));
    return;
  }
  JsonNode *blank = Common_cJSON_CreateString("");
  if (blank == nullptr || Common_Json_SetAttrName(blank, nullptr, member->name) != 0) {
    // Without memory the member goes altogether.
    Common_Json_Delete(blank);
    Common_Json_Delete(member);
    return;
  }
  blank->parent = object;
  blank->prev = member->prev;
  blank->next = member->next;
  if (blank->prev != nullptr)
    blank->prev->next = blank;
  else
    object->child = blank;
  if (blank->next != nullptr)
    blank->next->prev = blank;
  else
    object->last = blank;
  member->prev = member->next = member->parent = nullptr;
  Common_Json_Delete(member);
}

// Passwords never reach the log: the logged copy has every Password member emptied,
// at any depth and in any letter case.
void BlankPasswords(JsonNode *node) {
  if (node == nullptr) return;
  const int code = Common_Json_TypeCode(node->type);
  if (code == JsonType_Array) {
    for (int i = 0; i < node->nArrayCount; ++i) BlankPasswords(node->pArrays[i]);
    return;
  }
  if (code != JsonType_Object) return;
  for (JsonNode *member = node->child; member != nullptr;) {
    JsonNode *next = member->next;
    if (member->name != nullptr && strcasecmp(member->name, "Password") == 0) {
      BlankValue(node, member);
    } else {
      BlankPasswords(member);
    }
    member = next;
  }
}

}  // namespace

JsonPtr LoggableCopy(const JsonNode *request) {
  JsonPtr copy(Common_cJSON_Duplicate(request, 1));
  BlankPasswords(copy.get());
  return copy;
}

}  // namespace update_detail

int static_Update_CallFunctions(ModuleClient *client, JsonNode *request, JsonNode **reply,
                                void *userData) {
  using namespace update_detail;
  if (request == nullptr) return -1;
  JsonPtr logged = LoggableCopy(request);
  {
    JsonText text(logged ? Common_Json_ToText(logged.get(), nullptr) : nullptr);
    LOG_INFO("recv call input:%s \n", text ? text.get() : "");
  }

  if (Update_crypto_CallFunctions(client, request, reply, userData) == 0) return 0;

  const char *uri = GetText(request, "/Header/Uri");
  if (uri == nullptr) return -1;
  const char *method = GetText(request, "/Header/Method");

  int code = kCodeFailed;
  JsonNode *answer = nullptr;
  for (const Route &route : kRoutes) {
    if (Matches(route, uri, method)) {
      answer = route.pfnWork(request, uri, method, &code);
      break;
    }
  }

  if (logged) Common_Json_StandardPrint(logged.get(), "Update <", "> \n", nullptr);
  if (answer == nullptr) answer = CodeAnswer(code);
  if (reply != nullptr)
    *reply = answer;
  else
    Common_Json_Delete(answer);
  return 0;
}
