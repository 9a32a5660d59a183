// qsm: use model files without writing C++.
//
//   qsm --version
//   qsm info MODEL [--json]
//   qsm describe MODEL [--html [--page]]
//   qsm convert IN OUT --to file|stream
//   qsm predict MODEL INPUT.csv [-o OUT.csv] [--by-position]
//   qsm report MODEL [-o FILE.html] [--input ROWS.csv]

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/qsm/QsmCommands.h"
#include "app/qsm/Report.h"
#include "model/Version.h"

namespace {

int fail(const std::string& message) {
    std::cerr << "qsm: " << message << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Use model files: show, describe, convert and score them."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "qsm " QSM_VERSION_STRING);
    bool v8 = false;
    app.add_flag("--older-streams-v8", v8, "Read memory streams in the older layout as format version 8 (else 7)");

    std::string modelPath;
    bool json = false, html = false, byPosition = false;
    std::string outPath, inPath, target;

    CLI::App* info = app.add_subcommand("info", "Show the model's metadata and input columns");
    info->add_option("model", modelPath, "Model file or memory stream")->required();
    info->add_flag("--json", json, "Print JSON");

    CLI::App* describe = app.add_subcommand("describe", "Describe the model as text or HTML");
    describe->add_option("model", modelPath, "Model file or memory stream")->required();
    describe->add_flag("--html", html, "Print the HTML description");
    bool page = false;
    describe->add_flag("--page", page, "With --html: a complete HTML page (character set, title)");

    std::string reportOut, reportInput;
    CLI::App* report = app.add_subcommand("report", "Write the model card: one self-contained HTML page");
    report->add_option("model", modelPath, "Model file or memory stream")->required();
    report->add_option("-o,--output", reportOut, "Write the page to a file instead of standard output");
    report->add_option("--input", reportInput, "CSV of rows to score and show on the page");

    CLI::App* convert = app.add_subcommand("convert", "Write a model as a model file or a memory stream");
    convert->add_option("in", modelPath, "Model file or memory stream")->required();
    convert->add_option("out", outPath, "Output path")->required();
    convert->add_option("--to", target, "file or stream")->required()->check(CLI::IsMember({"file", "stream"}));

    CLI::App* predict = app.add_subcommand("predict", "Score the rows of a CSV file");
    predict->add_option("model", modelPath, "Model file or memory stream")->required();
    predict->add_option("input", inPath, "CSV with a header row ('-' reads standard input)")->required();
    predict->add_option("-o,--output", outPath, "Write the results to a file instead of standard output");
    predict->add_flag("--by-position", byPosition, "Take the input columns in order instead of by name");

    CLI11_PARSE(app, argc, argv);

    try {
        std::unique_ptr<Model> model = loadAnyModel(modelPath, v8);
        if (*info) {
            printInfo(*model, json, std::cout);
        } else if (*describe) {
            if (page && !html) return fail("--page needs --html");
            if (page)
                writeDescriptionPage(*model, std::cout);
            else
                printDescription(*model, html, std::cout);
        } else if (*report) {
            writeReportFile(*model, reportOut, reportInput);
        } else if (*convert) {
            convertModel(*model, outPath, target == "stream");
        } else if (*predict) {
            std::ifstream file;
            if (inPath != "-") {
                file.open(inPath, std::ios::binary);
                if (!file) return fail("cannot open " + inPath);
            }
            std::istream& in = inPath == "-" ? std::cin : file;
            PredictOptions options;
            options.byPosition = byPosition;
            options.progress = isatty(STDERR_FILENO) != 0;
            if (outPath.empty()) {
                predictCsv(*model, in, std::cout, options);
                std::cout.flush();
                if (!std::cout) return fail("cannot write the results");
            } else {
                // Results go to a temporary file that replaces the output only
                // when every row was scored.
                const std::string temporary = outPath + ".part";
                std::ofstream out(temporary, std::ios::binary);
                if (!out) return fail("cannot create " + outPath);
                try {
                    predictCsv(*model, in, out, options);
                    out.close();
                    if (!out) throw std::runtime_error("cannot write " + outPath);
                } catch (...) {
                    out.close();
                    std::remove(temporary.c_str());
                    throw;
                }
                if (std::rename(temporary.c_str(), outPath.c_str()) != 0) {
                    std::remove(temporary.c_str());
                    return fail("cannot write " + outPath);
                }
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
