// qsm._core: the package's binding of the model library. Python code in the
// package (qsm/__init__.py) wraps it; everything that computes lives here or
// in the library.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ModelBuilders.h"
#include "ShardIO.h"
#include "app/qsm/QsmCommands.h"
#include "model/Batch.h"
#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Metadata.h"
#include "model/Model.h"
#include "numerics/FDistribution.h"
#include "numerics/HOTI.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Upper bound on how many threads share a block: workers = ceil(rows / 32), capped by the
// requested count. For 100 rows and 8 threads that is ceil(100/32) = 4 workers; for 20 rows it is
// 1, so the rows are scored on the calling thread.
const std::size_t kRowsPerThread = 32;

// Only the methods listed here can be written to and read from a memory buffer. streamBytes
// refuses any other method before calling writeToStream, and the Python property has_stream_form
// reports the same answer.
bool hasStreamForm(Model_Method method) {
    switch (method) {
        case METHOD_PLS:
        case METHOD_GAUSSIAN_PROCESS:
        case METHOD_RBF:
        case METHOD_DECISION_TREE:
        case METHOD_GAUSSIAN_PROCESS_CAT:
        case METHOD_RANDOM_FOREST_REGRESSION:
        case METHOD_RANDOM_FOREST_CLASSIFICATION: return true;
        default: return false;
    }
}

// Deleter for unique_ptr<FILE>: the file is closed on every way out of fileBytes and loadBytes,
// including when they throw.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A model held by Python. The model is never changed once wrapped, so the
// read-only calls may run on several threads with the GIL released.
class PyModel {
public:
    // The model's kind is found once with dynamic_cast and cached, so later calls never cast. A
    // model that is neither kind is refused with invalid_argument, which loadChecked and build
    // turn into ValueError. Category names are copied here, and their count fixes the width of
    // each row of scores.
    explicit PyModel(std::unique_ptr<Model> model) : model_(std::move(model)) {
        cont_ = dynamic_cast<const ContModel*>(model_.get());
        cat_ = dynamic_cast<const CatModel*>(model_.get());
        if (!cont_ && !cat_) throw std::invalid_argument("the model is neither continuous nor categorical");
        if (cat_) categories_ = cat_->getModelCategories();
    }

    const Model& model() const { return *model_; }
    bool continuous() const { return cont_ != nullptr; }
    // Zero for continuous models. predict and predictRows use it as the second dimension of the
    // scores array.
    std::size_t categoryCount() const { return categories_.size(); }
    const std::vector<std::string>& categories() const { return categories_; }

    // Names in the model's own column order, which is the column order X must follow.
    std::vector<std::string> columns() const {
        std::vector<std::string> names;
        for (std::size_t c = 0; c < model_->getColumnCount(); ++c) names.push_back(model_->getColumnName(c));
        return names;
    }

