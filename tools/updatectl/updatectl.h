// updatectl: the client of the camera's update service. Discovery over UDP broadcast,
// the /Update resources over HTTP, the update job with its own TFTP server
// (tftp.h), progress display, and the factory authorisation.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/os.h"
#include "json/json.h"
#include "update/protocol.h"

namespace updatectl {

inline constexpr int kServicePort = kUpdatePort;

// Why an exchange failed, so that the user is told the right thing.
enum class NetError { kNone, kRefused, kTimeout, kUnreachable, kReset, kBadReply, kOther };

// ---- One HTTP exchange with the service (client.cc) ------------------------------
struct Reply {
  NetError error = NetError::kNone;
  std::string message;   // what went wrong, for the user
  int status = 0;        // HTTP status of the answer
  std::string describe;  // its reason phrase
  JsonPtr document;      // the answer as a message document (Header, Data)
};

// A request that is sent, then answered, without blocking: Begin, then Step whenever
// the socket is ready (or from time to time), until Done.
class HttpCall {
 public:
  HttpCall() = default;
  ~HttpCall();
  HttpCall(const HttpCall &) = delete;
  HttpCall &operator=(const HttpCall &) = delete;
  // Connects to host:port and sends the request document (Header/Method, Header/Uri,
  // Data). False (with the reply's error set) when it cannot even start.
  bool Begin(const std::string &host, int port, JsonNode *request);
  // Advances; true once finished (successfully or not).
  bool Step();
  bool Done() const { return done_; }
  int Fd() const { return sock_.get(); }
  short Events() const;
  Reply &Result() { return reply_; }
  void Abort();

 private:
  void Fail(NetError error, const std::string &message);
  CommonFd sock_;
  bool connected_ = false;
  bool done_ = false;
  std::string out_;
  std::size_t sent_ = 0;
  struct HttpMessage *in_ = nullptr;
  std::string host_;
  Reply reply_;
};

// A whole exchange within timeoutMs.
Reply Exchange(const std::string &host, int port, JsonNode *request, int timeoutMs);
// A request document: Header/Method, Header/Uri and, when given, Data.
JsonPtr MakeRequest(const char *method, const char *uri, JsonPtr data = nullptr);
// Text of a member of a document, or "" when absent or not a string.
std::string TextAt(JsonNode *doc, const char *path);
// Integer of a member; nullopt when absent or not a number.
std::optional<int> IntAt(JsonNode *doc, const char *path);
// A message naming host, for a failed exchange.
std::string DescribeFailure(const std::string &host, int port, const Reply &reply);
// Resolves a dotted IPv4 address or a host name.
bool ResolveHost(const std::string &host, in_addr *out);
// The local address the kernel would use to reach peer.
bool LocalAddressFor(in_addr peer, in_addr *local);
std::string IpText(in_addr addr);

// ---- Discovery (discovery.cc) ----------------------------------------------------
struct Camera {
  std::string serial, address, mac, model, version, status;
  std::string source;  // address the answer came from
  JsonPtr answer;      // the whole answer document
};

// Reassembles the framed answers of one request (request id) as datagrams arrive;
// anything else (other ids, requests, broken frames, oversized messages) is dropped.
class AnswerCollector {
 public:
  explicit AnswerCollector(std::uint16_t requestId, int servicePort = kServicePort)
      : requestId_(requestId), servicePort_(servicePort) {}
  // Takes one datagram; returns the answer document when it completes a message.
  JsonPtr Take(std::span<const std::uint8_t> datagram, const sockaddr_in &from);
  int Dropped() const { return dropped_; }

