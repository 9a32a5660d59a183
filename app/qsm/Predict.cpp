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
#include "app/qsm/TableReader.h"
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


// Whole records of the input, in order.
struct Chunk {
    std::size_t firstRow = 0;  // 0-based number of its first data row
    std::string bytes;
    std::vector<std::size_t> ends;   // end of each record in `bytes`
    std::vector<std::size_t> lines;  // line on which each record starts

    std::string output;
    std::string skipped;  // error report rows of the rows skipped
    std::size_t skippedRows = 0;
    bool failed = false;
    std::string error;
};

// What the workers share, fixed once the header is read.
struct Layout {
    const ContModel* cont = nullptr;
    const CatModel* cat = nullptr;
    const TableReader* table = nullptr;
    std::size_t inputs = 0;
    std::vector<std::string> categories;
    char outputDelimiter = ',';
    bool domain = false;
    bool skipBadRows = false;
    std::size_t firstRowNumber = 1;
};

// A worker's buffers, kept from chunk to chunk.
struct Scratch {
    std::vector<CellText> cells;
    std::vector<std::string> fields;  // the fields of a record with quotes
    std::vector<std::string> ids;
    std::vector<std::size_t> lines;  // of the rows kept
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

// The skipped rows as rows of the error report (line, column, reason), in
// input order: rows the model refuses are found after those it never saw.
void writeSkipped(Chunk& chunk, std::vector<RowError>& skipped) {
    std::stable_sort(skipped.begin(), skipped.end(),
                     [](const RowError& a, const RowError& b) { return a.line < b.line; });
    std::string& out = chunk.skipped;
    for (const RowError& e : skipped) {
        out += std::to_string(e.line);
        out += ',';
        appendField(out, e.column, ',');
        out += ',';
        appendField(out, e.reason, ',');
        out += '\n';
    }
    chunk.skippedRows = skipped.size();
}

// Scores the first `rows` rows of s.x. On failure, scores them one by one to
// find the rows the model refuses: the first is an error naming its line, or,
// when bad rows are skipped, each is marked in `refused`.
void scoreRows(const Layout& layout, Scratch& s, std::size_t rows, std::vector<char>& refused,
               std::vector<std::string>& reasons) {
    const std::size_t n = layout.inputs;
    refused.assign(rows, 0);
    reasons.assign(rows, std::string());
    RowBlock block;
    block.data = s.x.data();
    block.rows = rows;
    block.columns = n;
    block.stride = n;
    DomainResult* domain = layout.domain ? s.domain.data() : nullptr;
    if (rows == 0) return;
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
            if (!layout.skipBadRows) throw std::runtime_error(lineText(s.lines[r]) + ": " + e.what());
            refused[r] = 1;
            reasons[r] = e.what();
        }
    }
}