    // Scores the block's rows into the output arrays over `threads` threads,
    // each taking a contiguous run of rows through the batch entry point.
    void score(const RowBlock& block, float* values, float* uncertainties, std::int32_t* chosen, float* scores,
               DomainResult* domain, unsigned threads) const {
        // Row r's class scores start at scores + r * k in the flat output buffer.
        const std::size_t k = categories_.size();
        // A shallow copy of the block whose data pointer is moved forward by begin rows (begin *
        // stride floats). The output pointers are moved by the same begin, so each call writes
        // only its own rows. A null domain pointer stays null.
        auto run = [&](std::size_t begin, std::size_t end) {
            RowBlock part = block;
            part.data = block.data + begin * block.stride;
            part.rows = end - begin;
            DomainResult* d = domain ? domain + begin : nullptr;
            if (cont_)
                cont_->predictBatch(part, values + begin, uncertainties + begin, d);
            else
                cat_->predictBatch(part, chosen + begin, scores + begin * k, d);
        };
        // Checked once here so that no thread writes before a bad block is refused.
        if (block.columns != model_->getColumnCount())
            throw std::invalid_argument("the input has " + std::to_string(block.columns) +
                                        " columns; the model needs " + std::to_string(model_->getColumnCount()));
        // Starting a thread costs about as much as scoring a few dozen cheap
        // rows, so small blocks use fewer threads.
        const std::size_t workers =
            std::max<std::size_t>(1, std::min<std::size_t>(threads, (block.rows + kRowsPerThread - 1) / kRowsPerThread));
        // This path also covers an empty block: (0 + 31) / 32 = 0 workers, raised to 1, which
        // gives run(0, 0) and starts no thread.
        if (workers == 1) {
            run(0, block.rows);
            return;
        }
        // One slot per worker. Each thread writes only its own slot, so no lock is needed, and the
        // slots are read only after every thread is joined.
        std::vector<std::exception_ptr> errors(workers);
        std::vector<std::thread> pool;
        pool.reserve(workers);
        // A thread that cannot start (thread or memory limits) must not leave
        // the started ones joinable: destroying a joinable std::thread ends the
        // whole interpreter. They finish their runs, are joined, and the caller
        // gets the error instead of partial results.
        try {
            for (std::size_t w = 0; w < workers; ++w) {
                // An even split in which each end is the next begin and the last end is
                // block.rows, so every row is scored exactly once. For example, 100 rows over 3
                // workers gives 0–33, 33–66 and 66–100.
                const std::size_t begin = block.rows * w / workers, end = block.rows * (w + 1) / workers;
                // run and errors are captured by reference; this holds because every path joins
                // all threads before leaving score. The loop values are captured by copy because
                // they change with each pass.
                pool.emplace_back([&, w, begin, end] {
                    try {
                        run(begin, end);
                    } catch (...) {
                        // The exception is kept instead of being allowed to leave the thread
                        // function, since an exception that escapes a std::thread calls
                        // std::terminate.
                        errors[w] = std::current_exception();
                    }
                });
            }
        } catch (const std::system_error& e) {
            // std::thread reports a failed start with system_error. pool.size() counts the threads
            // already started, so pool.size() + 1 is the 1-based number of the thread that failed.
            for (auto& t : pool) t.join();
            throw std::runtime_error("cannot start scoring thread " + std::to_string(pool.size() + 1) + " of " +
                                     std::to_string(workers) + " (" + e.code().message() +
                                     "); ask for fewer threads");
        } catch (...) {
            // Any other failure in the loop, such as an allocation failure, is handled the same
            // way: join the started threads, then rethrow.
            for (auto& t : pool) t.join();
            throw;
        }
        for (auto& t : pool) t.join();
        // Only the first failure in worker order reaches the caller; errors from later workers are
        // dropped. Rows from workers that succeeded may already be in the output buffers.
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    // The buffer size is exactly what getModelSize announces. A writer that returns any other
    // count is reported as logic_error, which to_bytes turns into ValueError.
    std::vector<char> streamBytes() {
        if (!hasStreamForm(model_->getModelMethod()))
            throw std::invalid_argument("models of method " + std::to_string(model_->getModelMethod()) + " (" +
                                        Metadata::methodLabel(model_->getModelMethod()) +
                                        ") have no memory stream form");
        std::vector<char> buffer(static_cast<std::size_t>(model_->getModelSize()));
        const int written = model_->writeToStream(buffer.data());
        if (written != static_cast<int>(buffer.size()))
            throw std::logic_error("the stream writer wrote " + std::to_string(written) + " bytes of the " +
                                   std::to_string(buffer.size()) + " it announced");
        return buffer;
    }

    // The model is written through a FILE* into a temporary file. The position after the write and
    // flush is taken as the size, then the file is rewound and read back whole. The temporary file
    // is removed when FileCloser closes it. Failures here are runtime_error, which to_bytes lets
    // through unchanged instead of making them ValueError.
    std::vector<char> fileBytes() {
        std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
        if (!file) throw std::runtime_error("cannot create a temporary file");
        model_->writeToFile(file.get());
        if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
            throw std::runtime_error("cannot write the model to a temporary file");
        const long size = std::ftell(file.get());
        if (size < 0) throw std::runtime_error("cannot measure the model file");
        std::rewind(file.get());
        std::vector<char> bytes(static_cast<std::size_t>(size));
        if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
            throw std::runtime_error("cannot read back the model file");
        return bytes;
    }

    // Only describe uses this, because getAsString is not a const member.
    Model& mutableModel() { return *model_; }
    const ContModel* cont() const { return cont_; }
    const CatModel* cat() const { return cat_; }

private:
    // model_ owns the model. cont_ and cat_ are borrowed views of that same object and live only
    // as long as it does.
    std::unique_ptr<Model> model_;
    // continuous() and score both test cont_ first.
    const ContModel* cont_ = nullptr;
    const CatModel* cat_ = nullptr;
    // Empty for continuous models.
    std::vector<std::string> categories_;
};

// A readable row block over a 2-D array: float32 arrays whose rows are runs of
// contiguous floats are read in place (any row stride), anything else is
// converted into a new C-contiguous float32 array first. `keep` holds the
// array the block reads.
RowBlock rowBlock(const py::object& X, py::object& keep) {
    // Accepts any array-like object. The result is null when no array can be made from it.
    py::array a = py::array::ensure(X);
    if (!a) throw py::type_error("the input must be a 2-D numeric array");
    if (a.ndim() != 2)
        throw py::value_error("the input must be a 2-D array of rows; it has " + std::to_string(a.ndim()) +
                              " dimensions");
    const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
    // The array is read in place only if it is float32, float-aligned, uses a non-negative row
    // stride that is a whole number of floats, has contiguous columns, and has rows that do not
    // overlap. For example, columns 0–2 of a 10x5 float32 array have strides (20, 4) and are read
    // in place with a stride of 5. A transposed array fails the column test and is copied.
    const bool inPlace = a.dtype().is(py::dtype::of<float>()) &&
                         reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) == 0 && a.strides(0) >= 0 &&
                         a.strides(0) % static_cast<py::ssize_t>(sizeof(float)) == 0 &&
                         (cols <= 1 || a.strides(1) == static_cast<py::ssize_t>(sizeof(float))) &&
                         (rows <= 1 || static_cast<std::size_t>(a.strides(0)) >= cols * sizeof(float));
    // forcecast also turns other numeric dtypes, float64 among them, into float32 during the copy.
    if (!inPlace) a = FloatArray::ensure(a);
    if (!a) throw py::type_error("the input cannot be converted to float32");
    // block.data points into this array, so callers must keep `keep` alive until scoring is done.
    keep = a;
    RowBlock block;
    block.data = static_cast<const float*>(a.data());
    block.rows = rows;
    block.columns = cols;
    // Stride is counted in floats: a row stride of 20 bytes gives 5. With zero or one row the
    // array's row stride is never used to step, so cols stands in for it.
    block.stride = rows <= 1 ? cols : static_cast<std::size_t>(a.strides(0)) / sizeof(float);
    return block;
}

