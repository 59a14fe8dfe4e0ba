// Discovery: a framed GET /Update/Discovery broadcast to 255.255.255.255 out of each
// interface, and the cameras' answers, which come back by broadcast to our port.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <span>

#include "common/base.h"
#include "tools/updatectl/updatectl.h"
#include "transport/transport.h"

namespace updatectl {
namespace {

// A discovery answer is a few kilobytes; anything announcing more is not a camera's.
constexpr int kMaxAnswer = 64 * 1024;
constexpr std::size_t kMaxPendingSenders = 256;
// Every camera answers every request, all within moments of each other; a hundred
// answers of about 1 KiB each take some 230 KiB of socket buffer (a full-sized
// buffer per datagram), past the usual default of 208 KiB, and each repeated request
// brings them all again. 2 MiB holds several rounds from a few hundred cameras.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;
// When the discovery request goes out, in ms from the first: a lost request or a
// burst of answers that overflowed somewhere on the way is made good by the next
// round, the gaps growing so that slow answers to the first are not buried by the
// second. A request is only sent while there is time for its answers (kAnswerTime).
constexpr std::int64_t kRequestAtMs[] = {0, 500, 1500};
constexpr std::int64_t kAnswerTimeMs = 500;
// A request other than discovery (a network change) is repeated once, after 1 s.
constexpr std::int64_t kOtherRequestAtMs[] = {0, 1000};
// Answers still coming in at the end of the time (a busy network or busy cameras
// answering late) keep the collection going until none has come for this long, up
// to twice the time asked for.
constexpr std::int64_t kQuietMs = 1000;
// Fields shown in the table are cut to this and cleaned of control characters, so an
// answer cannot rewrite the user's terminal.
constexpr std::size_t kMaxField = 64;

std::string Clean(const std::string &text) {
  std::string out;
  for (char c : text.substr(0, kMaxField))
    out += static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?';
  return out;
}

JsonPtr ParseText(const std::uint8_t *data, std::size_t n) {
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), n));
  JsonPtr doc(Common_Json_Parse(text.c_str(), nullptr, nullptr));
  if (doc && Common_Json_TypeCode(doc->type) != JsonType_Object) doc.reset();
  return doc;
}

struct Interface {
  std::string name;
  unsigned index;
  in_addr addr;
};

std::vector<Interface> BroadcastInterfaces() {
  std::vector<Interface> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((i->ifa_flags & IFF_BROADCAST) == 0) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    bool seen = false;
    for (const auto &o : out) seen = seen || o.index == index;
    if (!seen)
      out.push_back({i->ifa_name, index, reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr});
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::uint8_t> Frame(JsonNode *request, std::uint16_t requestId) {
  JsonText text(Common_Json_Print(request, nullptr));
  if (!text) return {};
  const std::size_t n = std::strlen(text.get()) + 1;
  ModuleHead head{};
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  head.nPayloadLen = static_cast<std::int32_t>(n);
  head.uRequestId = requestId;
  std::vector<std::uint8_t> out(sizeof head + n);
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + sizeof head, text.get(), n);
  return out;
}

}  // namespace

std::string NormaliseMac(const std::string &mac) {
  unsigned b[6];
  char tail = 0;
  if (mac.size() != 17 || std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
                                      &b[3], &b[4], &b[5], &tail) != 6)
    return "";
  for (std::size_t i = 0; i < mac.size(); ++i)
    if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) return "";
  char out[18];
  std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return out;
}

