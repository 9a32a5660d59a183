// Read-only operations (predictions, per-atom contributions, reports) of every
// model class run side by side on one shared model and give the results they
// give alone. Run under ThreadSanitizer by `make tsan`.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

// Everything a reader of the model can ask, condensed to text for comparison.
std::string readAll(Model& m) {
    std::string out = m.getAsString() + m.getDescriptionHTML();
    const std::size_t d = m.getColumnCount();
    const std::vector<std::vector<float>> weights(d, std::vector<float>{0.5f, 1.0f, 0.25f});
    std::vector<float> contributions;
    for (const auto& x : sampleInputs(m)) {
        if (auto c = dynamic_cast<ContModel*>(&m)) {
            const auto p = (*c)(x);
            out += std::to_string(p.first) + "/" + std::to_string(p.second) + ";";
            if (d > 0) {
                const auto g = c->runGlowing(x, weights, contributions);
                out += std::to_string(g.first) + ":";
                for (float v : contributions) out += std::to_string(v) + ",";
            }
        } else if (auto k = dynamic_cast<CatModel*>(&m)) {
            const auto p = (*k)(x);
            out += std::to_string(p.first) + ";";
            for (const auto& s : p.second) out += s.first + "=" + std::to_string(s.second) + ",";
            if (d > 0) {
                k->runGlowing(x, weights, contributions);
                for (float v : contributions) out += std::to_string(v) + ",";
            }
        }
    }
    return out;
}

}  // namespace

TEST(ConcurrentReads, EveryModelClass) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        const std::string expected = readAll(m);
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    if (readAll(m) != expected) ++mismatches;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}
