// updatectl info and modes: one camera's discovery answer, or its transfer modes,
// asked directly over HTTP.
#include "tools/updatectl/commands.h"

namespace updatectl {
namespace {

// The answer of one GET, or the exit status when there is none worth reading.
int Ask(const HostArgs &args, int servicePort, const char *uri, Reply *r) {
  JsonPtr request = MakeRequest("GET", uri);
  *r = Exchange(args.host, servicePort, request.get(), static_cast<int>(args.timeout * 1000));
  if (r->error != NetError::kNone)
    return Fail(ExitFor(*r), DescribeFailure(args.host, servicePort, *r));
  if (r->status != 200)
    return Fail(kExitFailed,
                args.host + " answered HTTP " + std::to_string(r->status) + " " + r->describe);
  return 0;
}

}  // namespace

int RunInfo(const HostArgs &args, int servicePort) {
  Reply r;
  if (const int rc = Ask(args, servicePort, kUriDiscovery, &r); rc != 0) return rc;
  if (args.json) {
    JsonText text(Common_Json_Print(Common_Json_GetItem(r.document.get(), -1, "Data"), nullptr));
    std::printf("%s\n", text ? text.get() : "{}");
  } else {
    PrintData(r.document.get());
  }
  return 0;
}

int RunModes(const HostArgs &args, int servicePort) {
  Reply r;
  if (const int rc = Ask(args, servicePort, kUriTransMode, &r); rc != 0) return rc;
  const auto mask = IntAt(r.document.get(), "Data/TransModeMask");
  if (!mask) return Fail(kExitFailed, args.host + ": the answer holds no transfer-mode mask");
  std::printf("transfer modes of %s (mask %d):\n", args.host.c_str(), *mask);
  const std::pair<int, const char *> bits[] = {
      {1, "reset"},          {kTransTftp, "tftp (camera fetches)"},
      {4, "tftp (passive)"}, {kTransFtp, "ftp (camera fetches)"},
      {16, "ftp (passive)"}, {32, "private A"},
      {64, "private B"},     {kTransLocalFile, "local file on the camera"}};
  for (const auto &[bit, name] : bits)
    if ((*mask & bit) != 0) std::printf("  %-4d %s\n", bit, name);
  return 0;
}

}  // namespace updatectl
