#ifndef QSM_PYTHON_SRC_SHARDIO_H
#define QSM_PYTHON_SRC_SHARDIO_H

// Shards of delimited rows scored from Python with the reader and writer of
// `qsm predict`: the same cell rule, row rule, number format and safe
// replacement of the output, at the command's speed.

#include <pybind11/pybind11.h>

#include "model/Model.h"

namespace qsm_python {

// The model held by a qsm._core.Model object.
using ModelOf = const Model& (*)(pybind11::handle);

// Adds score_csv, table_has_id, count_rows and read_header to the module.
void registerShardIO(pybind11::module_& m, ModelOf modelOf);

}  // namespace qsm_python

#endif  // QSM_PYTHON_SRC_SHARDIO_H
