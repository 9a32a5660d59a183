// A program that uses the installed library from outside its source tree. It
// loads a model file and predicts one compound from descriptor values given in
// the model's column order (external descriptors first, then descriptors).
//
//   qsm_consumer --version                 the library version it was compiled against
//   qsm_consumer MODEL.qsm                 the model's input columns, one a line
//   qsm_consumer MODEL.qsm 2.1 310.4 ...   value,uncertainty  or  category,score,...
//
// Numbers are printed with 9 significant digits, as `qsm predict` prints them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Model.h"
#include "model/Version.h"

namespace {

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

float parseValue(const char* text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE)
        throw std::invalid_argument(std::string("'") + text + "' is not a number");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << QSM_VERSION_STRING << "\n";
        return 0;
    }
    if (argc < 2) {
        std::cerr << "usage: qsm_consumer MODEL.qsm [value ...] | --version" << std::endl;
        return 1;
    }
    try {
        std::unique_ptr<Model> model = Model::loadModelFile(argv[1]);
        if (argc == 2) {
            for (std::size_t i = 0; i < model->getColumnCount(); ++i) std::cout << model->getColumnName(i) << "\n";
            return 0;
        }
        std::vector<float> x;
        for (int i = 2; i < argc; ++i) x.push_back(parseValue(argv[i]));
        if (x.size() != model->getColumnCount())
            throw std::invalid_argument("the model has " + std::to_string(model->getColumnCount()) + " inputs, " +
                                        std::to_string(x.size()) + " values given");
        if (auto* cont = dynamic_cast<ContModel*>(model.get())) {
            const std::pair<float, float> p = (*cont)(x);
            std::cout << number(p.first) << "," << number(p.second) << "\n";
        } else if (auto* cat = dynamic_cast<CatModel*>(model.get())) {
            const auto p = (*cat)(x);
            std::cout << (p.first < p.second.size() ? p.second[p.first].first : std::string());
            for (const auto& score : p.second) std::cout << "," << number(score.second);
            std::cout << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "qsm_consumer: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