// The bounds of `qsm predict --threads`. Python integers have no size, so the
// bound is checked before the value is narrowed.
const long kMaxThreads = 1024;

// hardware_concurrency may return 0, which is why it is raised to at least 1.
unsigned threadCount(const py::object& threads) {
    if (threads.is_none()) return std::max(1u, std::thread::hardware_concurrency());
    // Anything that is an integer (numpy's included), nothing that merely
    // converts to one.
    PyObject* index = PyNumber_Index(threads.ptr());
    // PyNumber_Index fails for floats, strings and similar values. The Python error it leaves
    // pending is cleared so that only the TypeError thrown below is raised.
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error("threads must be an integer, not " +
                             std::string(py::str(threads.get_type().attr("__name__"))));
    }
    // Takes ownership of the new reference that PyNumber_Index returned, so it is released when n
    // goes out of scope.
    const auto n = py::reinterpret_steal<py::int_>(index);
    // The comparison is done on Python ints, so a value like 10**30 is refused before cast<long>
    // could overflow.
    if (n < py::int_(1) || n > py::int_(kMaxThreads))
        throw py::value_error("threads must be between 1 and " + std::to_string(kMaxThreads) + ", not " +
                              std::string(py::str(py::object(n))));
    // The value is already known to be between 1 and 1024, so the narrowing to unsigned keeps it
    // whole.
    return static_cast<unsigned>(n.cast<long>());
}

