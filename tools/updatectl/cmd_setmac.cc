// updatectl setmac: a new MAC address for one of the camera's interfaces; the camera
// checks the serial number first.
#include "tools/updatectl/commands.h"

namespace updatectl {

int RunSetmac(const SetmacArgs &args, int servicePort) {
  const std::string &host = args.target.host;
  const std::string normal = NormaliseMac(args.mac);
  if (normal.empty()) return Fail(kExitInput, "not a MAC address: " + args.mac);
  JsonPtr data(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
  JsonPutText(data.get(), "EthName", args.eth);
  JsonPutText(data.get(), "MacAddr", normal);
  JsonPutText(data.get(), "SerialNumber", args.serial);
  JsonPtr request = MakeRequest("PUT", kUriSetMac, std::move(data));
  Reply r =
      Exchange(host, servicePort, request.get(), static_cast<int>(args.target.timeout * 1000));
  if (r.error != NetError::kNone) return Fail(ExitFor(r), DescribeFailure(host, servicePort, r));
  if (r.status == 200) {
    std::printf("%s: MAC of %s set to %s\n", host.c_str(), args.eth.c_str(), normal.c_str());
    return 0;
  }
  const std::string theirs = TextAt(r.document.get(), "Data/SerialNumber");
  if (theirs.empty())
    return Fail(
        kExitFailed,
        host + " refused: the camera has no serial number to check against, or the change failed");
  if (theirs != args.serial)
    return Fail(kExitFailed,
                host + " refused: serial number " + args.serial + " is not this camera's");
  return Fail(kExitFailed, host + " refused the MAC change (the core module did not accept it)");
}

}  // namespace updatectl
