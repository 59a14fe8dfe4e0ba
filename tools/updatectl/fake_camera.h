// A stand-in camera for the updatectl tests: the service's own TCP/UDP transport on
// loopback with a handler that plays the update service's resources, and a job that
// fetches the package with busybox tftp from the address it is given, while holding
// the job lock the way the camera's main loop does.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/base.h"
#include "common/md5.h"
#include "http/http.h"
#include "json/json.h"
#include "tools/updatectl/test_util.h"
#include "transport/transport.h"
#include "update/protocol.h"

namespace updatectl_test {

// The identity the discovery answer reports, and the base that Burn builds the password from.
inline constexpr char kFakeMac[] = "00:1a:2b:3c:4d:5e";
inline constexpr char kFakeSerial[] = "SN0001";
inline constexpr char kFakeBurnBase[] = "Fab12345";

// The public fields are read by the handler and by the main loop thread; each job moves through
// the phases one Step per main-loop pause.
class FakeCamera {
 public:
  // What the camera does with a job.
  bool busy = false;        // a start is refused with code -1
  // Refused starts count toward this too, since starts grows before the check.
  int maxJobs = 1000;       // starts after this many are refused as busy
  bool corrupt = false;     // the downloaded file loses a byte: digest mismatch
  bool wrongBoard = false;  // the package task is refused
  // Installing begins at 50 % progress and each step adds 50 / installSteps, so 5 steps reach 100.
  int installSteps = 5;     // steps of 10 % each
  int stepMs = 200;         // the main loop's pause between steps
  int padding = 0;          // bytes of filler in the discovery answer (fragments)

  explicit FakeCamera(const std::string &dir) : dir_(dir) {}
  ~FakeCamera() { Stop(); }

  // Uses one free port for both TCP and UDP and retries up to 20 times, because the port can be
  // taken between FreeTcpPort and binding. On a failed try the server is stopped and nStop cleared
  // so the next try is not stopped at once. An error code from a start function ends the attempts.
  bool Start(bool udp = false) {
    server_.pfnHandler = &FakeCamera::Handle;
    server_.pUserData = this;
    for (int attempt = 0; attempt < 20; ++attempt) {
      server_.nTcpPort = FreeTcpPort();
      server_.nUdpPort = server_.nTcpPort;
      if (Update_Tcp_Start(&server_) != 0) return false;
      if (udp && Update_Udp_Start(&server_) != 0) return false;
      if (server_.nTcpSock >= 0 && (!udp || server_.nUdpSock >= 0)) {
        running_ = true;
        loop_ = std::thread(&FakeCamera::MainLoop, this);
        return true;
      }
      Update_Server_Stop(&server_);
      server_.nStop = 0;
    }
    return false;
  }

  // Clearing running_ under the job lock keeps it from landing in the middle of a Step; a second
  // call returns early, so the destructor is harmless after Stop. The loop is joined before the
  // server stops.
  void Stop() {
    {
      std::lock_guard guard(jobLock_);
      if (!running_) return;
      running_ = false;
    }
    if (loop_.joinable()) loop_.join();
    Update_Server_Stop(&server_);
  }

  // The UDP port is the same number.
  int Port() const { return server_.nTcpPort; }
  std::string Downloaded() const { return dir_ + "/updatefile"; }

  // What was asked of the camera.
  struct Seen {
    // The counters survive from job to job; every other field is reset by each accepted start.
    int starts = 0, deletes = 0, polls = 0;
    int result = 0, partial = kPhaseAccepted;
    bool active = false;
    std::string tftpServer, filePath, md5;
    int tftpPort = 0, fileSize = 0;
  };
  Seen Snapshot() {
    std::lock_guard guard(seenLock_);
    return seen_;
  }

 private:
  // Binds port 0 to learn a free number, then closes the socket, so the number is free only at
  // that moment.
  static int FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  // The caller owns the returned document.
  static JsonNode *Doc(int code) {
    JsonNode *d = Common_Json_Parse("{\"Header\":{},\"Data\":{}}", nullptr, nullptr);
    JsonPutInt(d, "Header/Code", code);
    return d;
  }
  static void Text(JsonNode *d, const char *path, const std::string &v) { JsonPutText(d, path, v); }
  static void Int(JsonNode *d, const char *path, int v) { JsonPutInt(d, path, v); }
  static std::string TextOf(JsonNode *d, const char *path) {
    std::string s;
    JsonGetText(d, path, &s);
    return s;
  }
  static int IntOf(JsonNode *d, const char *path) {
    int v = 0;
    JsonGetInt(d, path, &v);
    return v;
  }

