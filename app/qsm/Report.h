#ifndef QSM_APP_QSM_REPORT_H
#define QSM_APP_QSM_REPORT_H

// The model card of `qsm report`: one self-contained HTML page (inline CSS and
// SVG, no script, nothing fetched) that shows what a model is, what it takes,
// how good it was, which inputs matter, where its domain ends, its own HTML
// description and, optionally, rows scored with it.
//
// Every text taken from the model is escaped where the page places it. The
// model's own description is HTML written by the library with the model's names
// inside; it is shown unchanged in a sandboxed frame, so markup in a name can
// neither break the page nor run script, and the page's content security policy
// forbids script and every load from anywhere.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "model/Batch.h"

class Model;

// `text` made safe as HTML content or as a double- or single-quoted attribute value.
std::string htmlEscape(const std::string& text);

// Rows scored for the report, in input order.
struct ReportRows {
    std::vector<std::string> ids;
    std::vector<float> values;            // continuous models: the prediction
    std::vector<float> uncertainties;     // continuous models
    std::vector<std::int32_t> categories; // categorical models: the chosen category
    std::vector<float> topScores;         // categorical models: the chosen category's score
    std::vector<DomainResult> domain;
    std::size_t size() const { return ids.size(); }
};

// Scores a CSV with a header row, matching the model's inputs by column name; a
// first column that is no model input names the rows (else they are numbered).
// Empty cells and "nan" are NaN. Every row goes through the model's batch
// scoring entry point. A missing column, a ragged row or a cell that is not a
// number throws std::runtime_error naming the line and column.
ReportRows scoreRowsForReport(const Model& model, std::istream& csv);

// What a page shows beyond what every model card has.
struct ReportOptions {
    // Tree `forestTree` of a forest model (counted from 1) is drawn; 0 draws none.
    std::size_t forestTree = 0;
};

// Throws std::runtime_error when `options` ask for what the model does not
// have (a forest tree of another kind of model, or past the forest's trees).
void checkReportOptions(const Model& model, const ReportOptions& options);

// The model card. `rows`, when given, adds the scored-rows section. A decision
// tree model's tree or rules, the decision-tree/PLS model's tree and, on
// request, a forest's tree are drawn near the top. Options are checked first:
// nothing is written when they fail.
void writeReport(const Model& model, std::ostream& out, const ReportRows* rows = nullptr,
                 const ReportOptions& options = ReportOptions());

// `qsm report`: scores `inputPath` when it is not empty ("-" reads standard
// input), then writes the page to `outputPath`, or to standard output when it
// is empty. A file is written whole or not at all (through a temporary file).
void writeReportFile(const Model& model, const std::string& outputPath, const std::string& inputPath,
                     const ReportOptions& options = ReportOptions());

// The model's own HTML description alone, in a complete page with a character
// set and a title.
void writeDescriptionPage(const Model& model, std::ostream& out);

#endif  // QSM_APP_QSM_REPORT_H
