// The one harness of the tests. Each header below is one concern; a test
// includes this one and has them all:
//   scratch.h         scratch directories, whole files, trees
//   payloads.h        payload bytes and byte helpers for the packer's parsers
//   run.h             process runs of the real launcher and packer, waiting
//                     for facts
//   endings.h         how a run ends as a parent sees it
//   probe_launcher.h  a launcher around the probe, held while the test looks
//   terminal.h        a run on a terminal of its own, for keys typed there
#pragma once

#include "endings.h"
#include "payloads.h"
#include "probe_launcher.h"
#include "run.h"
#include "scratch.h"
#include "terminal.h"
