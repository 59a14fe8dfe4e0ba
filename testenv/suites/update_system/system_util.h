// Helpers of the service's black-box tests: requests from the client side of the
// device sandbox in the module framing (TCP, UDP) and in HTTP, update packages built
// with the package tool, and an update job followed to its end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base.h"
#include "http/http.h"
#include "json/json.h"
#include "package/package.h"
#include "testenv/device/test_util.h"
#include "testenv/support/test_support.h"
#include "transport/transport.h"
#include "update/protocol.h"

namespace update_system_test {

using device_test::Sandbox;
using device_test::SandboxSuite;
using test_support::FileSize;
using test_support::Quote;
using test_support::RandomBytes;
using test_support::ReadFile;
using test_support::ReadToEnd;
using test_support::SendAll;
using test_support::SetTimeouts;
using test_support::Shell;
using test_support::WaitUntil;
using test_support::WriteFile;

constexpr int kPort = kUpdatePort;

// A parsed document that owns itself; Get* read by path ("Header/Code").
class Doc {
 public:
  Doc() = default;
  explicit Doc(JsonNode *node) : node_(node) {}
  static Doc Parse(const std::string &text) {
    return Doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  }
  bool ok() const { return node_ != nullptr; }
  JsonNode *get() const { return node_.get(); }
  bool Has(const char *path) const {
    return node_ != nullptr && Common_Json_GetItem(node_.get(), -1, path) != nullptr;
  }
  // The number at path; fallback when absent or not a number.
  int Int(const char *path, int fallback = -999999) const {
    int value = fallback;
    JsonGetInt(node_.get(), path, &value);
    return value;
  }
  // The text at path; "<absent>" when absent or not a string.
  std::string Str(const char *path) const {
    std::string text = "<absent>";
    JsonGetText(node_.get(), path, &text);
    return text;
  }
  // The text member of element index of the array at arrayPath.
  std::string StrAt(const char *arrayPath, int index, const char *member) const {
    if (node_ == nullptr) return "<absent>";
    JsonNode *element = Common_Json_GetItem(node_.get(), index, arrayPath);
    std::string text = "<absent>";
    JsonGetText(element, member, &text);
    return text;
  }
  std::string Text() const {
    if (node_ == nullptr) return "<none>";
    JsonText text(Common_Json_ToText(node_.get(), nullptr));
    return text != nullptr ? text.get() : "<none>";
  }

