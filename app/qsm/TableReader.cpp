/*
 * Reads a delimited table whose header row is matched against a model's input names, turning each
 * record into one float per input plus a row identifier. The constructor consumes the header
 * record, settles the delimiter and calls mapColumns, which fills `columns_` (model input to
 * header position) and picks `idColumn_`. After that, `split` cuts a record into cells,
 * `detectDecimalComma` may switch `decimalComma_` on from sample rows, and `readInputs` and `id`
 * read a split row. Since `readCell` consults `decimalComma_`, detection affects only cells read
 * after it. Failures carry the line and column through RowError, with hints built from
 * closestName, a UTF-8 check, decimal commas and common missing-value texts.
 */
#include "app/qsm/TableReader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "app/qsm/QsmCommands.h"

namespace {

// Only spaces and tabs are stripped, at both ends: "  a b\t" gives "a b", and an all-blank text
// gives the empty string.
std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// Each byte goes through unsigned char so that bytes at or above 0x80 never reach tolower as
// negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Letters and digits only, in lower case: `Log P`, `log_p` and `LogP` agree.
std::string folded(const std::string& text) {
    // Bytes at or above 0x80 are kept, so a name written only in non-ASCII letters does not fold
    // to nothing; for example "Log P" gives "logp".
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Levenshtein distance kept in a single row of length |b|+1: "logp" against "lgp" is 1, one
// deletion.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` holds the previous row's value at j-1, which is overwritten before the
        // substitution cost needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The three terms are deletion, insertion and substitution. A substitution is free
            // when the two bytes match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Whether a column name reads as naming the rows: id, name, compound or
// smiles, alone or as a word of the name (`Compound ID`, `mol_name`).
bool namesRows(const std::string& name) {
    // Only whole words count: "Compound ID" splits into "compound" and "id" and matches, while
    // "identifier" is one word and does not.
    const std::string text = lower(name);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
        const std::string word = text.substr(i, j - i);
        if (word == "id" || word == "name" || word == "compound" || word == "smiles") return true;
        i = j;
    }
    return false;
}

// The position of the first byte that is not UTF-8 in `text`, or npos.
std::size_t invalidUtf8(const std::string& text) {
    // The lead byte sets the sequence length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4). Any
    // other lead byte, a truncated tail or a following byte that is not 10xxxxxx reports the lead
    // byte's position. For example, a lone 0xE9 followed by ASCII text stops at the 0xE9.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return i;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return i;
        i += n;
    }
    return std::string::npos;
}

// Resolves --id-column: a header name, else a 1-based column number.
std::size_t findIdColumn(const std::vector<std::string>& header, const std::string& wanted) {
    // An exact header name wins first, so a column literally named "2" beats column number 2.
    // Numbers are limited to nine digits, so stoul cannot exceed a 32-bit unsigned long. Example:
    // "3" with five columns gives index 2.
    const std::string name = trimmed(wanted);
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
        const std::size_t number = std::stoul(name);
        if (number >= 1 && number <= header.size()) return number - 1;
    }
    std::string message = "--id-column " + wanted + ": no such column in the header (" +
                          std::to_string(header.size()) + " columns)";
    // The suggestion is looked up among every header name.
    const std::string near = closestName(name, header);
    if (!near.empty()) message += "; did you mean '" + near + "'?";
    throw std::runtime_error(message);
}

// Texts that spreadsheets and data-frame libraries write for a missing value.
bool looksMissing(const std::string& text) {
    // These texts are used only to add a hint to an error. A cell reads as missing only if its
    // text was passed in through the options. Matching ignores case, so "N/A" matches "n/a".
    static const char* const kTexts[] = {"na", "n/a", "#n/a", "-", "--", "null", "none", "?", "missing", "nd", "n.d."};
    const std::string key = lower(text);
    for (const char* t : kTexts)
        if (key == t) return true;
    return false;
}

// Spaces and tabs only, the same set that `trimmed` strips.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

