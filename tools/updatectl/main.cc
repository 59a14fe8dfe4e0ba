// updatectl: finds cameras, changes their network settings, updates their firmware
// and runs the factory authorisation, all through the camera's update service. This
// file reads the command line; each subcommand's work is in its cmd_*.cc.
//
// Exit status: 0 success; 1 the camera refused or the job failed; 2 bad input (usage,
// unreadable or damaged package, password file); 3 no answer (no camera, refused
// connection, time-out); 130 cancelled with Ctrl-C.
#include <CLI/CLI.hpp>

#include "tools/updatectl/commands.h"

namespace {

using namespace updatectl;

// Shared by info, modes, netconfig, setmac and burn. A value outside 0.1–600 fails during parsing
// and so ends with exit 2.
void AddTimeout(CLI::App *cmd, double *timeout) {
  cmd->add_option("--timeout", *timeout, "Seconds to wait")->check(CLI::Range(0.1, 600.0));
}

// push and fleet take the same transfer flags through this, each filling its own UpdateArgs.
void AddUpdateOptions(CLI::App *cmd, UpdateArgs *u) {
  cmd->add_option("--require-signature", u->requireSignature,
                  "Send the package only when it is signed by this public key (PEM)");
  cmd->add_option("--mode", u->mode, "Transfer mode")
      ->check(CLI::IsMember({"tftp", "ftp", "local"}));
  cmd->add_option("--server", u->push.server, "Another server holds the package (TFTP or FTP)");
  // With our own server, 0 asks for any free port. For another server it is that server's port.
  cmd->add_option("--port", u->push.serverPort, "Port of the server (ours: 0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  cmd->add_option("--remote-name", u->push.remoteName,
                  "Name on the server, or path on the camera for --mode local");
  cmd->add_option("--user", u->push.user, "FTP user");
  cmd->add_option("--password-file", u->passwordFile, "File holding the FTP password");
  cmd->add_option("--job-timeout", u->push.jobTimeoutS, "Seconds a job may take")
      ->check(CLI::Range(10, 86400));
  cmd->add_option("--poll-ms", u->push.pollMs, "Milliseconds between status requests")
      ->check(CLI::Range(50, 60000));
  cmd->add_option("--stall-timeout", u->push.stallTimeoutS,
                  "Seconds without any sign of the camera before giving up")
      ->check(CLI::Range(5, 3600));
  cmd->add_flag("--json", u->json, "Progress as one JSON object per line, for scripts");
}

// Exactly one subcommand is required. Each subcommand writes into its own argument struct, and
// after parsing the one that was parsed is run with the global service port.
int Main(int argc, char **argv) {
  CLI::App app{"updatectl: find, configure and update cameras through their update service"};
  app.require_subcommand(1);
  // Starts at kServicePort and is replaced only when --service-port is given before the
  // subcommand.
  int servicePort = kServicePort;
  app.add_option("--service-port", servicePort, "Port of the update service on the cameras")
      ->check(CLI::Range(1, 65534));

  DiscoverArgs discoverArgs;
  auto *discover = app.add_subcommand("discover", "Find the cameras on the local networks");
  discover->add_option("--timeout", discoverArgs.timeout, "Seconds to collect answers")
      ->check(CLI::Range(0.1, 600.0));
  discover->add_option("--interface", discoverArgs.interface, "Only this network interface");
  discover->add_flag("--json", discoverArgs.json, "One JSON document for scripts");

  HostArgs infoArgs;
  auto *info = app.add_subcommand("info", "The discovery answer of one camera");
  info->add_option("HOST", infoArgs.host, "Camera address")->required();
  info->add_flag("--json", infoArgs.json, "The answer as JSON");
  AddTimeout(info, &infoArgs.timeout);
  HostArgs modesArgs;
  auto *modes = app.add_subcommand("modes", "The transfer modes a camera supports");
  modes->add_option("HOST", modesArgs.host, "Camera address")->required();
  AddTimeout(modes, &modesArgs.timeout);

  NetconfigArgs net;
  auto *netconfig = app.add_subcommand(
      "netconfig",
      "Change a camera's address (HOST may be 'broadcast' for a camera in another subnet)");
  // The literal word "broadcast" is accepted in place of an address.
  netconfig->add_option("HOST", net.target.host, "Camera address or 'broadcast'")->required();
  netconfig->add_option("--mac", net.mac, "The camera's MAC address")->required();
  netconfig->add_option("--ip", net.ip, "New IPv4 address")->required();
  netconfig->add_option("--netmask", net.netmask, "New netmask")->required();
  netconfig->add_option("--gateway", net.gateway, "New default gateway");
  netconfig->add_flag("--permanent", net.permanent, "Store the settings on the camera");
  AddTimeout(netconfig, &net.target.timeout);
  netconfig->add_option("--interface", net.interface, "Broadcast only on this interface");

  SetmacArgs setmacArgs;
  auto *setmac = app.add_subcommand("setmac", "Change a camera's MAC address");
  setmac->add_option("HOST", setmacArgs.target.host, "Camera address")->required();
  setmac->add_option("--eth", setmacArgs.eth, "Interface on the camera, e.g. eth0")->required();
  setmac->add_option("--mac", setmacArgs.mac, "New MAC address")->required();
  setmac->add_option("--serial", setmacArgs.serial, "The camera's serial number")->required();
  AddTimeout(setmac, &setmacArgs.target.timeout);

  UpdateArgs pushArgs;
  auto *push = app.add_subcommand("push", "Update one camera");
  push->add_option("HOST", pushArgs.host, "Camera address")->required();
  push->add_option("PACKAGE", pushArgs.push.package, "Update package")->required();
  AddUpdateOptions(push, &pushArgs);
  UpdateArgs fleetArgs;
  auto *fleet = app.add_subcommand("fleet", "Update many cameras at once");
  fleet->add_option("PACKAGE", fleetArgs.push.package, "Update package")->required();
  // Takes any number of addresses and is not required, so parsing accepts neither HOST nor --all
  // being given.
  fleet->add_option("HOST", fleetArgs.hosts, "Camera addresses");
  fleet->add_flag("--all", fleetArgs.all, "Every camera that answers discovery");
  fleet->add_option("--parallel", fleetArgs.push.parallel, "Cameras updated at the same time")
      ->check(CLI::Range(1, 1024));
  fleet->add_option("--interface", fleetArgs.interface, "Discovery (--all) only on this interface");
  fleet->add_option("--report", fleetArgs.reportPath,
                    "Write the outcome of every camera to this file (JSON)");
  AddUpdateOptions(fleet, &fleetArgs);

  BurnArgs burnArgs;
  auto *burn = app.add_subcommand("burn", "Factory authorisation (Digest, answer \"Burn OK\")");
  burn->add_option("HOST", burnArgs.target.host, "Camera address")->required();
  burn->add_option("--password-file", burnArgs.passwordFile, "File holding the factory password");
  AddTimeout(burn, &burnArgs.target.timeout);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports help as a ParseError as well: app.exit prints the help or the error message
    // and returns 0 for help. Every other parse error becomes exit 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitInput;
  }

