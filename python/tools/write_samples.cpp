// Writes the sample model of every class for the Python package's tests:
// DIR/NAME.qsm (model file), DIR/NAME.stream (memory stream, for classes that
// have one) and DIR/NAME.csv (the sample inputs, with the model's column names
// as header, written with 9 significant digits so they read back exactly).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/SampleModels.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qsm_python_samples DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    for (auto& sample : testing_support::allSampleModels()) {
        Model& model = *sample.model;
        const std::string base = dir + "/" + sample.name;
        std::FILE* file = std::fopen((base + ".qsm").c_str(), "wb");
        if (!file) {
            std::cerr << "cannot create " << base << ".qsm\n";
            return 1;
        }
        model.writeToFile(file);
        if (std::fclose(file) != 0) return 1;
        if (sample.hasStreamForm) {
            std::vector<char> buffer(static_cast<std::size_t>(model.getModelSize()));
            model.writeToStream(buffer.data());
            std::ofstream out(base + ".stream", std::ios::binary);
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (!out) return 1;
        }
        std::ofstream csv(base + ".csv");
        for (std::size_t c = 0; c < model.getColumnCount(); ++c) csv << (c ? "," : "") << model.getColumnName(c);
        csv << "\n";
        for (const auto& row : testing_support::sampleInputs(model)) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                char text[40];
                std::snprintf(text, sizeof text, "%.9g", static_cast<double>(row[c]));
                csv << (c ? "," : "") << text;
            }
            csv << "\n";
        }
        if (!csv) return 1;
        std::cout << sample.name << "\n";
    }
    return 0;
}