 private:
  struct Pending {
    std::vector<std::uint8_t> data;
    std::vector<bool> have;
    int count = 0;
    int received = 0;
  };
  std::uint16_t requestId_;
  int servicePort_;
  int dropped_ = 0;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Pending> pending_;
};

// A camera's answer to discovery as a record; false for an answer that is not a
// camera's (no valid MAC, failure code).
bool CameraFromAnswer(JsonPtr answer, const std::string &source, Camera *out);
std::string NormaliseMac(const std::string &mac);  // "" when not a MAC address

struct DiscoverOptions {
  int timeoutMs = 3000;
  std::string interface;  // empty: every IPv4 interface that can broadcast
  std::string unicast;    // a single camera asked directly (info over UDP)
  int servicePort = kServicePort;
  // Sent instead of a discovery request (netconfig); null: GET /Update/Discovery.
  JsonNode *request = nullptr;
  // Stop at the first answer for which this returns true.
  bool (*stopWhen)(const Camera &, void *) = nullptr;
  void *stopData = nullptr;
};
// Broadcasts and collects answers, one per MAC, in arrival order. 0, or -1 with
// *error when nothing could be sent.
int Discover(const DiscoverOptions &options, std::vector<Camera> *cameras, std::string *error);
// The cameras found, as a table and as JSON (camera_list.cc).
void PrintCameraTable(const std::vector<Camera> &cameras, std::FILE *out);
void PrintCameraJson(const std::vector<Camera> &cameras, std::FILE *out);

// ---- Package check (package_check.cc) --------------------------------------------
struct PackageInfo {
  std::string path;
  std::uint64_t size = 0;
  std::string md5;    // hex of the whole file
  std::string error;  // first problem, when not valid
  std::vector<std::string> problems;
};
// Reads the package: its size and digest, and whether a camera would take it.
bool CheckPackage(const std::string &path, PackageInfo *info);
// Whether the package carries a valid signature by the public key (PEM file); when
// not, the reason in info->error ("not signed", "signed by another key (...)",
// "changed since it was signed", or why the package or key could not be read).
bool CheckSignature(const std::string &path, const std::string &publicKey, PackageInfo *info);

// ---- Progress display (progress.cc) ----------------------------------------------
enum class Phase {
  kStarting,
  kStopping,
  kDownloading,
  kChecking,
  kInstalling,
  kDone,
  kFailed,
  kCancelling,
  kCancelled
};
const char *PhaseWords(Phase phase);
// The phase as one word for scripts ("starting", "stopping", "downloading", ...).
const char *PhaseId(Phase phase);

struct ProgressLine {
  std::string camera;
  Phase phase = Phase::kStarting;
  int percent = 0;
  std::uint64_t bytesSent = 0, bytesTotal = 0;
  int secondsLeft = -1;  // unknown
  std::string note;      // result or failure text
};

// Draws one line per camera: on a terminal redrawn in place, otherwise one printed
// line per phase change.
class ProgressView {
 public:
  ProgressView(std::FILE *out, bool terminal, int width = 80)
      : out_(out), terminal_(terminal), width_(width) {}
  void Update(const std::vector<ProgressLine> &lines);
  void Finish();  // leaves the last drawing in place
  static std::string Render(const ProgressLine &line, int width);

