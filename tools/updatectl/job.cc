// Update jobs: the package is checked, served by our TFTP server, each camera is told
// to start, and its job URI is polled until the job ends. One thread drives every
// camera; the TFTP transfers run on the server's own thread.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/base.h"
#include "tools/updatectl/tftp.h"
#include "tools/updatectl/updatectl.h"

namespace updatectl {
namespace {

// The service answers a cancelled job with Status -2 at once, before the job has
// ended; the job ends at its next step, which the main loop runs a second after the
// last. An answer read this long after the cancel was accepted follows that step.
constexpr int kCancelSettleMs = 2500;
constexpr int kRefusedLimit = 3;
constexpr int kRetryMs = 1000;

struct Job {
  enum State { kWaiting, kStarting, kRunning, kCancelling, kEnded };
  std::string host;
  in_addr addr{};
  in_addr local{};
  State state = kWaiting;
  std::unique_ptr<HttpCall> call;
  enum CallKind { kIdentify, kStart, kPoll, kCancel } kind = kStart;
  std::int64_t callStartMs = 0;
  std::string uri;
  int partial = 0, progress = 0, status = 0;
  bool seenAnswer = false;
  std::int64_t startMs = 0, nextPollMs = 0, lastAliveMs = 0;
  std::int64_t cancelAcceptedMs = 0;
  int refused = 0;
  int sameAfterCancel = 0;
  std::string lastAnswerKey;
  std::int64_t phaseStartMs = 0;
  int phaseStartPercent = 0;
  Phase shown = Phase::kStarting;
  bool streamed = false;  // a progress object went out; the last one's phase:
  Phase streamedPhase = Phase::kStarting;
  ProgressLine line;
  JobResult result;
};

std::string ServedName(const PushOptions &o, const PackageInfo &info) {
  if (!o.remoteName.empty()) return o.remoteName;
  return "update-" + info.md5.substr(0, 8) + ".pkg";
}

class Runner {
 public:
  Runner(const PushOptions &o, TargetFeed *feed, const JobOutput &out, volatile int *interrupted)
      : o_(o), feed_(feed), view_(out.view), json_(out.json), interrupted_(interrupted) {}

  std::vector<JobResult> Run(const std::vector<Target> &targets) {
    for (const auto &t : targets) Add(t);
    feedOpen_ = feed_ != nullptr;
    if (!Prepare()) {
      // Cameras still to come fail the same way as they arrive.
      while (feedOpen_) {
        TakeFromFeed();
        if (feedOpen_) poll(nullptr, 0, 100);
      }
      if (view_ != nullptr || json_ != nullptr) Draw(Common_MonotonicMs());
      return Results();
    }
    std::int64_t lastDraw = 0;
    while (true) {
      const std::int64_t now = Common_MonotonicMs();
      if (feedOpen_) TakeFromFeed();
      if (*interrupted_ >= 1 && !cancelling_) CancelAll();
      if (*interrupted_ >= 2) {
        for (auto &j : jobs_)
          if (j.state != Job::kEnded)
            End(j, -2, false,
                "interrupted again: not waiting for the camera; its job may still run");
      }
      Launch();
      bool active = false;
      std::vector<pollfd> fds;
      for (auto &j : jobs_) {
        if (j.state == Job::kEnded || j.state == Job::kWaiting) continue;
        active = true;
        Drive(j, now);
        if (j.call && !j.call->Done()) fds.push_back({j.call->Fd(), j.call->Events(), 0});
      }
      if ((view_ != nullptr || json_ != nullptr) && (now - lastDraw >= 200 || !active)) {
        Draw(now);
        lastDraw = now;
      }
      if (!active && !feedOpen_ && std::none_of(jobs_.begin(), jobs_.end(), [](const Job &j) {
            return j.state == Job::kWaiting;
          }))
        break;
      poll(fds.data(), fds.size(), 100);
    }
    if (view_ != nullptr) view_->Finish();
    server_.Stop();
    return Results();
  }

