// Any bytes as the table input of `qsm predict` (decoded as the command
// decodes it: gzip, UTF-16), scored by a small model.

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/ByteSource.h"
#include "app/qsm/QsmCommands.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // By name and by position; the threaded reader with small blocks too.
    for (int run = 0; run < 3; ++run) {
        std::ostringstream out;
        OstreamSink sink(out);
        PredictOptions options;
        options.byPosition = run == 1;
        // By position, an identifier comes only from --id-column: half the
        // inputs name the first column.
        if (run == 1 && size % 2 == 1) options.idColumn = "1";
        options.domain = run == 2;
        options.threads = run == 2 ? 2 : 1;
        options.blockRows = run == 2 ? 3 : 1024;
        // The spreadsheet conventions: missing texts, skipped rows, and
        // decimal commas forced (refused with commas separating) or guessed.
        options.missing = {"NA", "#N/A", "-"};
        options.skipBadRows = run != 1;
        options.decimalComma = run == 1 && size % 3 == 0;
        try {
            std::unique_ptr<ByteSource> in = decodedInput(
                std::unique_ptr<ByteSource>(new MemorySource(reinterpret_cast<const char*>(data), size)), false);
            predictCsv(fuzz_support::predictModel(), *in, sink, options);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
