// The universe of a run: None, "all" or an index order book id.  What the engine
// (zorbel.engine_v2.vantry) and the factor analysis (zorbel.analysis.plimvox, and the notebook
// entry before it) say about a universe that names no index, and how they tell an index from an
// id that is not one.
#pragma once

#include "common/label.hpp"
#include "common/pyops.hpp"

#include <string>

namespace zorbel {
namespace universes {

// ValueError "unknown universe 'FOO': expected None, 'all' or an index order book id".
inline py::value_error unknown(py::handle universe) {
    return py::value_error("unknown universe " + short_label(universe) +
                           ": expected None, 'all' or an index order book id");
}

// Whether the data client's instrument record (`instruments(id)`: a record, or None for an id it
// does not know) is an index's.
inline bool names_index(py::handle record) {
    if (record.is_none()) return false;
    return equals(py::getattr(record, "type", py::none()), "INDX");
}

}  // namespace universes
}  // namespace zorbel