 private:
  std::FILE *out_;
  bool terminal_;
  int width_;
  int drawn_ = 0;
  std::vector<Phase> lastPhase_;
};

// ---- Update jobs (job.cc; drawn by job_view.cc) ----------------------------------
enum class TransMode { kTftp = kTransTftp, kFtp = kTransFtp, kLocal = kTransLocalFile };

// A fleet's status requests: once a second per camera (see main.cc).
constexpr int kFleetPollMs = 1000;

struct PushOptions {
  std::string package;  // local file, checked and digested
  TransMode mode = TransMode::kTftp;
  std::string server;          // another server holds the file; empty: ours (TFTP)
  int serverPort = 0;          // its port; ours: 0 = a free port
  std::string remoteName;      // name on the server / path on the device
  std::string user, password;  // FTP
  int servicePort = kServicePort;
  int parallel = 4;  // fleet
  // The camera ends a job only in one of its once-a-second steps: four small status
  // requests a second see the end within a quarter second instead of up to a second.
  int pollMs = 250;
  int answerTimeoutMs = 10000;     // for start and cancel requests
  int downloadStartTimeoutS = 60;  // camera must begin fetching within this
  int stallTimeoutS = 60;          // no progress at all for this long
  int jobTimeoutS = 3600;          // a whole job
  int tftpTimeoutMs = 1000;
  int tftpRetries = 5;
  // Ask each camera named only by its address for its serial number and MAC before
  // the start (for the JSON stream and the report).
  bool identify = false;
};

// A camera to update: its address and, when known (from discovery or asked), who it is.
struct Target {
  std::string address;
  std::string serial, mac;
};

// Cameras that turn up while the jobs already run (fleet --all takes each camera as
// its discovery answer arrives). Called from the jobs' thread; the feed's producer
// runs on its own.
class TargetFeed {
 public:
  virtual ~TargetFeed() = default;
  // Moves the cameras that arrived since the last call into *out; false once no more
  // will come (and none are left).
  virtual bool Take(std::vector<Target> *out) = 0;
};

struct JobResult {
  std::string camera;
  std::string serial, mac;     // empty when not known
  int status = kResultFailed;  // the job's Status: success, failure or cancelled
  bool finished = false;       // the job's end was seen
  std::string message;
  int seconds = 0;
};
// "updated", "failed" or "cancelled".
const char *ResultWord(const JobResult &result);

class JsonProgress;

// Where a run's progress goes: the lines for people, the JSON stream, either or both.
struct JobOutput {
  ProgressView *view = nullptr;
  JsonProgress *json = nullptr;
};

// Runs the update on every target and on those the feed (when given) brings, parallel
// at a time; progress to out. Ctrl-C (the flag) cancels the jobs. Returns one result
// per camera, in the order they were given or arrived.
std::vector<JobResult> RunJobs(const PushOptions &options, const std::vector<Target> &targets,
                               TargetFeed *feed, const JobOutput &out, volatile int *interrupted);
std::vector<JobResult> RunJobs(const PushOptions &options, const std::vector<std::string> &hosts,
                               ProgressView *view, volatile int *interrupted);
// The outcome table of a fleet (progress.cc).
void PrintSummary(const std::vector<JobResult> &results, std::FILE *out);

// fleet --all: discovery runs on its own thread and hands each camera to the jobs as
// its answer arrives, so that the first cameras update while the last still answer.
class DiscoveryFeed : public TargetFeed {
 public:
  explicit DiscoveryFeed(const DiscoverOptions &options);
  ~DiscoveryFeed() override;  // ends the discovery at its next answer and waits for it
  bool Take(std::vector<Target> *out) override;
  // After the feed has closed: how many cameras answered, and why nothing could be
  // sent when that was so ("" otherwise).
  int Found() const;
  std::string Error() const;

 private:
  static bool OnAnswer(const Camera &camera, void *self);
  DiscoverOptions options_;
  mutable std::mutex lock_;
  std::vector<Target> arrived_;
  int found_ = 0;
  bool open_ = true;
  bool stop_ = false;
  std::string error_;
  std::thread thread_;
};

// ---- Progress stream and report for scripts (json_progress.cc) -------------------
// One JSON object per line, written as things happen: for each camera its phase
// changes and its progress, then one summary per camera at the end.
class JsonProgress {
 public:
  explicit JsonProgress(std::FILE *out);
  // Writes a progress object for job `index` when its phase changed since the last
  // one, or its percent did and a second has passed.
  void Progress(int index, const JobResult &who, const ProgressLine &line, const char *status);
  void Summary(const std::vector<JobResult> &results);

 private:
  struct Last {
    Phase phase;
    int percent;
    std::int64_t ms;
  };
  std::FILE *out_;
  std::int64_t startMs_;
  std::map<int, Last> last_;
};
// Text as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonQuote(const std::string &text);
// The outcome table of a fleet as one JSON document.
std::string ReportJson(const std::string &package, const std::string &md5,
                       const std::vector<JobResult> &results);

// ---- Factory authorisation (burn.cc) ---------------------------------------------
// 0 "Burn OK"; 1 refused; 3 network failure. message tells the user.
int Burn(const std::string &host, int port, const std::string &passwordBase, int timeoutMs,
         std::string *message);
// The factory password for a nonce: base with positions 2, 4, 6 taken from the
// nonce's 7, 11, 19.
std::string FactoryPassword(const std::string &base, const std::string &nonce);

}  // namespace updatectl