// predict: (values, uncertainties) or (categories, scores), plus the domain
// arrays (statistic, limit95, limit99, verdict codes) when asked for.
py::tuple predict(const PyModel& m, const py::object& X, const py::object& threads, bool withDomain) {
    // Holds the array the block reads until predict returns, which is after scoring has finished.
    py::object keep;
    const RowBlock block = rowBlock(X, keep);
    const unsigned workers = threadCount(threads);
    const auto n = static_cast<py::ssize_t>(block.rows);
    const auto k = static_cast<py::ssize_t>(m.categoryCount());
    py::array_t<float> values, uncertainties, scores;
    py::array_t<std::int32_t> chosen;
    // Only the arrays for the model's kind are allocated. The others stay empty, and their
    // pointers below are null.
    if (m.continuous()) {
        values = py::array_t<float>(n);
        uncertainties = py::array_t<float>(n);
    } else {
        chosen = py::array_t<std::int32_t>(n);
        scores = py::array_t<float>({n, k});
    }
    // Empty when no domain data is requested; score then receives nullptr and skips domain
    // results.
    std::vector<DomainResult> domain(withDomain ? block.rows : 0);
    // The raw pointers are taken while the GIL is still held, because the array accessors are
    // Python-level calls.
    float* v = m.continuous() ? values.mutable_data() : nullptr;
    float* u = m.continuous() ? uncertainties.mutable_data() : nullptr;
    std::int32_t* c = m.continuous() ? nullptr : chosen.mutable_data();
    float* s = m.continuous() ? nullptr : scores.mutable_data();
    {
        // The GIL can be released here because score touches only raw buffers and a model that
        // never changes. The block, the outputs and `keep` all stay alive on this thread.
        py::gil_scoped_release release;
        m.score(block, v, u, c, s, withDomain ? domain.data() : nullptr, workers);
    }
    py::tuple result = m.continuous() ? py::make_tuple(values, uncertainties) : py::make_tuple(chosen, scores);
    if (!withDomain) return result;
    // Domain results are copied field by field into four 1-D arrays. The verdict is stored as its
    // int8 code, which verdict_name turns into a name.
    py::array_t<float> statistic(n), limit95(n), limit99(n);
    py::array_t<std::int8_t> verdict(n);
    for (py::ssize_t r = 0; r < n; ++r) {
        statistic.mutable_at(r) = domain[r].statistic;
        limit95.mutable_at(r) = domain[r].limit95;
        limit99.mutable_at(r) = domain[r].limit99;
        verdict.mutable_at(r) = static_cast<std::int8_t>(domain[r].verdict);
    }
    return py::make_tuple(result[0], result[1], statistic, limit95, limit99, verdict);
}

// The single-row reference path (operator() per row), for checking that the
// batch path gives the same results.
py::tuple predictRows(const PyModel& m, const py::object& X) {
    py::object keep;
    const RowBlock block = rowBlock(X, keep);
    // The per-row path does not pass through score, so the column count is checked here.
    if (block.columns != m.model().getColumnCount())
        throw std::invalid_argument("the input has " + std::to_string(block.columns) + " columns; the model needs " +
                                    std::to_string(m.model().getColumnCount()));
    const auto n = static_cast<py::ssize_t>(block.rows);
    const auto k = static_cast<py::ssize_t>(m.categoryCount());
    std::vector<float> row(block.columns);
    if (m.continuous()) {
        py::array_t<float> values(n), uncertainties(n);
        for (py::ssize_t r = 0; r < n; ++r) {
            // Each row is copied out one stride apart, so sliced or padded inputs give the same
            // values the batch path reads.
            row.assign(block.data + r * block.stride, block.data + r * block.stride + block.columns);
            const auto p = (*m.cont())(row);
            values.mutable_at(r) = p.first;
            uncertainties.mutable_at(r) = p.second;
        }
        return py::make_tuple(values, uncertainties);
    }
    py::array_t<std::int32_t> chosen(n);
    py::array_t<float> scores({n, k});
    for (py::ssize_t r = 0; r < n; ++r) {
        row.assign(block.data + r * block.stride, block.data + r * block.stride + block.columns);
        // p.first is the chosen category's index; p.second is a list of (name, score) pairs.
        // Scores are placed by position, and any column past the end of that list becomes NaN.
        const auto p = (*m.cat())(row);
        chosen.mutable_at(r) = static_cast<std::int32_t>(p.first);
        for (py::ssize_t c = 0; c < k; ++c)
            scores.mutable_at(r, c) = c < static_cast<py::ssize_t>(p.second.size())
                                          ? p.second[c].second
                                          : std::numeric_limits<float>::quiet_NaN();
    }
    return py::make_tuple(chosen, scores);
}

