// The common runtime: everything the service's subsystems stand on.
#pragma once

#include "common/base.h"
#include "common/cmd.h"
#include "common/log.h"
#include "common/md5.h"
#include "common/memdebug.h"
#include "common/os.h"
#include "common/thread.h"
#include "common/timer.h"