 private:
  std::vector<JobResult> Results() {
    std::vector<JobResult> out;
    for (auto &j : jobs_) out.push_back(j.result);
    return out;
  }

  void Add(const Target &t) {
    Job j;
    j.host = t.address;
    j.line.camera = t.address;
    j.result.camera = t.address;
    j.result.serial = t.serial;
    j.result.mac = t.mac;
    jobs_.push_back(std::move(j));
  }

  // Where the camera is and which of our addresses it reaches; false (the job ended)
  // when it cannot be reached at all.
  bool Locate(Job &j) {
    if (!ResolveHost(j.host, &j.addr)) {
      End(j, -1, false, "unknown host " + j.host);
      return false;
    }
    if (!LocalAddressFor(j.addr, &j.local)) {
      End(j, -1, false, "no route to " + j.host);
      return false;
    }
    return true;
  }

  void TakeFromFeed() {
    std::vector<Target> arrived;
    feedOpen_ = feed_->Take(&arrived);
    for (const auto &t : arrived) {
      Add(t);
      Job &j = jobs_.back();
      if (failed_) {
        End(j, -1, false, failure_);
      } else if (cancelling_) {
        End(j, -2, false, "not started: cancelled");
      } else if (prepared_ && Locate(j) && ownServer_) {
        server_.Allow(j.addr);
      }
    }
  }

  bool Prepare() {
    PackageInfo info;
    if (!CheckPackage(o_.package, &info)) {
      failure_ = "package refused before sending: " + info.error;
      for (auto &j : jobs_) End(j, -1, false, failure_);
      failed_ = true;
      return false;
    }
    size_ = info.size;
    md5_ = info.md5;
    name_ = ServedName(o_, info);
    // The device formats its download command into 128 bytes; a long name would be cut.
    if (name_.size() > 64) {
      for (auto &j : jobs_) End(j, -1, false, "the remote file name is longer than 64 characters");
      return false;
    }
    std::vector<in_addr> locals;
    for (auto &j : jobs_)
      if (Locate(j)) locals.push_back(j.local);
    prepared_ = true;
    ownServer_ = o_.mode == TransMode::kTftp && o_.server.empty();
    if (!ownServer_ || (locals.empty() && feed_ == nullptr)) return true;
    TftpServer::Config config;
    // One camera, or all behind one address: listen only there. Cameras on
    // different networks, or cameras still to come: listen on every address; each
    // camera is told its own.
    const bool same = feed_ == nullptr && std::all_of(locals.begin(), locals.end(), [&](in_addr a) {
                        return a.s_addr == locals[0].s_addr;
                      });
    config.bindAddr = same ? locals[0] : in_addr{INADDR_ANY};
    config.port = static_cast<std::uint16_t>(o_.serverPort);
    config.path = o_.package;
    config.name = name_;
    config.timeoutMs = o_.tftpTimeoutMs;
    config.retries = o_.tftpRetries;
    std::string error;
    if (server_.Start(config, &error) != 0) {
      failure_ = "TFTP server: " + error;
      for (auto &j : jobs_)
        if (j.state != Job::kEnded) End(j, -1, false, failure_);
      failed_ = true;
      return false;
    }
    for (auto &j : jobs_)
      if (j.state != Job::kEnded) server_.Allow(j.addr);
    return true;
  }

  void Launch() {
    if (cancelling_) {
      for (auto &j : jobs_)
        if (j.state == Job::kWaiting) End(j, -2, false, "not started: cancelled");
      return;
    }
    int running = 0;
    for (auto &j : jobs_) running += j.state != Job::kWaiting && j.state != Job::kEnded ? 1 : 0;
    for (auto &j : jobs_) {
      if (running >= std::max(1, o_.parallel)) break;
      if (j.state != Job::kWaiting) continue;
      StartJob(j);
      ++running;
    }
  }

