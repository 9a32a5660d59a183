#ifndef QSM_APP_QSM_CSVREADER_H
#define QSM_APP_QSM_CSVREADER_H

// Streaming reader of delimited text: one record at a time, read in blocks, so
// large inputs are read in constant memory. Fields may be quoted with double
// quotes ("" inside a quoted field is one quote; quoted fields may hold the
// separator and line ends). Records end with LF, CR LF, or a CR at the very end
// of the input; in an input whose first line ends with a CR alone, every CR
// ends a record. A UTF-8 byte-order mark at the start is skipped, and so are
// blank lines.

#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/ByteSource.h"

class CsvReader {
public:
    // Longest record accepted; a longer one is an error rather than an
    // unbounded allocation.
    static const std::size_t MAX_RECORD_BYTES = 64u << 20;

    explicit CsvReader(ByteSource& in, char delimiter = ',');
    explicit CsvReader(std::istream& in, char delimiter = ',');

    // Reads the raw bytes of the next non-blank record (without its line end)
    // into `record`; false at the end of the input. Throws std::runtime_error for
    // an unterminated quote or an overlong record.
    bool nextRecord(std::string& record);
    // The same, appending the record to `out` instead: a caller gathering
    // records copies each once.
    bool appendRecord(std::string& out);
    // Reads the next record split into fields.
    bool next(std::vector<std::string>& fields);
    // 1-based number of the line on which the last record read started.
    std::size_t lineNumber() const { return recordLine_; }

    // Records of separators and spaces alone (a spreadsheet writes `,,,,` for
    // the rows it once used) are skipped like blank lines; off for the header.
    void setSkipEmptyRows(bool skip) { skipEmptyRows_ = skip; }

    char delimiter() const { return delimiter_; }
    void setDelimiter(char delimiter) { delimiter_ = delimiter; }

    // Most fields a record may have. Every field kept costs a string, so the
    // count, not only the bytes, bounds what one record can take in memory.
    static constexpr std::size_t MAX_FIELDS = 1u << 20;

    // Splits one raw record into fields and returns how many it has. At most
    // `keep` fields are kept in `fields`; the rest are only counted, so a
    // caller that knows how many fields a row must have pays nothing for a row
    // with millions. Throws std::runtime_error naming `line` for an
    // unterminated quote, and for more than MAX_FIELDS fields when `keep` is
    // not smaller than that.
    static std::size_t split(const char* begin, const char* end, char delimiter, std::vector<std::string>& fields,
                             std::size_t line, std::size_t keep = MAX_FIELDS);
    // The separator that splits `record` into the most fields among comma, tab
    // and semicolon; ties go to the comma.
    static char detectDelimiter(const std::string& record);

private:
    bool fill();

    std::unique_ptr<ByteSource> owned_;
    ByteSource& in_;
    char delimiter_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    char lineEnd_ = '\n';
    bool skipEmptyRows_ = false;
    bool atStart_ = true;
    bool ended_ = false;
    std::size_t line_ = 1;
    std::size_t recordLine_ = 0;
};

#endif  // QSM_APP_QSM_CSVREADER_H
