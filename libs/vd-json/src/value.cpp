/*
 * Compares two JSON values by comparing the data they hold.
 */
#include "vd/json/value.hpp"

namespace vd::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace vd::json
