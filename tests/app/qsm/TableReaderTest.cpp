// The table reader shared by `qsm predict`, `qsm report --input` and the
// Python package: identifier choice, missing columns, order checks, decimal
// commas, missing-value texts and skipped rows.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/QsmCommands.h"
#include "app/qsm/TableReader.h"
#include "models/linear/PLSModel.h"

namespace {

const std::vector<std::string> kInputs = {"ext", "logP", "MW"};

// The reader of `csv`'s header, or the error it gives.
std::string headerError(const std::string& csv, const TableOptions& options = TableOptions()) {
    std::istringstream in(csv);
    CsvReader reader(in);
    try {
        TableReader table(reader, kInputs, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

PLSModel plsModel() {
    PLSModel m;
    m.setModelName("Solubility");
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"logP", ""}, {"MW", ""}});
    m.setModelCoefficients({0.5f, -1.0f, 0.01f});
    m.setModelRawCoefficients({0.5f, -1.0f, 0.01f});
    m.setModel99Uncertainty(0.7f);
    return m;
}

std::string predictWith(const std::string& csv, const PredictOptions& options, std::string* notes = nullptr) {
    std::istringstream in(csv);
    std::ostringstream out, said;
    PredictOptions o = options;
    o.notes = &said;
    try {
        predictCsv(plsModel(), in, out, o);
    } catch (const std::exception& e) {
        if (notes) *notes = said.str();
        return std::string("error: ") + e.what() + (out.str().empty() ? "" : " (with output)");
    }
    if (notes) *notes = said.str();
    return out.str();
}

std::string value(float ext, float logP, float mw) { return formatNumber(plsModel()({ext, logP, mw}).first); }

}  // namespace

TEST(TableReader, TheIdentifierIsAColumnNamedLikeOne) {
    const struct {
        std::string header, heading;
    } cases[] = {
        {"logP,MW,note,Compound ID,ext", "Compound ID"},
        {"ext,logP,MW,compound", "compound"},           // after the inputs
        {"note,smiles,ext,logP,MW", "smiles"},          // a named one before an earlier non-input
        {",name,ext,logP,MW", "name"},                  // before an unnamed index column
        {",ext,logP,MW", "id"},                         // the unnamed index, headed "id"
        {"note,ext,logP,MW,other", "note"},             // else the first non-input column
        {"ext,logP,MW", "id"},                          // none: rows are numbered
        {"identity,ext,logP,MW,mol_name", "mol_name"},  // whole words only
    };
    for (const auto& c : cases) {
        std::istringstream header(c.header + "\n");
        CsvReader r(header);
        EXPECT_EQ(TableReader(r, kInputs, TableOptions()).idHeading(), c.heading) << c.header;
    }
    // Numbered rows, and --id-column deciding over the names.
    PredictOptions plain;
    EXPECT_EQ(predictWith("ext,logP,MW,compound\n1,2,100,asp\n", plain),
              "compound,value,uncertainty\nasp," + value(1, 2, 100) + ",0.699999988\n");
    EXPECT_EQ(predictWith(",ext,logP,MW\n0,1,2,100\n", plain), "id,value,uncertainty\n0," + value(1, 2, 100) +
                                                                   ",0.699999988\n");
    PredictOptions byNote;
    byNote.idColumn = "note";
    EXPECT_EQ(predictWith("id,note,ext,logP,MW\n7,x,1,2,100\n", byNote),
              "note,value,uncertainty\nx," + value(1, 2, 100) + ",0.699999988\n");
}

TEST(TableReader, MissingColumnsAreNamedTogetherWithTheirNearestHeaderName) {
    EXPECT_EQ(headerError("id,Ext,log_p,MWt\n"),
              "3 columns 'ext' (model input 1; the header has 'Ext'), 'logP' (model input 2; the header has "
              "'log_p'), 'MW' (model input 3; the header has 'MWt') are missing from the header");
    EXPECT_EQ(headerError("id,ext,logP,weight\n"), "column 'MW' (model input 3) is missing from the header");
    // A header that did not split: the separator is the likely cause.
    EXPECT_EQ(headerError("id|ext|logP|MW\n"),
              "3 columns 'ext' (model input 1), 'logP' (model input 2), 'MW' (model input 3) are missing from the "
              "header; the header is one column: give the separator with --delimiter");
    // Accents in a legacy encoding.
    EXPECT_EQ(headerError("id,ext,logP,MW\xE9\n"),
              "column 'MW' (model input 3; the header has 'MW\xE9') is missing from the header; the header is not "
              "UTF-8 (byte 0xE9 in column 4, as a legacy 8-bit encoding writes accents): save the table as UTF-8 and "
              "try again");
    TableOptions id;
    id.idColumn = "Name";
    EXPECT_EQ(headerError("name,ext,logP,MW\n", id),
              "--id-column Name: no such column in the header (4 columns); did you mean 'name'?");
    EXPECT_EQ(closestName("logP", {"id", "LOGP", "logp"}), "LOGP");
    EXPECT_EQ(closestName("MW", {"id", "TPSA"}), "");
}

TEST(TableReader, ByPositionRefusesAHeaderThatNamesTheInputsInAnotherOrder) {
    TableOptions byPosition;
    byPosition.byPosition = true;
    EXPECT_EQ(headerError("logP,ext,MW\n", byPosition),
              "with --by-position, column 1 ('logP') would be model input 1 ('ext'): the header names the model's "
              "inputs in another order; leave out --by-position to match the columns by name");
    byPosition.idColumn = "id";
    EXPECT_NE(headerError("id,ext,MW,logP\n", byPosition).find("column 3 ('MW') would be model input 2"),
              std::string::npos);
    // Names that are not the inputs, or the inputs in order, are what --by-position is for.
    EXPECT_EQ(headerError("id,a,b,c\n", byPosition), "no error");
    EXPECT_EQ(headerError("id,ext,logP,MW\n", byPosition), "no error");
}

