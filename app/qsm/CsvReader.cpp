#include "app/qsm/CsvReader.h"

bool CsvReader::next(std::vector<std::string>& fields) {
    fields.clear();
    std::streambuf* buf = in_.rdbuf();
    int c = buf->sgetc();
    if (c == std::char_traits<char>::eof()) return false;
    recordLine_ = line_;
    std::string field;
    std::size_t bytes = 0;
    bool quoted = false;      // inside a quoted part of a field
    for (;;) {
        c = buf->sbumpc();
        if (++bytes > MAX_RECORD_BYTES)
            throw std::runtime_error("line " + std::to_string(recordLine_) + ": record longer than " +
                                     std::to_string(MAX_RECORD_BYTES) + " bytes");
        if (c == std::char_traits<char>::eof()) {
            if (quoted) throw std::runtime_error("line " + std::to_string(recordLine_) + ": unterminated quote");
            fields.push_back(std::move(field));
            return true;
        }
        const char ch = static_cast<char>(c);
        if (quoted) {
            if (ch == '"') {
                if (buf->sgetc() == '"') {
                    buf->sbumpc();
                    field.push_back('"');
                } else {
                    quoted = false;
                }
            } else {
                if (ch == '\n') ++line_;
                field.push_back(ch);
            }
            continue;
        }
        if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (ch == '\n') {
            ++line_;
            if (!field.empty() && field.back() == '\r') field.pop_back();
            fields.push_back(std::move(field));
            return true;
        } else {
            field.push_back(ch);
        }
    }
}