  JsonPtr StartData(const Job &j) {
    JsonPtr d(Common_Json_New(nullptr, JsonType_Object, nullptr, 0, 0));
    auto text = [&](const char *name, const std::string &value) {
      JsonPutText(d.get(), name, value);
    };
    auto number = [&](const char *name, int value) { JsonPutInt(d.get(), name, value); };
    number("TransMode", static_cast<int>(o_.mode));
    text("FilePath", name_);
    // The job's size field is 32 bits; 0 means "not announced".
    number("FileSize", size_ <= INT_MAX ? static_cast<int>(size_) : 0);
    text("Md5sum", md5_);
    if (o_.mode == TransMode::kTftp) {
      text("TftpServer", ownServer_ ? IpText(j.local) : o_.server);
      number("TftpPort", ownServer_ ? server_.Port() : o_.serverPort);
    } else if (o_.mode == TransMode::kFtp) {
      text("FtpServer", o_.server);
      number("FtpPort", o_.serverPort);
      if (!o_.user.empty()) {
        text("UserName", o_.user);
        text("Password", o_.password);
      }
    }
    return d;
  }

  void Call(Job &j, Job::CallKind kind, JsonPtr request) {
    j.call = std::make_unique<HttpCall>();
    j.kind = kind;
    j.callStartMs = Common_MonotonicMs();
    j.call->Begin(j.host, o_.servicePort, request.get());
  }

  void StartJob(Job &j) {
    j.state = Job::kStarting;
    j.startMs = j.phaseStartMs = j.lastAliveMs = Common_MonotonicMs();
    if (o_.identify && (j.result.serial.empty() || j.result.mac.empty())) {
      Call(j, Job::kIdentify, MakeRequest("GET", kUriDiscovery));
      return;
    }
    Call(j, Job::kStart, MakeRequest("POST", kUriStart, StartData(j)));
  }

  // Who the camera is, from its discovery answer over HTTP. The job goes on without
  // it when the camera does not say: the start tells what is wrong, if anything.
  void OnIdentified(Job &j, const Reply &r) {
    if (r.error == NetError::kNone && r.status == 200) {
      JsonNode *d = r.document.get();
      if (j.result.serial.empty()) j.result.serial = TextAt(d, "Data/SerialNumber");
      if (j.result.mac.empty()) j.result.mac = NormaliseMac(TextAt(d, "Data/Mac"));
    }
    if (cancelling_) {
      End(j, -2, false, "not started: cancelled");
      return;
    }
    Call(j, Job::kStart, MakeRequest("POST", kUriStart, StartData(j)));
  }

  void CancelAll() {
    cancelling_ = true;
    for (auto &j : jobs_) {
      if (j.state == Job::kWaiting || j.state == Job::kEnded) continue;
      if (ownServer_) server_.Revoke(j.addr);
      j.line.note = "cancel requested";
      if (j.state == Job::kStarting) {
        // The start may still be accepted: its answer is awaited, then cancelled.
        continue;
      }
      SendCancel(j);
    }
  }

  void SendCancel(Job &j) {
    j.state = Job::kCancelling;
    j.cancelAcceptedMs = 0;
    Call(j, Job::kCancel, MakeRequest("DELETE", j.uri.c_str()));
  }

  void End(Job &j, int status, bool finished, const std::string &message) {
    if (j.call) j.call->Abort();
    j.call.reset();
    j.state = Job::kEnded;
    j.result.status = status;
    j.result.finished = finished;
    j.result.message = message;
    j.result.seconds =
        j.startMs > 0 ? static_cast<int>((Common_MonotonicMs() - j.startMs) / 1000) : 0;
    j.line.phase = status == kResultSuccess && finished ? Phase::kDone
                   : status == kResultCancelled          ? Phase::kCancelled
                                                         : Phase::kFailed;
    if (j.line.phase == Phase::kDone) j.line.percent = 100;
    j.line.secondsLeft = -1;
    j.line.note = message;
    if (ownServer_ && j.addr.s_addr != 0) server_.Revoke(j.addr);
  }

