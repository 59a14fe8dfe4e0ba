// updatectl burn: the factory authorisation, with the password from a file or typed.
#include <cstring>

#include "tools/updatectl/commands.h"

namespace updatectl {

int RunBurn(const BurnArgs &args, int servicePort) {
  const std::string &host = args.target.host;
  std::string password, error, message;
  if (!ReadSecret(args.passwordFile, "factory password: ", &password, &error))
    return Fail(kExitInput, error);
  const int rc =
      Burn(host, servicePort, password, static_cast<int>(args.target.timeout * 1000), &message);
  explicit_bzero(password.data(), password.size());
  if (rc == 0) {
    std::printf("%s: %s\n", host.c_str(), message.c_str());
    return 0;
  }
  return Fail(rc == 3 ? kExitNetwork : kExitFailed, host + ": " + message);
}

}  // namespace updatectl
