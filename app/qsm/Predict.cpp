// `qsm predict`: rows are read in chunks of whole records by the calling
// thread, parsed and scored through the models' batch entry points by worker
// threads, and written in input order. The chunks depend only on the input, so
// the results are the same bytes for any number of threads; at most a few
// chunks per thread are held at once, so memory stays bounded.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/qsm/CsvReader.h"
#include "app/qsm/QsmCommands.h"
#include "model/Batch.h"
#include "model/CatModel.h"
#include "model/ContModel.h"

bool canSeparateResults(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return false;
    return std::strchr(".+-_\"\r\n", c) == nullptr && c != '\0';
}

std::string formatNumber(double value) {
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    return std::string(text, r.ptr);
}

namespace {

// The power of ten of the leading digit of a decimal number (0 for 1 to 9.99,
// -1 for 0.1 to 0.999), from its text; the exponent saturates.
long decimalMagnitude(const char* p, const char* end) {
    long position = 0;  // power of ten of the first significant digit, before the exponent
    bool found = false, point = false;
    long integerDigits = 0, leadingFractionZeros = 0;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            point = true;
        } else if (!found && *p == '0') {
            if (point) ++leadingFractionZeros;
        } else {
            found = true;
            if (!point) ++integerDigits;
        }
    }
    position = integerDigits > 0 ? integerDigits - 1 : -leadingFractionZeros - 1;
    long exponent = 0;
    if (p != end) {
        ++p;
        const bool negative = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        for (; p != end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000L);
        if (negative) exponent = -exponent;
    }
    return found ? position + exponent : -1000000L;
}

}  // namespace

