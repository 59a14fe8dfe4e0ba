// The words for a failed job: where it stopped and, for a download, what our TFTP
// server saw of the camera.
#include "tools/updatectl/job_internal.h"

namespace updatectl::job_detail {
namespace {

// Returns an empty string when the server is not ours (null) or when it saw a complete, unfailed
// transfer; otherwise a clause starting with "; " that FailureText appends to its own words.
std::string DownloadDiagnosis(const Job &j, const TftpServer *server) {
  if (server == nullptr) return "";
  const TftpPeerStats s = server->Stats(j.addr);
  const std::string where = IpText(j.local) + ":" + std::to_string(server->Port());
  // This check comes before the plain no-transfer case, so a camera the server turned away is told
  // apart from one that never asked.
  if (s.transfers == 0 && s.refused > 0) return "; our TFTP server refused the camera's request";
  if (s.transfers == 0)
    return "; the camera never fetched the package from our TFTP server at " + where +
           " (firewall or no route back?)";
  if (s.failed) return "; " + s.error;
  if (!s.complete) return "; the download did not complete";
  return "";
}

}  // namespace

std::string FailureText(const Job &j, const TftpServer *server) {
  switch (j.partial) {
    case kPhaseAccepted:
    case kPhaseTransfer:
    case kPhaseDownloaded:
      return "download failed" + DownloadDiagnosis(j, server);
    // An empty diagnosis means the server saw the whole file go out, or the server is not ours, so
    // the digest itself is blamed.
    case kPhaseFilePresent: {
      std::string d = DownloadDiagnosis(j, server);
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
      // Any other phase is reported by its number.
      return "the job failed (phase " + std::to_string(j.partial) + ")";
  }
}

}  // namespace updatectl::job_detail