RowError::RowError(std::size_t line_, std::string column_, std::string reason_)
    : std::runtime_error("line " + std::to_string(line_) + (column_.empty() ? "" : ", column '" + column_ + "'") +
                         ": " + reason_),
      line(line_),
      column(std::move(column_)),
      reason(std::move(reason_)) {}

// Three passes, each skipping `wanted` itself: a match ignoring case, then a match after folding,
// then the nearest folded name within a small edit distance. The result is the empty string when
// nothing qualifies.
std::string closestName(const std::string& wanted, const std::vector<std::string>& names) {
    const std::string key = folded(wanted);
    for (const std::string& name : names)
        if (name != wanted && lower(name) == lower(wanted)) return name;
    for (const std::string& name : names)
        if (name != wanted && !key.empty() && folded(name) == key) return name;
    // A few letters apart: a typing slip, not another name.
    const std::size_t allowed = key.size() < 2 ? 0 : std::max<std::size_t>(1, std::min<std::size_t>(2, key.size() / 3));
    std::string best;
    std::size_t bestDistance = allowed + 1;
    for (const std::string& name : names) {
        if (name == wanted || folded(name).empty()) continue;
        const std::size_t d = editDistance(key, folded(name));
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

// The first record is the header, so an input without any record is refused before anything else
// is read.
TableReader::TableReader(CsvReader& reader, const std::vector<std::string>& inputs, const TableOptions& options)
    : decimalComma_(options.decimalComma) {
    std::string record;
    if (!reader.nextRecord(record)) throw std::runtime_error("the input is empty: a header row is needed");
    // An explicit delimiter from the options is used as given. Otherwise it is guessed from the
    // header record alone.
    delimiter_ = options.delimiter ? options.delimiter : CsvReader::detectDelimiter(record);
    if (decimalComma_ && delimiter_ == ',')
        throw std::runtime_error(
            "--decimal-comma needs a separator other than the comma (a semicolon or a tab): with commas "
            "separating the fields, '1,19' is two cells");
    reader.setDelimiter(delimiter_);
    // Empty rows are skipped only after the header, so the header must be the very first record.
    reader.setSkipEmptyRows(true);
    // The reader's line number is passed along so that errors in quoted header fields name the
    // right line.
    CsvReader::split(record.data(), record.data() + record.size(), delimiter_, header_, reader.lineNumber());
    for (std::string& name : header_) name = trimmed(name);
    // Missing-value texts are trimmed because `readCell` trims cells before comparing them
    // exactly.
    for (const std::string& text : options.missing) missing_.push_back(trimmed(text));
    mapColumns(inputs, options);
}

// On return, `columns_[c]` is the header position feeding model input c. `hasId_` and `idColumn_`
// are set when an identifier column exists.
void TableReader::mapColumns(const std::vector<std::string>& inputs, const TableOptions& options) {
    const std::vector<std::string>& header = header_;
    const std::size_t n = inputs.size();
    columns_.assign(n, 0);
    const bool idAsked = !options.idColumn.empty();
    if (idAsked) {
        hasId_ = true;
        idColumn_ = findIdColumn(header, options.idColumn);
    }
    if (options.byPosition) {
        // Inputs in order, from every column but the identifier. Only
        // --id-column makes a column the identifier: a guess from the column
        // count cannot tell a leading name from a trailing extra column, and a
        // wrong guess shifts every value.
        const std::size_t others = header.size() - (idAsked ? 1 : 0);
        if (others != n) {
            if (idAsked)
                throw std::runtime_error("the header has " + std::to_string(others) +
                                         " columns besides the identifier; the model needs " + std::to_string(n) +
                                         " inputs");
            throw std::runtime_error("the header has " + std::to_string(header.size()) +
                                     " columns; with --by-position it must hold exactly the model's " +
                                     std::to_string(n) +
                                     " inputs: add --id-column to name an identifier column, and remove any "
                                     "other column");
        }
        // Columns are assigned to inputs left to right, stepping over the identifier column only.
        std::size_t next = 0;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (hasId_ && i == idColumn_) continue;
            columns_[next++] = i;
        }
        // A header that names every input, in another order, would feed each
        // input another's values: the names say what the columns are.
        std::vector<std::string> named, wanted(inputs);
        // When the chosen columns carry exactly the inputs' names but in another order, the run is
        // refused. Example: header "b,a" for inputs "a,b" reports that column 1 ('b') would be
        // input 1 ('a').
        bool sameOrder = true;
        std::size_t firstMoved = 0;
        for (std::size_t c = 0; c < n; ++c) {
            named.push_back(header[columns_[c]]);
            if (sameOrder && named.back() != inputs[c]) {
                sameOrder = false;
                firstMoved = c;
            }
        }
        std::sort(named.begin(), named.end());
        std::sort(wanted.begin(), wanted.end());
        if (!sameOrder && named == wanted)
            throw std::runtime_error("with --by-position, column " + std::to_string(columns_[firstMoved] + 1) +
                                     " ('" + header[columns_[firstMoved]] + "') would be model input " +
                                     std::to_string(firstMoved + 1) + " ('" + inputs[firstMoved] +
                                     "'): the header names the model's inputs in another order; leave out "
                                     "--by-position to match the columns by name");
        return;
    }
    // Name matching is exact, with case and spacing as written after trimming.
    std::unordered_map<std::string, std::size_t> inputIndex;
    for (std::size_t c = 0; c < n; ++c) inputIndex.emplace(inputs[c], c);
    std::unordered_map<std::string, std::size_t> headerIndex;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // A repeated header name is refused only when it is a model input. Repeated non-input
        // names are tolerated, and `emplace` keeps the first position.
        const auto placed = headerIndex.emplace(header[i], i);
        if (!placed.second && inputIndex.count(header[i]))
            throw std::runtime_error("column '" + header[i] + "' appears twice in the header (columns " +
                                     std::to_string(placed.first->second + 1) + " and " + std::to_string(i + 1) +
                                     "): the model input is ambiguous; rename one, or use --by-position");
    }
    // Suggestions come only from names that are not already inputs, so a hint never points at a
    // column that is in use.
    std::vector<std::string> spare;  // header names that are no model input
    for (const std::string& name : header)
        if (!inputIndex.count(name)) spare.push_back(name);
    std::vector<std::string> missing;
    for (std::size_t c = 0; c < n; ++c) {
        const auto found = headerIndex.find(inputs[c]);
        if (found == headerIndex.end()) {
            // Every absent input is gathered first, so one error lists them all.
            std::string item = "'" + inputs[c] + "' (model input " + std::to_string(c + 1);
            const std::string near = closestName(inputs[c], spare);
            if (!near.empty()) item += "; the header has '" + near + "'";
            missing.push_back(item + ")");
            continue;
        }
        columns_[c] = found->second;
    }
    if (!missing.empty()) {
        std::string message = missing.size() == 1 ? "column " : std::to_string(missing.size()) + " columns ";
        for (std::size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + missing[i];
        message += missing.size() == 1 ? " is missing from the header" : " are missing from the header";
        // The UTF-8 check runs only once something is missing, and it reports just the first
        // offending column.
        for (std::size_t i = 0; i < header.size(); ++i) {
            const std::size_t bad = invalidUtf8(header[i]);
            if (bad == std::string::npos) continue;
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(header[i][bad]));
            message += "; the header is not UTF-8 (byte " + std::string(byte) + " in column " +
                       std::to_string(i + 1) +
                       ", as a legacy 8-bit encoding writes accents): save the table as UTF-8 and try again";
            break;
        }
        // A one-column header that matches none of several inputs usually means the wrong
        // separator was detected.
        if (missing.size() == n && header.size() == 1 && n > 1)
            message += "; the header is one column: give the separator with --delimiter";
        throw std::runtime_error(message);
    }
    // When every column is a model input, no identifier is chosen and `id` numbers the rows.
    if (!idAsked) {
        // The identifier: the first non-input column named like one, then an
        // unnamed one (an index a data-frame library wrote), else the first
        // non-input column.
        std::size_t named = header.size(), unnamed = header.size(), other = header.size();
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (inputIndex.count(header[i])) continue;
            if (namesRows(header[i]) && named == header.size()) named = i;
            if (header[i].empty() && unnamed == header.size()) unnamed = i;
            if (other == header.size()) other = i;
        }
        // Example: in the header ",Compound ID,logp" with input logp, "Compound ID" (position 1)
        // is chosen over the unnamed position 0.
        const std::size_t chosen = named < header.size() ? named : unnamed < header.size() ? unnamed : other;
        if (chosen < header.size()) {
            hasId_ = true;
            idColumn_ = chosen;
        }
    }
}

