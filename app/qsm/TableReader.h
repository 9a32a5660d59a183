#ifndef QSM_APP_QSM_TABLEREADER_H
#define QSM_APP_QSM_TABLEREADER_H

// How `qsm predict`, `qsm report --input` and the Python package read a table
// of model inputs: the header (separator, identifier column, the column of
// each model input) and the cells of each row. One reader, so a table that
// one of them scores, the others score the same way.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/CsvReader.h"

struct TableOptions {
    char delimiter = 0;       // 0: the one that splits the header into most fields
    bool byPosition = false;  // inputs in order instead of by name
    // The identifier column, a header name or a 1-based number; empty: the
    // first non-input column named like an identifier, else the first
    // non-input column (none with byPosition).
    std::string idColumn;
    // Commas are decimal marks (`1,19` is 1.19). When false, they are still
    // read so when every number of the first rows has one and the separator
    // is a semicolon or a tab.
    bool decimalComma = false;
    // Texts read as missing values, besides the empty cell and "nan".
    std::vector<std::string> missing;
};

// Where a field of a record lies.
struct CellText {
    const char* begin;
    const char* end;
    std::string text() const { return std::string(begin, end); }
};

// A row that cannot be read: its line, the column concerned (empty for the
// whole row) and why.
class RowError : public std::runtime_error {
public:
    RowError(std::size_t line, std::string column, std::string reason);
    std::size_t line;
    std::string column;
    std::string reason;
};

class TableReader {
public:
    // Reads the header from `reader` and sets its separator. Throws
    // std::runtime_error when the header cannot give the model's inputs,
    // naming every missing input with the closest header name.
    TableReader(CsvReader& reader, const std::vector<std::string>& inputs, const TableOptions& options);

    const std::vector<std::string>& header() const { return header_; }
    char delimiter() const { return delimiter_; }
    bool hasId() const { return hasId_; }
    // The heading of the identifier in results: the column's name, or "id".
    std::string idHeading() const;
    bool decimalComma() const { return decimalComma_; }

    // Splits a record into `cells`, keeping as many as the header has;
    // `scratch` holds unquoted fields. Returns the field count.
    std::size_t split(const char* begin, const char* end, std::vector<CellText>& cells,
                      std::vector<std::string>& scratch, std::size_t line) const;
    // The model inputs of a split row into x; throws RowError for a ragged row
    // or a cell that is not a number.
    void readInputs(const std::vector<CellText>& cells, std::size_t count, std::size_t line, float* x) const;
    // The row's identifier; `number` (from 1) when the table has none.
    std::string id(const std::vector<CellText>& cells, std::size_t number) const;

    // Looks at the input cells of the first rows: when commas are not yet
    // decimal marks, the separator is a semicolon or a tab, and every number
    // among them has a decimal comma (at least one does, none has a point),
    // commas become decimal marks and true is returned.
    bool detectDecimalComma(const std::vector<std::vector<CellText>>& rows);

private:
    void mapColumns(const std::vector<std::string>& inputs, const TableOptions& options);
    bool isMissing(const char* begin, const char* end) const;
    // 0 read, 1 not a number, 2 beyond the float range.
    int readCell(const char* begin, const char* end, float& value) const;

    std::vector<std::string> header_;
    std::vector<std::size_t> columns_;  // columns_[c]: the field of model input c
    bool hasId_ = false;
    std::size_t idColumn_ = 0;
    char delimiter_ = ',';
    bool decimalComma_ = false;
    std::vector<std::string> missing_;
};

// The header name closest to `wanted` (the same but for case, spaces and
// punctuation, else at most a few letters apart), or empty.
std::string closestName(const std::string& wanted, const std::vector<std::string>& names);

#endif  // QSM_APP_QSM_TABLEREADER_H
