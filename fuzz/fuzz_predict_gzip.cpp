// Any bytes as gzip-compressed input of `qsm predict` (the path taken for a
// ".gz" name or the gzip magic bytes), decoded as a stream and scored by a small
// model, with one and with two scoring threads.

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/ByteSource.h"
#include "app/qsm/Output.h"
#include "app/qsm/QsmCommands.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (unsigned threads : {1u, 2u}) {
        std::ostringstream text;
        OstreamSink sink(text);
        PredictOptions options;
        options.threads = threads;
        options.blockRows = 4;
        try {
            // Opening the input already decodes its first bytes (to tell its
            // encoding), so damaged gzip can be reported from here too.
            std::unique_ptr<ByteSource> in = decodedInput(
                std::unique_ptr<ByteSource>(new MemorySource(reinterpret_cast<const char*>(data), size)), true);
            predictCsv(fuzz_support::predictModel(), *in, sink, options);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
