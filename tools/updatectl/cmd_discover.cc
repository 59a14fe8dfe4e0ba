// updatectl discover: the cameras that answer the discovery broadcast.
#include "tools/updatectl/commands.h"

namespace updatectl {

int RunDiscover(const DiscoverArgs &args, int servicePort) {
  DiscoverOptions o;
  o.timeoutMs = static_cast<int>(args.timeout * 1000);
  o.interface = args.interface;
  o.servicePort = servicePort;
  std::vector<Camera> cameras;
  std::string error;
  if (Discover(o, &cameras, &error) != 0) return Fail(kExitNetwork, error);
  if (args.json) {
    PrintCameraJson(cameras, stdout);
  } else if (!cameras.empty()) {
    PrintCameraTable(cameras, stdout);
  }
  if (cameras.empty())
    return Fail(kExitNetwork, "no camera answered within " +
                                  std::to_string(o.timeoutMs / 1000.0).substr(0, 4) + " s");
  return 0;
}

}  // namespace updatectl
