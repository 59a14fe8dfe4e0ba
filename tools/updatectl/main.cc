// updatectl: finds cameras, changes their network settings, updates their firmware
// and runs the factory authorisation, all through the camera's update service.
//
// Exit status: 0 success; 1 the camera refused or the job failed; 2 bad input (usage,
// unreadable or damaged package, password file); 3 no answer (no camera, refused
// connection, time-out); 130 cancelled with Ctrl-C.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "tools/updatectl/updatectl.h"

namespace {

using namespace updatectl;

constexpr int kExitFailed = 1;
constexpr int kExitInput = 2;
constexpr int kExitNetwork = 3;
constexpr int kExitCancelled = 130;

volatile int g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = g_interrupted + 1; }

int Fail(int code, const std::string &message) {
  std::fprintf(stderr, "updatectl: %s\n", message.c_str());
  return code;
}

int ExitFor(const Reply &r) { return r.error == NetError::kBadReply ? kExitFailed : kExitNetwork; }

// A secret from a file (first line) or, on a terminal, typed without echo; never
// from the command line, where other users could read it.
bool ReadSecret(const std::string &file, const char *prompt, std::string *out, std::string *error) {
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      *error = file + ": " + std::strerror(errno);
      return false;
    }
    std::getline(in, *out);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
  }
  if (!isatty(STDIN_FILENO)) {
    *error = "give the password with --password-file (no terminal to ask on)";
    return false;
  }
  std::fprintf(stderr, "%s", prompt);
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::getline(std::cin, *out);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fprintf(stderr, "\n");
  return true;
}

