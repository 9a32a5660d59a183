#ifndef QSM_APP_QSM_QSMCOMMANDS_H
#define QSM_APP_QSM_QSMCOMMANDS_H

// The subcommands of the `qsm` program, separated from argument parsing so the
// tests can call them. Each throws std::exception with a message for the user.

#include <iosfwd>
#include <memory>
#include <string>

#include "model/Model.h"

// Loads a model kept either as a model file (it starts with the file magic) or
// as a memory stream (anything else). `olderStreamsAsVersion8` reads a stream in
// the older layout (no magic) as format version 8 instead of 7.
std::unique_ptr<Model> loadAnyModel(const std::string& path, bool olderStreamsAsVersion8 = false);

// The metadata record and the input columns, for people or as JSON.
void printInfo(const Model& model, bool json, std::ostream& out);
// getAsString() or getDescriptionHTML().
void printDescription(Model& model, bool html, std::ostream& out);
// Writes `model` to `path` as a model file or as its memory stream bytes.
void convertModel(Model& model, const std::string& path, bool toStream);

struct PredictOptions {
    bool byPosition = false;
    bool progress = false;  // show a progress line on standard error
};
// Scores every row of a CSV input (with a header row) and writes CSV results.
// Returns the number of rows scored.
std::size_t predictCsv(const Model& model, std::istream& in, std::ostream& out, const PredictOptions& options);

#endif  // QSM_APP_QSM_QSMCOMMANDS_H