  std::string DownloadDiagnosis(const Job &j) {
    if (!ownServer_) return "";
    const TftpPeerStats s = server_.Stats(j.addr);
    const std::string where = IpText(j.local) + ":" + std::to_string(server_.Port());
    if (s.transfers == 0 && s.refused > 0) return "; our TFTP server refused the camera's request";
    if (s.transfers == 0)
      return "; the camera never fetched the package from our TFTP server at " + where +
             " (firewall or no route back?)";
    if (s.failed) return "; " + s.error;
    if (!s.complete) return "; the download did not complete";
    return "";
  }

  std::string FailureText(const Job &j) {
    switch (j.partial) {
      case kPhaseAccepted:
      case kPhaseTransfer:
      case kPhaseDownloaded:
        return "download failed" + DownloadDiagnosis(j);
      case kPhaseFilePresent: {
        std::string d = DownloadDiagnosis(j);
        return d.empty() ? "the camera refused the package: wrong digest (MD5 of the file it "
                           "received differs)"
                         : "download incomplete, digest check failed" + d;
      }
      case kPhaseDigestOk:
        return "the camera refused the package: wrong board type (the package is not for this "
               "camera) or not valid there";
      case kPhaseInstalling:
        return "installation failed on the camera";
      default:
        return "the job failed (phase " + std::to_string(j.partial) + ")";
    }
  }

  // A network failure of a call: the camera may be gone.
  void CallFailed(Job &j, const Reply &r, std::int64_t now) {
    const std::string why = DescribeFailure(j.host, o_.servicePort, r);
    if (j.kind == Job::kStart) {
      // A camera downloading for another job holds its job lock and answers a start
      // only when that download has ended.
      End(j, -1, false,
          "could not start: " + why +
              (r.error == NetError::kTimeout ? " (the camera may be busy with another job)" : ""));
      return;
    }
    j.refused = r.error == NetError::kRefused ? j.refused + 1 : 0;
    if (j.refused >= kRefusedLimit) {
      End(j, -1, false,
          "the camera's update service went away mid-job (" + why + "); the outcome is unknown");
      return;
    }
    if (now - j.lastAliveMs > o_.stallTimeoutS * 1000LL) {
      End(j, -1, false, "the camera stopped answering mid-job (" + why + ")");
      return;
    }
    // A failed call is tried again a second later at the soonest, however often the job
    // is polled: a service that restarts gets the same time before it counts as gone.
    j.nextPollMs = now + std::max(o_.pollMs, kRetryMs);
  }

  void Drive(Job &j, std::int64_t now) {
    if (ownServer_) {
      const TftpPeerStats s = server_.Stats(j.addr);
      if (s.lastActivityMs > j.lastAliveMs) j.lastAliveMs = s.lastActivityMs;
    }
    if (now - j.startMs > o_.jobTimeoutS * 1000LL && j.state != Job::kCancelling) {
      End(j, -1, false,
          "time-out: the job did not end within " + std::to_string(o_.jobTimeoutS) + " s");
      return;
    }
    if (!j.call) {
      if (now < j.nextPollMs) return;
      Call(j, Job::kPoll, MakeRequest("GET", j.uri.c_str()));
    }
    if (!j.call->Step()) {
      // Polls wait while the camera holds its job lock (a download runs inside one
      // step); a poll is given up only when nothing else shows the camera alive.
      const int limit = j.kind == Job::kPoll ? o_.stallTimeoutS * 1000 : o_.answerTimeoutMs;
      const std::int64_t idle =
          now - std::max(j.callStartMs, j.kind == Job::kPoll ? j.lastAliveMs : 0);
      if (idle > limit) {
        j.call->Abort();
        Reply r;
        r.error = NetError::kTimeout;
        r.message = "no answer within " + std::to_string(limit / 1000) + " s";
        j.call.reset();
        if (j.kind == Job::kCancel) {
          End(j, -2, false, "cancel sent, but the camera did not answer: " + r.message);
          return;
        }
        if (j.kind == Job::kIdentify) return OnIdentified(j, r);
        CallFailed(j, r, now);
      }
      return;
    }
    Reply r = std::move(j.call->Result());
    const Job::CallKind kind = j.kind;
    j.call.reset();
    if (kind == Job::kIdentify) return OnIdentified(j, r);
    if (r.error != NetError::kNone) {
      if (kind == Job::kCancel) {
        End(j, -2, false,
            "cancel could not be sent: " + DescribeFailure(j.host, o_.servicePort, r));
        return;
      }
      CallFailed(j, r, now);
      return;
    }
    j.lastAliveMs = now;
    j.refused = 0;
    if (kind == Job::kStart) return OnStarted(j, r, now);
    if (kind == Job::kCancel) return OnCancelAnswer(j, r, now);
    OnStatus(j, r, now);
  }

