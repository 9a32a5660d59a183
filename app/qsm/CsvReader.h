#ifndef QSM_APP_QSM_CSVREADER_H
#define QSM_APP_QSM_CSVREADER_H

// Streaming reader of comma-separated text: one record at a time, so large
// inputs are read in constant memory. Fields may be quoted with double quotes
// ("" inside a quoted field is one quote; quoted fields may hold commas and line
// ends). Records end with LF or CR LF.

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

class CsvReader {
public:
    // Longest record accepted; a longer one is an error rather than an
    // unbounded allocation.
    static const std::size_t MAX_RECORD_BYTES = 64u << 20;

    explicit CsvReader(std::istream& in) : in_(in) {}

    // Reads the next record into `fields`; false at the end of the input. Throws
    // std::runtime_error for an unterminated quote or an overlong record.
    bool next(std::vector<std::string>& fields);
    // 1-based number of the line on which the last record read started.
    std::size_t lineNumber() const { return recordLine_; }

private:
    std::istream& in_;
    std::size_t line_ = 1;
    std::size_t recordLine_ = 0;
};

#endif  // QSM_APP_QSM_CSVREADER_H
