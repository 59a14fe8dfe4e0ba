// updatectl netconfig: a camera's new address. The camera answers by broadcast, so
// the answer is collected like a discovery answer: the one carrying its MAC.
#include "tools/updatectl/commands.h"

namespace updatectl {

int RunNetconfig(const NetconfigArgs &args, int servicePort) {
  const int timeoutMs = static_cast<int>(args.target.timeout * 1000);
  const std::string normal = NormaliseMac(args.mac);
  if (normal.empty()) return Fail(kExitInput, "not a MAC address: " + args.mac);
  for (const auto *a : {&args.ip, &args.netmask})
    if (!ValidIp(*a)) return Fail(kExitInput, "not an IPv4 address: " + *a);
  if (!args.gateway.empty() && !ValidIp(args.gateway))
    return Fail(kExitInput, "not an IPv4 address: " + args.gateway);
  JsonPtr data(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  for (const auto &[name, value] :
       std::initializer_list<std::pair<const char *, std::string>>{{"Mac", normal},
                                                                   {"Ipv4", args.ip},
                                                                   {"Netmask", args.netmask},
                                                                   {"Gateway", args.gateway}})
    if (!value.empty()) JsonPutText(data.get(), name, value);
  JsonPtr request = MakeRequest("PUT", kUriNetConfig, std::move(data));
  if (args.permanent) JsonPutText(request.get(), "Header/Permanent", "1");
  DiscoverOptions o;
  o.timeoutMs = timeoutMs;
  o.servicePort = servicePort;
  o.interface = args.interface;
  if (args.target.host != "broadcast") o.unicast = args.target.host;
  o.request = request.get();
  o.stopWhen = [](const Camera &c, void *want) {
    return c.mac == *static_cast<std::string *>(want);
  };
  std::string wanted = normal;
  o.stopData = &wanted;
  std::vector<Camera> cameras;
  std::string error;
  if (Discover(o, &cameras, &error) != 0) return Fail(kExitNetwork, error);
  for (const auto &c : cameras) {
    if (c.mac != normal) continue;
    std::printf("%s now: address %s netmask %s gateway %s\n", c.mac.c_str(), c.address.c_str(),
                TextAt(c.answer.get(), "Data/Netmask").c_str(),
                TextAt(c.answer.get(), "Data/Gateway").c_str());
    if (!args.permanent && c.address != args.ip)
      return Fail(kExitFailed,
                  "the camera kept address " + c.address + " (the change was not applied)");
    return 0;
  }
  // Without a new gateway the camera may have lost its default route with its old
  // address, and its broadcast answer with it: ask it at the new address instead.
  if (!args.permanent) {
    JsonPtr probe = MakeRequest("GET", kUriDiscovery);
    Reply r = Exchange(args.ip, servicePort, probe.get(), 5000);
    if (r.error == NetError::kNone && r.status == 200 &&
        NormaliseMac(TextAt(r.document.get(), "Data/Mac")) == normal) {
      std::printf(
          "%s now: address %s netmask %s gateway %s (its answer did not arrive; it "
          "answers at the new address)\n",
          normal.c_str(), args.ip.c_str(), TextAt(r.document.get(), "Data/Netmask").c_str(),
          TextAt(r.document.get(), "Data/Gateway").c_str());
      return 0;
    }
  }
  return Fail(kExitNetwork, "no answer from a camera with MAC " + normal + " within " +
                                std::to_string(timeoutMs / 1000) + " s (wrong MAC or address?)");
}

}  // namespace updatectl
