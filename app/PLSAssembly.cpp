/*
 * Assembles a PLSModel from the command's settings and the descriptor file, then attaches a
 * Hotelling record computed from synthetic data. createPLSModel sets the names first and reads the
 * descriptors. Only when some descriptors were read does it fill the columns, range, uncertainties
 * and Hotelling data.
 */
#include "app/PLSAssembly.h"

#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "app/DescriptorFile.h"
#include "numerics/HotellingsBuilder.h"

void generateDefaultHotellings(HOTI* record, unsigned n) {
    try {
        // Row i holds 100 + i x j, so for n = 2 the rows are {100,100}, {100,101} and {100,102}.
        std::vector<std::vector<double>> rows(3, std::vector<double>(n));
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = 0; j < n; ++j) rows[i][j] = 100.0 + static_cast<double>(i) * j;
        const double* pointers[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
        generateHotellingsData(pointers, 3, record, 0.95);
    } catch (...) {
        std::cout << "Hotellings failed" << std::endl;
    }
}

PLSModel* createPLSModel(const std::string& inputPath, const ModelSettings& settings) {
    std::unique_ptr<PLSModel> model(new (std::nothrow) PLSModel());
    if (!model) return nullptr;
    model->setModelHeader(settings.name);
    model->setModelName(settings.name);
    model->setModelLongName(settings.name);
    model->setModelDescription("");

    std::vector<DescriptorEntry> entries;
    std::vector<float> coefficients;
    readDescriptorFile(inputPath, entries, coefficients);
    // Without coefficients the model keeps only its names; runCoefpack checks for this and writes
    // no file.
    if (coefficients.empty()) return model.release();

    model->setDescriptors(entries);
    model->setRange({static_cast<float>(settings.minValue), static_cast<float>(settings.maxValue)});
    model->setModelCoefficients(coefficients);
    // The same list serves as both the coefficients and the raw coefficients.
    model->setModelRawCoefficients(coefficients);
    model->setFreeTerm(0.0f);
    model->setModel95Uncertainty(0.0f);
    model->setModel99Uncertainty(static_cast<float>(settings.defaultError));
    model->setHotellings95Coeff(0.0f);
    model->setHotellings99Coeff(0.0f);
    const unsigned n = static_cast<unsigned>(coefficients.size());
    HOTI* record = createHOTI(n);
    // On this return the unique_ptr deletes the model, so the caller sees null, just as for a
    // failed allocation.
    if (record == nullptr) return nullptr;
    model->setHotellingsData(record);
    generateDefaultHotellings(record, n);
    return model.release();
}
