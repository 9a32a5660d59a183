#ifndef QSM_APP_QSM_QSMCOMMANDS_H
#define QSM_APP_QSM_QSMCOMMANDS_H

// The subcommands of the `qsm` program, separated from argument parsing so the
// tests can call them. Each throws std::exception with a message for the user.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "app/qsm/ByteSource.h"
#include "app/qsm/Output.h"
#include "model/Model.h"

// Loads a model kept either as a model file (it starts with the file magic) or
// as a memory stream (anything else). `olderStreamsAsVersion8` reads a stream in
// the older layout (no magic) as format version 8 instead of 7. A model that is
// not a model file on disk is read into memory, at most `maxBytes` of it (a
// memory stream is at most INT32_MAX bytes long, and so is anything read here).
// Errors name the path, the library's words and the cause: "PATH: Unable to
// open file: <why>" (missing, unreadable, a folder), "PATH: Invalid file: the
// file is empty", "PATH: Invalid file: this looks like a CSV table, not a
// model file", else "PATH: " and the library's message.
std::unique_ptr<Model> loadAnyModel(const std::string& path, bool olderStreamsAsVersion8 = false,
                                    std::size_t maxBytes = INT32_MAX);

// The metadata record and the input columns, for people or as JSON.
void printInfo(const Model& model, bool json, std::ostream& out);
// getAsString() or getDescriptionHTML().
void printDescription(Model& model, bool html, std::ostream& out);
// Writes `model` to `path` as a model file or as its memory stream bytes.
void convertModel(Model& model, const std::string& path, bool toStream);

struct PredictOptions {
    bool byPosition = false;
    // The identifier column: a header name or a 1-based column number; empty
    // for the default (the first column when it is not a model input; with
    // byPosition, none: the header must hold exactly the inputs).
    std::string idColumn;
    char delimiter = 0;        // the input's separator; 0: taken from the header
    char outputDelimiter = 0;  // 0: the input's separator; see canSeparateResults()
    bool domain = false;       // add the T² statistic, its limits and the verdict
    unsigned threads = 1;      // scoring threads
    std::size_t blockRows = 1024;  // rows scored together; results do not depend on it
    bool progress = false;     // show a progress line on standard error
    bool decimalComma = false;          // commas are decimal marks (else detected; see TableOptions)
    std::vector<std::string> missing;   // texts read as missing values, besides "" and "nan"
    // A bad row (ragged, a cell that is not a number, one the model refuses)
    // is skipped and reported instead of stopping the run.
    bool skipBadRows = false;
    // Where skipped rows are reported, as `line,column,reason` rows under a
    // header; null: on `notes`.
    ByteSink* errors = nullptr;
    // Notes for the user (decimal commas taken from the rows, skipped rows);
    // null: none.
    std::ostream* notes = nullptr;
    // Number given to the first row when the input has no identifier column
    // (a shard of a larger input continues its numbering).
    std::size_t firstRowNumber = 1;
};
// Scores every row of a delimited input (with a header row) and writes
// delimited results. Returns the number of rows scored. Bad input throws
// std::runtime_error naming the first bad row in input order (unless
// skipBadRows); nothing is written before the first row is scored.
std::size_t predictCsv(const Model& model, ByteSource& in, ByteSink& out, const PredictOptions& options);
std::size_t predictCsv(const Model& model, std::istream& in, std::ostream& out, const PredictOptions& options);

// Whether `c` can separate the fields of the results: not a character of a
// number as written ("-1.5e+07", "nan", "inf"), of the words the output writes
// unquoted (its column names and verdicts), a letter or digit at all, a quote
// or a line end. Identifiers and category names are quoted when they hold it.
bool canSeparateResults(char c);

// Formats a number as printf's "%.9g" does in the C locale, whatever the
// process locale.
std::string formatNumber(double value);
// Reads a cell as a float: an optional sign, digits with an optional point and
// an optional exponent, surrounding spaces ignored; empty and "nan" (any case)
// are NaN. False for anything else; throws std::out_of_range for a number beyond
// the float range.
bool parseCell(const char* begin, const char* end, float& value);

#endif  // QSM_APP_QSM_QSMCOMMANDS_H
