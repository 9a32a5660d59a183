/*
 * Reads delimited records from a ByteSource through a 1 MiB buffer and splits them into fields. On
 * its first call appendRecord looks at the start of the input, then collects bytes up to a line
 * end outside quotes, so a quoted field may span lines. fill compacts the buffer and reads more
 * whenever it runs dry. split turns one record into fields and handles doubled quotes, and
 * detectDelimiter picks the separator from a sample record. line_ counts the line ends read, and
 * recordLine_ holds its value where the current record began, which error messages cite.
 */
#include "app/qsm/CsvReader.h"

#include <algorithm>
#include <cstring>

namespace {

const std::size_t BUFFER_BYTES = 1u << 20;

std::runtime_error unterminatedQuote(std::size_t line) {
    return std::runtime_error("line " + std::to_string(line) + ": unterminated quote");
}

}  // namespace

CsvReader::CsvReader(ByteSource& in, char delimiter) : in_(in), delimiter_(delimiter), buffer_(BUFFER_BYTES) {}

// The istream is wrapped in an IstreamSource that the reader owns, and in_ refers to that wrapper.
CsvReader::CsvReader(std::istream& in, char delimiter)
    : owned_(new IstreamSource(in)), in_(*owned_), delimiter_(delimiter), buffer_(BUFFER_BYTES) {}

bool CsvReader::fill() {
    if (ended_) return false;
    // Unread bytes move to the front before reading, so all the space after them is free for the
    // source.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t n = in_.read(buffer_.data() + end_, buffer_.size() - end_);
    // After a read returns 0, fill no longer asks the source.
    if (n == 0) ended_ = true;
    end_ += n;
    return n > 0;
}

bool CsvReader::nextRecord(std::string& record) {
    record.clear();
    return appendRecord(record);
}

bool CsvReader::appendRecord(std::string& record) {
    const std::size_t from = record.size();
    if (atStart_) {
        atStart_ = false;
        // Up to three bytes are gathered first so the three-byte mark test below works even when
        // the source returns bytes one at a time.
        while (end_ - begin_ < 3 && fill()) {
        }
        if (end_ - begin_ >= 3 && std::memcmp(buffer_.data() + begin_, "\xEF\xBB\xBF", 3) == 0) begin_ += 3;
        // Files saved with CR alone ending lines (older Mac programs) hold no
        // LF before their first CR: such a file's lines end at each CR.
        const char* first = buffer_.data() + begin_;
        const char* cr = static_cast<const char*>(std::memchr(first, '\r', end_ - begin_));
        // The byte after the CR must already be in the buffer: for "a\rb\r" the CR is followed by
        // 'b' with no earlier LF, so each CR ends a line, while a CR LF keeps LF endings.
        if (cr && !std::memchr(first, '\n', cr - first) && cr + 1 != buffer_.data() + end_ && cr[1] != '\n')
            lineEnd_ = '\r';
    }
    for (;;) {
        // Each pass restarts from from, which drops a row that was skipped as empty.
        record.resize(from);
        // False only when no byte is left before a record starts.
        if (begin_ == end_ && !fill()) return false;
        recordLine_ = line_;
        bool quoted = false;
        bool complete = false;
        while (!complete) {
            // Input ending inside quotes is an error; outside quotes the last record needs no line
            // end.
            if (begin_ == end_ && !fill()) {
                if (quoted) throw unterminatedQuote(recordLine_);
                break;
            }
            const char* start = buffer_.data() + begin_;
            const char* stop = buffer_.data() + end_;
            const char* p = start;
            if (!quoted) {
                // The usual record: no quote before its line end.
                const char* newline = static_cast<const char*>(std::memchr(p, lineEnd_, stop - p));
                const char* limit = newline ? newline : stop;
                if (!std::memchr(p, '"', limit - p)) {
                    p = limit;
                    if (newline) {
                        ++line_;
                        complete = true;
                    }
                }
            }
            if (!complete && p != stop) {
                for (; p != stop; ++p) {
                    if (*p == '"') {
                        // Each quote toggles the state, so a doubled quote leaves it unchanged;
                        // only a line end outside quotes ends the record, but every line end is
                        // counted in line_.
                        quoted = !quoted;
                    } else if (*p == lineEnd_) {
                        ++line_;
                        if (!quoted) {
                            complete = true;
                            break;
                        }
                    }
                }
            }
            record.append(start, p);
            // The line end is consumed, not stored in the record.
            begin_ = static_cast<std::size_t>(p - buffer_.data()) + (complete ? 1 : 0);
            // The limit applies to the bytes this call appended and is checked after each buffer's
            // worth.
            if (record.size() - from > MAX_RECORD_BYTES)
                throw std::runtime_error("line " + std::to_string(recordLine_) + ": record longer than " +
                                         std::to_string(MAX_RECORD_BYTES) + " bytes");
        }
        // A CR before the LF is dropped, as is one right before the end of the input.
        if (record.size() > from && record.back() == '\r') record.pop_back();
        // With skipEmptyRows_ set, a row of only delimiters, spaces and tabs is skipped; a row
        // with no bytes at all is always skipped.
        if (skipEmptyRows_ &&
            record.find_first_not_of(std::string{delimiter_, ' ', '\t'}, from) == std::string::npos)
            continue;
        if (record.size() > from) return true;
    }
}