bool ValidIp(const std::string &text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

int TerminalWidth() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

void PrintData(JsonNode *doc) {
  JsonNode *data = Common_Json_GetItem(doc, -1, "Data");
  for (JsonNode *m = Common_Json_GetChild(data); m != nullptr; m = Common_Json_GetNext(m)) {
    const char *name = nullptr;
    int type = 0;
    const char *text = nullptr;
    int value = 0;
    double dbl = 0;
    Common_Json_GetInfo(m, &name, &type, &text, &value, &dbl);
    std::string shown;
    switch (Common_Json_TypeCode(type)) {
      case JsonType_String:
        shown = text != nullptr ? text : "";
        break;
      case JsonType_Int:
        shown = std::to_string(value);
        break;
      case JsonType_Double:
        shown = std::to_string(dbl);
        break;
      default: {
        JsonText t(Common_Json_ToText(m, nullptr));
        shown = t ? t.get() : "";
      }
    }
    for (char &c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::printf("%-14s %s\n", name != nullptr ? name : "?", shown.substr(0, 200).c_str());
  }
}

int Main(int argc, char **argv) {
  CLI::App app{"updatectl: find, configure and update cameras through their update service"};
  app.require_subcommand(1);
  int servicePort = kServicePort;
  app.add_option("--service-port", servicePort, "Port of the update service on the cameras")
      ->check(CLI::Range(1, 65534));

  // discover
  auto *discover = app.add_subcommand("discover", "Find the cameras on the local networks");
  double discoverTimeout = 3;
  std::string interface;
  bool json = false;
  discover->add_option("--timeout", discoverTimeout, "Seconds to collect answers")
      ->check(CLI::Range(0.1, 600.0));
  discover->add_option("--interface", interface, "Only this network interface");
  discover->add_flag("--json", json, "One JSON document for scripts");

  // info, modes
  std::string host;
  double timeout = 5;
  auto *info = app.add_subcommand("info", "The discovery answer of one camera");
  info->add_option("HOST", host, "Camera address")->required();
  info->add_flag("--json", json, "The answer as JSON");
  info->add_option("--timeout", timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));
  auto *modes = app.add_subcommand("modes", "The transfer modes a camera supports");
  modes->add_option("HOST", host, "Camera address")->required();
  modes->add_option("--timeout", timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));

  // netconfig
  auto *netconfig = app.add_subcommand(
      "netconfig",
      "Change a camera's address (HOST may be 'broadcast' for a camera in another subnet)");
  std::string mac, ip, netmask, gateway;
  bool permanent = false;
  netconfig->add_option("HOST", host, "Camera address or 'broadcast'")->required();
  netconfig->add_option("--mac", mac, "The camera's MAC address")->required();
  netconfig->add_option("--ip", ip, "New IPv4 address")->required();
  netconfig->add_option("--netmask", netmask, "New netmask")->required();
  netconfig->add_option("--gateway", gateway, "New default gateway");
  netconfig->add_flag("--permanent", permanent, "Store the settings on the camera");
  netconfig->add_option("--timeout", timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));
  netconfig->add_option("--interface", interface, "Broadcast only on this interface");

  // setmac
  auto *setmac = app.add_subcommand("setmac", "Change a camera's MAC address");
  std::string eth, serial;
  setmac->add_option("HOST", host, "Camera address")->required();
  setmac->add_option("--eth", eth, "Interface on the camera, e.g. eth0")->required();
  setmac->add_option("--mac", mac, "New MAC address")->required();
  setmac->add_option("--serial", serial, "The camera's serial number")->required();
  setmac->add_option("--timeout", timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));

  // push, fleet
  PushOptions push;
  std::string mode = "tftp", passwordFile, requireSignature;
  auto addPushOptions = [&](CLI::App *cmd) {
    cmd->add_option("--require-signature", requireSignature,
                    "Send the package only when it is signed by this public key (PEM)");
    cmd->add_option("--mode", mode, "Transfer mode")
        ->check(CLI::IsMember({"tftp", "ftp", "local"}));
    cmd->add_option("--server", push.server, "Another server holds the package (TFTP or FTP)");
    cmd->add_option("--port", push.serverPort, "Port of the server (ours: 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--remote-name", push.remoteName,
                    "Name on the server, or path on the camera for --mode local");
    cmd->add_option("--user", push.user, "FTP user");
    cmd->add_option("--password-file", passwordFile, "File holding the FTP password");
    cmd->add_option("--job-timeout", push.jobTimeoutS, "Seconds a job may take")
        ->check(CLI::Range(10, 86400));
    cmd->add_option("--poll-ms", push.pollMs, "Milliseconds between status requests")
        ->check(CLI::Range(50, 60000));
    cmd->add_option("--stall-timeout", push.stallTimeoutS,
                    "Seconds without any sign of the camera before giving up")
        ->check(CLI::Range(5, 3600));
    cmd->add_flag("--json", json, "Progress as one JSON object per line, for scripts");
  };
  auto *pushCmd = app.add_subcommand("push", "Update one camera");
  std::vector<std::string> hosts;
  pushCmd->add_option("HOST", host, "Camera address")->required();
  pushCmd->add_option("PACKAGE", push.package, "Update package")->required();
  addPushOptions(pushCmd);
  auto *fleet = app.add_subcommand("fleet", "Update many cameras at once");
  bool all = false;
  fleet->add_option("PACKAGE", push.package, "Update package")->required();
  fleet->add_option("HOST", hosts, "Camera addresses");
  fleet->add_flag("--all", all, "Every camera that answers discovery");
  fleet->add_option("--parallel", push.parallel, "Cameras updated at the same time")
      ->check(CLI::Range(1, 1024));
  fleet->add_option("--interface", interface, "Discovery (--all) only on this interface");
  std::string reportPath;
  fleet->add_option("--report", reportPath,
                    "Write the outcome of every camera to this file (JSON)");
  addPushOptions(fleet);

  // burn
  auto *burn = app.add_subcommand("burn", "Factory authorisation (Digest, answer \"Burn OK\")");
  burn->add_option("HOST", host, "Camera address")->required();
  burn->add_option("--password-file", passwordFile, "File holding the factory password");
  burn->add_option("--timeout", timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitInput;
  }
  const int timeoutMs = static_cast<int>(timeout * 1000);

  if (discover->parsed()) {
    DiscoverOptions o;
    o.timeoutMs = static_cast<int>(discoverTimeout * 1000);
    o.interface = interface;
    o.servicePort = servicePort;
    std::vector<Camera> cameras;
    std::string error;
    if (Discover(o, &cameras, &error) != 0) return Fail(kExitNetwork, error);
    if (json) {
      PrintCameraJson(cameras, stdout);
    } else if (!cameras.empty()) {
      PrintCameraTable(cameras, stdout);
    }
    if (cameras.empty())
      return Fail(kExitNetwork, "no camera answered within " +
                                    std::to_string(o.timeoutMs / 1000.0).substr(0, 4) + " s");
    return 0;
  }

  if (info->parsed() || modes->parsed()) {
    JsonPtr request =
        MakeRequest("GET", info->parsed() ? kUriDiscovery : kUriTransMode);
    Reply r = Exchange(host, servicePort, request.get(), timeoutMs);
    if (r.error != NetError::kNone) return Fail(ExitFor(r), DescribeFailure(host, servicePort, r));
    if (r.status != 200)
      return Fail(kExitFailed,
                  host + " answered HTTP " + std::to_string(r.status) + " " + r.describe);
    if (info->parsed()) {
      if (json) {
        JsonText text(
            Common_Json_Print(Common_Json_GetItem(r.document.get(), -1, "Data"), nullptr));
        std::printf("%s\n", text ? text.get() : "{}");
      } else {
        PrintData(r.document.get());
      }
      return 0;
    }
    const auto mask = IntAt(r.document.get(), "Data/TransModeMask");
    if (!mask) return Fail(kExitFailed, host + ": the answer holds no transfer-mode mask");
    std::printf("transfer modes of %s (mask %d):\n", host.c_str(), *mask);
    const std::pair<int, const char *> bits[] = {
        {1, "reset"},          {kTransTftp, "tftp (camera fetches)"},
        {4, "tftp (passive)"}, {kTransFtp, "ftp (camera fetches)"},
        {16, "ftp (passive)"}, {32, "private A"},
        {64, "private B"},     {kTransLocalFile, "local file on the camera"}};
    for (const auto &[bit, name] : bits)
      if ((*mask & bit) != 0) std::printf("  %-4d %s\n", bit, name);
    return 0;
  }

  if (netconfig->parsed()) {
    const std::string normal = NormaliseMac(mac);
    if (normal.empty()) return Fail(kExitInput, "not a MAC address: " + mac);
    for (const auto *a : {&ip, &netmask})
      if (!ValidIp(*a)) return Fail(kExitInput, "not an IPv4 address: " + *a);
    if (!gateway.empty() && !ValidIp(gateway))
      return Fail(kExitInput, "not an IPv4 address: " + gateway);
    JsonPtr data(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
    for (const auto &[name, value] : std::initializer_list<std::pair<const char *, std::string>>{
             {"Mac", normal}, {"Ipv4", ip}, {"Netmask", netmask}, {"Gateway", gateway}})
      if (!value.empty())
        JsonPutText(data.get(), name, value);
    JsonPtr request = MakeRequest("PUT", kUriNetConfig, std::move(data));
    if (permanent)
      JsonPutText(request.get(), "Header/Permanent", "1");
    // The answer is broadcast (the camera's address may just have changed), so it is
    // collected like a discovery answer: the one carrying this MAC.
    DiscoverOptions o;
    o.timeoutMs = timeoutMs;
    o.servicePort = servicePort;
    o.interface = interface;
    if (host != "broadcast") o.unicast = host;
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
      if (!permanent && c.address != ip)
        return Fail(kExitFailed,
                    "the camera kept address " + c.address + " (the change was not applied)");
      return 0;
    }
    // Without a new gateway the camera may have lost its default route with its old
    // address, and its broadcast answer with it: ask it at the new address instead.
    if (!permanent) {
      JsonPtr probe = MakeRequest("GET", kUriDiscovery);
      Reply r = Exchange(ip, servicePort, probe.get(), 5000);
      if (r.error == NetError::kNone && r.status == 200 &&
          NormaliseMac(TextAt(r.document.get(), "Data/Mac")) == normal) {
        std::printf(
            "%s now: address %s netmask %s gateway %s (its answer did not arrive; it "
            "answers at the new address)\n",
            normal.c_str(), ip.c_str(), TextAt(r.document.get(), "Data/Netmask").c_str(),
            TextAt(r.document.get(), "Data/Gateway").c_str());
        return 0;
      }
    }
    return Fail(kExitNetwork, "no answer from a camera with MAC " + normal + " within " +
                                  std::to_string(timeoutMs / 1000) + " s (wrong MAC or address?)");
  }

  if (setmac->parsed()) {
    const std::string normal = NormaliseMac(mac);
    if (normal.empty()) return Fail(kExitInput, "not a MAC address: " + mac);
    JsonPtr data(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
    JsonPutText(data.get(), "EthName", eth);
    JsonPutText(data.get(), "MacAddr", normal);
    JsonPutText(data.get(), "SerialNumber", serial);
    JsonPtr request = MakeRequest("PUT", kUriSetMac, std::move(data));
    Reply r = Exchange(host, servicePort, request.get(), timeoutMs);
    if (r.error != NetError::kNone) return Fail(ExitFor(r), DescribeFailure(host, servicePort, r));
    if (r.status == 200) {
      std::printf("%s: MAC of %s set to %s\n", host.c_str(), eth.c_str(), normal.c_str());
      return 0;
    }
    const std::string theirs = TextAt(r.document.get(), "Data/SerialNumber");
    if (theirs.empty())
      return Fail(
          kExitFailed,
          host +
              " refused: the camera has no serial number to check against, or the change failed");
    if (theirs != serial)
      return Fail(kExitFailed,
                  host + " refused: serial number " + serial + " is not this camera's");
    return Fail(kExitFailed, host + " refused the MAC change (the core module did not accept it)");
  }

  if (pushCmd->parsed() || fleet->parsed()) {
    push.servicePort = servicePort;
    // Many cameras polled four times a second each cost more than they win: every
    // status request waits for the camera's job lock, which a download holds. A fleet
    // polls once a second unless told otherwise.
    if (fleet->parsed() && fleet->get_option("--poll-ms")->count() == 0) push.pollMs = kFleetPollMs;
    push.mode = mode == "ftp"     ? TransMode::kFtp
                : mode == "local" ? TransMode::kLocal
                                  : TransMode::kTftp;
    if (push.mode == TransMode::kFtp && push.server.empty())
      return Fail(kExitInput, "--mode ftp needs --server (updatectl serves TFTP only)");
    if (push.mode == TransMode::kLocal && push.remoteName.empty())
      return Fail(kExitInput, "--mode local needs --remote-name, the package's path on the camera");
    if (!push.user.empty()) {
      std::string error;
      if (!ReadSecret(passwordFile, "FTP password: ", &push.password, &error))
        return Fail(kExitInput, error);
    }
    PackageInfo pkg;
    if (!CheckPackage(push.package, &pkg))
      return Fail(kExitInput, "package refused, nothing sent: " + pkg.error);
    if (!requireSignature.empty() && !CheckSignature(push.package, requireSignature, &pkg))
      return Fail(kExitInput, "package refused, nothing sent: " + pkg.error);
    if (pushCmd->parsed()) hosts = {host};
    if (hosts.empty() && !all) return Fail(kExitNetwork, "no camera named");
    // Opened before any camera is touched, so that an unwritable path costs nothing.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> report(nullptr, &std::fclose);
    if (!reportPath.empty()) {
      report.reset(std::fopen(reportPath.c_str(), "w"));
      if (!report) return Fail(kExitInput, reportPath + ": " + std::strerror(errno));
    }
    std::vector<Target> targets;
    for (const auto &h : hosts) targets.push_back(Target{h, "", ""});
    std::unique_ptr<DiscoveryFeed> feed;
    if (fleet->parsed() && all) {
      DiscoverOptions o;
      o.interface = interface;
      o.servicePort = servicePort;
      feed = std::make_unique<DiscoveryFeed>(o);
    }
    push.identify = json || report != nullptr;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    ProgressView view(stdout, isatty(STDOUT_FILENO) != 0, TerminalWidth());
    JsonProgress stream(stdout);
    JobOutput output;
    if (json) {
      output.json = &stream;
    } else {
      output.view = &view;
    }
    std::vector<JobResult> results = RunJobs(push, targets, feed.get(), output, &g_interrupted);
    if (json) stream.Summary(results);
    if (report) {
      const std::string text = ReportJson(push.package, pkg.md5, results);
      if (std::fwrite(text.data(), 1, text.size(), report.get()) != text.size() ||
          std::fclose(report.release()) != 0)
        std::fprintf(stderr, "updatectl: %s: %s\n", reportPath.c_str(), std::strerror(errno));
    }
    if (feed && results.empty()) {
      const std::string error = feed->Error();
      return Fail(kExitNetwork, error.empty() ? "no camera answered discovery" : error);
    }
    if (fleet->parsed() && !json) PrintSummary(results, stdout);
    bool ok = true, cancelled = g_interrupted > 0;
    for (const auto &r : results) {
      if (r.status == kResultSuccess && r.finished) {
        if (pushCmd->parsed() && !json)
          std::printf("%s: %s\n", r.camera.c_str(), r.message.c_str());
        continue;
      }
      ok = false;
      cancelled = cancelled || r.status == kResultCancelled;
      if (pushCmd->parsed())
        std::fprintf(stderr, "updatectl: %s: %s\n", r.camera.c_str(), r.message.c_str());
    }
    if (g_interrupted > 0) return kExitCancelled;
    if (ok) return 0;
    // A fleet's job cancelled by someone else is a camera that was not updated.
    if (fleet->parsed()) return kExitFailed;
    return cancelled ? kExitCancelled : kExitFailed;
  }

  if (burn->parsed()) {
    std::string password, error, message;
    if (!ReadSecret(passwordFile, "factory password: ", &password, &error))
      return Fail(kExitInput, error);
    const int rc = Burn(host, servicePort, password, timeoutMs, &message);
    explicit_bzero(password.data(), password.size());
    if (rc == 0) {
      std::printf("%s: %s\n", host.c_str(), message.c_str());
      return 0;
    }
    return Fail(rc == 3 ? kExitNetwork : kExitFailed, host + ": " + message);
  }
  return kExitInput;
}

}  // namespace

// A failure nobody foresaw (out of memory, a library exception) still ends with a
// message and an exit status, never with an abort.
int main(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "updatectl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "updatectl: unexpected failure\n");
  }
  return kExitFailed;
}