JsonPtr AnswerCollector::Take(std::span<const std::uint8_t> d, const sockaddr_in &from) {
  ModuleHead head{};
  if (d.size() < sizeof head || ntohs(from.sin_port) != servicePort_) return ++dropped_, nullptr;
  std::memcpy(&head, d.data(), sizeof head);
  if (std::memcmp(head.uMagic, MODULE_MAGIC, 4) != 0 || (head.uSeqFlag & MODULE_REPLY_FLAG) == 0 ||
      head.uRequestId != requestId_ || head.nPayloadLen < 1)
    return ++dropped_, nullptr;
  const std::size_t payload = static_cast<std::size_t>(head.nPayloadLen);
  if (head.uExtLen == 0) {
    if (sizeof head + payload > d.size()) return ++dropped_, nullptr;
    JsonPtr doc = ParseText(d.data() + sizeof head, payload);
    if (!doc) ++dropped_;
    return doc;
  }
  ModuleFragExt ext{};
  const std::size_t at = sizeof head + sizeof ext;
  if (head.uExtLen != sizeof ext || at + payload > d.size()) return ++dropped_, nullptr;
  std::memcpy(&ext, d.data() + sizeof head, sizeof ext);
  const int total = ext.nTotalLen;
  const int count = (total + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
  if (ext.uIsFrag != 1 || total < 1 || total > kMaxAnswer || ext.uFragNum != count ||
      ext.uFragIndex >= count)
    return ++dropped_, nullptr;
  const int index = ext.uFragIndex;
  const std::size_t expect =
      index + 1 < count ? MODULE_UDP_FRAG_PAYLOAD
                        : static_cast<std::size_t>(total - MODULE_UDP_FRAG_PAYLOAD * index);
  if (payload != expect) return ++dropped_, nullptr;
  const auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
  auto it = pending_.find(key);
  if (it != pending_.end() && (static_cast<int>(it->second.data.size()) != total))
    pending_.erase(it), it = pending_.end();
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPendingSenders) return ++dropped_, nullptr;
    Pending p;
    p.data.assign(static_cast<std::size_t>(total), 0);
    p.have.assign(static_cast<std::size_t>(count), false);
    p.count = count;
    it = pending_.emplace(key, std::move(p)).first;
  }
  Pending &p = it->second;
  if (!p.have[static_cast<std::size_t>(index)]) {
    std::memcpy(p.data.data() + static_cast<std::size_t>(index) * MODULE_UDP_FRAG_PAYLOAD,
                d.data() + at, payload);
    p.have[static_cast<std::size_t>(index)] = true;
    ++p.received;
  }
  if (p.received < p.count) return nullptr;
  JsonPtr doc = ParseText(p.data.data(), p.data.size());
  pending_.erase(it);
  if (!doc) ++dropped_;
  return doc;
}

bool CameraFromAnswer(JsonPtr answer, const std::string &source, Camera *out) {
  if (!answer || IntAt(answer.get(), "Header/Code").value_or(-1) != 0) return false;
  const std::string mac = NormaliseMac(TextAt(answer.get(), "Data/Mac"));
  if (mac.empty()) return false;
  Camera c;
  c.mac = mac;
  c.serial = Clean(TextAt(answer.get(), "Data/SerialNumber"));
  c.address = Clean(TextAt(answer.get(), "Data/Ipv4"));
  in_addr check{};
  if (inet_pton(AF_INET, c.address.c_str(), &check) != 1) c.address = source;
  for (const char *path : {"Data/DeviceModel", "Data/DeviceType", "Data/ProductName"}) {
    c.model = Clean(TextAt(answer.get(), path));
    if (!c.model.empty()) break;
  }
  c.version = Clean(TextAt(answer.get(), "Data/Version"));
  c.status = Clean(TextAt(answer.get(), "Data/Status"));
  c.source = source;
  c.answer = std::move(answer);
  *out = std::move(c);
  return true;
}