// What a model's card shows beyond its names: the training-set summary of its
// Hotelling data, the T² limits its predictions hold rows against (read from
// scoring one row, so they are the limits `predict --domain` reports), the
// stored uncertainties of the classes that report them, and the three sets'
// statistics.
py::dict summary(const PyModel& m) {
    py::dict out;
    const HOTI* record = m.model().getHotellingsData();
    // A model with no record, or with a record of dimension 0, reports None for its Hotelling
    // data.
    if (record != nullptr && record->dimension > 0) {
        py::dict h;
        h["training_rows"] = record->sampleCount;
        h["components"] = record->componentCount;
        h["dimension"] = record->dimension;
        out["hotellings"] = h;
    } else {
        out["hotellings"] = py::none();
    }
    DomainResult domain;
    {
        RowBlock block;
        // The zero row has at least one float even when the model has no columns, so block.data is
        // never null.
        std::vector<float> row(std::max<std::size_t>(1, m.model().getColumnCount()), 0.0f);
        block.data = row.data();
        block.rows = 1;
        block.columns = m.model().getColumnCount();
        block.stride = block.columns;
        float value = 0, uncertainty = 0;
        std::int32_t chosen = 0;
        std::vector<float> scores(std::max<std::size_t>(1, m.categoryCount()));
        // The release object is destroyed before the catch clause runs, so the GIL is held again
        // when domain is reset.
        try {
            py::gil_scoped_release release;
            if (m.continuous())
                m.cont()->predictBatch(block, &value, &uncertainty, &domain);
            else
                m.cat()->predictBatch(block, &chosen, scores.data(), &domain);
        } catch (const std::exception&) {
            // A model that cannot score a row of zeros (a leaf label that is
            // not a number) still gets a card; its limits read as untested.
            domain = DomainResult();
        }
    }
    // The limits are NaN when no test was run; Python receives None for them.
    const auto optional = [](float v) -> py::object {
        if (std::isnan(v)) return py::none();
        return py::float_(v);
    };
    out["tested"] = domain.verdict != DomainVerdict::NotTested;
    out["limit95"] = optional(domain.limit95);
    out["limit99"] = optional(domain.limit99);
    // Only these classes report the stored uncertainties inside the regions;
    // the others compute their own (Gaussian processes, the tree's sub-models)
    // or make no test.
    const Model_Method method = m.model().getModelMethod();
    // Methods outside this list never get the uncertainty95 and uncertainty99 keys.
    if (m.continuous() && (method == METHOD_PLS || method == METHOD_RBF || method == METHOD_RANDOM_FOREST_REGRESSION)) {
        out["uncertainty95"] = m.cont()->getModel95Uncertainty();
        out["uncertainty99"] = m.cont()->getModel99Uncertainty();
    }
    const auto pair = [](const std::pair<float, float>& p) { return py::make_tuple(p.first, p.second); };
    out["training"] = pair(m.model().getTrainingSetStats());
    out["validation"] = pair(m.model().getValidationSetStats());
    out["test"] = pair(m.model().getTestSetStats());
    return out;
}

