#include "testenv/coremodule/in_process.h"

#include <sys/socket.h>

#include "testenv/support/test_support.h"

namespace coremodule {

// The script starts as an empty object and built-in replies are off, so Decide sees only what
// Reply adds.
InProcess::InProcess() : script_(Common_Json_Parse("{}", nullptr, nullptr)) {
  options_.builtIn = false;
}

bool InProcess::Start() {
  server_.pfnHandler = Serve;
  server_.pUserData = this;
  // FreePort's port can be taken again before Update_Tcp_Start binds it. A start that returns 0
  // with no listening socket is stopped and retried on a fresh port, up to 20 times. A nonzero
  // return gives up at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    server_.nTcpPort = test_support::FreePort(SOCK_STREAM);
    if (Update_Tcp_Start(&server_) != 0) return false;
    // Set before the socket check so that Stop below also tears down a half-started server.
    running_ = true;
    if (server_.nTcpSock >= 0) return true;
    Stop();
  }
  return false;
}

void InProcess::Stop() {
  if (running_) Update_Server_Stop(&server_);
  server_.nStop = 0;
  running_ = false;
}

void InProcess::Reply(const std::string &uri, const std::string &document) {
  // The entry takes the script's form ({"<uri>":{"Reply":...}}), so that the decision
  // is the program's own.
  JsonPtr entry(Common_Json_Parse(("{\"Reply\":" + document + "}").c_str(), nullptr, nullptr));
  std::lock_guard guard(lock_);
  // A document that does not parse as JSON removes the URI's entry, so that URI falls back to
  // Decide's default.
  if (entry == nullptr) {
    Common_cJSON_DeleteItemFromObject(script_.get(), uri.c_str());
  } else if (Common_cJSON_AddItemToObject(script_.get(), uri.c_str(), entry.get()) == 0) {
    // Ownership passes to script_ only when the add reports 0; otherwise entry frees the node.
    entry.release();
  }
}

std::vector<std::string> InProcess::Requests() {
  std::lock_guard guard(lock_);
  return requests_;
}

int InProcess::Count(const std::string &uri) {
  std::lock_guard guard(lock_);
  int n = 0;
  for (const std::string &u : uris_) n += u == uri;
  return n;
}

int InProcess::Serve(ModuleClient *, JsonNode *request, JsonNode **reply, void *user) {
  auto *self = static_cast<InProcess *>(user);
  const std::string uri = UriOf(request);
  JsonText text(Common_Json_ToText(request, nullptr));
  coremodule::Reply decided;
  {
    std::lock_guard guard(self->lock_);
    self->requests_.push_back(text != nullptr ? text.get() : "<none>");
    self->uris_.push_back(uri);
    decided = Decide(self->options_, self->script_.get(), uri);
  }
  // Answer runs after the lock is released, on a copy of the decided reply.
  return Answer(decided, reply);
}

}  // namespace coremodule