int Discover(const DiscoverOptions &o, std::vector<Camera> *cameras, std::string *error) {
  std::vector<Interface> interfaces;
  in_addr unicast{};
  if (!o.unicast.empty()) {
    if (!ResolveHost(o.unicast, &unicast)) {
      *error = "unknown host " + o.unicast;
      return -1;
    }
  } else {
    for (auto &i : BroadcastInterfaces())
      if (o.interface.empty() || i.name == o.interface) interfaces.push_back(i);
    if (interfaces.empty()) {
      *error = o.interface.empty() ? "no IPv4 interface that can broadcast is up"
                                   : "no IPv4 broadcast interface named " + o.interface + " is up";
      return -1;
    }
  }
  const CommonFd owner(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int sock = owner.get();
  if (!owner) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Answers are broadcast to our port: the socket must listen on every address.
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Past the system's cap as root (SO_RCVBUFFORCE); otherwise as much as it allows.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return -1;
  }

  std::random_device rd;
  const auto requestId = static_cast<std::uint16_t>(rd() & 0xFFFF);
  JsonPtr own;
  JsonNode *request = o.request;
  if (request == nullptr) {
    own = MakeRequest("GET", kUriDiscovery);
    request = own.get();
  }
  const auto frame = Frame(request, requestId);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.servicePort));
  int sentCount = 0;
  std::string sendError;
  auto sendAll = [&] {
    if (!o.unicast.empty()) {
      to.sin_addr = unicast;
      if (sendto(sock, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to) > 0)
        ++sentCount;
      else
        sendError = std::strerror(errno);
      return;
    }
    to.sin_addr.s_addr = INADDR_BROADCAST;
    for (const auto &i : interfaces) {
      // The limited broadcast leaves by the interface named in the packet info, so a
      // camera in another subnet on that wire hears it too.
      char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      iovec iov{const_cast<std::uint8_t *>(frame.data()), frame.size()};
      msghdr msg{};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof to;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(i.index);
      info.ipi_spec_dst = i.addr;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      if (sendmsg(sock, &msg, 0) > 0)
        ++sentCount;
      else
        sendError = i.name + ": " + std::strerror(errno);
    }
  };
  sendAll();
  if (sentCount == 0) {
    *error = "the request could not be sent: " + sendError;
    return -1;
  }
  AnswerCollector collector(requestId, o.servicePort);
  const std::int64_t start = Common_MonotonicMs();
  const std::int64_t deadline = start + o.timeoutMs;
  const std::int64_t hardDeadline = start + 2 * static_cast<std::int64_t>(o.timeoutMs);
  std::int64_t lastNew = start;
  const std::span<const std::int64_t> schedule =
      o.request == nullptr ? std::span<const std::int64_t>(kRequestAtMs)
                           : std::span<const std::int64_t>(kOtherRequestAtMs);
  std::size_t sent = 1;  // the first went out above
  std::vector<std::uint8_t> buf(MODULE_UDP_RECV_SIZE);
  for (;;) {
    const std::int64_t now = Common_MonotonicMs();
    const std::int64_t end = now < deadline ? deadline : std::min(hardDeadline, lastNew + kQuietMs);
    if (now >= end) break;
    std::int64_t wake = end;
    if (sent < schedule.size() && schedule[sent] + kAnswerTimeMs <= o.timeoutMs) {
      if (now - start >= schedule[sent]) {
        ++sent;
        sendAll();
        continue;
      }
      wake = std::min(wake, start + schedule[sent]);
    }
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wake - now, 0))) <= 0) continue;
    sockaddr_in from{};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n <= 0) continue;
    if (!interfaces.empty() && !o.interface.empty()) {
      int arrived = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          arrived = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_ifindex;
      if (arrived != static_cast<int>(interfaces[0].index)) continue;
    }
    JsonPtr doc = collector.Take({buf.data(), static_cast<std::size_t>(n)}, from);
    Camera camera;
    if (!CameraFromAnswer(std::move(doc), IpText(from.sin_addr), &camera)) continue;
    const bool seen = std::any_of(cameras->begin(), cameras->end(),
                                  [&](const Camera &c) { return c.mac == camera.mac; });
    if (seen) continue;
    lastNew = Common_MonotonicMs();
    cameras->push_back(std::move(camera));
    if (o.stopWhen != nullptr && o.stopWhen(cameras->back(), o.stopData)) break;
  }
  return 0;
}

}  // namespace updatectl