  void OnStarted(Job &j, Reply &r, std::int64_t now) {
    const std::string uri = TextAt(r.document.get(), "Data/Uri");
    if (r.status == 400) {
      End(j, -1, false, "camera busy with another job (it refused to start a new one: code -1)");
      return;
    }
    if (r.status != 200 || uri.rfind(kUriJobPrefix, 0) != 0 || uri.size() > 63) {
      End(j, -1, false,
          "the camera refused the start (HTTP " + std::to_string(r.status) + " " + r.describe +
              ")");
      return;
    }
    j.uri = uri;
    j.state = Job::kRunning;
    j.nextPollMs = now;
    if (cancelling_) SendCancel(j);
  }

  void OnCancelAnswer(Job &j, Reply &r, std::int64_t now) {
    if (r.status == 200) {
      End(j, 0, true, "cancel came too late: the update had already finished");
      j.result.status = 0;
      j.line.phase = Phase::kDone;
      return;
    }
    // -103 travels as HTTP 400: the job is cancelled at its next step.
    j.cancelAcceptedMs = now;
    j.line.phase = Phase::kCancelling;
    j.line.note = "waiting for the camera to end the job";
    j.nextPollMs = now + kCancelSettleMs;
  }

  void OnStatus(Job &j, Reply &r, std::int64_t now) {
    if (r.status != 200) {
      End(j, -1, false, "the camera no longer knows this job (another job replaced it?)");
      return;
    }
    JsonNode *d = r.document.get();
    j.partial = IntAt(d, "Data/Partial").value_or(j.partial);
    j.progress = IntAt(d, "Data/Progress").value_or(j.progress);
    j.status = IntAt(d, "Data/Status").value_or(j.status);
    j.seenAnswer = true;
    j.nextPollMs = now + o_.pollMs;
    if (j.state == Job::kCancelling) {
      if (j.partial == kPhaseFinished && j.status == kResultSuccess) {
        End(j, kResultSuccess, true, "cancel came too late: the update had already finished");
        return;
      }
      const std::string key = std::to_string(j.partial) + "/" + std::to_string(j.progress) + "/" +
                              std::to_string(j.status);
      j.sameAfterCancel = key == j.lastAnswerKey ? j.sameAfterCancel + 1 : 0;
      j.lastAnswerKey = key;
      if (j.status == kResultCancelled && j.cancelAcceptedMs > 0 && now - j.cancelAcceptedMs >= kCancelSettleMs &&
          j.sameAfterCancel >= 1) {
        End(j, -2, true, "cancelled: the camera ended the job (status -2)");
        return;
      }
      if (j.status == kResultFailed) End(j, kResultFailed, true, "the job failed while being cancelled");
      if (now - j.cancelAcceptedMs > 300000)
        End(j, -2, false, "cancelled, but the camera did not confirm the end within 300 s");
      return;
    }
    if (j.partial == kPhaseFinished && j.status == kResultSuccess) {
      End(j, kResultSuccess, true, "updated");
      return;
    }
    if (j.status == kResultFailed) {
      End(j, kResultFailed, true, FailureText(j));
      return;
    }
    if (j.status == kResultCancelled) {
      End(j, kResultCancelled, true, "cancelled on the camera by another client");
      return;
    }
  }