TEST(TableReader, DecimalCommas) {
    const std::string row = "asp;" + value(1, 1.19f, 100.5f) + ";0.699999988\n";
    const std::string table = "id;ext;logP;MW\nasp;1;1,19;100,5\n";
    std::string notes;
    // Taken from the rows when every number has a comma and none a point,
    // and said so.
    EXPECT_EQ(predictWith(table, PredictOptions(), &notes), "id;value;uncertainty\n" + row);
    EXPECT_NE(notes.find("reading commas as decimal marks"), std::string::npos);
    PredictOptions comma;
    comma.decimalComma = true;
    EXPECT_EQ(predictWith(table, comma, &notes), "id;value;uncertainty\n" + row);
    EXPECT_EQ(notes, "");
    // However many digits a cell holds.
    EXPECT_EQ(predictWith("id;ext;logP;MW\nasp;1;1,19" + std::string(70, '0') + ";100,5\n", comma),
              "id;value;uncertainty\n" + row);
    EXPECT_EQ(predictWith("id\text\tlogP\tMW\nasp\t1\t1,19\t100,5\n", PredictOptions()),
              "id\tvalue\tuncertainty\n" + row.substr(0, 3) + "\t" + value(1, 1.19f, 100.5f) + "\t0.699999988\n");
    // A point among them: no guess, and the comma cell is refused with advice.
    EXPECT_EQ(predictWith("id;ext;logP;MW\na;1;1,19;100\nb;1;2.5;100\n", PredictOptions(), &notes),
              "error: line 2, column 'logP': '1,19' is not a number; --decimal-comma reads decimal commas");
    EXPECT_EQ(notes, "");
    // Forced, a point is no decimal mark (it would be a thousands separator).
    EXPECT_EQ(predictWith("id;ext;logP;MW\nb;1;2.5;100\n", comma),
              "error: line 2, column 'logP': '2.5' is not a number (with decimal commas, a point is not a decimal "
              "mark)");
    PredictOptions commaSeparated = comma;
    commaSeparated.delimiter = ',';
    EXPECT_NE(predictWith("id,ext,logP,MW\n", commaSeparated).find("--decimal-comma needs a separator"),
              std::string::npos);
}

TEST(TableReader, MissingTextsAndRowsOfSeparators) {
    PredictOptions missing;
    missing.missing = {"NA", "#N/A", "-"};
    const std::string nan = value(1, NAN, 100);
    EXPECT_EQ(predictWith("id,ext,logP,MW\na,1,#N/A,100\nb,1, NA ,100\nc,1,-,100\n,,,\n,,,\n", missing),
              "id,value,uncertainty\na," + nan + ",0.699999988\nb," + nan + ",0.699999988\nc," + nan +
                  ",0.699999988\n");
    // Without the option such a cell is an error that names the option.
    EXPECT_EQ(predictWith("id,ext,logP,MW\na,1,#N/A,100\n", PredictOptions()),
              "error: line 2, column 'logP': '#N/A' is not a number; --missing '#N/A' reads it as a missing value");
    // Rows of separators are skipped and do not take a number.
    EXPECT_EQ(predictWith("ext,logP,MW\n1,2,100\n,,\n1,2,100\n", PredictOptions()),
              "id,value,uncertainty\n1," + value(1, 2, 100) + ",0.699999988\n2," + value(1, 2, 100) +
                  ",0.699999988\n");
}

TEST(TableReader, BadRowsAreSkippedAndReportedWhenAsked) {
    const std::string table = "id,ext,logP,MW\na,1,2,100\nb,1,x,100\nc,1,2\nd,1,2,1e99\ne,1,2,100\n";
    const std::string good = value(1, 2, 100) + ",0.699999988\n";
    for (unsigned threads : {1u, 3u}) {
        PredictOptions skip;
        skip.skipBadRows = true;
        skip.threads = threads;
        skip.blockRows = 2;
        std::ostringstream errors;
        OstreamSink errorSink(errors);
        skip.errors = &errorSink;
        std::string notes;
        EXPECT_EQ(predictWith(table, skip, &notes), "id,value,uncertainty\na," + good + "e," + good);
        EXPECT_EQ(errors.str(),
                  "line,column,reason\n3,logP,'x' is not a number\n"
                  "4,,3 fields; the header has 4\n5,MW,'1e99' is beyond the range of a float\n");
        EXPECT_EQ(notes, "qsm: 3 rows skipped\n");
        // Without an error file, each is told on the notes.
        skip.errors = nullptr;
        predictWith(table, skip, &notes);
        EXPECT_EQ(notes.substr(0, notes.find('\n')),
                  "qsm: skipped line 3, column 'logP': 'x' is not a number");
    }
    // The default stops at the first bad row, with no output at all, even
    // when it is the first row (no header line is left behind).
    EXPECT_EQ(predictWith(table, PredictOptions()),
              "error: line 3, column 'logP': 'x' is not a number");
    EXPECT_EQ(predictWith("id,ext,logP,MW\nb,1,x,100\n", PredictOptions()).find("(with output)"), std::string::npos);
    // An input without rows still gets its header.
    EXPECT_EQ(predictWith("id,ext,logP,MW\n", PredictOptions()), "id,value,uncertainty\n");
}