bool parseCell(const char* begin, const char* end, float& value) {
    while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end != begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (size == 0 ||
        (size == 3 && (begin[0] | 0x20) == 'n' && (begin[1] | 0x20) == 'a' && (begin[2] | 0x20) == 'n')) {
        value = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    // Decimal notation only: [+-] digits [. digits] [e [+-] digits], with
    // digits on at least one side of the point.
    const char* p = begin;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    const char* number = p;
    std::size_t digits = 0, fractionDigits = 0;
    std::uint64_t mantissa = 0;  // of the first 19 digits
    while (p != end && *p >= '0' && *p <= '9') {
        if (digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        ++p, ++digits;
    }
    if (p != end && *p == '.') {
        ++p;
        while (p != end && *p >= '0' && *p <= '9') {
            if (digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
            ++p, ++digits, ++fractionDigits;
        }
    }
    if (digits == 0) return false;
    long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        const char* first = p;
        while (p != end && *p >= '0' && *p <= '9') exponent = std::min(exponent * 10 + (*p++ - '0'), 100000L);
        if (p == first) return false;
        if (negativeExponent) exponent = -exponent;
    }
    if (p != end) return false;
    // The usual cell: a mantissa that a float holds exactly, scaled by a power
    // of ten that a float holds exactly. One correctly rounded division or
    // multiplication of exact operands is the correctly rounded value, the
    // same bits as the general conversion below gives.
    static const float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    const long scale = static_cast<long>(fractionDigits) - exponent;  // value = mantissa / 10^scale
    if (digits <= 19 && mantissa <= (1u << 24) && scale >= -10 && scale <= 10) {
        const float m = static_cast<float>(mantissa);
        const float v = scale >= 0 ? m / kPowers[scale] : m * kPowers[-scale];
        value = negative ? -v : v;
        return true;
    }
    float parsed = 0.0f;
    const std::from_chars_result r = std::from_chars(number, end, parsed, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large is an error; too small underflows towards zero like any
        // float arithmetic would.
        if (decimalMagnitude(number, end) >= 0) throw std::out_of_range("beyond the float range");
        double wide = 0.0;
        std::from_chars(number, end, wide, std::chars_format::general);
        parsed = static_cast<float>(wide);
    } else if (r.ec != std::errc() || r.ptr != end) {
        return false;
    }
    value = negative ? -parsed : parsed;
    return true;
}

namespace {

const std::size_t CHUNK_BYTES = 4u << 20;
// The input bytes held by chunks in flight, whatever the thread count: a chunk
// may hold a record of up to CsvReader::MAX_RECORD_BYTES beyond CHUNK_BYTES.
const std::size_t IN_FLIGHT_BYTES = 256u << 20;
const std::size_t PROGRESS_EVERY = 10000;

// A field for delimited output, quoted when it holds the separator, a quote or
// a line end.
void appendField(std::string& out, const std::string& text, char delimiter) {
    bool plain = true;
    for (char c : text)
        if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
            plain = false;
            break;
        }
    if (plain) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void appendNumber(std::string& out, double value) {
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    out.append(text, r.ptr);
}

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// Whole records of the input, in order.
struct Chunk {
    std::size_t firstRow = 0;  // 0-based number of its first data row
    std::string bytes;
    std::vector<std::size_t> ends;   // end of each record in `bytes`
    std::vector<std::size_t> lines;  // line on which each record starts

    std::string output;
    bool failed = false;
    std::string error;
};

// What the workers share, fixed once the header is read.
struct Layout {
    const ContModel* cont = nullptr;
    const CatModel* cat = nullptr;
    std::vector<std::string> header;
    std::vector<std::string> categories;
    std::vector<std::size_t> columns;  // columns[c]: the field feeding model input c
    bool hasId = false;
    std::size_t idColumn = 0;
    char delimiter = ',';
    char outputDelimiter = ',';
    bool domain = false;
    std::size_t firstRowNumber = 1;
};

// A field of a record: where its text lies.
struct Cell {
    const char* begin;
    const char* end;
    std::string text() const { return std::string(begin, end); }
};

// A worker's buffers, kept from chunk to chunk.
struct Scratch {
    std::vector<Cell> cells;
    std::vector<std::string> fields;  // the fields of a record with quotes
    std::vector<std::string> ids;
    std::vector<float> x, values, uncertainties, scores;
    std::vector<std::int32_t> chosen;
    std::vector<DomainResult> domain;
};

std::string lineText(std::size_t line) { return "line " + std::to_string(line); }

void appendDomain(std::string& out, const DomainResult& d, char delimiter) {
    if (d.verdict == DomainVerdict::NotTested) {
        out += delimiter;
        out += delimiter;
        out += delimiter;
        out += delimiter;
        return;
    }
    for (float v : {d.statistic, d.limit95, d.limit99}) {
        out += delimiter;
        if (!std::isnan(v)) appendNumber(out, v);
    }
    out += delimiter;
    out += domainVerdictName(d.verdict);
}

// Scores rows [begin, begin + rows) of the block; on failure, finds the row
// that the model refuses so the message can name its line.
void scoreRows(const Layout& layout, Scratch& s, const Chunk& chunk, std::size_t rows) {
    const std::size_t n = layout.columns.size();
    RowBlock block;
    block.data = s.x.data();
    block.rows = rows;
    block.columns = n;
    block.stride = n;
    DomainResult* domain = layout.domain ? s.domain.data() : nullptr;
    try {
        if (layout.cont)
            layout.cont->predictBatch(block, s.values.data(), s.uncertainties.data(), domain);
        else
            layout.cat->predictBatch(block, s.chosen.data(), s.scores.data(), domain);
        return;
    } catch (const std::exception&) {
    }
    const std::size_t k = layout.categories.size();
    for (std::size_t r = 0; r < rows; ++r) {
        RowBlock one = block;
        one.data = s.x.data() + r * n;
        one.rows = 1;
        try {
            if (layout.cont)
                layout.cont->predictBatch(one, &s.values[r], &s.uncertainties[r], domain ? domain + r : nullptr);
            else
                layout.cat->predictBatch(one, &s.chosen[r], s.scores.data() + r * k, domain ? domain + r : nullptr);
        } catch (const std::exception& e) {
            throw std::runtime_error(lineText(chunk.lines[r]) + ": " + e.what());
        }
    }
}

// Splits a record into s.cells, keeping at most `keep` (the rest are only
// counted); returns the field count. A record without quotes is split where
// it lies; one with quotes goes through the reader's own splitting, which
// undoes the quoting.
std::size_t splitCells(const char* begin, const char* end, char delimiter, Scratch& s, std::size_t line,
                       std::size_t keep) {
    s.cells.clear();
    if (!std::memchr(begin, '"', static_cast<std::size_t>(end - begin))) {
        std::size_t count = 0;
        for (const char* p = begin;;) {
            const char* stop = static_cast<const char*>(std::memchr(p, delimiter, static_cast<std::size_t>(end - p)));
            if (count++ < keep) s.cells.push_back({p, stop ? stop : end});
            if (!stop) return count;
            p = stop + 1;
        }
    }
    const std::size_t count = CsvReader::split(begin, end, delimiter, s.fields, line, keep);
    for (const std::string& f : s.fields) s.cells.push_back({f.data(), f.data() + f.size()});
    return count;
}

void processChunk(const Layout& layout, Chunk& chunk, Scratch& s) {
    const std::size_t rows = chunk.ends.size();
    const std::size_t n = layout.columns.size();
    const std::size_t k = layout.categories.size();
    s.x.resize(rows * n);
    s.ids.resize(rows);
    s.values.resize(rows);
    s.uncertainties.resize(rows);
    s.chosen.resize(rows);
    s.scores.resize(rows * k);
    s.domain.assign(layout.domain ? rows : 0, DomainResult{});
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t end = chunk.ends[r];
        // Fields past the header's count are counted, not kept.
        const std::size_t count = splitCells(chunk.bytes.data() + begin, chunk.bytes.data() + end, layout.delimiter,
                                             s, chunk.lines[r], layout.header.size());
        begin = end;
        if (count != layout.header.size())
            throw std::runtime_error(lineText(chunk.lines[r]) + ": " + std::to_string(count) +
                                     " fields; the header has " + std::to_string(layout.header.size()));
        float* x = s.x.data() + r * n;
        for (std::size_t c = 0; c < n; ++c) {
            const Cell& cell = s.cells[layout.columns[c]];
            bool ok;
            try {
                ok = parseCell(cell.begin, cell.end, x[c]);
            } catch (const std::out_of_range&) {
                throw std::runtime_error(lineText(chunk.lines[r]) + ", column '" + layout.header[layout.columns[c]] +
                                         "': '" + cell.text() + "' is beyond the range of a float");
            }
            if (!ok)
                throw std::runtime_error(lineText(chunk.lines[r]) + ", column '" + layout.header[layout.columns[c]] +
                                         "': '" + cell.text() + "' is not a number");
        }
        if (layout.hasId)
            s.ids[r].assign(s.cells[layout.idColumn].begin, s.cells[layout.idColumn].end);
        else
            s.ids[r] = std::to_string(layout.firstRowNumber + chunk.firstRow + r);
    }
    scoreRows(layout, s, chunk, rows);

    std::string& out = chunk.output;
    out.clear();
    const char d = layout.outputDelimiter;
    for (std::size_t r = 0; r < rows; ++r) {
        appendField(out, s.ids[r], d);
        if (layout.cont) {
            out += d;
            appendNumber(out, s.values[r]);
            out += d;
            appendNumber(out, s.uncertainties[r]);
        } else {
            const std::int32_t c = s.chosen[r];
            out += d;
            if (c >= 0 && static_cast<std::size_t>(c) < k) appendField(out, layout.categories[c], d);
            for (std::size_t j = 0; j < k; ++j) {
                out += d;
                appendNumber(out, s.scores[r * k + j]);
            }
        }
        if (layout.domain) appendDomain(out, s.domain[r], d);
        out += '\n';
    }
}

void processChunkSafely(const Layout& layout, Chunk& chunk, Scratch& s) {
    try {
        processChunk(layout, chunk, s);
    } catch (const std::exception& e) {
        chunk.failed = true;
        chunk.error = e.what();
        chunk.output.clear();
    }
}

// Fills `chunk` with the next records; false when there were none. A reading
// error is kept in `readError`: the records before it are still scored (and
// may hold an earlier error), then it is reported.
bool readChunk(CsvReader& reader, Chunk& chunk, std::size_t blockRows, std::string& readError) {
    chunk.bytes.clear();
    chunk.ends.clear();
    chunk.lines.clear();
    try {
        while (chunk.ends.size() < blockRows && chunk.bytes.size() < CHUNK_BYTES && reader.appendRecord(chunk.bytes)) {
            chunk.ends.push_back(chunk.bytes.size());
            chunk.lines.push_back(reader.lineNumber());
        }
    } catch (const std::exception& e) {
        readError = e.what();
    }
    return !chunk.ends.empty();
}

// Worker threads taking chunks from a queue; stopped and joined on
// destruction, whatever the calling thread is doing.
class Workers {
public:
    // Starts `count` threads, or none: when the system refuses one (a limit on
    // threads or memory), those already started are stopped and joined before
    // the error leaves, so nothing waits on a queue that is gone.
    Workers(const Layout& layout, unsigned count) : layout_(layout) {
        try {
            threads_.reserve(count);
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
        } catch (const std::exception& e) {
            const std::size_t started = threads_.size();
            stopAndJoin();
            throw std::runtime_error("cannot start " + std::to_string(count) + " scoring threads (" +
                                     std::to_string(started) + " started): " + e.what() +
                                     "; try fewer with --threads");
        }
    }
    ~Workers() { stopAndJoin(); }
    void submit(Chunk* chunk) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(chunk);
        }
        work_.notify_one();
    }
    // Blocks until `chunk` has been processed.
    void wait(const Chunk* chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_.count(chunk) != 0; });
        finished_.erase(chunk);
    }

