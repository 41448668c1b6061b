#pragma once
// Everything of vd::async in one include.

#include "vd/async/blocking.hpp"
#include "vd/async/mutex.hpp"
#include "vd/async/runtime.hpp"
#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"
