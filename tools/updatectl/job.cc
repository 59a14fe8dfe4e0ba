// Update jobs: the package is checked, served by our TFTP server, each camera is told
// to start, and its job URI is polled until the job ends. One thread drives every
// camera; the TFTP transfers run on the server's own thread.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/base.h"
#include "tools/updatectl/job_internal.h"

namespace updatectl {
namespace {

using job_detail::Job;

// The service answers a cancelled job with Status -2 at once, before the job has
// ended; the job ends at its next step, which the main loop runs a second after the
// last. An answer read this long after the cancel was accepted follows that step.
constexpr int kCancelSettleMs = 2500;
constexpr int kRefusedLimit = 3;
constexpr int kRetryMs = 1000;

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
                   : status == kResultCancelled         ? Phase::kCancelled
                                                        : Phase::kFailed;
    if (j.line.phase == Phase::kDone) j.line.percent = 100;
    j.line.secondsLeft = -1;
    j.line.note = message;
    if (ownServer_ && j.addr.s_addr != 0) server_.Revoke(j.addr);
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
      if (j.status == kResultCancelled && j.cancelAcceptedMs > 0 &&
          now - j.cancelAcceptedMs >= kCancelSettleMs && j.sameAfterCancel >= 1) {
        End(j, -2, true, "cancelled: the camera ended the job (status -2)");
        return;
      }
      if (j.status == kResultFailed)
        End(j, kResultFailed, true, "the job failed while being cancelled");
      if (now - j.cancelAcceptedMs > 300000)
        End(j, -2, false, "cancelled, but the camera did not confirm the end within 300 s");
      return;
    }
    if (j.partial == kPhaseFinished && j.status == kResultSuccess) {
      End(j, kResultSuccess, true, "updated");
      return;
    }
    if (j.status == kResultFailed) {
      End(j, kResultFailed, true, FailureText(j, ownServer_ ? &server_ : nullptr));
      return;
    }
    if (j.status == kResultCancelled) {
      End(j, kResultCancelled, true, "cancelled on the camera by another client");
      return;
    }
  }

  void Draw(std::int64_t now) {
    job_detail::DrawContext context;
    context.server = ownServer_ ? &server_ : nullptr;
    context.size = size_;
    context.mode = o_.mode;
    context.view = view_;
    context.json = json_;
    job_detail::DrawJobs(jobs_, context, now);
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

}  // namespace updatectl