std::string TableReader::idHeading() const {
    // This falls back to "id" both without an identifier column and when that column's heading is
    // empty.
    return hasId_ && !header_[idColumn_].empty() ? header_[idColumn_] : std::string("id");
}

// Without quotes, cells point straight into the record and nothing is copied. Fields past the
// header's count are counted but not stored, so the returned count exposes ragged rows. With
// quotes, cells point into `scratch`, so they stay valid only until `scratch` is next filled.
std::size_t TableReader::split(const char* begin, const char* end, std::vector<CellText>& cells,
                               std::vector<std::string>& scratch, std::size_t line) const {
    cells.clear();
    const std::size_t keep = header_.size();
    if (!std::memchr(begin, '"', static_cast<std::size_t>(end - begin))) {
        std::size_t count = 0;
        for (const char* p = begin;;) {
            const char* stop = static_cast<const char*>(std::memchr(p, delimiter_, static_cast<std::size_t>(end - p)));
            if (count++ < keep) cells.push_back({p, stop ? stop : end});
            if (!stop) return count;
            p = stop + 1;
        }
    }
    const std::size_t count = CsvReader::split(begin, end, delimiter_, scratch, line, keep);
    for (const std::string& f : scratch) cells.push_back({f.data(), f.data() + f.size()});
    return count;
}

