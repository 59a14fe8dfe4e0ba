// What the subcommands share: failure messages, secrets, checks of addresses and the
// plain printing of an answer.
#include "tools/updatectl/commands.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace updatectl {

int Fail(int code, const std::string &message) {
  std::fprintf(stderr, "updatectl: %s\n", message.c_str());
  return code;
}

int ExitFor(const Reply &r) { return r.error == NetError::kBadReply ? kExitFailed : kExitNetwork; }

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

}  // namespace updatectl
