// What a client and the update service agree on over port 10008: the port, the
// resource URIs, the job phases and transfer modes, and the codes of the answers.
// Header only, so that a client can include it without linking the service.
#pragma once

#include <cstdint>

// TCP and UDP both.
inline constexpr int kUpdatePort = 10008;

// ---- Resource URIs -----------------------------------------------------------------
inline constexpr char kUriUpdate[] = "/Update";
inline constexpr char kUriUpdateList[] = "/Update/";  // the resource list's second spelling
inline constexpr char kUriDiscovery[] = "/Update/Discovery";
inline constexpr char kUriSetMac[] = "/Update/SetMac";
inline constexpr char kUriNetConfig[] = "/Update/NetConfig";
inline constexpr char kUriTransMode[] = "/Update/TransMode";
inline constexpr char kUriStart[] = "/Update/Start";
// A job's URI is this, "/" and its id; requests are matched on this prefix alone.
inline constexpr char kUriUpdating[] = "/Update/Updating";
inline constexpr int kUriUpdatingLength = sizeof(kUriUpdating) - 1;
inline constexpr char kUriJobPrefix[] = "/Update/Updating/";
inline constexpr char kUriCrypto[] = "/Update/Crypto";
inline constexpr char kUriCryptoBurn[] = "/Update/Crypto/Burn";

// ---- Update job ----------------------------------------------------------------------
// The job's phase, reported as Data/Partial. Phase 6 is never used.
enum UpdatePhase : std::int32_t {
  kPhaseAccepted = 0,
  kPhaseTransfer = 1,
  kPhaseDownloaded = 2,
  kPhaseFilePresent = 3,
  kPhaseDigestOk = 4,
  kPhaseInstalling = 5,
  kPhaseFinished = 7,
};

// How the device gets the package (Data/TransMode of a start), one bit each.
enum UpdateTransMode : std::int32_t {
  kTransTftp = 2,
  kTransFtp = 8,
  kTransLocalFile = 128,
};
// The modes the device supports, as /Update/TransMode reports them (138).
inline constexpr int kTransModeMask = kTransTftp | kTransFtp | kTransLocalFile;
// What a discovery answer announces as Data/TranMask.
inline constexpr int kDiscoveryTranMask = 3;

// The job's outcome, reported as Data/Status (nResult).
inline constexpr int kResultSuccess = 0;
inline constexpr int kResultFailed = -1;
// Cancelled, or asked to be: the job ends at its next step.
inline constexpr int kResultCancelled = -2;

// Seconds announced as Data/Timeout in the answer to an accepted start.
inline constexpr int kJobTimeoutS = 60;

// ---- Header/Code ---------------------------------------------------------------------
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeFailed = -1;
// A cancel for a job that had not finished successfully: accepted, the job ends at its
// next step.
inline constexpr int kCodeCancelUnfinished = -103;
