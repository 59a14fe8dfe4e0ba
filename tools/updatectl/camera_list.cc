// The cameras that discovery found, printed: a table for people, one JSON document
// for scripts.
#include <algorithm>
#include <cstring>

#include "tools/updatectl/updatectl.h"

namespace updatectl {

void PrintCameraTable(const std::vector<Camera> &cameras, std::FILE *out) {
  const char *head[] = {"SERIAL", "ADDRESS", "MAC", "MODEL", "FIRMWARE", "STATUS"};
  std::size_t w[6];
  for (int i = 0; i < 6; ++i) w[i] = std::strlen(head[i]);
  auto fields = [](const Camera &c) {
    return std::vector<std::string>{c.serial.empty() ? "-" : c.serial,
                                    c.address,
                                    c.mac,
                                    c.model.empty() ? "-" : c.model,
                                    c.version.empty() ? "-" : c.version,
                                    c.status.empty() ? "-" : c.status};
  };
  for (const auto &c : cameras) {
    auto f = fields(c);
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], f[static_cast<std::size_t>(i)].size());
  }
  auto row = [&](const std::vector<std::string> &f) {
    for (int i = 0; i < 6; ++i)
      std::fprintf(out, "%-*s%s", i < 5 ? static_cast<int>(w[i]) : 0,
                   f[static_cast<std::size_t>(i)].c_str(), i < 5 ? "  " : "\n");
  };
  row({head, head + 6});
  for (const auto &c : cameras) row(fields(c));
}

void PrintCameraJson(const std::vector<Camera> &cameras, std::FILE *out) {
  JsonPtr root(Common_Json_New(nullptr, JsonType_Array, nullptr, 0, 0));
  for (const auto &c : cameras) {
    JsonNode *o = Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0);
    if (o == nullptr) continue;
    const std::pair<const char *, const std::string *> fields[] = {
        {"SerialNumber", &c.serial}, {"Address", &c.address}, {"Mac", &c.mac},
        {"Model", &c.model},         {"Version", &c.version}, {"Status", &c.status},
        {"Source", &c.source}};
    for (const auto &[name, value] : fields) JsonPutText(o, name, *value);
    JsonNode *data = Common_Json_GetItem(c.answer.get(), -1, "Data");
    JsonNode *copy = data != nullptr ? Common_cJSON_Duplicate(data, 1) : nullptr;
    if (copy != nullptr && Common_cJSON_AddItemToObject(o, "Answer", copy) != 0)
      Common_Json_Delete(copy);
    if (Common_cJSON_AddItemToArray(root.get(), o) != 0) Common_Json_Delete(o);
  }
  JsonText text(Common_Json_Print(root.get(), nullptr));
  std::fprintf(out, "%s\n", text ? text.get() : "[]");
}

}  // namespace updatectl
