// Loads a model file, describes it and predicts one compound from descriptor
// values given on the command line (in the model's column order).
//
//   qsm_predict Solubility.qsm 2.1 310.4 45.2 1 4 2

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "models/linear/PLSModel.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: qsm_predict MODEL.qsm [value ...]" << std::endl;
        return 1;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::cerr << "cannot open " << argv[1] << std::endl;
        return 1;
    }
    try {
        PLSModel model(file);
        std::fclose(file);
        std::cout << model.getAsString();
        std::vector<float> x;
        for (int i = 2; i < argc; ++i) x.push_back(std::strtof(argv[i], nullptr));
        if (!x.empty()) {
            const std::pair<float, float> p = model(x);
            std::cout << "\nPrediction: " << p.first << " +/- " << p.second << std::endl;
        }
    } catch (const std::exception& e) {
        std::fclose(file);
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
