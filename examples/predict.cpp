// Loads any model file, describes it and predicts one compound from descriptor
// values given on the command line (in the model's column order).
//
//   qsm_predict Solubility.qsm 2.1 310.4 45.2 1 4 2

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Model.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: qsm_predict MODEL.qsm [value ...]" << std::endl;
        return 1;
    }
    try {
        std::unique_ptr<Model> model = Model::loadModelFile(argv[1]);
        std::cout << model->getAsString();
        std::vector<float> x;
        for (int i = 2; i < argc; ++i) x.push_back(std::strtof(argv[i], nullptr));
        if (x.empty()) return 0;
        if (auto* cont = dynamic_cast<ContModel*>(model.get())) {
            const std::pair<float, float> p = (*cont)(x);
            std::cout << "\nPrediction: " << p.first << " +/- " << p.second << std::endl;
        } else if (auto* cat = dynamic_cast<CatModel*>(model.get())) {
            const auto p = (*cat)(x);
            std::cout << "\nPredicted category: " << p.second.at(p.first).first << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
