// The progress display: one line per camera with the phase in words, a bar, percent,
// bytes our TFTP server has had acknowledged and the time left.
#include <algorithm>
#include <array>
#include <cstring>

#include "tools/updatectl/updatectl.h"

namespace updatectl {
namespace {

std::string Mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Each phase as a person reads it on the display, and as the one word of the JSON
// stream, in the order of Phase.
struct PhaseNames {
  const char *words;
  const char *id;
};
constexpr std::array<PhaseNames, 9> kPhaseNames{{
    {"starting", "starting"},
    {"stopping modules", "stopping"},
    {"downloading", "downloading"},
    {"checking", "checking"},
    {"installing", "installing"},
    {"done", "done"},
    {"failed", "failed"},
    {"cancelling", "cancelling"},
    {"cancelled", "cancelled"},
}};
static_assert(kPhaseNames.size() == static_cast<std::size_t>(Phase::kCancelled) + 1);

}  // namespace

const char *PhaseWords(Phase phase) {
  const auto i = static_cast<std::size_t>(phase);
  return i < kPhaseNames.size() ? kPhaseNames[i].words : "?";
}

const char *PhaseId(Phase phase) {
  const auto i = static_cast<std::size_t>(phase);
  return i < kPhaseNames.size() ? kPhaseNames[i].id : "unknown";
}

std::string ProgressView::Render(const ProgressLine &l, int width) {
  char head[160];
  std::snprintf(head, sizeof head, "%-15s %-16s", l.camera.c_str(), PhaseWords(l.phase));
  std::string text = head;
  const int percent = std::clamp(l.percent, 0, 100);
  const int barWidth = std::clamp(width - 60, 10, 30);
  const int filled = percent * barWidth / 100;
  text += " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]";
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3d%%", percent);
  text += tail;
  if (l.bytesTotal > 0) text += "  " + Mib(l.bytesSent) + "/" + Mib(l.bytesTotal) + " MiB";
  if (l.secondsLeft >= 0) {
    std::snprintf(tail, sizeof tail, "  %d:%02d left", l.secondsLeft / 60, l.secondsLeft % 60);
    text += tail;
  }
  if (!l.note.empty()) text += "  " + l.note;
  return text;
}

void ProgressView::Update(const std::vector<ProgressLine> &lines) {
  if (terminal_) {
    // Back to the first line of the block, then each line rewritten and cleared to
    // its end; the cursor rests below the block, so other output never lands in it.
    if (drawn_ > 0) std::fprintf(out_, "\033[%dA", drawn_);
    for (const auto &l : lines) {
      std::string text = Render(l, width_);
      if (static_cast<int>(text.size()) > width_ - 1 && width_ > 1)
        text.resize(static_cast<std::size_t>(width_ - 1));
      std::fprintf(out_, "\r%s\033[K\n", text.c_str());
    }
    drawn_ = static_cast<int>(lines.size());
  } else {
    lastPhase_.resize(lines.size(), Phase::kStarting);
    if (drawn_ == 0) lastPhase_.assign(lines.size(), static_cast<Phase>(-1));
    drawn_ = 1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].phase == lastPhase_[i]) continue;
      lastPhase_[i] = lines[i].phase;
      std::string text = lines[i].camera + ": " + PhaseWords(lines[i].phase);
      if (lines[i].bytesTotal > 0 && lines[i].phase == Phase::kDownloading)
        text += " (" + Mib(lines[i].bytesTotal) + " MiB)";
      std::string note = lines[i].note;
      const std::string word = std::string(PhaseWords(lines[i].phase)) + ": ";
      if (note.rfind(word, 0) == 0) note.erase(0, word.size());  // "cancelled: cancelled: .."
      if (!note.empty()) text += ": " + note;
      std::fprintf(out_, "%s\n", text.c_str());
    }
  }
  std::fflush(out_);
}

void ProgressView::Finish() { std::fflush(out_); }

void PrintSummary(const std::vector<JobResult> &results, std::FILE *out) {
  std::size_t w = 6;
  for (const auto &r : results) w = std::max(w, r.camera.size());
  std::fprintf(out, "%-*s  %-9s  %6s  %s\n", static_cast<int>(w), "CAMERA", "RESULT", "TIME",
               "MESSAGE");
  for (const auto &r : results) {
    const char *word = r.status == kResultSuccess && r.finished ? "updated"
                       : r.status == kResultCancelled           ? "cancelled"
                                                                : "FAILED";
    std::fprintf(out, "%-*s  %-9s  %5ds  %s\n", static_cast<int>(w), r.camera.c_str(), word,
                 r.seconds, r.message.c_str());
  }
}

}  // namespace updatectl
