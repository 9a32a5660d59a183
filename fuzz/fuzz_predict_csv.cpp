// Any bytes as the CSV input of `qsm predict`, scored by a small model.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/QsmCommands.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // By name and by position; the threaded reader with small blocks too.
    for (int run = 0; run < 3; ++run) {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        std::ostringstream out;
        PredictOptions options;
        options.byPosition = run == 1;
        // By position, an identifier comes only from --id-column: half the
        // inputs name the first column.
        if (run == 1 && size % 2 == 1) options.idColumn = "1";
        options.domain = run == 2;
        options.threads = run == 2 ? 2 : 1;
        options.blockRows = run == 2 ? 3 : 1024;
        try {
            predictCsv(fuzz_support::predictModel(), in, out, options);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