private:
    void stopAndJoin() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void run() {
        Scratch scratch;
        for (;;) {
            Chunk* chunk;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                chunk = queue_.front();
                queue_.pop_front();
            }
            processChunkSafely(layout_, *chunk, scratch);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_.emplace(chunk, true);
            }
            done_.notify_all();
        }
    }

    const Layout& layout_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Chunk*> queue_;
    std::map<const Chunk*, bool> finished_;
    bool stop_ = false;
};

// Resolves --id-column: a header name, else a 1-based column number.
std::size_t findIdColumn(const std::vector<std::string>& header, const std::string& wanted) {
    const std::string name = trimmed(wanted);
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
        const std::size_t number = std::stoul(name);
        if (number >= 1 && number <= header.size()) return number - 1;
    }
    throw std::runtime_error("--id-column " + wanted + ": no such column in the header (" +
                             std::to_string(header.size()) + " columns)");
}

void mapColumns(Layout& layout, const std::vector<std::string>& inputs, const PredictOptions& options) {
    const std::vector<std::string>& header = layout.header;
    const std::size_t n = inputs.size();
    layout.columns.assign(n, 0);
    const bool idAsked = !options.idColumn.empty();
    if (idAsked) {
        layout.hasId = true;
        layout.idColumn = findIdColumn(header, options.idColumn);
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
        std::size_t next = 0;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (layout.hasId && i == layout.idColumn) continue;
            layout.columns[next++] = i;
        }
        return;
    }
    std::unordered_map<std::string, std::size_t> inputIndex;
    for (std::size_t c = 0; c < n; ++c) inputIndex.emplace(inputs[c], c);
    if (!idAsked && !header.empty() && inputIndex.find(header[0]) == inputIndex.end()) {
        layout.hasId = true;
        layout.idColumn = 0;
    }
    std::unordered_map<std::string, std::size_t> headerIndex;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const auto placed = headerIndex.emplace(header[i], i);
        if (!placed.second && inputIndex.count(header[i]))
            throw std::runtime_error("column '" + header[i] + "' appears twice in the header (columns " +
                                     std::to_string(placed.first->second + 1) + " and " + std::to_string(i + 1) +
                                     "): the model input is ambiguous; rename one, or use --by-position");
    }
    for (std::size_t c = 0; c < n; ++c) {
        const auto found = headerIndex.find(inputs[c]);
        if (found == headerIndex.end())
            throw std::runtime_error("column '" + inputs[c] + "' (model input " + std::to_string(c + 1) +
                                     ") is missing from the header");
        layout.columns[c] = found->second;
    }
}

