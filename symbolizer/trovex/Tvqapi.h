#pragma once

// The request family of the database: one record, one table function and one descriptor per
// endpoint, generated from endpoints/*.tvq, all sent by one engine (TvqBase.h). The core
// requests come with this header; each namespace record lives in its group's header
// (TvqIndices.h, TvqCluster.h, ...). An instrumentation's RecordRequestBody sees every body as
// sent, passwords, API keys and tokens of the security and snapshot requests included; nothing
// here logs a body.
#include "TvqBase.h"
#include "TvqTable.h"
