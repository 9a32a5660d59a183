#include "ShardIO.h"

#include <fcntl.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/ByteSource.h"
#include "app/qsm/CsvReader.h"
#include "app/qsm/Output.h"
#include "app/qsm/QsmCommands.h"

namespace py = pybind11;

namespace qsm_python {

namespace {

// An input file opened as `qsm predict` opens it: gzip by name or by its
// first bytes. The descriptor is closed with the source.
class InputFile {
public:
    explicit InputFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            const int error = errno;
            PyErr_SetFromErrnoWithFilename(error == ENOENT ? PyExc_FileNotFoundError : PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        try {
            source_ = decodedInput(std::unique_ptr<ByteSource>(new FdSource(fd_, path)), hasGzipSuffix(path));
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~InputFile() {
        source_.reset();
        ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    ByteSource& source() { return *source_; }

private:
    int fd_ = -1;
    std::unique_ptr<ByteSource> source_;
};

// Runs `work` without the GIL; the library's errors become ValueError naming
// `path`.
template <class Work>
auto withoutGil(const std::string& path, Work work) -> decltype(work()) {
    std::string error;
    {
        py::gil_scoped_release release;
        try {
            return work();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    throw py::value_error(path + ": " + error);
}

// Scores the delimited rows of `input` into `output` as `qsm predict -o`
// does: the output is written to a temporary file of a unique name created in
// its folder and renamed over `output` only when every row was scored, so an
// output is either whole or absent. Returns the rows scored.
std::size_t scoreCsv(py::handle model, const std::string& input, const std::string& output, bool domain,
                     std::size_t firstRowNumber, ModelOf modelOf) {
    const Model& m = modelOf(model);
    if (firstRowNumber < 1) throw py::value_error("first_row must be at least 1");
    InputFile in(input);
    PredictOptions options;
    options.domain = domain;
    options.firstRowNumber = firstRowNumber;
    return withoutGil(input, [&] {
        OutputFile out(output);
        FileSink file(out.file(), output);
        std::size_t rows;
        if (hasGzipSuffix(output)) {
            GzipSink gzip(file);
            rows = predictCsv(m, in.source(), gzip, options);
        } else {
            rows = predictCsv(m, in.source(), file, options);
        }
        out.commit();
        return rows;
    });
}

// The data rows of a delimited file (the records after the header).
std::size_t countRows(const std::string& path) {
    InputFile in(path);
    return withoutGil(path, [&] {
        CsvReader reader(in.source());
        std::string record;
        std::size_t records = 0;
        while (reader.nextRecord(record)) ++records;
        return records == 0 ? 0 : records - 1;
    });
}

// The header's names, split with the separator `qsm predict` would detect.
std::vector<std::string> readHeader(const std::string& path) {
    InputFile in(path);
    return withoutGil(path, [&] {
        CsvReader reader(in.source());
        std::string record;
        if (!reader.nextRecord(record)) throw std::runtime_error("the input is empty: a header row is needed");
        std::vector<std::string> names;
        CsvReader::split(record.data(), record.data() + record.size(), CsvReader::detectDelimiter(record), names,
                         reader.lineNumber());
        for (std::string& name : names) {
            const std::size_t begin = name.find_first_not_of(" \t");
            name = begin == std::string::npos ? std::string()
                                              : name.substr(begin, name.find_last_not_of(" \t") + 1 - begin);
        }
        return names;
    });
}

}  // namespace

void registerShardIO(py::module_& m, ModelOf modelOf) {
    m.def(
        "score_csv",
        [modelOf](py::handle model, const std::string& input, const std::string& output, bool domain,
                  std::size_t firstRow) { return scoreCsv(model, input, output, domain, firstRow, modelOf); },
        py::arg("model"), py::arg("input"), py::arg("output"), py::arg("domain") = false, py::arg("first_row") = 1);
    m.def("count_rows", &countRows, py::arg("path"));
    m.def("read_header", &readHeader, py::arg("path"));
}

}  // namespace qsm_python