// The comparison is byte for byte and case-sensitive against the trimmed user texts.
bool TableReader::isMissing(const char* begin, const char* end) const {
    const std::size_t size = static_cast<std::size_t>(end - begin);
    for (const std::string& text : missing_)
        if (text.size() == size && std::memcmp(text.data(), begin, size) == 0) return true;
    return false;
}

// Returns 0 for a number or a missing value (NaN), 1 for text that is not a number, and 2 when
// parseCell throws std::out_of_range.
int TableReader::readCell(const char* begin, const char* end, float& value) const {
    while (begin != end && isSpace(*begin)) ++begin;
    while (end != begin && isSpace(end[-1])) --end;
    if (isMissing(begin, end)) {
        value = std::numeric_limits<float>::quiet_NaN();
        return 0;
    }
    try {
        if (!decimalComma_) return parseCell(begin, end, value) ? 0 : 1;
        // With decimal commas a point is no decimal mark (it is a thousands
        // separator there): read as such it would give a value a thousand
        // times off.
        if (std::memchr(begin, '.', static_cast<std::size_t>(end - begin))) return 1;
        // Cells under 64 bytes are converted in a stack buffer, so "1,19" becomes "1.19" without
        // allocating. Longer cells take the std::string path.
        char text[64];
        const std::size_t size = static_cast<std::size_t>(end - begin);
        if (size >= sizeof text) {
            std::string dotted(begin, end);
            std::replace(dotted.begin(), dotted.end(), ',', '.');
            return parseCell(dotted.data(), dotted.data() + dotted.size(), value) ? 0 : 1;
        }
        std::memcpy(text, begin, size);
        std::replace(text, text + size, ',', '.');
        return parseCell(text, text + size, value) ? 0 : 1;
    } catch (const std::out_of_range&) {
        return 2;
    }
}