  // require_subcommand(1) makes exactly one of these branches true.
  if (discover->parsed()) return RunDiscover(discoverArgs, servicePort);
  if (info->parsed()) return RunInfo(infoArgs, servicePort);
  if (modes->parsed()) return RunModes(modesArgs, servicePort);
  if (netconfig->parsed()) return RunNetconfig(net, servicePort);
  if (setmac->parsed()) return RunSetmac(setmacArgs, servicePort);
  if (push->parsed()) return RunPush(pushArgs, servicePort);
  if (fleet->parsed()) {
    // count() tells whether --poll-ms was given on the command line, which the value alone cannot,
    // since it keeps its default otherwise.
    fleetArgs.pollGiven = fleet->get_option("--poll-ms")->count() != 0;
    return RunFleet(fleetArgs, servicePort);
  }
  if (burn->parsed()) return RunBurn(burnArgs, servicePort);
  // Every subcommand is checked above, so this is reached only if none reports being parsed.
  return kExitInput;
}

}  // namespace

// A failure nobody foresaw (out of memory, a library exception) still ends with a
// message and an exit status, never with an abort.
int main(int argc, char **argv) {
  // Exceptions escaping Main, including from CLI11 or the standard library, are caught here
  // instead of terminating the process.
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "updatectl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "updatectl: unexpected failure\n");
  }
  // Any caught exception ends with the status for a failed job.
  return kExitFailed;
}
