// Writes the inputs of bench/compare_gp.py: a Gaussian process regression model
// file trained (with fixed hyperparameters) on random rows, the rows to score
// as CSV, and the training data and hyperparameters as CSV for another library
// to fit the same posterior.
//
//   make_gp_model DIR [n=2000] [d=50] [rows=2000]
//
// DIR/gp.qsm, DIR/rows.csv (id, d0 .. d{d-1}), DIR/training.csv (d0 .. d{d-1},
// y), DIR/kernel.csv (theta1, theta2, noise, then one length scale a line).

#include <Eigen/Dense>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "models/gaussian_process/GaussianProcessContModel.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_gp_model DIR [n] [d] [rows]\n";
        return 2;
    }
    const std::string dir = argv[1];
    const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int d = argc > 3 ? std::atoi(argv[3]) : 50;
    const int rows = argc > 4 ? std::atoi(argv[4]) : 2000;
    const float theta1 = 1.5f, theta2 = 0.1f;
    const double noise = 0.05;

    std::mt19937 random(2026);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(4.0, 10.0);
    std::vector<float> scales(d);
    for (float& s : scales) s = static_cast<float>(uniform(random));
    // Training values are floats, as model inputs are.
    Eigen::MatrixXd x(n, d);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) x(i, j) = static_cast<float>(normal(random));
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) y[i] = static_cast<float>(x(i, 0) - 0.5 * x(i, 1) + 0.3 * normal(random));

    Eigen::MatrixXd cov(n, n);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double sum = 0.0;
            for (int j = 0; j < d; ++j) {
                const double diff = (x(a, j) - x(b, j)) / scales[j];
                sum += diff * diff;
            }
            cov(a, b) = theta1 * std::exp(-0.5 * sum) + theta2 + (a == b ? noise : 0.0);
        }
    const Eigen::MatrixXd inverse = cov.llt().solve(Eigen::MatrixXd::Identity(n, n));

    GaussianProcessContModel model("GPBench", "y");
    std::vector<std::pair<std::string, std::string>> names;
    for (int j = 0; j < d; ++j) names.emplace_back("d" + std::to_string(j), "");
    model.setDescriptors(names);
    model.setModelID("gp-bench");
    model.setTheta1(theta1);
    model.setTheta2(theta2);
    model.setScales(scales);
    Matrix descriptors(static_cast<unsigned>(n), static_cast<unsigned>(d));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) descriptors(i, j) = x(i, j);
    model.setDescMatrix(descriptors);
    model.setInvCovMatrix(inverse);
    model.setYMatrix(y);
    std::FILE* file = std::fopen((dir + "/gp.qsm").c_str(), "wb");
    if (file == nullptr) {
        std::cerr << "cannot write " << dir << "/gp.qsm\n";
        return 1;
    }
    model.writeToFile(file);
    std::fclose(file);

    std::ofstream input(dir + "/rows.csv");
    input.precision(9);
    input << "id";
    for (int j = 0; j < d; ++j) input << ",d" << j;
    input << "\n";
    for (int r = 0; r < rows; ++r) {
        input << "r" << r;
        for (int j = 0; j < d; ++j) input << "," << static_cast<float>(normal(random));
        input << "\n";
    }
    std::ofstream training(dir + "/training.csv");
    training.precision(17);
    for (int j = 0; j < d; ++j) training << "d" << j << ",";
    training << "y\n";
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j) training << x(i, j) << ",";
        training << y[i] << "\n";
    }
    std::ofstream kernel(dir + "/kernel.csv");
    kernel.precision(17);
    kernel << theta1 << "\n" << theta2 << "\n" << noise << "\n";
    for (float s : scales) kernel << s << "\n";
    return 0;
}