  // Discovery, mode and burn requests are answered without the job lock; job requests take the job
  // lock and then the seen lock, the same order Step uses.
  static int Handle(ModuleClient *client, JsonNode *req, JsonNode **reply, void *user) {
    auto *self = static_cast<FakeCamera *>(user);
    const std::string uri = TextOf(req, "Header/Uri");
    std::string method = TextOf(req, "Header/Method");
    for (char &c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (strcasecmp(uri.c_str(), kUriDiscovery) == 0 && method == "get") {
      *reply = Doc(0);
      Text(*reply, "Data/Status", "Activated");
      Text(*reply, "Data/SerialNumber", kFakeSerial);
      Text(*reply, "Data/Ipv4", "127.0.0.1");
      Text(*reply, "Data/Mac", kFakeMac);
      Text(*reply, "Data/DeviceModel", "IPC-T1");
      Text(*reply, "Data/Version", "V2.1.0");
      if (self->padding > 0) Text(*reply, "Data/Copyright", std::string(self->padding, 'c'));
      return 0;
    }
    if (strcasecmp(uri.c_str(), kUriTransMode) == 0 && method == "get") {
      *reply = Doc(0);
      Int(*reply, "Data/TransModeMask", kTransModeMask);
      return 0;
    }
    if (strcasecmp(uri.c_str(), kUriCryptoBurn) == 0) {
      if (client == nullptr) return -1;
      *reply = self->Burn(req);
      return 0;
    }
    std::lock_guard job(self->jobLock_);
    std::lock_guard guard(self->seenLock_);
    Seen &s = self->seen_;
    if (strcasecmp(uri.c_str(), kUriStart) == 0 && method == "post") {
      ++s.starts;
      // A refused start still adds to starts and so counts against maxJobs.
      if (self->busy || s.active || s.starts > self->maxJobs) {
        *reply = Doc(-1);
        return 0;
      }
      // Keeps only the counters from the last job.
      Seen fresh;
      fresh.starts = s.starts;
      fresh.deletes = s.deletes;
      fresh.polls = s.polls;
      s = fresh;
      s.active = true;
      s.tftpServer = TextOf(req, "Data/TftpServer");
      s.tftpPort = IntOf(req, "Data/TftpPort");
      s.filePath = TextOf(req, "Data/FilePath");
      s.md5 = TextOf(req, "Data/Md5sum");
      s.fileSize = IntOf(req, "Data/FileSize");
      // Job URIs are numbered from 65536 plus the start count, so the first job gets the prefix
      // followed by 65537, and only the newest job's URI is served.
      self->uri_ = kUriJobPrefix + std::to_string(65536 + s.starts);
      *reply = Doc(0);
      Int(*reply, "Data/Timeout", kJobTimeoutS);
      Text(*reply, "Data/Uri", self->uri_);
      self->progress_ = 0;
      return 0;
    }
    // The URI must start both with the updating prefix and with the current job's URI.
    if (strncasecmp(uri.c_str(), kUriUpdating, kUriUpdatingLength) == 0 &&
        strncasecmp(uri.c_str(), self->uri_.c_str(), self->uri_.size()) == 0) {
      if (method == "delete") {
        ++s.deletes;
        // A delete succeeds only once the job has finished; otherwise it marks the job cancelled,
        // and the next Step ends it.
        if (s.partial == kPhaseFinished && !s.active) {
          *reply = Doc(0);
        } else {
          s.result = kResultCancelled;
          *reply = Doc(kCodeCancelUnfinished);
        }
        return 0;
      }
      if (method == "get") {
        ++s.polls;
        *reply = Doc(0);
        Int(*reply, "Data/Partial", s.partial);
        Int(*reply, "Data/Progress", self->progress_);
        Int(*reply, "Data/PartProgress", 0);
        Int(*reply, "Data/Status", s.result);
        return 0;
      }
    }
    *reply = Doc(-1);
    return 0;
  }

  // Digest challenge and response. A request without the current nonce and opaque gets a 401 with
  // fresh ones; a request echoing them must carry the response computed with the password made
  // from kFakeBurnBase, with nonce characters 7, 11 and 19 at positions 2, 4 and 6. A success
  // keeps the nonce, and a failure replaces it.
  JsonNode *Burn(JsonNode *req) {
    std::lock_guard guard(seenLock_);
    const std::string nonce = TextOf(req, "Header/Auth/Digest/Nonce");
    bool ok = !nonce_.empty() && nonce == nonce_ && IntOf(req, "Header/Auth/Method") == 2 &&
              TextOf(req, "Header/Auth/UserName") == "Admin" &&
              TextOf(req, "Header/Auth/Digest/Realm") == "Burn@Update.x" &&
              TextOf(req, "Header/Auth/Digest/Opaque") == opaque_;
    if (ok) {
      std::string password = kFakeBurnBase;
      password[2] = nonce[7];
      password[4] = nonce[11];
      password[6] = nonce[19];
      char ha1[HTTP_DIGEST_HEX_SIZE], expect[HTTP_DIGEST_HEX_SIZE];
      const std::string cnonce = TextOf(req, "Header/Auth/Digest/Cnonce");
      Common_Http_DigestHA1("", "Admin", "Burn@Update.x", password.c_str(), nonce.c_str(),
                            cnonce.c_str(), ha1);
      Common_Http_DigestResponse(ha1, nonce.c_str(), TextOf(req, "Header/Auth/Digest/Nc").c_str(),
                                 cnonce.c_str(), TextOf(req, "Header/Auth/Digest/Qop").c_str(),
                                 TextOf(req, "Header/Method").c_str(),
                                 TextOf(req, "Header/Auth/Digest/Uri").c_str(), "", expect);
      ok = TextOf(req, "Header/Auth/Digest/Response") == expect;
    }
    if (ok) {
      JsonNode *d = Common_Json_Parse("{\"Header\":{\"Code\":200,\"Describe\":\"Burn OK\"}}",
                                      nullptr, nullptr);
      return d;
    }
    // Room for a 20-character nonce, which index 19 needs, and its terminator.
    char n[21], o[9];
    Common_Http_MakeNonce(n);
    Common_Http_MakeOpaque(o);
    nonce_ = n;
    opaque_ = o;
    JsonNode *d = Common_Json_Parse(
        "{\"Header\":{\"Code\":401,\"Describe\":\"Unauthorized\",\"Auth\":{\"Method\":2,"
        "\"Digest\":{\"Realm\":\"Burn@Update.x\"}}}}",
        nullptr, nullptr);
    Text(d, "Header/Auth/Digest/Nonce", nonce_);
    Text(d, "Header/Auth/Digest/Opaque", opaque_);
    Text(d, "Header/Connection", "Keep-Alive");
    return d;
  }

  // Called with the seen lock held.
  void End(int result) {
    seen_.active = false;
    seen_.result = result;
  }

  // One step of the job, under the job lock like the camera's.
  void Step() {
    std::lock_guard job(jobLock_);
    Seen s;
    {
      std::lock_guard guard(seenLock_);
      // The copy lets the download run without the seen lock held.
      if (!seen_.active) return;
      s = seen_;
    }
    if (s.partial == kPhaseAccepted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));  // killall
      {
        std::lock_guard guard(seenLock_);
        seen_.partial = kPhaseTransfer;
      }
      // The download runs inside the step; status requests wait meanwhile.
      Child tftp({"busybox", "tftp", "-g", "-l", Downloaded(), "-r", s.filePath, s.tftpServer,
                  std::to_string(s.tftpPort)},
                 dir_ + "/tftp.log");
      // The exit status is not checked: the next pass over the file decides.
      tftp.Wait(std::chrono::seconds(120));
      std::lock_guard guard(seenLock_);
      seen_.partial = kPhaseDownloaded;
      s.partial = kPhaseDownloaded;
    }
    std::lock_guard guard(seenLock_);
    if (seen_.partial == kPhaseDownloaded) {
      auto bytes = ReadBytes(Downloaded());
      // An empty file when a size was given is waited on for a few steps, and after more than
      // three the job fails.
      if (bytes.empty() && seen_.fileSize > 0) {
        if (++stalls_ > 3) End(kResultFailed);
        return;
      }
      progress_ = 50;
      seen_.partial = kPhaseFilePresent;
    }
    // A cancel is acted on once the download stage is over, before the digest is checked.
    if (seen_.result == kResultCancelled) return End(kResultCancelled);
    if (seen_.partial == kPhaseFilePresent) {
      auto bytes = ReadBytes(Downloaded());
      if (corrupt && !bytes.empty()) bytes.pop_back();
      char hex[33];
      unsigned char digest[16];
      Common_Md5_Calc(bytes.data(), static_cast<int>(bytes.size()), digest, hex);
      // The comparison covers only the length of the digest the start gave, and ignores case.
      if (strncasecmp(hex, seen_.md5.c_str(), seen_.md5.size()) != 0) return End(kResultFailed);
      seen_.partial = kPhaseDigestOk;
    }
    if (seen_.partial == kPhaseDigestOk) {
      // A refused package fails once the digest has passed; otherwise installing starts on the
      // next step.
      if (wrongBoard) return End(kResultFailed);
      seen_.partial = kPhaseInstalling;
      return;
    }
    if (seen_.partial == kPhaseInstalling) {
      // Ends on whichever comes first, the steps counted down from installSteps or progress
      // reaching 100; with installSteps 0 each step adds 50.
      progress_ = std::min(100, progress_ + 50 / std::max(1, installSteps));
      if (--installLeft_ <= 0 || progress_ >= 100) {
        seen_.partial = kPhaseFinished;
        progress_ = 100;
        End(kResultSuccess);
      }
    }
  }

  // Each pass checks running_ under the job lock and resets the install countdown while a job is
  // still accepted. It then sleeps without any lock, so requests are served, and runs one Step.
  void MainLoop() {
    for (;;) {
      {
        std::lock_guard job(jobLock_);
        if (!running_) return;
        std::lock_guard guard(seenLock_);
        if (seen_.active && seen_.partial == kPhaseAccepted) installLeft_ = installSteps;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
      Step();
    }
  }

  std::string dir_;
  ModuleServer server_{};
  std::thread loop_;
  // Read and written under jobLock_.
  bool running_ = false;
  // Taken by the handler, Step, MainLoop and Stop before seenLock_ whenever both are held.
  std::recursive_mutex jobLock_;
  // Guards seen_, along with progress_ and the nonce and opaque.
  std::mutex seenLock_;
  Seen seen_;
  std::string uri_;
  int progress_ = 0;
  int stalls_ = 0;
  int installLeft_ = 0;
  std::string nonce_, opaque_;
};

}  // namespace updatectl_test
