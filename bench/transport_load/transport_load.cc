// Load on the TCP request server over loopback (see CMakeLists.txt). Bounded: a
// fixed number of clients and requests, and an alarm that ends a stuck run.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/test_util.h"

using namespace transport_test;

namespace {

constexpr int kHttpClients = 200;
constexpr int kHttpRequests = 200;
constexpr int kFramedClients = 50;
constexpr int kFramedRequests = 20;
constexpr int kSlowClients = 20;
constexpr int kIdleConnections = 1000;
constexpr int kPartialPeers = 20;
// CPU the whole process may spend while only idle and partial connections are open,
// over kIdleWallSeconds: a thread that polls in short steps or spins on unread bytes
// exceeds it many times over.
constexpr double kIdleWallSeconds = 2.0;
constexpr double kIdleCpuBound = 0.2;

std::atomic<int> g_failures{0};

void Fail(const char *what, int client, int request) {
  if (++g_failures <= 10)
    std::fprintf(stderr, "FAIL %s client %d request %d\n", what, client, request);
}

// Answers with the request's Data, keeping HTTP connections open.
int EchoHandler(ModuleClient *, JsonNode *request, JsonNode **reply, void *) {
  JsonNode *data = Common_Json_GetItem(request, -1, "Data");
  std::string text = R"({"Header":{"Code":0,"Connection":"Keep-Alive"}})";
  JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  if (doc == nullptr) return -1;
  if (data != nullptr) {
    JsonNode *copy = Common_cJSON_Duplicate(data, 1);
    if (copy == nullptr || Common_cJSON_AddItemToObject(doc.get(), "Data", copy) != 0) {
      Common_cJSON_Delete(copy);
      return -1;
    }
  }
  *reply = doc.release();
  return 0;
}

std::string ReadHttpResponse(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = data.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) return data;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string Body(int client, int request) {
  return "{\"C\":" + std::to_string(client) + ",\"R\":" + std::to_string(request) + "}";
}

void HttpClient(int port, int id) {
  int fd = ConnectTcp(port);
  if (fd < 0) return Fail("connect", id, -1);
  for (int r = 0; r < kHttpRequests; ++r) {
    std::string body = Body(id, r);
    std::string req = "POST /Load HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!SendBytes(fd, req)) return Fail("send", id, r), void(close(fd));
    std::string resp = ReadHttpResponse(fd);
    if (resp.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 ||
        Compact(resp.substr(resp.find("\r\n\r\n") + 4)) != body) {
      Fail("http answer", id, r);
      break;
    }
  }
  close(fd);
}

void FramedClient(int port, int id) {
  for (int r = 0; r < kFramedRequests; ++r) {
    std::string body = Body(id, r);
    JsonPtr request(
        Common_Json_Parse(("{\"Header\":{},\"Data\":" + body + "}").c_str(), nullptr, nullptr));
    JsonNode *reply = nullptr;
    if (Update_Tcp_Require("127.0.0.1", port, request.get(), &reply, 30000) != 0) {
      Fail("framed exchange", id, r);
      continue;
    }
    JsonPtr owned(reply);
    JsonText data(Common_Json_ToText(Common_Json_GetItem(reply, -1, "Data"), nullptr));
    if (data == nullptr || body != data.get()) Fail("framed answer", id, r);
  }
}

void SlowClient(int port, int id) {
  int fd = ConnectTcp(port);
  if (fd < 0) return Fail("connect", id, -1);
  std::string body = Body(id, 0);
  std::string req =
      "POST /Slow HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (char c : req) {
    if (!SendBytes(fd, std::string(1, c))) return Fail("slow send", id, 0), void(close(fd));
    usleep(100000);
  }
  bool closed = false;
  std::string resp = ReadToEnd(fd, &closed);
  if (resp.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || !closed) Fail("slow answer", id, 0);
  close(fd);
}

// The run gets a network namespace of its own with only loopback up. SYN cookies are
// off there: the request port listens with a backlog of 20, and when the connection
// burst of the run overflows it, a cookie-acknowledged connection that finds the
// accept queue still full is answered with a reset; without cookies the kernel drops
// the SYN and the client simply retries, as on a device.
bool PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  std::FILE *cookies = std::fopen("/proc/sys/net/ipv4/tcp_syncookies", "w");
  if (cookies == nullptr) return false;
  bool off = std::fputs("0", cookies) >= 0;
  return std::fclose(cookies) == 0 && off && up;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmSize:").
long StatusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(length));
  }
  return 0;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Peers that send the first bytes of a request header and then nothing, held open
