// The subcommands of updatectl, one function each (cmd_*.cc), called by main.cc once
// the command line has been read; each returns the program's exit status.
#pragma once

#include <string>
#include <vector>

#include "tools/updatectl/updatectl.h"

namespace updatectl {

constexpr int kExitFailed = 1;
constexpr int kExitInput = 2;
constexpr int kExitNetwork = 3;
constexpr int kExitCancelled = 130;

// ---- What the commands share (commands.cc) ------------------------------------------
// Prints "updatectl: message" to standard error and returns code.
int Fail(int code, const std::string &message);
// A failed exchange: a reply that was not understood is the camera's failure, the
// rest is no answer.
int ExitFor(const Reply &r);
// A secret from a file (first line) or, on a terminal, typed without echo; never
// from the command line, where other users could read it.
bool ReadSecret(const std::string &file, const char *prompt, std::string *out, std::string *error);
bool ValidIp(const std::string &text);
int TerminalWidth();
// The members of an answer's Data, one "name value" line each.
void PrintData(JsonNode *doc);

// ---- The subcommands ----------------------------------------------------------------
struct DiscoverArgs {
  double timeout = 3;
  std::string interface;
  bool json = false;
};
int RunDiscover(const DiscoverArgs &args, int servicePort);

// One request to one camera (info, modes, setmac, burn).
struct HostArgs {
  std::string host;
  double timeout = 5;
  bool json = false;
};
int RunInfo(const HostArgs &args, int servicePort);
int RunModes(const HostArgs &args, int servicePort);

struct NetconfigArgs {
  HostArgs target;
  std::string mac, ip, netmask, gateway, interface;
  bool permanent = false;
};
int RunNetconfig(const NetconfigArgs &args, int servicePort);

struct SetmacArgs {
  HostArgs target;
  std::string eth, mac, serial;
};
int RunSetmac(const SetmacArgs &args, int servicePort);

struct BurnArgs {
  HostArgs target;
  std::string passwordFile;
};
int RunBurn(const BurnArgs &args, int servicePort);

// push and fleet.
struct UpdateArgs {
  PushOptions push;
  std::string mode = "tftp", passwordFile, requireSignature;
  bool json = false;
  std::string host;                // push
  std::vector<std::string> hosts;  // fleet
  bool all = false;                // fleet: every camera that answers discovery
  std::string interface;           // fleet --all
  std::string reportPath;          // fleet
  bool pollGiven = false;          // --poll-ms was on the command line
};
int RunPush(UpdateArgs &args, int servicePort);
int RunFleet(UpdateArgs &args, int servicePort);
// What push and fleet share: the checks of the package and the options, the jobs, the
// outcome. fleet is false for push.
int RunUpdate(UpdateArgs &args, int servicePort, bool fleet);

}  // namespace updatectl
