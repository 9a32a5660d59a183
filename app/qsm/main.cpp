// qsm: use model files without writing C++.
//
//   qsm --version
//   qsm info MODEL [--json]
//   qsm describe MODEL [--html [--page]]
//   qsm convert IN OUT --to file|stream
//   qsm predict MODEL INPUT [-o OUT] [--by-position] [--id-column NAME|N] [--delimiter C]
//               [--output-delimiter C] [--threads N] [--domain]
//   qsm report MODEL [-o FILE.html] [--input ROWS.csv] [--forest-tree N]
//
// Exit status: 0 done, 1 usage error, 2 bad input or a failure.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/qsm/QsmCommands.h"
#include "app/qsm/Report.h"
#include "model/Version.h"

namespace {

// Prints the message on standard error after the program's name and returns 2, the status for bad
// input or a failure, so callers can return its result straight from main.
int fail(const std::string& message) {
    std::cerr << "qsm: " << message << std::endl;
    return 2;
}

// A separator given on the command line: one character, or tab, comma,
// semicolon by name ("\t" as typed is a tab).
char separator(const std::string& text) {
    // Accepts the name, the two characters backslash and t as typed in a shell without quotes, and
    // a real tab character.
    if (text == "tab" || text == "\\t" || text == "\t") return '\t';
    if (text == "comma") return ',';
    if (text == "semicolon") return ';';
    // Reached only for text the Separator validator let through and that is not empty, so this is
    // the one character given.
    return text[0];
}

// Checks --delimiter and --output-delimiter: an empty returned string accepts the value, any other
// string is the message CLI11 reports as a usage error.
const CLI::Validator Separator(
    [](std::string& text) -> std::string {
        // A double quote, line feed or carriage return is refused even as a single character;
        // every other single character passes, including a real tab.
        if (text.size() == 1 && text[0] != '"' && text[0] != '\n' && text[0] != '\r') return std::string();
        if (text == "tab" || text == "\\t" || text == "comma" || text == "semicolon") return std::string();
        return "a separator is one character (not a quote or a line end), or tab, comma, semicolon";
    },
    "C");

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Use model files: show, describe, convert and score them."};
    // Exactly one subcommand must be given, so the dispatch below always finds one of the five
    // set.
    app.require_subcommand(1);
    app.set_version_flag("--version", "qsm " QSM_VERSION_STRING);
    // An option of the top-level command, so it can be given with any subcommand; it only reaches
    // loadAnyModel.
    bool v8 = false;
    app.add_flag("--older-streams-v8", v8, "Read memory streams in the older layout as format version 8 (else 7)");

    std::string modelPath;
    // These are shared by several subcommands; since only one subcommand is parsed, only its
    // options write to them, e.g. outPath is the convert target or the predict output.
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
    ReportOptions reportOptions;
    report->add_option("--forest-tree", reportOptions.forestTree, "Draw tree N (from 1) of a forest model")
        ->check(CLI::PositiveNumber);

    CLI::App* convert = app.add_subcommand("convert", "Write a model as a model file or a memory stream");
    convert->add_option("in", modelPath, "Model file or memory stream")->required();
    convert->add_option("out", outPath, "Output path")->required();
    convert->add_option("--to", target, "file or stream")->required()->check(CLI::IsMember({"file", "stream"}));

    CLI::App* predict = app.add_subcommand("predict", "Score the rows of a CSV file");
    predict->add_option("model", modelPath, "Model file or memory stream")->required();
    predict->add_option("input", inPath, "CSV with a header row ('-' reads standard input)")->required();
    predict->add_option("-o,--output", outPath, "Write the results to a file instead of standard output");
    predict->add_flag("--by-position", byPosition, "Take the input columns in order instead of by name");
    std::string idColumn, delimiter, outputDelimiter;
    predict->add_option("--id-column", idColumn, "The identifier column, by name or 1-based number");
    predict->add_option("--delimiter", delimiter, "The input's separator (default: taken from the header)")
        ->check(Separator);
    predict->add_option("--output-delimiter", outputDelimiter, "The output's separator (default: the input's)")
        ->check(Separator);
    // hardware_concurrency returns 0 when the count is unknown; max keeps the default at one
    // thread at least.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    predict->add_option("--threads", threads, "Scoring threads (default: all cores)")
        ->check(CLI::Range(1u, 1024u));
    bool domain = false;
    predict->add_flag("--domain", domain, "Add the T2 statistic, its 95% and 99% limits and the domain verdict");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is not an error; every other parse failure is a usage error.
        const int status = app.exit(e);
        return status == 0 ? 0 : 1;
    }

    try {
        // Loaded before dispatch, for every subcommand; a model that cannot be loaded throws into
        // the catch below and gives status 2.
        std::unique_ptr<Model> model = loadAnyModel(modelPath, v8);
        if (*info) {
            printInfo(*model, json, std::cout);
        } else if (*describe) {
            // Checked only after the model loaded, and reported through fail, so this usage
            // mistake exits with 2, not 1.
            if (page && !html) return fail("--page needs --html");
            if (page)
                writeDescriptionPage(*model, std::cout);
            else
                printDescription(*model, html, std::cout);
        } else if (*report) {
            writeReportFile(*model, reportOut, reportInput, reportOptions);
        } else if (*convert) {
            convertModel(*model, outPath, target == "stream");
        } else if (*predict) {
            int fd = STDIN_FILENO;
            if (inPath != "-") {
                // O_CLOEXEC keeps the descriptor from passing to any program started later.
                fd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return fail("cannot open " + inPath + ": " + std::strerror(errno));
            }
            // The descriptor is wrapped as a byte source named for messages, then handed on with
            // whether the path ends in a gzip suffix; for standard input "-" has no such suffix.
            std::unique_ptr<ByteSource> in = decodedInput(
                std::unique_ptr<ByteSource>(new FdSource(fd, inPath == "-" ? "standard input" : inPath)),
                hasGzipSuffix(inPath));
            PredictOptions options;
            options.byPosition = byPosition;
            options.idColumn = idColumn;
            if (!delimiter.empty()) options.delimiter = separator(delimiter);
            if (!outputDelimiter.empty()) options.outputDelimiter = separator(outputDelimiter);
            options.threads = threads;
            options.domain = domain;
            // Progress is asked for only when standard error is a terminal, so redirected runs get
            // no progress output.
            options.progress = isatty(STDERR_FILENO) != 0;
            if (outPath.empty()) {
                FileSink sink(stdout, "the results");
                predictCsv(*model, *in, sink, options);
            } else {
                // Results replace the output only when every row was scored.
                OutputFile out(outPath);
                FileSink file(out.file(), outPath);
                if (hasGzipSuffix(outPath)) {
                    // The gzip sink writes through the file sink and is destroyed at the end of
                    // this branch, before commit below runs.
                    GzipSink gzip(file);
                    predictCsv(*model, *in, gzip, options);
                } else {
                    predictCsv(*model, *in, file, options);
                }
                // Reached only when predictCsv returned; an exception skips it and leaves the
                // previous output in place.
                out.commit();
            }
            // Standard input is never closed here.
            if (fd != STDIN_FILENO) close(fd);
        }
    } catch (const std::exception& e) {
        // Any std::exception from loading, reading, scoring or writing ends the run with its
        // message and status 2.
        return fail(e.what());
    }
    return 0;
}
