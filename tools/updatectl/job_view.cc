// Drawing the jobs: the phase each camera is shown in, its percent and time left,
// on a terminal or a log (ProgressView) and as the JSON stream (JsonProgress).
#include <algorithm>

#include "tools/updatectl/job_internal.h"

namespace updatectl::job_detail {
namespace {

class Drawing {
 public:
  Drawing(std::vector<Job> &jobs, const DrawContext &c)
      : jobs_(jobs),
        server_(c.server),
        ownServer_(c.server != nullptr),
        size_(c.size),
        mode_(c.mode),
        view_(c.view),
        json_(c.json) {}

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
        return mode_ == TransMode::kLocal ? -1 : 2;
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
      const TftpPeerStats s = ownServer_ ? server_->Stats(j.addr) : TftpPeerStats{};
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

  std::vector<Job> &jobs_;
  const TftpServer *server_;
  bool ownServer_;
  std::uint64_t size_;
  TransMode mode_;
  ProgressView *view_;
  JsonProgress *json_;
};

}  // namespace

void DrawJobs(std::vector<Job> &jobs, const DrawContext &context, std::int64_t now) {
  Drawing(jobs, context).Draw(now);
}

}  // namespace updatectl::job_detail