bool CsvReader::next(std::vector<std::string>& fields) {
    std::string record;
    if (!nextRecord(record)) {
        // At the end fields is emptied so old fields are not taken for a record.
        fields.clear();
        return false;
    }
    split(record.data(), record.data() + record.size(), delimiter_, fields, recordLine_);
    return true;
}

std::size_t CsvReader::split(const char* begin, const char* end, char delimiter, std::vector<std::string>& fields,
                             std::size_t line, std::size_t keep) {
    // keep caps how many fields are stored: with keep at or above MAX_FIELDS, more fields than
    // that is an error, while a smaller keep only counts the extra fields.
    const bool bounded = keep >= MAX_FIELDS;
    if (bounded) keep = MAX_FIELDS;
    std::size_t count = 0;
    // The next field to fill, or null past the ones kept.
    auto field = [&]() -> std::string* {
        if (count == keep) {
            if (bounded)
                throw std::runtime_error("line " + std::to_string(line) + ": more than " +
                                         std::to_string(MAX_FIELDS) + " fields");
            ++count;
            return nullptr;
        }
        if (count > keep) {
            ++count;
            return nullptr;
        }
        // Strings already in fields are reused and cleared, so their storage carries over between
        // records.
        if (count == fields.size()) fields.emplace_back();
        std::string& f = fields[count++];
        f.clear();
        return &f;
    };
    // Without quotes, "a,,b" gives "a", "" and "b", and a trailing delimiter adds a last empty
    // field.
    if (!std::memchr(begin, '"', static_cast<std::size_t>(end - begin))) {
        // The usual record: no quotes, fields are the runs between separators.
        for (const char* p = begin;;) {
            const char* stop = static_cast<const char*>(std::memchr(p, delimiter, static_cast<std::size_t>(end - p)));
            if (std::string* f = field()) f->assign(p, stop ? stop : end);
            if (!stop) break;
            p = stop + 1;
        }
        // fields shrinks to the stored count while the return counts every field: "a,b,c" with
        // keep 2 stores two and returns 3.
        fields.resize(std::min(count, keep));
        return count;
    }
    // Quotes may open and close anywhere in a field: a"b,c"d gives the single field ab,cd, and a
    // doubled quote inside quotes gives one quote.
    std::string* current = field();
    bool quoted = false;  // inside a quoted part of a field
    for (const char* p = begin; p != end; ++p) {
        const char ch = *p;
        if (quoted) {
            if (ch == '"') {
                if (p + 1 != end && p[1] == '"') {
                    if (current) current->push_back('"');
                    ++p;
                } else {
                    quoted = false;
                }
            } else if (current) {
                current->push_back(ch);
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == delimiter) {
            current = field();
        } else if (current) {
            current->push_back(ch);
        }
    }
    // An open quote at the end of the record is an error reported with the given line.
    if (quoted) throw unterminatedQuote(line);
    fields.resize(std::min(count, keep));
    return count;
}

char CsvReader::detectDelimiter(const std::string& record) {
    const char candidates[] = {',', '\t', ';'};
    std::size_t counts[3] = {0, 0, 0};
    bool quoted = false;
    for (char ch : record) {
        if (ch == '"') quoted = !quoted;
        if (quoted) continue;
        for (int i = 0; i < 3; ++i)
            if (ch == candidates[i]) ++counts[i];
    }
    // The most frequent candidate outside quotes wins, and ties go to the earlier one, so a record
    // with none gives a comma; in a;b;c,d the two semicolons beat one comma.
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (counts[i] > counts[best]) best = i;
    return candidates[best];
}