 private:
  JsonPtr node_;
};

// A request document: {"Header":{"Uri":..,"Method":..[,extra headers]},"Data":data}.
inline std::string Request(const std::string &method, const std::string &uri,
                           const std::string &data = "", const std::string &headers = "") {
  std::string text = R"({"Header":{"Uri":)" + std::string("\"") + uri + R"(","Method":")" + method +
                     "\"" + (headers.empty() ? "" : "," + headers) + "}";
  if (!data.empty()) text += R"(,"Data":)" + data;
  return text + "}";
}

// One framed exchange over TCP from the client side to device i; the reply, or an
// empty Doc on failure.
inline Doc Framed(const Sandbox &box, int device, const std::string &request,
                  int timeoutMs = 120000) {
  JsonPtr doc(Common_Json_Parse(request.c_str(), nullptr, nullptr));
  if (doc == nullptr) {
    ADD_FAILURE() << "bad request text " << request;
    return Doc();
  }
  JsonNode *reply = nullptr;
  int rc = -1;
  const std::string addr = Sandbox::DevAddr(device);
  box.InNetns(0,
              [&] { rc = Update_Tcp_Require(addr.c_str(), kPort, doc.get(), &reply, timeoutMs); });
  return rc == 0 ? Doc(reply) : Doc();
}

// A TCP connection from the client side to device i's request port (-1 on failure).
inline int Connect(const Sandbox &box, int device, int timeoutSeconds = 120) {
  const int fd = box.ClientSocket(SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, Sandbox::DevAddr(device).c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  SetTimeouts(fd, std::chrono::seconds(timeoutSeconds));
  return fd;
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  Doc Body() const { return Doc::Parse(body); }
};

inline HttpAnswer ParseHttp(const std::string &bytes) {
  HttpAnswer answer;
  const auto end = bytes.find("\r\n\r\n");
  if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(bytes.c_str() + 9);
  answer.head = bytes.substr(0, end + 2);
  answer.body = bytes.substr(end + 4);
  return answer;
}

// One HTTP request over TCP to device i (the connection closes after the answer).
inline HttpAnswer Http(const Sandbox &box, int device, const std::string &method,
                       const std::string &uri, const std::string &body = "",
                       const std::string &headers = "") {
  const int fd = Connect(box, device);
  if (fd < 0) return {};
  std::string request =
      method + " " + uri + " HTTP/1.1\r\nHost: " + Sandbox::DevAddr(device) + "\r\n" + headers;
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  HttpAnswer answer;
  if (SendAll(fd, request)) answer = ParseHttp(ReadToEnd(fd));
  close(fd);
  return answer;
}

// A module-framed datagram (head, text, zero byte) with the given request id.
inline std::string FrameDatagram(const std::string &text, int requestId) {
  ModuleHead head{};
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  head.nPayloadLen = static_cast<std::int32_t>(text.size() + 1);
  head.uRequestId = static_cast<std::uint16_t>(requestId);
  return std::string(reinterpret_cast<const char *>(&head), sizeof head) + text +
         std::string(1, '\0');
}

using Datagram = test_support::AddressedDatagram;

// A UDP socket on the client side, bound to a free port, allowed to broadcast and
// told where each datagram was addressed.
class ClientUdp {
 public:
  explicit ClientUdp(const Sandbox &box) : fd_(box.ClientSocket(SOCK_DGRAM)) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~ClientUdp() { close(fd_); }
  ClientUdp(const ClientUdp &) = delete;
  ClientUdp &operator=(const ClientUdp &) = delete;
  bool SendTo(const std::string &addr, const std::string &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram within timeoutMs.
  bool Receive(Datagram *d, int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    return test_support::ReceiveAddressed(fd_, d);
  }
  // Every datagram arriving within timeoutMs after the last one (at most max).
  std::vector<Datagram> Collect(size_t max, int timeoutMs) const {
    std::vector<Datagram> all;
    Datagram d;
    while (all.size() < max && Receive(&d, timeoutMs)) all.push_back(d);
    return all;
  }

 private:
  int fd_;
};

// The document of a framed answer datagram (empty when it is not one), its head in *head.
inline Doc Unframe(const std::string &bytes, ModuleHead *head) {
  if (bytes.size() < sizeof(ModuleHead)) return Doc();
  std::memcpy(head, bytes.data(), sizeof *head);
  if (std::memcmp(head->uMagic, MODULE_MAGIC, 4) != 0 || head->uExtLen != 0) return Doc();
  return Doc::Parse(bytes.substr(sizeof(ModuleHead)).c_str());
}

// ---- update packages -----------------------------------------------------------------

inline std::string Md5Of(const std::string &path) {
  const std::string out = Shell("md5sum " + Quote(path));
  return out.substr(0, 32);
}

// The items a test package installs on the device and what each must leave there.
struct PackageFiles {
  std::string package;                          // the package file on the host
  std::map<std::string, std::string> expected;  // device path -> host file with its bytes
  std::string flashImage;                       // host file that upflash must receive
};

// A package of a real tar.gz archive item, a file item and a flash-tool item, built
// in dir (a host directory) for the given boards; the installed paths carry tag so
// that jobs do not mistake each other's results.
inline PackageFiles MakePackage(const std::string &dir, const std::string &tag,
                                std::vector<std::uint32_t> boards = {0x1234},
                                size_t fileSize = 300000) {
  PackageFiles files;
  const std::string work = dir + "/" + tag + ".src";
  Shell("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work + "/tree/tmp/installed/" + tag));
  const std::string fileItem = work + "/file.bin";
  WriteFile(fileItem, RandomBytes(fileSize, 1));
  files.expected["/tmp/installed/" + tag + "/file.bin"] = fileItem;
  const std::string a = work + "/tree/tmp/installed/" + tag + "/a.txt";
  const std::string b = work + "/tree/tmp/installed/" + tag + "/b.bin";
  WriteFile(a, "archive member " + tag + "\n");
  WriteFile(b, RandomBytes(70000, 2));
  files.expected["/tmp/installed/" + tag + "/a.txt"] = a;
  files.expected["/tmp/installed/" + tag + "/b.bin"] = b;
  const std::string archive = work + "/archive.tar.gz";
  Shell("tar -C " + Quote(work + "/tree") + " -czf " + Quote(archive) + " tmp");
  files.flashImage = work + "/flash.img";
  WriteFile(files.flashImage, RandomBytes(50000, 3));

  PackageSpec spec;
  spec.boards = std::move(boards);
  PackageItemSpec file;
  file.type = 8;
  file.source = fileItem;
  file.path = "/tmp/installed/" + tag + "/file.bin";
  PackageItemSpec tar;
  tar.type = 9;
  tar.source = archive;
  PackageItemSpec flash;
  flash.type = 22;
  flash.source = files.flashImage;
  // The archive first: it makes the directory that the file item is written into.
  spec.items = {tar, file, flash};
  files.package = dir + "/" + tag + ".pkg";
  std::string error;
  EXPECT_EQ(0, Package_Build(spec, files.package, &error)) << error;
  chmod(files.package.c_str(), 0644);
  return files;
}

// Every expected file of the package on device i holds the right bytes, and the
// flash tool got the image ("/dev/update.flash") as upflash.N.bin.
inline void ExpectInstalled(const Sandbox &box, int device, const PackageFiles &files,
                            int flashIndex) {
  for (const auto &[devicePath, hostFile] : files.expected) {
    EXPECT_EQ(Md5Of(hostFile), box.Dev(device, "md5sum " + Quote(devicePath)).substr(0, 32))
        << devicePath;
  }
  const std::string flashed =
      box.DevDir(device) + "/upflash." + std::to_string(flashIndex) + ".bin";
  EXPECT_EQ(Md5Of(files.flashImage), Md5Of(flashed)) << flashed;
}

// ---- update jobs --------------------------------------------------------------------

struct JobState {
  int partial = -1, progress = -1, partProgress = -1, status = -1;
  bool answered = false;
};

inline JobState Poll(const Sandbox &box, int device, const std::string &uri) {
  Doc reply = Framed(box, device, Request("Get", uri));
  JobState s;
  if (!reply.ok() || reply.Int("Header/Code") != 0) return s;
  s.answered = true;
  s.partial = reply.Int("Data/Partial");
  s.progress = reply.Int("Data/Progress");
  s.partProgress = reply.Int("Data/PartProgress");
  s.status = reply.Int("Data/Status");
  return s;
}

// Polls the job until it has finished (phase 7) or failed (Status not 0), at most
// seconds; onPoll sees every answer on the way.
template <typename OnPoll>
JobState WaitJob(const Sandbox &box, int device, const std::string &uri, int seconds,
                 OnPoll onPoll) {
  JobState last;
  WaitUntil(
      [&] {
        last = Poll(box, device, uri);
        if (last.answered) onPoll(last);
        return last.answered && (last.partial == kPhaseFinished || last.status != 0);
      },
      std::chrono::seconds(seconds));
  return last;
}
inline JobState WaitJob(const Sandbox &box, int device, const std::string &uri, int seconds) {
  return WaitJob(box, device, uri, seconds, [](const JobState &) {});
}

// Starts a job with the Data members given (a JSON object text); its URI, or "" when
// refused (the whole answer in *reply when given).
inline std::string Start(const Sandbox &box, int device, const std::string &data,
                         Doc *reply = nullptr) {
  Doc answer = Framed(box, device, Request("Post", "/Update/Start", data));
  const std::string uri = answer.Int("Header/Code") == 0 ? answer.Str("Data/Uri") : "";
  if (reply != nullptr) *reply = std::move(answer);
  return uri;
}

inline std::string TftpJob(const std::string &file, const std::string &md5, long size, int port) {
  return R"({"TransMode":2,"FilePath":)" + std::string("\"") + file + R"(","FileSize":)" +
         std::to_string(size) + R"(,"Md5sum":")" + md5 +
         R"(","TftpServer":"10.231.0.1","TftpPort":)" + std::to_string(port) + "}";
}