// Hotelling's T² data from training rows. Every value must be finite and
// within float range: models read their inputs as floats, and the covariance
// of larger values overflows, which leaves a record that calls every row
// outside. The first row that breaks this is named.
py::dict hotellings(const py::object& rows, double probability95, double probability99) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // The rows become a C-contiguous float64 array, so each data(r, 0) is the start of n
    // contiguous doubles.
    Doubles x = Doubles::ensure(rows);
    if (!x || x.ndim() != 2) throw py::value_error("training rows must be a 2-D numeric array");
    const auto N = x.shape(0), n = x.shape(1);
    // fabs(NaN) <= limit is false, so NaN is refused along with infinities and values beyond float
    // range. For example, 1e39 > 3.4e38 is refused.
    const double limit = std::numeric_limits<float>::max();
    for (py::ssize_t r = 0; r < N; ++r) {
        const double* row = x.data(r, 0);
        for (py::ssize_t c = 0; c < n; ++c) {
            if (std::fabs(row[c]) <= limit) continue;
            char value[40];
            // %.17g prints a double with enough digits to identify it exactly in the message.
            std::snprintf(value, sizeof value, "%.17g", row[c]);
            throw py::value_error("training row " + std::to_string(r) + " holds " + value + " in column " +
                                  std::to_string(c) +
                                  "; Hotelling data needs finite values within float range");
        }
    }
    py::dict h;
    // Only logic_error from the builder becomes ValueError; any other error passes through
    // unchanged.
    try {
        h = qsm_python::hotellingsFromRows(x, probability95, probability99);
    } catch (const std::logic_error& e) {
        throw py::value_error(e.what());
    }
    // A non-finite eigenvalue shows that the decomposition failed, so such a record is never
    // returned.
    const auto eigenvalues = h["eigenvalues"].cast<py::array_t<double>>();
    for (py::ssize_t j = 0; j < eigenvalues.size(); ++j)
        if (!std::isfinite(eigenvalues.data()[j]))
            throw py::value_error("the principal component analysis of the training rows failed");
    return h;
}

py::tuple explain(const PyModel& m, const py::object& x, const py::object& weights) {
    // One row, forced to contiguous float32. Its length is passed on without checking it against
    // the model's column count.
    FloatArray row = FloatArray::ensure(x);
    if (!row || row.ndim() != 1) throw py::value_error("explain takes one row: a 1-D array");
    FloatArray w = FloatArray::ensure(weights);
    if (!w || w.ndim() != 2) throw py::value_error("atom weights must be a 2-D array (columns x atoms)");
    const std::vector<float> values(row.data(), row.data() + row.shape(0));
    std::vector<std::vector<float>> atomWeights;
    const float* weightRows = w.data();
    // Weight row i starts at i * shape(1), which holds because w is C-contiguous. Each row becomes
    // one column's vector of atom weights.
    for (py::ssize_t i = 0; i < w.shape(0); ++i)
        atomWeights.emplace_back(weightRows + i * w.shape(1), weightRows + (i + 1) * w.shape(1));
    std::vector<float> contributions;
    py::object prediction;
    if (m.continuous()) {
        std::pair<float, float> p;
        {
            py::gil_scoped_release release;
            p = m.cont()->runGlowing(values, atomWeights, contributions);
        }
        prediction = py::make_tuple(p.first, p.second);
    } else {
        std::pair<unsigned, std::vector<std::pair<std::string, float>>> p;
        {
            py::gil_scoped_release release;
            p = m.cat()->runGlowing(values, atomWeights, contributions);
        }
        // Scores are copied in the order runGlowing returns them; the category names are dropped.
        py::array_t<float> scores(static_cast<py::ssize_t>(p.second.size()));
        for (std::size_t c = 0; c < p.second.size(); ++c) scores.mutable_at(c) = p.second[c].second;
        prediction = py::make_tuple(static_cast<int>(p.first), scores);
    }
    py::array_t<float> out(static_cast<py::ssize_t>(contributions.size()));
    std::copy(contributions.begin(), contributions.end(), out.mutable_data());
    return py::make_tuple(prediction, out);
}

// Loading: a damaged or foreign model becomes ValueError with the library's
// message.
template <class Load>
std::unique_ptr<PyModel> loadChecked(Load load) {
    // bad_alloc is rethrown untouched so that pybind11 raises MemoryError. Every other
    // std::exception, including the constructor's invalid_argument, becomes ValueError with the
    // same message.
    try {
        return std::make_unique<PyModel>(load());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw py::value_error(e.what());
    }
}

