// Helpers of the HTTP tests: a message record that is always freed, and the compact
// text of a document for comparing mapped trees.
#pragma once

#include <string>

#include "http/http.h"
#include "json/json.h"

namespace http_test {

// A record that is always freed, whatever the test does with it.
struct Message {
  HttpMessage m;
  Message() { Common_Http_Init(&m); }
  ~Message() { Common_Http_Free(&m); }
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;
  HttpMessage *operator->() { return &m; }
  HttpMessage *get() { return &m; }
};

// The document on one line, or "<null>" when it cannot be printed.
inline std::string Compact(const JsonNode *node) {
  JsonText text(Common_Json_ToText(node, nullptr));
  return text ? std::string(text.get()) : std::string("<null>");
}

}  // namespace http_test