class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    void update(std::size_t rows) {
        if (!enabled_ || rows < shown_ + PROGRESS_EVERY) return;
        shown_ = rows;
        std::cerr << "\rscored " << rows << " rows" << std::flush;
        open_ = true;
    }
    // Ends the line, so that what follows on standard error starts on its own.
    void end(std::size_t rows) {
        if (!open_) return;
        std::cerr << "\rscored " << rows << " rows" << std::endl;
        open_ = false;
    }
    void interrupt() {
        if (open_) std::cerr << std::endl;
        open_ = false;
    }

private:
    bool enabled_;
    bool open_ = false;
    std::size_t shown_ = 0;
};

std::size_t predictRows(const Model& model, ByteSource& in, ByteSink& out, const PredictOptions& options,
                        Progress& progress) {
    Layout layout;
    layout.cont = dynamic_cast<const ContModel*>(&model);
    layout.cat = dynamic_cast<const CatModel*>(&model);
    if (!layout.cont && !layout.cat) throw std::runtime_error("the model is neither continuous nor categorical");
    layout.domain = options.domain;
    layout.firstRowNumber = options.firstRowNumber;

    CsvReader reader(in);
    std::string headerRecord;
    if (!reader.nextRecord(headerRecord)) throw std::runtime_error("the input is empty: a header row is needed");
    layout.delimiter = options.delimiter ? options.delimiter : CsvReader::detectDelimiter(headerRecord);
    layout.outputDelimiter = options.outputDelimiter ? options.outputDelimiter : layout.delimiter;
    if (!canSeparateResults(layout.outputDelimiter))
        throw std::runtime_error(std::string("'") + layout.outputDelimiter +
                                 "' cannot separate the results: it can occur in a number or a column name; choose "
                                 "another with --output-delimiter");
    reader.setDelimiter(layout.delimiter);
    CsvReader::split(headerRecord.data(), headerRecord.data() + headerRecord.size(), layout.delimiter, layout.header,
                     reader.lineNumber());
    for (std::string& name : layout.header) name = trimmed(name);

    std::vector<std::string> inputs;
    for (std::size_t c = 0; c < model.getColumnCount(); ++c) inputs.push_back(model.getColumnName(c));
    mapColumns(layout, inputs, options);

    const char d = layout.outputDelimiter;
    std::string head;
    appendField(head, layout.hasId ? layout.header[layout.idColumn] : std::string("id"), d);
    if (layout.cont) {
        head += d;
        head += "value";
        head += d;
        head += "uncertainty";
    } else {
        layout.categories = layout.cat->getModelCategories();
        head += d;
        head += "category";
        for (const auto& name : layout.categories) {
            head += d;
            appendField(head, name, d);
        }
    }
    if (layout.domain) {
        for (const char* name : {"t2", "t2_limit95", "t2_limit99", "domain"}) {
            head += d;
            head += name;
        }
    }
    head += '\n';
    out.write(head);

    const std::size_t blockRows = std::max<std::size_t>(1, options.blockRows);
    std::string readError;
    std::size_t rows = 0;
    if (options.threads <= 1) {
        Chunk chunk;
        Scratch scratch;
        while (readChunk(reader, chunk, blockRows, readError)) {
            chunk.firstRow = rows;
            processChunk(layout, chunk, scratch);
            out.write(chunk.output);
            rows += chunk.ends.size();
            progress.update(rows);
            if (!readError.empty()) break;
        }
    } else {
        // Chunks in flight, oldest first; each is written when done, in order.
        const std::size_t inFlight = 2 * static_cast<std::size_t>(options.threads);
        std::size_t pendingBytes = 0;
        std::deque<std::unique_ptr<Chunk>> pending;
        std::vector<std::unique_ptr<Chunk>> spare;
        Workers workers(layout, options.threads);
        std::size_t readRows = 0;
        auto writeOldest = [&] {
            std::unique_ptr<Chunk> chunk = std::move(pending.front());
            pending.pop_front();
            workers.wait(chunk.get());
            if (chunk->failed) throw std::runtime_error(chunk->error);
            out.write(chunk->output);
            rows += chunk->ends.size();
            progress.update(rows);
            pendingBytes -= chunk->bytes.size();
            // A chunk that held an outsize record gives its memory back.
            if (chunk->bytes.capacity() > 2 * CHUNK_BYTES) std::string().swap(chunk->bytes);
            spare.push_back(std::move(chunk));
        };
        for (;;) {
            std::unique_ptr<Chunk> chunk;
            if (!spare.empty()) {
                chunk = std::move(spare.back());
                spare.pop_back();
            } else {
                chunk.reset(new Chunk);
            }
            if (!readChunk(reader, *chunk, blockRows, readError)) break;
            chunk->firstRow = readRows;
            readRows += chunk->ends.size();
            chunk->failed = false;
            pendingBytes += chunk->bytes.size();
            workers.submit(chunk.get());
            pending.push_back(std::move(chunk));
            if (!readError.empty()) break;
            while (!pending.empty() && (pending.size() >= inFlight || pendingBytes >= IN_FLIGHT_BYTES)) writeOldest();
        }
        while (!pending.empty()) writeOldest();
    }
    if (!readError.empty()) throw std::runtime_error(readError);
    out.finish();
    return rows;
}

}  // namespace

std::size_t predictCsv(const Model& model, ByteSource& in, ByteSink& out, const PredictOptions& options) {
    Progress progress(options.progress);
    try {
        const std::size_t rows = predictRows(model, in, out, options, progress);
        progress.end(rows);
        return rows;
    } catch (const std::exception&) {
        progress.interrupt();
        // Damaged compressed data can decode to a few bad rows before the
        // decoder notices; when it has noticed, the damage, not the rows it
        // produced, is what to report. The input is not read on to look for
        // damage: a bad row is reported at once, however long the input.
        if (const GzipSource* gzip = dynamic_cast<const GzipSource*>(&in))
            if (!gzip->damage().empty()) throw std::runtime_error(gzip->damage());
        throw;
    }
}

std::size_t predictCsv(const Model& model, std::istream& in, std::ostream& out, const PredictOptions& options) {
    IstreamSource source(in);
    OstreamSink sink(out);
    return predictCsv(model, source, sink, options);
}
