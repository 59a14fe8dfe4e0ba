// The core-module stand-in: answers the service's six core-module exchanges
// (identity, web-server, ONVIF and RTSP ports, MAC change, permanent network
// settings) with scripted replies and records every request it receives.
#pragma once

#include <string>

struct JsonNode;
struct ModuleClient;

namespace coremodule {

struct Options {
  int port = 10009;
  std::string script;  // JSON script file, re-read for every request; empty: defaults
  std::string record;  // file that receives one compact JSON line per request
  std::string serial = "ZC0123456789";  // SerialNumber of the default identity
  // false: a URI the script does not name is answered with code 404 instead of the
  // built-in reply, so that a test sees exactly the exchanges it scripted.
  bool builtIn = true;
};

// The reply to one request: the document (null: the request fails, the server
// answers Code -6) and how long to wait before answering.
struct Reply {
  JsonNode *document = nullptr;  // owned by the caller
  int delayMs = 0;
};

// The built-in reply for uri (the six exchanges answer with code 0 and a full
// identity block or port set; anything else with code -1). A new document.
JsonNode *DefaultReply(const std::string &uri, const Options &options);

// The reply that the script (when given and readable) or the defaults prescribe.
Reply Decide(const Options &options, const std::string &uri);
// The same with the script given as a document (null: none).
Reply Decide(const Options &options, JsonNode *script, const std::string &uri);

// Sends what was decided: waits its delay, then leaves its document in *reply (the
// handler's result: -1 when there is none).
int Answer(const Reply &decided, JsonNode **reply);
// The request's "Header/Uri" ("" when it has none).
std::string UriOf(JsonNode *request);

// The request handler of the stand-in's server; userData is the Options.
int Handler(ModuleClient *client, JsonNode *request, JsonNode **reply, void *userData);

}  // namespace coremodule
