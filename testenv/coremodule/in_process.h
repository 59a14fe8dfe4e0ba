// The core-module stand-in served from the calling process, for the service's unit
// tests: the same replies as the program's, on a free loopback port, with the script
// held in memory and set per URI, no built-in replies (a URI the test did not script
// is answered with code 404), and every request kept in memory instead of a file.
//
//   coremodule::InProcess core;
//   ASSERT_TRUE(core.Start());
//   core.Reply("/Core/Version", R"({"Header":{"Code":0},"Data":{...}})");
//   ... point the service at core.port() ...
//   EXPECT_EQ(core.Count("/Core/Version"), 1);
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "testenv/coremodule/coremodule.h"
#include "transport/transport.h"

namespace coremodule {

class InProcess {
 public:
  InProcess();
  ~InProcess() { Stop(); }
  InProcess(const InProcess &) = delete;
  InProcess &operator=(const InProcess &) = delete;

  // Serves on a free loopback port (retrying when a port was taken meanwhile).
  bool Start();
  void Stop();
  int port() const { return server_.nTcpPort; }

  // The reply to every later request for uri (a JSON document's text).
  void Reply(const std::string &uri, const std::string &document);
  // Compact texts of the requests received, in order.
  std::vector<std::string> Requests();
  // How many requests asked for uri.
  int Count(const std::string &uri);

 private:
  static int Serve(ModuleClient *client, JsonNode *request, JsonNode **reply, void *self);

  Options options_;
  ModuleServer server_{};
  bool running_ = false;
  std::mutex lock_;
  JsonPtr script_;
  std::vector<std::string> requests_;
  std::vector<std::string> uris_;
};

}  // namespace coremodule
