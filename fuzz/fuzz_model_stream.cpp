// Any bytes as a memory stream, read through the factory with both version
// settings; the buffer is exactly as long as the data, so a read past its end
// is caught by AddressSanitizer.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "FuzzSupport.h"
#include "model/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 24)) return 0;
    for (int version : {1, 2}) {
        std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
        if (size) std::memcpy(buffer.get(), data, size);
        try {
            std::unique_ptr<Model> model = Model::modelFactory(buffer.get(), static_cast<int>(size), version);
            if (model) fuzz_support::exercise(*model);
        } catch (const std::logic_error&) {
        }
    }
    return 0;
}
