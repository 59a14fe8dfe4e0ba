// Network information: interface addresses, the default gateway, address texts.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/base.h"
#include "common/os.h"

namespace {

struct PipeCloser {
  void operator()(FILE *stream) const { pclose(stream); }
};

// A new 65-byte text accounted under the caller's operation; null when memory runs out.
char *NewText(const char *tag) {
  auto *text = static_cast<char *>(Common_Malloc(kCommonAddrTextSize, tag, __LINE__));
  if (text != nullptr) text[0] = '\0';
  return text;
}

void StoreIPv4Text(const sockaddr &address, char **out) {
  char *text = NewText("Common_GetLocalNetInfo");
  if (text == nullptr) return;
  const auto &in = reinterpret_cast<const sockaddr_in &>(address);
  inet_ntop(AF_INET, &in.sin_addr, text, kCommonAddrTextSize);
  *out = text;
}

// The third white-space separated word of the first line of "ip route" that begins
// with "default" ("default via <gateway> dev ..."); empty when there is none. A
// default route without "via" (a point-to-point link) names no gateway: its third
// word is a device name, which must not pass for an address.
void ReadGateway(char **gateway) {
  std::unique_ptr<FILE, PipeCloser> routes(popen("ip route", "re"));
  if (!routes) return;
  char *text = NewText("Common_GetLocalNetInfo");
  if (text == nullptr) return;
  char line[512];
  while (fgets(line, sizeof(line), routes.get()) != nullptr) {
    const char *p = line + strspn(line, " \t");
    if (std::strncmp(p, "default", 7) != 0) continue;
    char words[3][64] = {};
    if (sscanf(p, "%63s %63s %63s", words[0], words[1], words[2]) == 3 &&
        std::strcmp(words[1], "via") == 0) {
      (void)std::snprintf(text, kCommonAddrTextSize, "%s", words[2]);
    }
    break;
  }
  *gateway = text;
}

// Queries address, netmask and MAC of ifname as requested. 0 or -1.
int QueryInterface(const char *ifname, char **address, char **netmask, char **mac) {
  const CommonFd query(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!query) return -1;
  ifreq request{};
  if (ifname != nullptr) std::strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);

  // An interface without an IPv4 address is not an error: the other values still count.
  if (address != nullptr && ioctl(query.get(), SIOCGIFADDR, &request) == 0) {
    StoreIPv4Text(request.ifr_addr, address);
  }
  if (netmask != nullptr) {
    if (ioctl(query.get(), SIOCGIFNETMASK, &request) != 0) return -1;
    StoreIPv4Text(request.ifr_netmask, netmask);
  }
  if (mac != nullptr) {
    if (ioctl(query.get(), SIOCGIFHWADDR, &request) != 0) return -1;
    char *text = NewText("Common_GetLocalNetInfo");
    if (text != nullptr) {
      const auto *b = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
      (void)std::snprintf(text, kCommonAddrTextSize, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1],
                          b[2], b[3], b[4], b[5]);
      *mac = text;
    }
  }
  return 0;
}

int SocketAddress(int sock, bool peer, char **address, int *port, int *isV6) {
  if (sock < 0) return -1;
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  auto *generic = reinterpret_cast<sockaddr *>(&storage);
  if ((peer ? getpeername(sock, generic, &length) : getsockname(sock, generic, &length)) != 0) {
    return -1;
  }
  const bool v6 = storage.ss_family != AF_INET;
  const void *raw = nullptr;
  int hostPort = 0;
  if (v6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
    raw = &in6->sin6_addr;
    hostPort = ntohs(in6->sin6_port);
  } else {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
    raw = &in->sin_addr;
    hostPort = ntohs(in->sin_port);
  }
  if (port != nullptr) *port = hostPort;
  if (isV6 != nullptr) *isV6 = v6 ? 1 : 0;
  if (address != nullptr) {
    auto *text = static_cast<char *>(Common_Malloc(
        kCommonAddrTextSize, peer ? "Common_GetRemoteIP" : "Common_GetLocalIP", __LINE__));
    if (text != nullptr) {
      if (inet_ntop(v6 ? AF_INET6 : AF_INET, raw, text, kCommonAddrTextSize) == nullptr) {
        text[0] = '\0';
      }
      *address = text;
    }
  }
  return 0;
}

}  // namespace

int Common_GetLocalNetInfo(const char *ifname, int /*reserved*/, char **address, char **netmask,
                           char **gateway, char **mac) {
  if (address != nullptr || netmask != nullptr || mac != nullptr) {
    if (QueryInterface(ifname, address, netmask, mac) != 0) return -1;
  }
  if (gateway != nullptr) ReadGateway(gateway);
  return 0;
}

int Common_IsIpAddress(const char *text, int version) {
  if (text == nullptr) return 0;
  unsigned char raw[sizeof(in6_addr)];
  return inet_pton(version == 0 ? AF_INET : AF_INET6, text, raw) == 1 ? 1 : 0;
}

int Common_GetLocalIP(int sock, char **address, int *port, int *isV6) {
  return SocketAddress(sock, false, address, port, isV6);
}

int Common_GetRemoteIP(int sock, char **address, int *port, int *isV6) {
  return SocketAddress(sock, true, address, port, isV6);
}
