// Copy assignment of every model class gives the strong guarantee: when an
// allocation fails part-way through `target = source`, the target is left
// exactly as it was and is destroyed cleanly; otherwise it becomes the source.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/linear/AlertModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/linear/ExactContModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/rbf/RBFModel.h"
#include "support/FailingAllocation.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

// Calls visit(model) with the model as its concrete class.
template <class Visit>
void visitConcrete(Model& m, Visit visit) {
    if (auto* p = dynamic_cast<PLSModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<GaussianProcessContModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<GaussianProcessCatModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<RBFModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<ExactContModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<AlertModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<DTreeModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<DTPLSModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<RandomForestRegressionModel*>(&m)) return visit(*p);
    if (auto* p = dynamic_cast<RandomForestClassificationModel*>(&m)) return visit(*p);
    FAIL() << "no concrete class for " << m.getModelName();
}

std::string described(const std::exception& e) { return std::string("error: ") + e.what(); }

// Everything a model shows: its summary, its file bytes (or why it cannot be
// written) and its predictions for `inputs`, exceptions included.
std::string state(Model& m, const std::vector<std::vector<float>>& inputs) {
    std::ostringstream s;
    s << std::hexfloat;
    try {
        s << m.getAsString();
    } catch (const std::exception& e) {
        s << described(e);
    }
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&bytes, &size);
    try {
        m.writeToFile(f);
    } catch (const std::exception& e) {
        s << described(e);
    }
    std::fclose(f);
    s << "|" << std::string(bytes, size) << "|";
    std::free(bytes);
    for (const auto& x : inputs) {
        try {
            if (auto* c = dynamic_cast<ContModel*>(&m)) {
                const auto p = (*c)(x);
                s << p.first << " " << p.second << ";";
            } else {
                const auto p = dynamic_cast<CatModel&>(m)(x);
                s << p.first;
                for (const auto& score : p.second) s << " " << score.first << "=" << score.second;
                s << ";";
            }
        } catch (const std::exception& e) {
            s << described(e) << ";";
        }
    }
    return s.str();
}

// Gives a model texts of its own: short ones for targets, long ones for sources,
// so that assigning a source's texts has to allocate.
template <class M>
void retitle(M& m, std::size_t length) {
    m.setModelID(std::string(length, 'i'));
    m.setModelName(std::string(length, 'n'));
    m.setModelLongName(std::string(length, 'l'));
    m.setModelHeader(std::string(length, 'h'));
    m.setModelDescription(std::string(length, 'd'));
}

// Fails each allocation of `target = source` in turn, from the first until the
// assignment needs no more. The assignment is that of class `As`: the model's
// own, or that of a base class it inherits.
template <class As, class M>
void expectStrongAssignment(M& target, const M& source, const std::vector<std::vector<float>>& inputs) {
    const M original(target);
    const std::string before = state(target, inputs);
    M copyOfSource(source);
    const std::string after = state(copyOfSource, inputs);
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 100000) << "the assignment never completes";
        bool threw = false;
        failAllocationAfter(n);
        try {
            static_cast<As&>(target) = source;
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = !disarmAllocationFailure();
        if (threw) {
            ASSERT_EQ(state(target, inputs), before) << "allocation " << n << " failed";
            continue;
        }
        ASSERT_EQ(state(target, inputs), after) << "allocation " << n << (reached ? " failed" : " was not reached");
        if (!reached) return;
        // The failure was absorbed and the assignment still completed: start
        // again from the original for the next allocation.
        target = original;
    }
}

}  // namespace

TEST(ModelAssignment, FailedAllocationLeavesTheTargetAsItWas) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        const std::vector<std::vector<float>> inputs = sampleInputs(*s.model);
        visitConcrete(*s.model, [&](auto& sample) {
            using M = std::decay_t<decltype(sample)>;
            {
                SCOPED_TRACE("sample into a copy");
                M target(sample);
                retitle(target, 1);
                M source(sample);
                retitle(source, 100);
                expectStrongAssignment<M>(target, source, inputs);
            }
            {
                SCOPED_TRACE("empty model into a copy");
                M target(sample);
                const M empty;
                expectStrongAssignment<M>(target, empty, inputs);
            }
            {
                SCOPED_TRACE("self-assignment");
                M target(sample);
                const std::string before = state(target, inputs);
                M& alias = target;
                target = alias;
                EXPECT_EQ(state(target, inputs), before);
            }
        });
    }
}

// The base classes' assignments give the guarantee too. They copy the
// Hotelling record as a reference, so they are tried on classes that hold none.
TEST(ModelAssignment, BaseClassAssignmentsLeaveTheTargetAsItWas) {
    for (SampleModel& s : allSampleModels()) {
        if (s.model->getHotellingsData() != nullptr) continue;
        SCOPED_TRACE(s.name);
        const std::vector<std::vector<float>> inputs = sampleInputs(*s.model);
        visitConcrete(*s.model, [&](auto& sample) {
            using M = std::decay_t<decltype(sample)>;
            using Middle = std::conditional_t<std::is_base_of<ContModel, M>::value, ContModel, CatModel>;
            M target(sample);
            retitle(target, 1);
            M source(sample);
            retitle(source, 100);
            expectStrongAssignment<Middle>(target, source, inputs);
            retitle(target, 1);
            expectStrongAssignment<Model>(target, source, inputs);
        });
    }
}
