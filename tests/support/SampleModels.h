#ifndef QSM_TESTS_SUPPORT_SAMPLEMODELS_H
#define QSM_TESTS_SUPPORT_SAMPLEMODELS_H

// A small, valid, trained-looking model of every class, for the tests that run
// over all classes (loading, metadata, concurrency) and for the fuzz seeds.

#include <memory>
#include <string>
#include <vector>

#include "model/Model.h"

namespace testing_support {

struct SampleModel {
    std::string name;              // class name, for messages and file names
    std::unique_ptr<Model> model;  // owns the model
    bool hasStreamForm;            // the factory reads it from a memory stream
};

// One model of every class, each with a few input columns, external descriptors
// on some, and Hotelling data where the class uses it.
std::vector<SampleModel> allSampleModels();

// Inputs of the model's column count that exercise its domain.
std::vector<std::vector<float>> sampleInputs(const Model& model);

}  // namespace testing_support

#endif  // QSM_TESTS_SUPPORT_SAMPLEMODELS_H
