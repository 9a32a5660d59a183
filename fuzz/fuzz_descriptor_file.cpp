// Any bytes as a coefpack descriptor file: parse it and assemble the model.

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "app/DescriptorFile.h"
#include "app/PLSAssembly.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::TempFile file(data, size);
    std::vector<DescriptorEntry> entries;
    std::vector<float> coefficients;
    readDescriptorFile(file.path(), entries, coefficients);
    // Model assembly runs only when parsing gave at most 64 coefficients, and createPLSModel reads
    // the same temporary file again by its path.
    if (coefficients.size() <= 64) {
        ModelSettings settings;
        settings.name = "fuzz";
        std::unique_ptr<PLSModel> model(createPLSModel(file.path(), settings));
        // The model is scored only if it exists and has coefficients, on an all-1.0 row as long as
        // them: 3 coefficients give {1, 1, 1}.
        if (model && !model->getModelCoefficients().empty())
            (*model)(std::vector<float>(model->getModelCoefficients().size(), 1.0f));
    }
    return 0;
}
