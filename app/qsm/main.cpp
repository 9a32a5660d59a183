// qsm: use model files without writing C++.
//
//   qsm --version
//   qsm info MODEL [--json]
//   qsm describe MODEL [--html [--page]]
//   qsm convert IN OUT --to file|stream
//   qsm predict MODEL INPUT [-o OUT] [--by-position] [--id-column NAME|N] [--delimiter C]
//               [--output-delimiter C] [--threads N] [--domain] [--decimal-comma]
//               [--missing TEXTS] [--on-error stop|skip [--errors FILE]]
//   qsm report MODEL [-o FILE.html] [--input ROWS.csv] [--forest-tree N] (and the table options)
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
#include <vector>

#include "app/qsm/QsmCommands.h"
#include "app/qsm/Report.h"
#include "model/Version.h"

namespace {

int fail(const std::string& message) {
    std::cerr << "qsm: " << message << std::endl;
    return 2;
}

// A separator given on the command line: one character, or tab, comma,
// semicolon by name ("\t" as typed is a tab).
char separator(const std::string& text) {
    if (text == "tab" || text == "\\t" || text == "\t") return '\t';
    if (text == "comma") return ',';
    if (text == "semicolon") return ';';
    return text[0];
}

const CLI::Validator Separator(
    [](std::string& text) -> std::string {
        if (text.size() == 1 && text[0] != '"' && text[0] != '\n' && text[0] != '\r') return std::string();
        if (text == "tab" || text == "\\t" || text == "comma" || text == "semicolon") return std::string();
        return "a separator is one character (not a quote or a line end), or tab, comma, semicolon";
    },
    "C");

// The results' separator: a separator that no number or unquoted word of the
// results can hold, so that every row splits back into the same fields.
const CLI::Validator ResultSeparator(
    [](std::string& text) -> std::string {
        const std::string usual = Separator(text);
        if (!usual.empty()) return usual;
        if (!canSeparateResults(separator(text)))
            return "'" + text + "' can occur in a number or a column name of the results; use a character "
                   "that is neither a letter, a digit, nor one of . + - _";
        return std::string();
    },
    "C");

// The texts of --missing: comma-separated.
std::vector<std::string> missingTexts(const std::string& list) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        texts.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) return texts;
        at = comma + 1;
    }
}