std::unique_ptr<PyModel> loadPath(const std::string& path) {
    return loadChecked([&] { return loadAnyModel(path); });
}

// The bytes are copied into a writable string because fmemopen takes a non-const buffer. Data that
// starts with the four bytes in `magic` is read as a model file; anything else is tried as a
// memory stream.
std::unique_ptr<PyModel> loadBytes(const py::bytes& data) {
    std::string bytes = data;
    const unsigned char magic[4] = {0x07, 0x21, 0x08, 0x28};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0) {
        // Model files are read through a FILE*: a seekable one over the bytes
        // in memory, so unpickling needs no writable folder.
        std::unique_ptr<std::FILE, FileCloser> file(fmemopen(&bytes[0], bytes.size(), "rb"));
        if (!file) throw std::runtime_error("cannot read the model file from memory");
        return loadChecked([&] { return Model::loadModelFile(file.get()); });
    }
    // The stream length is passed to modelFactory as an int, so anything larger is refused first.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw py::value_error("model stream too large");
    std::vector<char> buffer(bytes.begin(), bytes.end());
    return loadChecked([&]() -> std::unique_ptr<Model> {
        // An empty buffer is passed as nullptr with length 0.
        std::unique_ptr<Model> model = Model::modelFactory(buffer.empty() ? nullptr : buffer.data(),
                                                           static_cast<int>(buffer.size()), 1);
        // A null model means the method has no stream form. The message names the method code read
        // from the buffer, and loadChecked turns this error into ValueError.
        if (!model)
            throw std::runtime_error("models of method " +
                                     std::to_string(Model::queryModelStream(buffer.data())) +
                                     " have no memory stream form");
        return model;
    });
}


// Text cells (a sequence of str) as float32, or ValueError naming the first
// cell that is not a number.
py::array_t<float> parseCells(const py::sequence& cells) {
    // Only str cells are parsed. None, numbers and any other non-str cell are reported as missing,
    // with their index.
    const auto n = static_cast<py::ssize_t>(py::len(cells));
    py::array_t<float> out(n);
    float* values = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle cell = cells[i];
        if (!py::isinstance<py::str>(cell))
            throw py::value_error("cell " + std::to_string(i) + " is missing");
        Py_ssize_t length = 0;
        // Returns null with a Python error already set, for example for strings that cannot be
        // encoded in UTF-8; that error is raised as it is.
        const char* text = PyUnicode_AsUTF8AndSize(cell.ptr(), &length);
        if (text == nullptr) throw py::error_already_set();
        // The cell rule of `qsm predict`, so that every entry point accepts the same numbers.
        bool ok;
        try {
            // parseCell writes straight into the output array. It returns false for text that is
            // not a number and throws out_of_range for a magnitude beyond float.
            ok = ::parseCell(text, text + length, values[i]);
        } catch (const std::out_of_range&) {
            throw py::value_error("cell " + std::to_string(i) + ": '" + std::string(text, length) +
                                  "' is beyond the range of a float");
        }
        if (!ok)
            throw py::value_error("cell " + std::to_string(i) + ": '" + std::string(text, length) +
                                  "' is not a number");
    }
    return out;
}