// through the load and the idle part.
std::vector<int> PartialPeers(int port) {
  std::vector<int> fds;
  const char *starts[] = {"G", "GE", "GET", "GET /Upd", "y", "ye", "yel"};
  for (int i = 0; i < kPartialPeers; ++i) {
    int fd = ConnectTcp(port);
    if (fd < 0 || !SendBytes(fd, starts[i % 7])) {
      Fail("partial peer", i, -1);
      if (fd >= 0) close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Idle connections, opened in batches that the server has taken before the next.
std::vector<int> IdleConnections(int port, int baseTasks) {
  std::vector<int> fds;
  for (int i = 0; i < kIdleConnections; ++i) {
    int fd = ConnectTcp(port);
    if (fd < 0) {
      Fail("idle connect", i, -1);
      continue;
    }
    fds.push_back(fd);
    if (fds.size() % 16 == 0) {
      for (int w = 0; w < 500 && TaskCount() < baseTasks + static_cast<int>(fds.size()); ++w)
        usleep(10000);
    }
  }
  for (int w = 0; w < 1000 && TaskCount() < baseTasks + static_cast<int>(fds.size()); ++w)
    usleep(10000);
  return fds;
}

}  // namespace

int main() {
  alarm(800);  // a run that hangs is a failure, not a stuck test machine
  // The module client prints every request to standard output; the figures go to
  // standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  if (!PrivateLoopback()) {
    std::perror("transport_load: private network namespace (needs root)");
    return 1;
  }
  rlimit files{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &files);
  int tasks = TaskCount();
  int fds = FdCount();
  {
    TestServer srv;
    srv.server.pfnHandler = EchoHandler;
    if (!srv.Start(true, false)) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    srv.server.pfnHandler = EchoHandler;
    int port = srv.server.nTcpPort;

    std::vector<int> partial = PartialPeers(port);
    std::int64_t start = Common_MonotonicMs();
    std::vector<std::thread> clients;
    for (int i = 0; i < kSlowClients; ++i) clients.emplace_back(SlowClient, port, i);
    for (int i = 0; i < kHttpClients; ++i) clients.emplace_back(HttpClient, port, i);
    for (int i = 0; i < kFramedClients; ++i) clients.emplace_back(FramedClient, port, i);
    for (int i = kSlowClients; i < kSlowClients + kHttpClients; ++i)
      clients[static_cast<size_t>(i)].join();
    std::int64_t httpMs = Common_MonotonicMs() - start;
    for (auto &t : clients) {
      if (t.joinable()) t.join();
    }
    std::int64_t allMs = Common_MonotonicMs() - start;
    int httpTotal = kHttpClients * kHttpRequests;
    int framedTotal = kFramedClients * kFramedRequests;
    std::fprintf(stderr, "HTTP keep-alive: %d requests by %d clients in %lld ms: %.0f requests/s\n",
                 httpTotal, kHttpClients, static_cast<long long>(httpMs),
                 httpTotal * 1000.0 / static_cast<double>(httpMs));
    std::fprintf(stderr,
                 "all: %d HTTP + %d framed + %d slow requests in %lld ms: %.0f requests/s\n",
                 httpTotal, framedTotal, kSlowClients, static_cast<long long>(allMs),
                 (httpTotal + framedTotal + kSlowClients) * 1000.0 / static_cast<double>(allMs));

    // Idle connections: each holds a server thread and its record, and must cost no
    // CPU while it waits, nor may the partial peers.
    int held = static_cast<int>(partial.size());
    if (!WaitTasks(tasks + 1 + held))
      std::fprintf(stderr, "threads still serving after the load\n");
    long rssBefore = StatusKiB("VmRSS:");
    long vmBefore = StatusKiB("VmSize:");
    std::vector<int> idle = IdleConnections(port, tasks + 1 + held);
    long rssAfter = StatusKiB("VmRSS:");
    long vmAfter = StatusKiB("VmSize:");
    auto count = static_cast<double>(idle.size());
    std::fprintf(stderr,
                 "idle: %zu connections (+%d partial), %d threads; per idle connection: resident "
                 "%.1f KiB, address space %.1f KiB (VmSize %ld -> %ld KiB)\n",
                 idle.size(), held, TaskCount(), static_cast<double>(rssAfter - rssBefore) / count,
                 static_cast<double>(vmAfter - vmBefore) / count, vmBefore, vmAfter);
    double cpuBefore = ProcessCpuSeconds();
    usleep(static_cast<useconds_t>(kIdleWallSeconds * 1e6));
    double cpu = ProcessCpuSeconds() - cpuBefore;
    std::fprintf(stderr, "idle CPU: %.3f s over %.1f s of wall time (bound %.1f s)\n", cpu,
                 kIdleWallSeconds, kIdleCpuBound);
    if (cpu >= kIdleCpuBound) Fail("idle CPU time", -1, -1);
    // The partial peers are still served once their request is complete.
    for (size_t i = 0; i < partial.size(); ++i) {
      if (i % 7 == 3 && (!SendBytes(partial[i], "ate HTTP/1.1\r\n\r\n") ||
                         ReadHttpResponse(partial[i]).rfind("HTTP/1.1 200 OK\r\n", 0) != 0)) {
        Fail("partial peer answer", static_cast<int>(i), 0);
      }
    }
    for (int fd : partial) close(fd);
    for (int fd : idle) close(fd);
    srv.Stop();
  }
  bool threadsGone = WaitTasks(tasks, 60);
  int fdsAfter = FdCount();
  std::fprintf(stderr,
               "afterwards: %d threads (before %d), %d descriptors (before %d), %d failures\n",
               TaskCount(), tasks, fdsAfter, fds, g_failures.load());
  return g_failures == 0 && threadsGone && fdsAfter == fds ? 0 : 1;
}