// Whether `path` holds a model (a model file or a memory stream).
bool holdsModel(const std::string& path) {
    try {
        loadAnyModel(path, false, 64u << 20);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The options every command that reads a table shares.
struct TableFlags {
    std::string idColumn, delimiter, missing, onError = "stop";
    bool byPosition = false, decimalComma = false;

    void add(CLI::App* command) {
        command->add_flag("--by-position", byPosition, "Take the input columns in order instead of by name");
        command->add_option("--id-column", idColumn, "The identifier column, by name or 1-based number");
        command->add_option("--delimiter", delimiter, "The input's separator (default: taken from the header)")
            ->check(Separator);
        command->add_flag("--decimal-comma", decimalComma,
                          "Commas are decimal marks (1,19 is 1.19); needs a semicolon or tab separator");
        command->add_option("--missing", missing,
                            "Comma-separated texts read as missing values, e.g. NA,#N/A,n/a,- (besides empty "
                            "and nan)");
        command->add_option("--on-error", onError, "stop (default) at the first bad row, or skip it and go on")
            ->check(CLI::IsMember({"stop", "skip"}));
    }
    TableOptions table() const {
        TableOptions t;
        t.byPosition = byPosition;
        t.idColumn = idColumn;
        if (!delimiter.empty()) t.delimiter = separator(delimiter);
        t.decimalComma = decimalComma;
        if (!missing.empty()) t.missing = missingTexts(missing);
        return t;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Use model files: show, describe, convert and score them."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "qsm " QSM_VERSION_STRING);
    bool v8 = false;
    app.add_flag("--older-streams-v8", v8, "Read memory streams in the older layout as format version 8 (else 7)");

    std::string modelPath;
    bool json = false, html = false;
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
    TableFlags reportTable;
    reportTable.add(report);

    CLI::App* convert = app.add_subcommand("convert", "Write a model as a model file or a memory stream");
    convert->add_option("in", modelPath, "Model file or memory stream")->required();
    convert->add_option("out", outPath, "Output path")->required();
    convert->add_option("--to", target, "file or stream")->required()->check(CLI::IsMember({"file", "stream"}));

    CLI::App* predict = app.add_subcommand("predict", "Score the rows of a CSV file");
    predict->add_option("model", modelPath, "Model file or memory stream")->required();
    predict->add_option("input", inPath, "CSV with a header row ('-' reads standard input)")->required();
    predict->add_option("-o,--output", outPath, "Write the results to a file instead of standard output");
    TableFlags predictTable;
    predictTable.add(predict);
    std::string outputDelimiter, errorsPath;
    predict->add_option("--errors", errorsPath, "With --on-error skip: write the skipped rows' line, column and "
                                                "reason to this CSV file (default: standard error)");
    predict->add_option("--output-delimiter", outputDelimiter, "The output's separator (default: the input's)")
        ->check(ResultSeparator);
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
        std::unique_ptr<Model> model;
        try {
            model = loadAnyModel(modelPath, v8);
        } catch (const std::exception& e) {
            // `qsm predict data.csv model.qsm`: say so rather than why a table
            // is no model.
            if (*predict && inPath != "-" && std::string(e.what()).find("looks like a CSV table") != std::string::npos &&
                holdsModel(inPath))
                return fail(std::string(e.what()) + "; the arguments look swapped: the model comes first (qsm predict " +
                            inPath + " " + modelPath + ")");
            throw;
        }
        if (*info) {
            printInfo(*model, json, std::cout);
        } else if (*describe) {
            if (page && !html) return fail("--page needs --html");
            if (page)
                writeDescriptionPage(*model, std::cout);
            else
                printDescription(*model, html, std::cout);
        } else if (*report) {
            reportOptions.table = reportTable.table();
            reportOptions.skipBadRows = reportTable.onError == "skip";
            reportOptions.notes = &std::cerr;
            writeReportFile(*model, reportOut, reportInput, reportOptions);
        } else if (*convert) {
            convertModel(*model, outPath, target == "stream");
        } else if (*predict) {
            if (!errorsPath.empty() && predictTable.onError != "skip") return fail("--errors needs --on-error skip");
            std::unique_ptr<ByteSource> in = openInput(inPath);
            PredictOptions options;
            const TableOptions table = predictTable.table();
            options.byPosition = table.byPosition;
            options.idColumn = table.idColumn;
            options.delimiter = table.delimiter;
            options.decimalComma = table.decimalComma;
            options.missing = table.missing;
            options.skipBadRows = predictTable.onError == "skip";
            options.notes = &std::cerr;
            if (!outputDelimiter.empty()) options.outputDelimiter = separator(outputDelimiter);
            options.threads = threads;
            options.domain = domain;
            options.progress = isatty(STDERR_FILENO) != 0;
            // The error report is put in place with the results, and like them
            // only when the run ends.
            std::unique_ptr<OutputFile> errorsFile;
            std::unique_ptr<FileSink> errors;
            if (!errorsPath.empty()) {
                errorsFile.reset(new OutputFile(errorsPath));
                errors.reset(new FileSink(errorsFile->file(), errorsPath));
                options.errors = errors.get();
            }
            if (outPath.empty()) {
                FileSink sink(stdout, "the results");
                predictCsv(*model, *in, sink, options);
            } else {
                // Results replace the output only when every row was scored.
                OutputFile out(outPath);
                FileSink file(out.file(), outPath);
                if (hasGzipSuffix(outPath)) {
                    GzipSink gzip(file);
                    predictCsv(*model, *in, gzip, options);
                } else {
                    predictCsv(*model, *in, file, options);
                }
                out.commit();
            }
            if (errors) {
                errors->finish();
                errorsFile->commit();
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
