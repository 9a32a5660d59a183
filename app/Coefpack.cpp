/*
 * Runs the coefpack command: it scans the arguments into an input path, a destination folder and
 * ModelSettings, has createPLSModel build a PLS model from the descriptor file, and writes that
 * model with writeModelFile. Each known option takes the next argument as its value, and unknown
 * arguments are skipped. A missing value, a non-numeric number, or a missing -input or -output
 * prints the usage and gives COEFPACK_USAGE. A model that cannot be built, a model with no
 * coefficients, and a failed write all give COEFPACK_FAILED.
 */
#include "app/Coefpack.h"

#include <cstdio>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>

#include "app/ModelSettings.h"
#include "app/PLSAssembly.h"

void printUsage() {
    std::cout << "Usage: coefpack.exe -input SomeTextFile -output NewModel [-dest C:/users/me/models "
                 "-defaulterror 2.0 -min 0.0 -max 10.0]"
              << std::endl;
}

bool writeModelFile(ContModel& model, std::string dest) {
    // The file name is the model header, which createPLSModel sets from -output, so -output
    // NewModel -dest C:/m gives C:/m/NewModel.qsm.
    std::string path = dest.empty() ? model.getModelHeader() : dest + "/" + model.getModelHeader();
    path += ".qsm";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::cout << "Unable to create file " << path << std::endl;
        return false;
    }
    bool written = true;
    try {
        model.writeToFile(file);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        written = false;
    }
    // Both the stream's error flag and fclose's result count, since fclose flushes the buffered
    // bytes and can fail at that point; a write that throws still closes the file before it is
    // removed.
    written = !std::ferror(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        std::cout << "Unable to write file " << path << std::endl;
        std::remove(path.c_str());
    }
    return written;
}

namespace {

// Formatted extraction as for a double: leading white space skipped and the
// longest numeric prefix used ("2.5abc" gives 2.5). False when there is none.
bool readNumber(const std::string& text, double& value) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double parsed = 0.0;
    if (!(in >> parsed)) return false;
    value = parsed;
    return true;
}

}  // namespace

int runCoefpack(int argc, char** argv) {
    std::string input, dest;
    ModelSettings settings;
    // Each option picks a target pointer, so text and number options share the missing-value check
    // below; a repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::string* text = nullptr;
        double* number = nullptr;
        if (option == "-input") text = &input;
        else if (option == "-output") text = &settings.name;
        else if (option == "-dest") text = &dest;
        else if (option == "-defaulterror") number = &settings.defaultError;
        else if (option == "-min") number = &settings.minValue;
        else if (option == "-max") number = &settings.maxValue;
        else continue;
        if (i + 1 >= argc) {
            printUsage();
            return COEFPACK_USAGE;
        }
        // The next argument is taken even when it looks like an option: -input -output makes
        // "-output" the input path.
        const std::string value = argv[++i];
        if (text != nullptr) {
            *text = value;
        } else if (!readNumber(value, *number)) {
            printUsage();
            return COEFPACK_USAGE;
        }
    }
    // Only these two are required; otherwise settings keep their defaults of 0.0 error and a range
    // of -20 to 20.
    if (input.empty() || settings.name.empty()) {
        printUsage();
        return COEFPACK_USAGE;
    }

    std::unique_ptr<PLSModel> model(createPLSModel(input, settings));
    if (!model) {
        std::cout << "Unable to create model" << std::endl;
        return COEFPACK_FAILED;
    }
    // A model without coefficients holds no Hotelling data and predicts nothing:
    // writing it would hand the user an unusable file.
    if (model->getModelCoefficients().empty()) {
        std::cout << "No descriptor read from " << input << "; no model file written" << std::endl;
        return COEFPACK_FAILED;
    }
    return writeModelFile(*model, dest) ? COEFPACK_OK : COEFPACK_FAILED;
}
