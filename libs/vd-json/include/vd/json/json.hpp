#pragma once
// The JSON engine: reader, buffered value, descriptions, writer.

#include "vd/json/describe.hpp"
#include "vd/json/error.hpp"
#include "vd/json/reader.hpp"
#include "vd/json/value.hpp"
#include "vd/json/writer.hpp"
