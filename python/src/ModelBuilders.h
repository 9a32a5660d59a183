#ifndef QSM_PYTHON_SRC_MODELBUILDERS_H
#define QSM_PYTHON_SRC_MODELBUILDERS_H

// Assembling models of the library's classes from numpy arrays, for the
// package's qsm.build module. Every builder takes one dictionary describing
// the model (prepared and documented in python/qsm/build.py) and returns a new
// model that has not been shared with anything yet.

#include <pybind11/pybind11.h>

#include <memory>

#include "model/Model.h"

namespace qsm_python {

std::unique_ptr<Model> buildModel(const std::string& method, const pybind11::dict& fields);

// Hotelling's T² data from N training rows of n values (float64, N x n): a
// dictionary of eigenvalues, means, loadings, sample_count, component_count and
// the two coefficients at the given probabilities.
pybind11::dict hotellingsFromRows(const pybind11::object& rows, double probability95, double probability99);

}  // namespace qsm_python

#endif  // QSM_PYTHON_SRC_MODELBUILDERS_H