  Phase PhaseOf(Job &j, const TftpPeerStats &s, std::int64_t now) {
    if (j.state == Job::kCancelling) return Phase::kCancelling;
    if (j.state == Job::kStarting || !j.seenAnswer) {
      if (ownServer_ && s.complete) return Phase::kChecking;
      if (ownServer_ && s.transfers > 0) return Phase::kDownloading;
      return j.state == Job::kStarting ? Phase::kStarting : Phase::kStopping;
    }
    switch (j.partial) {
      case kPhaseAccepted:
      case kPhaseTransfer:
      case kPhaseDownloaded:
        // Once our server has had every byte acknowledged the camera checks the
        // digest and the package inside the same step, before it answers again.
        if (ownServer_)
          return s.complete        ? Phase::kChecking
                 : s.transfers > 0 ? Phase::kDownloading
                                   : Phase::kStopping;
        return j.call && now - j.callStartMs > 3000 ? Phase::kDownloading : Phase::kStopping;
      case kPhaseFilePresent:
      case kPhaseDigestOk:
        return Phase::kChecking;
      case kPhaseInstalling:
        return Phase::kInstalling;
      default:
        return Phase::kStopping;
    }
  }

  // Position of a phase on the road of a successful job, -1 off it.
  int ChainIndex(Phase p) const {
    switch (p) {
      case Phase::kStarting:
        return 0;
      case Phase::kStopping:
        return 1;
      case Phase::kDownloading:
        return o_.mode == TransMode::kLocal ? -1 : 2;
      case Phase::kChecking:
        return 3;
      case Phase::kInstalling:
        return 4;
      case Phase::kDone:
        return 5;
      default:
        return -1;
    }
  }

  void Draw(std::int64_t now) {
    for (auto &j : jobs_) {
      if (j.state == Job::kEnded || j.state == Job::kWaiting) continue;
      const TftpPeerStats s = ownServer_ ? server_.Stats(j.addr) : TftpPeerStats{};
      const Phase phase = PhaseOf(j, s, now);
      ProgressLine &l = j.line;
      if (phase != l.phase) {
        j.phaseStartMs = now;
        j.phaseStartPercent = l.percent;
      }
      l.phase = phase;
      l.bytesTotal = ownServer_ ? size_ : 0;
      l.bytesSent = s.bytesAcked;
      l.secondsLeft = -1;
      const double elapsed = static_cast<double>(now - j.phaseStartMs) / 1000.0;
      if (phase == Phase::kDownloading && ownServer_ && size_ > 0) {
        l.percent = static_cast<int>(s.bytesAcked * 50 / size_);
        if (s.bytesAcked > 0 && elapsed > 1)
          l.secondsLeft = static_cast<int>(static_cast<double>(size_ - s.bytesAcked) * elapsed /
                                           static_cast<double>(s.bytesAcked));
      } else if (phase == Phase::kChecking) {
        l.percent = 50;
      } else if (phase == Phase::kInstalling) {
        l.percent = std::clamp(j.progress, 50, 100);
        const int gained = l.percent - std::max(j.phaseStartPercent, 50);
        if (gained > 0 && elapsed > 1)
          l.secondsLeft = static_cast<int>((100 - l.percent) * elapsed / gained);
      }
    }
    // Phases that passed between two drawings (a small package is fetched and checked
    // within one poll) are still shown, each once, so a log tells the whole road. While
    // one camera's road is filled in, the others stay as last shown.
    std::vector<ProgressLine> lines;
    for (auto &j : jobs_) {
      lines.push_back(j.line);
      lines.back().phase = j.shown;
    }
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      Job &j = jobs_[i];
      const int from = ChainIndex(j.shown), to = ChainIndex(j.line.phase);
      if (view_ != nullptr && from >= 0 && to > from + 1) {
        for (int p = static_cast<int>(j.shown) + 1; p < static_cast<int>(j.line.phase); ++p) {
          if (ChainIndex(static_cast<Phase>(p)) < 0) continue;
          lines[i] = j.line;
          lines[i].phase = static_cast<Phase>(p);
          lines[i].note.clear();
          view_->Update(lines);
        }
      }
      lines[i] = j.line;
      j.shown = j.line.phase;
      if (json_ != nullptr) Stream(static_cast<int>(i), j);
    }
    if (view_ != nullptr) view_->Update(lines);
  }

