#pragma once
// The one description of every message type: field names and order, presence,
// expectation texts, variant names. The readers (from text and from buffered
// values) and the writer all derive from these tables, so the service, the
// desktop program and the history file agree by construction.
//
// Each feature's descriptions sit in vd/ipc/describe/<feature>.hpp and are
// compiled in that feature's unit. Most code wants codec.hpp; include this
// header (or one feature's) to use the generic calls of vd-json
// (json::from_value<T>, json::write<T>) on a single record.

#include "vd/ipc/describe/clean.hpp"
#include "vd/ipc/describe/history.hpp"
#include "vd/ipc/describe/manage.hpp"
#include "vd/ipc/describe/messages.hpp"
#include "vd/ipc/describe/optimize.hpp"
#include "vd/ipc/describe/recover.hpp"
#include "vd/ipc/describe/security.hpp"
#include "vd/ipc/describe/server.hpp"
#include "vd/ipc/describe/status.hpp"
#include "vd/ipc/describe/support.hpp"
#include "vd/ipc/describe/uninstall.hpp"
