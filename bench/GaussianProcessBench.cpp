// Gaussian process models at realistic sizes (n training rows, d = 50
// descriptors). Each prediction is measured beside its floor in the same
// binary: BM_GPMatrixVector, one Eigen product of the model's own n x n matrix
// with a vector. A regression prediction makes one such product (k' invCov k)
// plus the O(n d) kernel; a classification prediction two (k' invH, then
// lambda); classification runGlowing four, in three passes over the matrices,
// whatever d is. Reading a whole model stream is measured against copying the
// same bytes (BM_GPStreamCopy, the classification stream).
//
// Batch scoring (BM_GPContPredictBatch, BM_GPCatPredictBatch: kBatchRows rows
// per iteration, mean and standard deviation or the probabilities, through the
// library's own fixed-order products) is measured beside one double matrix
// product of n x n x kBatchRows on the machine's BLAS (BM_GPBlasProduct, built
// when the benchmarks find a BLAS; the library itself links none): with
// n = 2000 that is the 2000 x 2000 x 2000 product a regression batch of 2000
// rows would need for its variances. Run it single-threaded (the serial
// OpenBLAS build, or OPENBLAS_NUM_THREADS=1) to compare like with like. The factor the
// first batch of a model derives is made before the measured loop (it is made
// once per model); BM_GPContFirstBatch measures a batch of a fresh copy of the
// model, factor included.

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"

#ifdef QSM_BENCH_BLAS
// The machine's BLAS, linked by the benchmarks only (the library has none).
extern "C" void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
                       const double* beta, double* c, const int* ldc);
#endif

namespace {

const int kColumns = 50;
const int kAtoms = 30;
const int kBatchRows = 2000;

struct Fixture {
    GaussianProcessContModel regression;
    GaussianProcessCatModel classification;
    std::vector<std::vector<float>> inputs;
    std::vector<float> block;  // kBatchRows x kColumns, row-major
    std::vector<std::vector<float>> atomWeights;
    std::string regressionStream;
    std::string classificationStream;
};

// Random but well-scaled data: kernel values spread over (0, 1], matrices of
// modest entries. The values do not change the work done by single rows.
std::unique_ptr<Fixture> makeFixture(int n) {
    std::mt19937 random(12345u + static_cast<unsigned>(n));
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(2.0, 8.0);
    auto fixture = std::make_unique<Fixture>();

    std::vector<std::pair<std::string, std::string>> names;
    for (int j = 0; j < kColumns; ++j) names.emplace_back("d" + std::to_string(j), "");
    Matrix descriptors(static_cast<unsigned>(n), kColumns);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < kColumns; ++j) descriptors(i, j) = normal(random);
    std::vector<float> scales(kColumns);
    for (float& s : scales) s = static_cast<float>(uniform(random));
    auto randomMatrix = [&]() {
        EigenMatrix m(n, n);
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r) m(r, c) = normal(random) / n;
        return m;
    };
    // The inverse covariance and invH of a trained model are symmetric positive
    // definite, lambda a positive diagonal: the batches take their factored path.
    auto positiveDefinite = [&]() {
        const EigenMatrix b = randomMatrix();
        EigenMatrix m = b * b.transpose() * static_cast<double>(n);
        m.diagonal().array() += 1.0;
        return m;
    };
    EigenMatrix lambda = EigenMatrix::Zero(n, n);
    for (int i = 0; i < n; ++i) lambda(i, i) = 0.05 + 0.2 * uniform(random) / 8.0;
    EigenVector y(n);
    for (int i = 0; i < n; ++i) y[i] = normal(random);

    GaussianProcessContModel& g = fixture->regression;
    g.setDescriptors(names);
    g.setTheta1(1.5f);
    g.setTheta2(0.1f);
    g.setScales(scales);
    g.setDescMatrix(descriptors);
    g.setInvCovMatrix(positiveDefinite());
    g.setYMatrix(y);

    GaussianProcessCatModel& c = fixture->classification;
    c.setDescriptors(names);
    c.setModelCategories({"inactive", "active"});
    c.setModelThresholds({0.5f});
    c.setTheta1(1.5f);
    c.setTheta2(0.1f);
    c.setScales(scales);
    c.setDescMatrix(descriptors);
    c.setInvHMatrix(positiveDefinite());
    c.setLambdaMatrix(lambda);
    c.setVectordMatrix(y);

    for (int k = 0; k < 16; ++k) {
        std::vector<float> x(kColumns);
        for (float& v : x) v = static_cast<float>(normal(random));
        fixture->inputs.push_back(x);
    }
    fixture->block.resize(static_cast<std::size_t>(kBatchRows) * kColumns);
    for (float& v : fixture->block) v = static_cast<float>(normal(random));
    fixture->atomWeights.assign(kColumns, std::vector<float>(kAtoms));
    for (auto& row : fixture->atomWeights)
        for (float& w : row) w = static_cast<float>(normal(random));

    fixture->regressionStream.assign(g.getModelSize(), '\0');
    g.writeToStream(&fixture->regressionStream[0]);
    fixture->classificationStream.assign(c.getModelSize(), '\0');
    c.writeToStream(&fixture->classificationStream[0]);
    return fixture;
}