  // The stream tells each camera's whole road too, from "starting" on, whatever
  // passed between two drawings. It names each camera in full: nothing for a job still
  // asking the camera who it is, nor for one still waiting for its turn.
  void Stream(int index, Job &j) {
    if (j.state == Job::kWaiting || (j.call && j.kind == Job::kIdentify)) return;
    const int to = ChainIndex(j.line.phase);
    const int first = j.streamed ? static_cast<int>(j.streamedPhase) + 1 : 0;
    if ((!j.streamed || ChainIndex(j.streamedPhase) >= 0) && to >= 0) {
      for (int p = first; p < static_cast<int>(j.line.phase); ++p) {
        if (ChainIndex(static_cast<Phase>(p)) < 0) continue;
        ProgressLine passed = j.line;
        passed.phase = static_cast<Phase>(p);
        passed.note.clear();
        json_->Progress(index, j.result, passed, "running");
      }
    }
    json_->Progress(index, j.result, j.line,
                    j.state == Job::kEnded ? ResultWord(j.result) : "running");
    j.streamed = true;
    j.streamedPhase = j.line.phase;
  }

  const PushOptions &o_;
  TargetFeed *feed_;
  ProgressView *view_;
  JsonProgress *json_;
  volatile int *interrupted_;
  std::vector<Job> jobs_;
  TftpServer server_;
  bool feedOpen_ = false;
  bool prepared_ = false;
  bool failed_ = false;  // nothing can be sent: every camera fails as it arrives
  std::string failure_;
  bool ownServer_ = false;
  bool cancelling_ = false;
  std::uint64_t size_ = 0;
  std::string md5_, name_;
};

}  // namespace

std::vector<JobResult> RunJobs(const PushOptions &options, const std::vector<Target> &targets,
                               TargetFeed *feed, const JobOutput &out, volatile int *interrupted) {
  Runner runner(options, feed, out, interrupted);
  return runner.Run(targets);
}

std::vector<JobResult> RunJobs(const PushOptions &options, const std::vector<std::string> &hosts,
                               ProgressView *view, volatile int *interrupted) {
  std::vector<Target> targets;
  for (const auto &h : hosts) targets.push_back(Target{h, "", ""});
  JobOutput out;
  out.view = view;
  return RunJobs(options, targets, nullptr, out, interrupted);
}

void PrintSummary(const std::vector<JobResult> &results, std::FILE *out) {
  std::size_t w = 6;
  for (const auto &r : results) w = std::max(w, r.camera.size());
  std::fprintf(out, "%-*s  %-9s  %6s  %s\n", static_cast<int>(w), "CAMERA", "RESULT", "TIME",
               "MESSAGE");
  for (const auto &r : results) {
    const char *word = r.status == kResultSuccess && r.finished ? "updated"
                       : r.status == kResultCancelled            ? "cancelled"
                                                                 : "FAILED";
    std::fprintf(out, "%-*s  %-9s  %5ds  %s\n", static_cast<int>(w), r.camera.c_str(), word,
                 r.seconds, r.message.c_str());
  }
}

}  // namespace updatectl
