// updatectl push, and the road push and fleet share: the package and the options are
// checked before any camera is touched, the jobs run, the outcome decides the exit
// status.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/os.h"
#include "tools/updatectl/commands.h"

namespace updatectl {
namespace {

volatile int g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = g_interrupted + 1; }

}  // namespace

int RunPush(UpdateArgs &args, int servicePort) { return RunUpdate(args, servicePort, false); }

int RunUpdate(UpdateArgs &args, int servicePort, bool fleet) {
  PushOptions &push = args.push;
  push.servicePort = servicePort;
  push.mode = args.mode == "ftp"     ? TransMode::kFtp
              : args.mode == "local" ? TransMode::kLocal
                                     : TransMode::kTftp;
  if (push.mode == TransMode::kFtp && push.server.empty())
    return Fail(kExitInput, "--mode ftp needs --server (updatectl serves TFTP only)");
  if (push.mode == TransMode::kLocal && push.remoteName.empty())
    return Fail(kExitInput, "--mode local needs --remote-name, the package's path on the camera");
  if (!push.user.empty()) {
    std::string error;
    if (!ReadSecret(args.passwordFile, "FTP password: ", &push.password, &error))
      return Fail(kExitInput, error);
  }
  PackageInfo pkg;
  if (!CheckPackage(push.package, &pkg))
    return Fail(kExitInput, "package refused, nothing sent: " + pkg.error);
  if (!args.requireSignature.empty() && !CheckSignature(push.package, args.requireSignature, &pkg))
    return Fail(kExitInput, "package refused, nothing sent: " + pkg.error);
  std::vector<std::string> hosts = fleet ? args.hosts : std::vector<std::string>{args.host};
  const bool all = fleet && args.all;
  if (hosts.empty() && !all) return Fail(kExitNetwork, "no camera named");
  // Opened before any camera is touched, so that an unwritable path costs nothing.
  CommonFilePtr report;
  if (!args.reportPath.empty()) {
    report.reset(std::fopen(args.reportPath.c_str(), "w"));
    if (!report) return Fail(kExitInput, args.reportPath + ": " + std::strerror(errno));
  }
  std::vector<Target> targets;
  for (const auto &h : hosts) targets.push_back(Target{h, "", ""});
  std::unique_ptr<DiscoveryFeed> feed;
  if (all) {
    DiscoverOptions o;
    o.interface = args.interface;
    o.servicePort = servicePort;
    feed = std::make_unique<DiscoveryFeed>(o);
  }
  push.identify = args.json || report != nullptr;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ProgressView view(stdout, isatty(STDOUT_FILENO) != 0, TerminalWidth());
  JsonProgress stream(stdout);
  JobOutput output;
  if (args.json) {
    output.json = &stream;
  } else {
    output.view = &view;
  }
  std::vector<JobResult> results = RunJobs(push, targets, feed.get(), output, &g_interrupted);
  if (args.json) stream.Summary(results);
  if (report) {
    const std::string text = ReportJson(push.package, pkg.md5, results);
    if (std::fwrite(text.data(), 1, text.size(), report.get()) != text.size() ||
        std::fclose(report.release()) != 0)
      std::fprintf(stderr, "updatectl: %s: %s\n", args.reportPath.c_str(), std::strerror(errno));
  }
  if (feed && results.empty()) {
    const std::string error = feed->Error();
    return Fail(kExitNetwork, error.empty() ? "no camera answered discovery" : error);
  }
  if (fleet && !args.json) PrintSummary(results, stdout);
  bool ok = true, cancelled = g_interrupted > 0;
  for (const auto &r : results) {
    if (r.status == kResultSuccess && r.finished) {
      if (!fleet && !args.json) std::printf("%s: %s\n", r.camera.c_str(), r.message.c_str());
      continue;
    }
    ok = false;
    cancelled = cancelled || r.status == kResultCancelled;
    if (!fleet) std::fprintf(stderr, "updatectl: %s: %s\n", r.camera.c_str(), r.message.c_str());
  }
  if (g_interrupted > 0) return kExitCancelled;
  if (ok) return 0;
  // A fleet's job cancelled by someone else is a camera that was not updated.
  if (fleet) return kExitFailed;
  return cancelled ? kExitCancelled : kExitFailed;
}

}  // namespace updatectl
