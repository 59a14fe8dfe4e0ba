// Pieces of the update service shared between its files, its tests and its fuzz
// target: the seams that tests turn away from the device, and small helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/json.h"
#include "update/update.h"

namespace update_detail {

// Everything the service touches outside its own process. The service runs with the
// defaults; tests and the fuzz target point them at scratch places and stand-ins.
struct UpdateSeams {
  // Whole seconds of the monotonic clock (cadences, Digest nonce lifetime).
  std::int64_t (*pfnMonotonicSeconds)();
  // Shell commands through the command server (MySys_Cmd) and with captured output
  // (Common_Exe_Cmd).
  int (*pfnSysCmd)(const char *command);
  int (*pfnExeCmd)(const char *command, unsigned int timeout, char *buffer, int size);
  // Common_GetLocalNetInfo.
  int (*pfnNetInfo)(const char *ifname, int reserved, char **address, char **netmask,
                    char **gateway, char **mac);
  const char *szUpdateFile;  // "/dev/updatefile"
  const char *szWatchdog;    // "/dev/watchdog"
  const char *szCoreHost;    // "127.0.0.1"
  int nCorePort;             // 10009
};

// The defaults: the real clock, the command server, the real network and device paths.
UpdateSeams DefaultSeams();
// Installs seams (null: the defaults again). Call while no server or job runs.
void SetSeams(const UpdateSeams *seams);
const UpdateSeams &Seams();

// Forgets what the process learnt once: the chip identity text, the cadences, the
// device information, the package-manager glue. Tests only.
void ResetProcessState();
void ResetChipSerial();
void ResetCadences();

// Frees the job record's owned texts (file path, digest, server, user name, password)
// and leaves them null; the password's bytes are wiped first, so that no freed block
// of this process holds it. Every place that lets go of a job's texts uses this one.
void ReleaseJobTexts(UpdateInfo &job, const char *tag);

inline std::int64_t MonotonicSeconds() { return Seams().pfnMonotonicSeconds(); }
inline int RunCommand(const char *command) { return Seams().pfnSysCmd(command); }

// printf into buffer; false (and an empty buffer) when the text does not fit whole, so
// that a cut command can never run.
bool FormatCommand(char *buffer, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Request access: the string at path, or null when absent or not a string.
const char *GetText(JsonNode *tree, const char *path);
// The number at path into *value; false (value untouched) when absent or not a number.
bool GetNumber(JsonNode *tree, const char *path, int *value);
// Adds a text member at path when text is present; a number member always.
void PutText(JsonNode *tree, const char *path, const char *text);
void PutNumber(JsonNode *tree, const char *path, int value);
// {"Header":{"Code":code}}, or null without memory.
JsonNode *CodeAnswer(int code);
// A tree with the objects Header (and Data when withData), or null.
JsonNode *NewAnswer(bool withData);

// The resources of the dispatcher: the answer, or null for the short answer with *code
// (preset to -1).
JsonNode *Discovery(JsonNode *request, const char *uri, const char *method, int *code);
JsonNode *SetMac(JsonNode *request, const char *uri, const char *method, int *code);
JsonNode *NetConfig(JsonNode *request, const char *uri, const char *method, int *code);
JsonNode *StartJob(JsonNode *request, const char *uri, const char *method, int *code);
JsonNode *JobStatus(JsonNode *request, const char *uri, const char *method, int *code);
// A copy of a request for the log, with every Password member emptied.
JsonPtr LoggableCopy(const JsonNode *request);

// The board type between the first two "#" of a "boardtype.txt" text.
bool ScanBoardTypeForTest(const char *text, unsigned int *boardType);
void ResetGlue();

// The digest and size checks of a job look at this file.
inline const char *UpdateFile() { return Seams().szUpdateFile; }

}  // namespace update_detail
