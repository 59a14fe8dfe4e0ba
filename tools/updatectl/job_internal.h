// The update jobs' own record, shared by the state machine that drives them
// (job.cc), their drawing (job_view.cc) and the words for their failures
// (job_texts.cc). Not for use outside updatectl's job code.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/updatectl/tftp.h"
#include "tools/updatectl/updatectl.h"

namespace updatectl::job_detail {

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

// What the drawing needs besides the jobs.
struct DrawContext {
  const TftpServer *server = nullptr;  // ours; null when another server holds the file
  std::uint64_t size = 0;              // the package's
  TransMode mode = TransMode::kTftp;
  ProgressView *view = nullptr;
  JsonProgress *json = nullptr;
};
// Brings every running job's progress line up to date and draws them (view) and
// streams them (json), each phase a job passed once.
void DrawJobs(std::vector<Job> &jobs, const DrawContext &context, std::int64_t now);

// Why a job failed, in words, from the phase it ended in and from what our TFTP
// server (null when it is not ours) saw of the camera.
std::string FailureText(const Job &j, const TftpServer *server);

}  // namespace updatectl::job_detail
