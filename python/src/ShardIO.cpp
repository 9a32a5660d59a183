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
#include "app/qsm/TableReader.h"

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

// How a table is read, as the command's options say it: `delimiter` is
// empty (taken from the header) or one character, "tab", "comma", "semicolon".
TableOptions tableOptions(const std::string& delimiter, bool byPosition, const std::string& idColumn,
                          bool decimalComma, const std::vector<std::string>& missing) {
    TableOptions options;
    if (delimiter == "tab" || delimiter == "\t")
        options.delimiter = '\t';
    else if (delimiter == "comma")
        options.delimiter = ',';
    else if (delimiter == "semicolon")
        options.delimiter = ';';
    else if (delimiter.size() == 1 && delimiter != "\"" && delimiter != "\n" && delimiter != "\r")
        options.delimiter = delimiter[0];
    else if (!delimiter.empty())
        throw py::value_error("a separator is one character (not a quote or a line end), or tab, comma, semicolon");
    options.byPosition = byPosition;
    options.idColumn = idColumn;
    options.decimalComma = decimalComma;
    options.missing = missing;
    return options;
}

// Scores the delimited rows of `input` into `output` as `qsm predict -o`
// does: the output is written to a temporary file of a unique name created in
// its folder and renamed over `output` only when every row was scored, so an
// output is either whole or absent. With `skipBadRows`, bad rows are left out
// and reported in `errors` (written the same way; needed then). Returns the
// rows scored.
std::size_t scoreCsv(py::handle model, const std::string& input, const std::string& output, bool domain,
                     std::size_t firstRowNumber, const TableOptions& table, bool skipBadRows,
                     const std::string& errors, ModelOf modelOf) {
    const Model& m = modelOf(model);
    if (firstRowNumber < 1) throw py::value_error("first_row must be at least 1");
    if (skipBadRows && errors.empty()) throw py::value_error("skipping bad rows needs a file to report them in");
    InputFile in(input);
    PredictOptions options;
    options.domain = domain;
    options.firstRowNumber = firstRowNumber;
    options.delimiter = table.delimiter;
    options.byPosition = table.byPosition;
    options.idColumn = table.idColumn;
    options.decimalComma = table.decimalComma;
    options.missing = table.missing;
    options.skipBadRows = skipBadRows;
    return withoutGil(input, [&] {
        std::unique_ptr<OutputFile> errorsFile;
        std::unique_ptr<FileSink> errorsSink;
        if (skipBadRows) {
            errorsFile.reset(new OutputFile(errors));
            errorsSink.reset(new FileSink(errorsFile->file(), errors));
            options.errors = errorsSink.get();
        }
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
        if (errorsSink) {
            errorsSink->finish();
            errorsFile->commit();
        }
        return rows;
    });
}

// Whether the table names its rows (else they are numbered), by the reader's
// own rule; the reader's errors (missing columns with the names nearest
// them, an order --by-position would misread) become ValueError.
bool tableHasId(py::handle model, const std::string& path, const TableOptions& options, ModelOf modelOf) {
    const Model& m = modelOf(model);
    std::vector<std::string> inputs;
    for (std::size_t c = 0; c < m.getColumnCount(); ++c) inputs.push_back(m.getColumnName(c));
    InputFile in(path);
    return withoutGil(path, [&] {
        CsvReader reader(in.source());
        return TableReader(reader, inputs, options).hasId();
    });
}

// The data rows of a delimited file (the records after the header), as the
// reader numbers them: rows of separators alone take no number.
std::size_t countRows(const std::string& path, const std::string& delimiter) {
    const TableOptions options = tableOptions(delimiter, false, std::string(), false, {});
    InputFile in(path);
    return withoutGil(path, [&] {
        CsvReader reader(in.source());
        std::string record;
        if (!reader.nextRecord(record)) return std::size_t(0);
        reader.setDelimiter(options.delimiter ? options.delimiter : CsvReader::detectDelimiter(record));
        reader.setSkipEmptyRows(true);
        std::size_t records = 0;
        while (reader.nextRecord(record)) ++records;
        return records;
    });
}

// The header's names, split with the separator `qsm predict` would use.
std::vector<std::string> readHeader(const std::string& path, const std::string& delimiter) {
    const TableOptions options = tableOptions(delimiter, false, std::string(), false, {});
    InputFile in(path);
    return withoutGil(path, [&] {
        CsvReader reader(in.source());
        std::string record;
        if (!reader.nextRecord(record)) throw std::runtime_error("the input is empty: a header row is needed");
        std::vector<std::string> names;
        CsvReader::split(record.data(), record.data() + record.size(),
                         options.delimiter ? options.delimiter : CsvReader::detectDelimiter(record), names,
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
    // The reader options of `qsm predict`, by the same names.
    m.def(
        "score_csv",
        [modelOf](py::handle model, const std::string& input, const std::string& output, bool domain,
                  std::size_t firstRow, const std::string& delimiter, bool byPosition, const std::string& idColumn,
                  bool decimalComma, const std::vector<std::string>& missing, bool skipBadRows,
                  const std::string& errors) {
            return scoreCsv(model, input, output, domain, firstRow,
                            tableOptions(delimiter, byPosition, idColumn, decimalComma, missing), skipBadRows, errors,
                            modelOf);
        },
        py::arg("model"), py::arg("input"), py::arg("output"), py::arg("domain") = false, py::arg("first_row") = 1,
        py::arg("delimiter") = "", py::arg("by_position") = false, py::arg("id_column") = "",
        py::arg("decimal_comma") = false, py::arg("missing") = std::vector<std::string>(),
        py::arg("skip_bad_rows") = false, py::arg("errors") = "");
    m.def(
        "table_has_id",
        [modelOf](py::handle model, const std::string& path, const std::string& delimiter, bool byPosition,
                  const std::string& idColumn) {
            return tableHasId(model, path, tableOptions(delimiter, byPosition, idColumn, false, {}), modelOf);
        },
        py::arg("model"), py::arg("path"), py::arg("delimiter") = "", py::arg("by_position") = false,
        py::arg("id_column") = "");
    m.def("count_rows", &countRows, py::arg("path"), py::arg("delimiter") = "");
    m.def("read_header", &readHeader, py::arg("path"), py::arg("delimiter") = "");
}

}  // namespace qsm_python
