// updatectl fleet: many cameras at once, named or (--all) as their discovery answers
// arrive; one camera's failure does not stop the others.
#include "tools/updatectl/commands.h"

namespace updatectl {

int RunFleet(UpdateArgs &args, int servicePort) {
  // Many cameras polled four times a second each cost more than they win: every
  // status request waits for the camera's job lock, which a download holds. A fleet
  // polls once a second unless told otherwise.
  if (!args.pollGiven) args.push.pollMs = kFleetPollMs;
  return RunUpdate(args, servicePort, true);
}

}  // namespace updatectl