Fixture& fixture(int n) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& f = fixtures[n];
    if (!f) f = makeFixture(n);
    return *f;
}

void BM_GPMatrixVector(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const EigenMatrix& a = f.regression.getInvCovMatrix();
    EigenVector v = EigenVector::Constant(a.cols(), 0.5);
    EigenVector r(a.rows());
    for (auto _ : state) {
        r.noalias() = a * v;
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
}

void BM_GPContPredict(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.regression(f.inputs[k++ % f.inputs.size()]));
}

void BM_GPContRunGlowing(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::vector<float> contributions;
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.regression.runGlowing(f.inputs[k++ % f.inputs.size()], f.atomWeights, contributions));
        benchmark::DoNotOptimize(contributions.data());
    }
}

void BM_GPCatPredict(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.classification(f.inputs[k++ % f.inputs.size()]));
}

void BM_GPCatRunGlowing(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::vector<float> contributions;
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            f.classification.runGlowing(f.inputs[k++ % f.inputs.size()], f.atomWeights, contributions));
        benchmark::DoNotOptimize(contributions.data());
    }
}

// The floor of reading a stream: copying its bytes once.
void BM_GPStreamCopy(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string& bytes = f.classificationStream;
    std::unique_ptr<char[]> target(new char[bytes.size()]);
    for (auto _ : state) {
        std::memcpy(target.get(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_GPCatReadStream(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string& bytes = f.classificationStream;
    for (auto _ : state) {
        GaussianProcessCatModel back;
        benchmark::DoNotOptimize(back.readFromStream(&bytes[0], static_cast<int>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_GPContReadStream(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string& bytes = f.regressionStream;
    for (auto _ : state) {
        GaussianProcessContModel back;
        benchmark::DoNotOptimize(back.readFromStream(&bytes[0], static_cast<int>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

#ifdef QSM_BENCH_BLAS
// One n x n by n x kBatchRows double product through dgemm.
void BM_GPBlasProduct(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const EigenMatrix& a = f.regression.getInvCovMatrix();
    const int n = static_cast<int>(a.rows());
    const EigenMatrix b = EigenMatrix::Constant(n, kBatchRows, 0.5);
    EigenMatrix c(n, kBatchRows);
    const double one = 1.0, zero = 0.0;
    const char none = 'N';
    for (auto _ : state) {
        dgemm_(&none, &none, &n, &kBatchRows, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GPBlasProduct)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
#endif

void BM_GPContPredictBatch(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const RowBlock block{f.block.data(), kBatchRows, kColumns, kColumns};
    std::vector<float> values(kBatchRows), deviations(kBatchRows);
    f.regression.predictBatch(block, values.data(), deviations.data());
    for (auto _ : state) {
        f.regression.predictBatch(block, values.data(), deviations.data());
        benchmark::DoNotOptimize(values.data());
        benchmark::DoNotOptimize(deviations.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatchRows);
}

void BM_GPCatPredictBatch(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const RowBlock block{f.block.data(), kBatchRows, kColumns, kColumns};
    std::vector<std::int32_t> chosen(kBatchRows);
    std::vector<float> scores(2 * kBatchRows);
    f.classification.predictBatch(block, chosen.data(), scores.data());
    for (auto _ : state) {
        f.classification.predictBatch(block, chosen.data(), scores.data());
        benchmark::DoNotOptimize(scores.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatchRows);
}

void BM_GPContFirstBatch(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const RowBlock block{f.block.data(), kBatchRows, kColumns, kColumns};
    std::vector<float> values(kBatchRows), deviations(kBatchRows);
    for (auto _ : state) {
        state.PauseTiming();
        GaussianProcessContModel fresh;
        fresh.setDescriptors(f.regression.getDescriptors());
        fresh.setTheta1(f.regression.getTheta1());
        fresh.setTheta2(f.regression.getTheta2());
        fresh.setScales(f.regression.getScales());
        fresh.setDescMatrix(f.regression.getDescMatrix());
        fresh.setInvCovMatrix(f.regression.getInvCovMatrix());
        fresh.setYMatrix(f.regression.getYVector());
        state.ResumeTiming();
        fresh.predictBatch(block, values.data(), deviations.data());
        benchmark::DoNotOptimize(values.data());
    }
}

#define GP_SIZES ->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_GPMatrixVector) GP_SIZES;
BENCHMARK(BM_GPContPredict) GP_SIZES;
BENCHMARK(BM_GPContRunGlowing) GP_SIZES;
BENCHMARK(BM_GPCatPredict) GP_SIZES;
BENCHMARK(BM_GPCatRunGlowing) GP_SIZES;
BENCHMARK(BM_GPStreamCopy) GP_SIZES;
BENCHMARK(BM_GPCatReadStream) GP_SIZES;
BENCHMARK(BM_GPContReadStream) GP_SIZES;
BENCHMARK(BM_GPContPredictBatch) GP_SIZES;
BENCHMARK(BM_GPCatPredictBatch) GP_SIZES;
BENCHMARK(BM_GPContFirstBatch) GP_SIZES;

}  // namespace