void processChunk(const Layout& layout, Chunk& chunk, Scratch& s) {
    const std::size_t rows = chunk.ends.size();
    const std::size_t n = layout.inputs;
    const std::size_t k = layout.categories.size();
    const TableReader& table = *layout.table;
    s.x.resize(rows * n);
    s.ids.resize(rows);
    s.lines.resize(rows);
    s.values.resize(rows);
    s.uncertainties.resize(rows);
    s.chosen.resize(rows);
    s.scores.resize(rows * k);
    s.domain.assign(layout.domain ? rows : 0, DomainResult{});
    chunk.skipped.clear();
    chunk.skippedRows = 0;
    std::vector<RowError> skipped;
    std::size_t begin = 0;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t end = chunk.ends[r];
        const std::size_t line = chunk.lines[r];
        // Fields past the header's count are counted, not kept.
        const std::size_t count =
            table.split(chunk.bytes.data() + begin, chunk.bytes.data() + end, s.cells, s.fields, line);
        begin = end;
        try {
            table.readInputs(s.cells, count, line, s.x.data() + kept * n);
        } catch (const RowError& e) {
            if (!layout.skipBadRows) throw;
            skipped.push_back(e);
            continue;
        }
        s.ids[kept] = table.id(s.cells, layout.firstRowNumber + chunk.firstRow + r);
        s.lines[kept] = line;
        ++kept;
    }
    std::vector<char> refused;
    std::vector<std::string> reasons;
    scoreRows(layout, s, kept, refused, reasons);

    std::string& out = chunk.output;
    out.clear();
    const char d = layout.outputDelimiter;
    for (std::size_t r = 0; r < kept; ++r) {
        if (refused[r]) {
            skipped.emplace_back(s.lines[r], std::string(), reasons[r]);
            continue;
        }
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
    if (!skipped.empty()) writeSkipped(chunk, skipped);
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

// Rows looked at to tell whether commas are decimal marks.
const std::size_t DECIMAL_COMMA_ROWS = 100;

std::size_t predictRows(const Model& model, ByteSource& in, ByteSink& out, const PredictOptions& options,
                        Progress& progress) {
    Layout layout;
    layout.cont = dynamic_cast<const ContModel*>(&model);
    layout.cat = dynamic_cast<const CatModel*>(&model);
    if (!layout.cont && !layout.cat) throw std::runtime_error("the model is neither continuous nor categorical");
    layout.domain = options.domain;
    layout.skipBadRows = options.skipBadRows;
    layout.firstRowNumber = options.firstRowNumber;

    CsvReader reader(in);
    std::vector<std::string> inputs;
    for (std::size_t c = 0; c < model.getColumnCount(); ++c) inputs.push_back(model.getColumnName(c));
    layout.inputs = inputs.size();
    TableOptions tableOptions;
    tableOptions.delimiter = options.delimiter;
    tableOptions.byPosition = options.byPosition;
    tableOptions.idColumn = options.idColumn;
    tableOptions.decimalComma = options.decimalComma;
    tableOptions.missing = options.missing;
    TableReader table(reader, inputs, tableOptions);
    layout.table = &table;
    layout.outputDelimiter = options.outputDelimiter ? options.outputDelimiter : table.delimiter();
    if (!canSeparateResults(layout.outputDelimiter))
        throw std::runtime_error(std::string("'") + layout.outputDelimiter +
                                 "' cannot separate the results: it can occur in a number or a column name; choose "
                                 "another with --output-delimiter");

    const char d = layout.outputDelimiter;
    std::string head;
    appendField(head, table.idHeading(), d);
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

    const std::size_t blockRows = std::max<std::size_t>(1, options.blockRows);
    std::string readError;

    // The first chunk is read before any is scored: whether commas are
    // decimal marks is decided from its first rows.
    std::unique_ptr<Chunk> first(new Chunk);
    bool haveFirst = readChunk(reader, *first, blockRows, readError);
    if (haveFirst && !options.decimalComma) {
        std::vector<std::vector<CellText>> sample;
        std::vector<std::vector<std::string>> unquoted;
        const std::size_t n = std::min(first->ends.size(), DECIMAL_COMMA_ROWS);
        sample.resize(n);
        unquoted.resize(n);
        std::size_t begin = 0;
        try {
            for (std::size_t r = 0; r < n; ++r) {
                table.split(first->bytes.data() + begin, first->bytes.data() + first->ends[r], sample[r], unquoted[r],
                            first->lines[r]);
                begin = first->ends[r];
            }
        } catch (const std::exception&) {
            sample.clear();  // the bad row is reported where it is scored
        }
        if (table.detectDecimalComma(sample) && options.notes)
            *options.notes << "qsm: reading commas as decimal marks (1,19 is 1.19): every number of the first rows "
                              "has one; --decimal-comma says so and stops this guess"
                           << std::endl;
    }
    auto nextChunk = [&](Chunk& chunk) {
        if (haveFirst) {
            haveFirst = false;
            std::swap(chunk, *first);
            return true;
        }
        if (!readError.empty()) return false;
        return readChunk(reader, chunk, blockRows, readError);
    };

    // The header goes out with the first results, so a run that fails before
    // them leaves its output empty.
    bool headWritten = false;
    std::size_t skipped = 0;
    auto emit = [&](Chunk& chunk) {
        if (!headWritten) {
            out.write(head);
            headWritten = true;
        }
        out.write(chunk.output);
        if (chunk.skippedRows) {
            skipped += chunk.skippedRows;
            if (options.errors) {
                options.errors->write(chunk.skipped);
            } else if (options.notes) {
                // line,column,reason rows, told as sentences.
                std::size_t at = 0;
                std::vector<std::string> fields;
                while (at < chunk.skipped.size()) {
                    const std::size_t stop = chunk.skipped.find('\n', at);
                    CsvReader::split(chunk.skipped.data() + at, chunk.skipped.data() + stop, ',', fields, 0);
                    *options.notes << "qsm: skipped line " << fields[0]
                                   << (fields[1].empty() ? "" : ", column '" + fields[1] + "'") << ": " << fields[2]
                                   << "\n";
                    at = stop + 1;
                }
            }
        }
    };
    if (options.errors) options.errors->write("line,column,reason\n");

    std::size_t rows = 0;
    if (options.threads <= 1) {
        Chunk chunk;
        Scratch scratch;
        while (nextChunk(chunk)) {
            chunk.firstRow = rows;
            processChunk(layout, chunk, scratch);
            emit(chunk);
            rows += chunk.ends.size();
            progress.update(rows);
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
            emit(*chunk);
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
            if (!nextChunk(*chunk)) break;
            chunk->firstRow = readRows;
            readRows += chunk->ends.size();
            chunk->failed = false;
            pendingBytes += chunk->bytes.size();
            workers.submit(chunk.get());
            pending.push_back(std::move(chunk));
            while (!pending.empty() && (pending.size() >= inFlight || pendingBytes >= IN_FLIGHT_BYTES)) writeOldest();
        }
        while (!pending.empty()) writeOldest();
    }
    if (!readError.empty()) throw std::runtime_error(readError);
    if (!headWritten) out.write(head);
    out.finish();
    if (skipped && options.notes)
        *options.notes << "qsm: " << skipped << " row" << (skipped == 1 ? "" : "s") << " skipped" << std::endl;
    return rows - skipped;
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
        const std::string damage = in.damage();
        if (!damage.empty()) throw std::runtime_error(damage);
        throw;
    }
}

std::size_t predictCsv(const Model& model, std::istream& in, std::ostream& out, const PredictOptions& options) {
    IstreamSource source(in);
    OstreamSink sink(out);
    return predictCsv(model, source, sink, options);
}
