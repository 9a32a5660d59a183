// Any bytes as a model file header: identification only.

#include <cstdint>
#include <stdexcept>

#include "FuzzSupport.h"
#include "model/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::TempFile file(data, size);
    try {
        const auto query = Model::queryModelFile(file.path());
        (void)query;
    } catch (const std::logic_error&) {
    }
    return 0;
}
