// Helpers of the transport tests: a server on a free loopback port with a scripted
// handler, framed requests, blocking test sockets.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.h"
#include "testenv/support/test_support.h"
#include "transport/transport.h"

namespace transport_test {

// What the scripted handler does: its result and the reply it leaves (JSON text,
// or none when empty). It records what it was called with.
// A text that the test thread sets and handler threads read; the socket between
// them orders the two, but the race detector cannot see that.
class SharedText {
 public:
  SharedText &operator=(std::string text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
    return *this;
  }
  std::string Get() const {
    std::lock_guard guard(lock_);
    return text_;
  }
  operator std::string() const { return Get(); }
  bool empty() const { return Get().empty(); }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

struct Script {
  std::atomic<int> result{0};
  SharedText reply;
  std::atomic<int> calls{0};
  std::atomic<int> udpCalls{0};
  std::mutex lock;
  std::string lastRequest;  // compact text of the last request
};

inline int ScriptedHandler(ModuleClient *client, JsonNode *request, JsonNode **reply,
                           void *userData) {
  auto *s = static_cast<Script *>(userData);
  ++s->calls;
  if (client == nullptr) ++s->udpCalls;
  {
    JsonText text(Common_Json_ToText(request, nullptr));
    std::lock_guard guard(s->lock);
    s->lastRequest = text != nullptr ? text.get() : "";
  }
  std::string text = s->reply.Get();
  if (!text.empty()) *reply = Common_Json_Parse(text.c_str(), nullptr, nullptr);
  return s->result.load();
}

inline std::string LastRequest(Script &s) {
  std::lock_guard guard(s.lock);
  return s.lastRequest;
}

using test_support::BoundLoopback;
using test_support::ConnectTcp;
using test_support::FdCount;
using test_support::FreePort;
using test_support::Loopback;
using test_support::ReadToEnd;
using test_support::SendAll;
using test_support::SetTimeouts;
using test_support::TaskCount;

// Waits (generously) for the thread count to fall back to want.
inline bool WaitTasks(int want, int seconds = 20) {
  return test_support::WaitUntil([want] { return TaskCount() <= want; },
                                 std::chrono::seconds(seconds));
}

// Connection threads of the process, told by the name the kernel shows for them.
inline int ConnectionThreads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name == "ListenInComming";
    }
    closedir(d);
  }
  return n;
}

// Waits (generously) until there are at least (atLeast) or at most want of them.
inline bool WaitConnectionThreads(int want, bool atLeast) {
  return test_support::WaitUntil(
      [&] {
        const int n = ConnectionThreads();
        return atLeast ? n >= want : n <= want;
      },
      std::chrono::seconds(60));
}

struct TestServer {
  ModuleServer server{};
  Script script;
  bool tcp = false, udp = false;

  // Starts the chosen servers on free ports; retries when a port was taken meanwhile.
  bool Start(bool withTcp, bool withUdp) {
    server.pfnHandler = ScriptedHandler;
    server.pUserData = &script;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (withTcp) {
        server.nTcpPort = FreePort(SOCK_STREAM);
        if (Update_Tcp_Start(&server) != 0) return false;
        tcp = true;
        if (server.nTcpSock < 0) {
          Stop();
          continue;
        }
      }
      if (withUdp) {
        server.nUdpPort = FreePort(SOCK_DGRAM);
        if (Update_Udp_Start(&server) != 0) return false;
        udp = true;
        if (server.nUdpSock < 0) {
          Stop();
          continue;
        }
      }
      return true;
    }
    return false;
  }
  void Stop() {
    if (tcp || udp) Update_Server_Stop(&server);
    server.nStop = 0;
    tcp = udp = false;
  }
  ~TestServer() { Stop(); }
};

inline ModuleHead MakeHead(int payloadLen, int extLen = 0, int seqFlag = 0, int requestId = 0) {
  ModuleHead h{};
  std::memcpy(h.uMagic, MODULE_MAGIC, 4);
  h.nPayloadLen = payloadLen;
  h.uExtLen = static_cast<std::uint8_t>(extLen);
  h.uSeqFlag = static_cast<std::uint16_t>(seqFlag);
  h.uRequestId = static_cast<std::uint16_t>(requestId);
  return h;
}

inline std::string HeadBytes(const ModuleHead &h) {
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// A framed request: head, ext bytes, the text and its zero byte.
inline std::string Frame(const std::string &text, const std::string &ext = "", int seqFlag = 0,
                         int requestId = 0) {
  std::string payload = text + std::string(1, '\0');
  return HeadBytes(MakeHead(static_cast<int>(payload.size()), static_cast<int>(ext.size()), seqFlag,
                            requestId)) +
         ext + payload;
}

// Splits a framed reply into its head and text (the text without its zero byte).
inline bool Unframe(const std::string &bytes, ModuleHead *head, std::string *text) {
  if (bytes.size() < sizeof(ModuleHead)) return false;
  std::memcpy(head, bytes.data(), sizeof *head);
  if (head->nPayloadLen < 1 ||
      bytes.size() != sizeof(ModuleHead) + head->uExtLen + static_cast<size_t>(head->nPayloadLen)) {
    return false;
  }
  *text =
      bytes.substr(sizeof(ModuleHead) + head->uExtLen, static_cast<size_t>(head->nPayloadLen) - 1);
  return bytes.back() == '\0';
}

// Compact text of a JSON text (so tests compare documents, not layouts).
inline std::string Compact(const std::string &text) {
  JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  if (doc == nullptr) return "<not json>";
  JsonText out(Common_Json_ToText(doc.get(), nullptr));
  return out != nullptr ? out.get() : "";
}

}  // namespace transport_test