// `count` must be the field count from `split`, and `x` must hold one float per model input. The
// first failing cell throws, after a hint has been chosen for it.
void TableReader::readInputs(const std::vector<CellText>& cells, std::size_t count, std::size_t line,
                             float* x) const {
    if (count != header_.size())
        throw RowError(line, std::string(),
                       std::to_string(count) + " fields; the header has " + std::to_string(header_.size()));
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const CellText& cell = cells[columns_[c]];
        const int status = readCell(cell.begin, cell.end, x[c]);
        if (status == 0) continue;
        const std::string& column = header_[columns_[c]];
        if (status == 2) throw RowError(line, column, "'" + cell.text() + "' is beyond the range of a float");
        std::string reason = "'" + cell.text() + "' is not a number";
        const std::string text = trimmed(cell.text());
        float ignored;
        bool commaNumber = false;
        // A cell that parses once its commas become points, or that overflows doing so, suggests
        // --decimal-comma. Example: with a semicolon separator, "1,19" gets that hint.
        if (!decimalComma_ && text.find(',') != std::string::npos) {
            std::string dotted = text;
            std::replace(dotted.begin(), dotted.end(), ',', '.');
            try {
                commaNumber = parseCell(dotted.data(), dotted.data() + dotted.size(), ignored);
            } catch (const std::out_of_range&) {
                commaNumber = true;
            }
        }
        // At most one hint is added: the decimal-comma one first, then the
        // point-under-decimal-comma one, then the missing-value one.
        if (commaNumber)
            reason += "; --decimal-comma reads decimal commas";
        else if (decimalComma_ && text.find('.') != std::string::npos)
            reason += " (with decimal commas, a point is not a decimal mark)";
        else if (looksMissing(text))
            reason += "; --missing '" + text + "' reads it as a missing value";
        throw RowError(line, column, reason);
    }
}

// Without an identifier column, the caller's `number` becomes the id.
std::string TableReader::id(const std::vector<CellText>& cells, std::size_t number) const {
    if (hasId_) return cells[idColumn_].text();
    return std::to_string(number);
}

// Only semicolon- or tab-separated tables are examined, and only when decimal commas are not
// already on. Rows whose field count differs from the header's are skipped. Any input cell that
// parses with a point (or overflows) returns false at once, even after comma votes. A cell with
// exactly one comma that parses as a point number votes for commas. Example: a column of "1,5"
// cells switches decimal commas on, while one "2.5" anywhere keeps them off.
bool TableReader::detectDecimalComma(const std::vector<std::vector<CellText>>& rows) {
    if (decimalComma_ || (delimiter_ != ';' && delimiter_ != '\t')) return false;
    bool comma = false;
    for (const std::vector<CellText>& cells : rows) {
        if (cells.size() != header_.size()) continue;
        for (std::size_t column : columns_) {
            const char* begin = cells[column].begin;
            const char* end = cells[column].end;
            while (begin != end && isSpace(*begin)) ++begin;
            while (end != begin && isSpace(end[-1])) --end;
            if (begin == end || isMissing(begin, end)) continue;
            const std::string text(begin, end);
            float value;
            if (text.find('.') != std::string::npos) {
                try {
                    if (parseCell(begin, end, value)) return false;  // a number with a decimal point
                } catch (const std::out_of_range&) {
                    return false;
                }
                continue;
            }
            const std::size_t at = text.find(',');
            // Cells with two or more commas, such as "1,234,567", are ignored because they cannot
            // be a single decimal number.
            if (at == std::string::npos || text.find(',', at + 1) != std::string::npos) continue;
            std::string dotted = text;
            dotted[at] = '.';
            try {
                comma = parseCell(dotted.data(), dotted.data() + dotted.size(), value) || comma;
            } catch (const std::out_of_range&) {
                comma = true;
            }
        }
    }
    // The switch only ever turns decimal commas on. Cells read after this call use it.
    if (comma) decimalComma_ = true;
    return comma;
}
