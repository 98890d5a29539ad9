// The dashboard's administration, history, cue-log, comparison and diagnostics routes, plugged
// into the web sink's route table, and the cue and PTS tracker fed from the sink's snapshots.
#pragma once

#include "web/api/compare.h"
#include "web/sink.h"

namespace sw::web {

// Call once, before the sink's first Update and before Handler builds the table.
// versus: when the comparison calls a delay measured.
void RegisterAPI(Sink& sink, const api::DelayLimits& versus = {});

}  // namespace sw::web