// Numbers as `qsm predict` writes them: %.9g of the float's value.
std::vector<std::string> formatNumbers(const FloatArray& values) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(values.size()));
    const float* v = values.data();
    char text[40];
    // size() counts every element, so an array of any shape is formatted flat, in C order.
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v[i]));
        out.emplace_back(text);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Binding of the qsm model library; use the qsm package rather than this module.";

    // No constructor is bound, so Model objects come only from load, loads and build.
    py::class_<PyModel>(m, "Model")
        .def_property_readonly("name", [](const PyModel& p) { return p.model().getModelName(); })
        .def_property_readonly("long_name", [](const PyModel& p) { return p.model().getModelLongName(); })
        .def_property_readonly("header", [](const PyModel& p) { return p.model().getModelHeader(); })
        .def_property_readonly("description", [](const PyModel& p) { return p.model().getModelDescription(); })
        .def_property_readonly("id", [](const PyModel& p) { return p.model().getModelID(); })
        .def_property_readonly("method", [](const PyModel& p) {
            return Metadata::methodLabel(p.model().getModelMethod());
        })
        .def_property_readonly("method_code", [](const PyModel& p) { return static_cast<int>(p.model().getModelMethod()); })
        .def_property_readonly("kind", [](const PyModel& p) { return p.continuous() ? "continuous" : "categorical"; })
        .def_property_readonly("columns", &PyModel::columns)
        .def_property_readonly("external_descriptors",
                               [](const PyModel& p) { return p.model().getExternalDescriptors(); })
        .def_property_readonly("categories", [](const PyModel& p) -> py::object {
            // Categorical models report their category names; continuous models report None. units
            // and range below do the reverse.
            if (p.continuous()) return py::none();
            return py::cast(p.categories());
        })
        .def_property_readonly("units", [](const PyModel& p) -> py::object {
            if (!p.continuous()) return py::none();
            return py::str(p.cont()->getUnitsAsString());
        })
        .def_property_readonly("range", [](const PyModel& p) -> py::object {
            if (!p.continuous()) return py::none();
            return py::make_tuple(p.cont()->getRange().first, p.cont()->getRange().second);
        })
        .def_property_readonly("has_stream_form",
                               [](const PyModel& p) { return hasStreamForm(p.model().getModelMethod()); })
        .def("describe", [](PyModel& p) { return p.mutableModel().getAsString(); })
        .def("describe_html", [](const PyModel& p) { return p.model().getDescriptionHTML(); })
        .def("metadata_json", [](const PyModel& p) {
            std::ostringstream out;
            printInfo(p.model(), true, out);
            return out.str();
        })
        .def("summary", &summary)
        .def("predict", &predict, py::arg("X"), py::arg("threads") = py::none(), py::arg("domain") = false)
        .def("predict_rows", &predictRows, py::arg("X"))
        .def("explain", &explain, py::arg("x"), py::arg("atom_weights"))
        .def("to_bytes", [](PyModel& p, const std::string& form) {
            std::vector<char> bytes;
            try {
                if (form == "stream")
                    bytes = p.streamBytes();
                else if (form == "file")
                    bytes = p.fileBytes();
                else
                    throw std::invalid_argument("form must be 'stream' or 'file', not '" + form + "'");
            } catch (const std::logic_error& e) {
                throw py::value_error(e.what());
            }
            return py::bytes(bytes.data(), bytes.size());
        }, py::arg("form"));

    m.def("load", &loadPath, py::arg("path"));
    m.def("loads", &loadBytes, py::arg("data"));
    // A Python error raised while reading the dictionary passes through as it is. Cast failures
    // and logic errors from the builder become ValueError.
    m.def("build", [](const std::string& method, const py::dict& fields) {
        try {
            return std::make_unique<PyModel>(qsm_python::buildModel(method, fields));
        } catch (const py::error_already_set&) {
            throw;
        } catch (const py::cast_error& e) {
            throw py::value_error(e.what());
        } catch (const std::logic_error& e) {
            throw py::value_error(e.what());
        }
    }, py::arg("method"), py::arg("fields"));
    m.def("hotellings", &hotellings, py::arg("rows"), py::arg("probability95") = 0.95,
          py::arg("probability99") = 0.99);
    m.def("f_quantile", &fQuantile, py::arg("d1"), py::arg("d2"), py::arg("p"));
    m.def("parse_cells", &parseCells, py::arg("cells"));
    m.def("format_numbers", &formatNumbers, py::arg("values"));
    // The lambda captures nothing, so it converts to the ModelOf function pointer. cast<const
    // PyModel&> throws for any object that is not a qsm._core.Model.
    qsm_python::registerShardIO(m, [](py::handle h) -> const Model& { return h.cast<const PyModel&>().model(); });
    // The code is cast straight to DomainVerdict; these are the int8 codes that predict returns in
    // its verdict array.
    m.def("verdict_name", [](int code) { return std::string(domainVerdictName(static_cast<DomainVerdict>(code))); });
}