// The module stand-ins that run on device i.
inline std::string RunningModules(const Sandbox &box, int device) {
  return box.Dev(device,
                 "for m in zelt_boardsystem zelt_ptz zelt_record zelt_filemanage zelt_alarm "
                 "zelt_mediaserver zelt_smartserver; do pidof $m >/dev/null && echo $m; done");
}

// Occurrences of text in device i's system log.
inline int SyslogCount(const Sandbox &box, int device, const std::string &text) {
  const std::string log = box.Syslog(device);
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The same once the log holds at least want of them (the system log daemon writes
// a moment after the service has logged), or after 20 s.
inline int SyslogCountAtLeast(const Sandbox &box, int device, const std::string &text, int want) {
  int n = 0;
  WaitUntil([&] { return (n = SyslogCount(box, device, text)) >= want; }, std::chrono::seconds(20));
  return n;
}

// ---- factory endpoint -----------------------------------------------------------------

constexpr const char *kBurnUri = "/Update/Crypto/Burn";
constexpr const char *kBurnRealm = "Burn@Update.x";

// The service's factory password base (empty when this build does not know it).
inline std::string BurnPasswordBase() {
  const std::string hex = BURN_PASSWORD_BASE_HEX;
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return text;
}

// The factory password for a nonce: the base with its characters 2, 4 and 6 taken
// from the nonce's characters 7, 11 and 19.
inline std::string FactoryPassword(const std::string &base, const std::string &nonce) {
  std::string password = base;
  if (password.size() == 8 && nonce.size() == 20) {
    password[2] = nonce[7];
    password[4] = nonce[11];
    password[6] = nonce[19];
  }
  return password;
}

// A framed "Put" on the factory resource answering the challenge (nonce, opaque)
// with the given user and password.
inline std::string BurnRequest(const std::string &user, const std::string &password,
                               const std::string &nonce, const std::string &opaque) {
  const std::string cnonce = "0a4f113b", nc = "00000001", qop = "auth";
  char ha1[HTTP_DIGEST_HEX_SIZE], response[HTTP_DIGEST_HEX_SIZE];
  Common_Http_DigestHA1("", user.c_str(), kBurnRealm, password.c_str(), nonce.c_str(),
                        cnonce.c_str(), ha1);
  Common_Http_DigestResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), "Put",
                             kBurnUri, "", response);
  return Request("Put", kBurnUri, "",
                 R"("Auth":{"Method":2,"UserName":")" + user + R"(","Digest":{"Realm":")" +
                     kBurnRealm + R"(","Nonce":")" + nonce + R"(","Opaque":")" + opaque +
                     R"(","Cnonce":")" + cnonce + R"(","Uri":")" + kBurnUri + R"(","Response":")" +
                     response + R"(","Nc":")" + nc + R"(","Qop":")" + qop + R"("}})");
}

}  // namespace update_system_test
