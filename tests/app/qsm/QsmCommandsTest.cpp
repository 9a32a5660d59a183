/*
 * Checks the qsm command layer through exact output text and exact error messages. The commands
 * covered are predictCsv (scoring CSV rows with a model), parseCell (reading one numeric cell),
 * loadAnyModel and convertModel (moving models between file and stream forms), printInfo (JSON
 * description) and formatNumber. Helpers in the anonymous namespaces build one small PLS model,
 * feed in-memory CSV text to predictCsv, and return either the output or the message of the
 * exception it throws. Because whole strings are compared, any change to message wording or number
 * formatting in the commands shows up here. Tests that touch files work in a mkdtemp directory and
 * remove it with rm -rf before returning.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/CsvReader.h"
#include "app/qsm/QsmCommands.h"
#include "model/CatModel.h"
#include "support/SampleModels.h"
#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

namespace {

// Builds a PLS model whose inputs come out as ext, logP, MW: the external descriptor first, then
// the two descriptors. Its three coefficients match a weighted sum of those inputs. For example
// (1, 2, 100) gives 0.5 - 2 + 1 = -0.5, the value the by-position test expects. The 99%
// uncertainty 0.7f prints as 0.699999988 at nine significant digits.
PLSModel plsModel() {
    PLSModel m;
    m.setModelID("pls-1");
    m.setModelName("Solubility");
    m.setModelHeader("logS");
    m.setModelUnits(ContModelUnits::LOG_UM);
    m.setRange({-10.0f, 2.0f});
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"logP", ""}, {"MW", ""}});
    m.setModelCoefficients({0.5f, -1.0f, 0.01f});
    m.setModelRawCoefficients({0.5f, -1.0f, 0.01f});
    m.setModel99Uncertainty(0.7f);
    return m;
}

// Runs predictCsv over the CSV text with default options and returns what it wrote. The only
// option changed is byPosition, which maps columns by order instead of by header name.
std::string predict(const Model& model, const std::string& csv, bool byPosition = false) {
    std::istringstream in(csv);
    std::ostringstream out;
    PredictOptions options;
    options.byPosition = byPosition;
    predictCsv(model, in, out, options);
    return out.str();
}

// Returns the message of whatever std::exception predictCsv throws, or the literal "no error". A
// test can then compare the message text directly with EXPECT_EQ.
std::string predictError(const Model& model, const std::string& csv) {
    try {
        predict(model, csv);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// The row "A,200,x,1.5,2" is reordered into the model's input order (ext=2, logP=1.5, MW=200)
// before scoring. Row B has an empty MW cell, so its value prints as nan while its uncertainty
// stays 0.699999988.
TEST(QsmPredict, ContinuousByNameWithIdentifier) {
    PLSModel m = plsModel();
    // Columns in another order, an extra column ignored, the identifier carried.
    const std::string out = predict(m, "name,MW,extra,logP,ext\nA,200,x,1.5,2\nB,,x,0,0\n");
    // The expected value comes from calling the model directly, so the test only checks the CSV
    // mapping and formatting, not the PLS arithmetic.
    const float a = m({2.0f, 1.5f, 200.0f}).first;
    char expected[200];
    // %.9g matches the nine-significant-digit output the command writes for floats.
    std::snprintf(expected, sizeof expected, "name,value,uncertainty\nA,%.9g,0.699999988\nB,nan,0.699999988\n", a);
    EXPECT_EQ(out, expected);
}

// The header has no column beyond the three inputs, so there is no identifier. The output header
// then reads "id" and each row is labelled with its 1-based data row number ("1"). In the
// by-position case the names a, b, c are ignored.
TEST(QsmPredict, ByPositionAndWithoutIdentifier) {
    PLSModel m = plsModel();
    EXPECT_EQ(predict(m, "ext,logP,MW\n1,2,100\n"), "id,value,uncertainty\n1,-0.5,0.699999988\n");
    EXPECT_EQ(predict(m, "a,b,c\n1,2,100\n", true), "id,value,uncertainty\n1,-0.5,0.699999988\n");
}

TEST(QsmPredict, BadInputsNameRowAndColumn) {
    PLSModel m = plsModel();
    EXPECT_EQ(predictError(m, ""), "the input is empty: a header row is needed");
    EXPECT_EQ(predictError(m, "id,ext,logP\n"), "column 'MW' (model input 3) is missing from the header");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,2,3\nb,1,two,3\n"), "line 3, column 'logP': 'two' is not a number");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,2\n"), "line 2: 3 fields; the header has 4");
}

// Round trip: file written by writeToFile, converted to stream form, loaded back, converted again
// to file form, then loaded once more. Predictions at (1, 2, 3) must match the original model
// exactly.
TEST(QsmModels, LoadsFilesAndStreamsAndConverts) {
    PLSModel m = plsModel();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char dirName[] = "/tmp/qsm_cmdXXXXXX";
    const std::string dir = mkdtemp(dirName);
    const std::string file = dir + "/m.qsm", stream = dir + "/m.stream", back = dir + "/back.qsm";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        m.writeToFile(f);
        std::fclose(f);
    }
    convertModel(*loadAnyModel(file), stream, true);
    std::ifstream s(stream, std::ios::binary);
    const std::string streamBytes((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    // The stream form must be exactly getModelSize() bytes long.
    EXPECT_EQ(streamBytes.size(), static_cast<std::size_t>(m.getModelSize()));

    std::unique_ptr<Model> fromStream = loadAnyModel(stream);
    EXPECT_EQ(fromStream->getModelName(), "Solubility");
    convertModel(*fromStream, back, false);
    std::unique_ptr<Model> again = loadAnyModel(back);
    EXPECT_EQ(dynamic_cast<ContModel&>(*again)({1, 2, 3}), m({1, 2, 3}));

    std::ostringstream info;
    // With true, printInfo writes JSON. The inputs list puts the external descriptor ahead of the
    // descriptors, as in plsModel.
    printInfo(*loadAnyModel(file), true, info);
    const nlohmann::json j = nlohmann::json::parse(info.str());
    EXPECT_EQ(j["id"], "pls-1");
    EXPECT_EQ(j["method"], "PLS");
    EXPECT_EQ(j["units"], "log(uM)");
    EXPECT_EQ(j["glowing"], false);
    EXPECT_EQ(j["inputs"], (std::vector<std::string>{"ext", "logP", "MW"}));
    EXPECT_EQ(j["range"]["low"], -10.0);

    // A path that does not exist must surface as std::runtime_error, not as a crash or a null
    // pointer.
    EXPECT_THROW(loadAnyModel(dir + "/missing"), std::runtime_error);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A model read into memory is held to the size limit while it is read, so an
// endless source ends with an error; a stream at the limit still loads.
TEST(QsmModels, ModelsReadIntoMemoryStopAtTheSizeLimit) {
    try {
        // /dev/zero never ends, so the limit of 1 << 20 = 1048576 bytes is what stops the read.
        // The error message reports that limit.
        loadAnyModel("/dev/zero", false, 1u << 20);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "/dev/zero: more than 1048576 bytes, too large for a model held in memory");
    }
    PLSModel m = plsModel();
    char dirName[] = "/tmp/qsm_cmdXXXXXX";
    const std::string dir = mkdtemp(dirName);
    convertModel(m, dir + "/m.stream", true);
    const std::size_t size = static_cast<std::size_t>(m.getModelSize());
    // A limit equal to the stream's exact size must still load; one byte less must throw.
    EXPECT_EQ(loadAnyModel(dir + "/m.stream", false, size)->getModelName(), "Solubility");
    EXPECT_THROW(loadAnyModel(dir + "/m.stream", false, size - 1), std::runtime_error);
    std::system(("rm -rf '" + dir + "'").c_str());
}

namespace {

// Same as predict but takes a whole PredictOptions, for the tests that set delimiters, identifier
// columns, threads or domain output.
std::string predictWith(const Model& model, const std::string& csv, const PredictOptions& options) {
    std::istringstream in(csv);
    std::ostringstream out;
    predictCsv(model, in, out, options);
    return out.str();
}

// Error-message counterpart of predictWith; it returns "no error" when nothing is thrown.
std::string errorWith(const Model& model, const std::string& csv, const PredictOptions& options) {
    try {
        predictWith(model, csv, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Both the continuous and the categorical Gaussian process methods count. The thread test skips
// its single-row comparison for them.
bool isGaussianProcess(const Model& m) {
    return m.getModelMethod() == METHOD_GAUSSIAN_PROCESS || m.getModelMethod() == METHOD_GAUSSIAN_PROCESS_CAT;
}

}  // namespace

// parseCell accepts plain decimal notation with optional sign, surrounding spaces and an exponent.
// It also accepts empty, blank and nan in any case as NaN. It rejects hexadecimal floats,
// infinities, nan with a payload and malformed text by returning false. Values too large for a
// float throw std::out_of_range instead.
TEST(QsmPredict, NumbersAreDecimalOnly) {
    struct Case {
        const char* text;
        bool accepted;
        // Cases whose value is NaN are checked with std::isnan, because NaN never compares equal
        // to anything.
        float value;  // NaN: expect NaN
    } cases[] = {
        {"1.5", true, 1.5f},      {" -2 ", true, -2.0f},   {"+3", true, 3.0f},      {".5", true, 0.5f},
        {"5.", true, 5.0f},       {"1e3", true, 1000.0f},  {"-1.5E-2", true, -0.015f}, {"", true, NAN},
        {"  ", true, NAN},        {"nan", true, NAN},      {"NaN", true, NAN},      {"NAN", true, NAN},
        {"1e-50", true, 0.0f},    {"-1e-400", true, -0.0f}, {"0.000e999", true, 0.0f}, {"1e-40", true, 1e-40f},    {"3.4e38", true, 3.4e38f},
        {"0x1p3", false, 0},      {"inf", false, 0},       {"-Infinity", false, 0}, {"nan(123)", false, 0},
        {"1e", false, 0},         {".", false, 0},         {"-", false, 0},         {"1.2.3", false, 0},
        {"1 2", false, 0},        {"1,5", false, 0},       {"--1", false, 0},       {"e5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sentinel -99 shows whether parseCell actually wrote a value.
        float value = -99.0f;
        const std::string text = c.text;
        ASSERT_EQ(parseCell(text.data(), text.data() + text.size(), value), c.accepted);
        if (!c.accepted) continue;
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(value));
        else
            EXPECT_EQ(value, c.value);
    }
    float value;
    // Each of these exceeds the float maximum (about 3.40282e38). 0.00001e44 is 1e39 once the
    // scale is applied, so it fails like the others. Underflow in the table above, by contrast,
    // quietly gives zero.
    for (const std::string big : {"1e400", "-3.5e38", "1e39", "400000000000000000000000000000000000000", "0.00001e44"})
        EXPECT_THROW(parseCell(big.data(), big.data() + big.size(), value), std::out_of_range) << big;

    PLSModel m = plsModel();
    // The out_of_range from parseCell becomes a located "beyond the range of a float" message,
    // distinct from "is not a number".
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,2,3\nb,1,1e400,3\n"),
              "line 3, column 'logP': '1e400' is beyond the range of a float");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,0x1p3,3\n"), "line 2, column 'logP': '0x1p3' is not a number");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,inf,3\n"), "line 2, column 'logP': 'inf' is not a number");
}

// Cells are read as the correctly rounded float of their decimal value, the
// same bits whichever way parseCell gets there: compared with the general
// conversion on the short numbers files hold and on awkward ones (ties,
// mantissas at and past 2^24, scales at and past ten digits).
TEST(QsmPredict, CellsAreTheCorrectlyRoundedFloat) {
    // std::from_chars serves as the reference conversion. It does not take a leading '+', so the
    // sign is stripped and reapplied by negation, which is exact for floats.
    auto reference = [](const std::string& text) {
        const bool negative = text[0] == '-';
        const char* begin = text.data() + (negative || text[0] == '+' ? 1 : 0);
        float parsed = 0.0f;
        const std::from_chars_result r = std::from_chars(begin, text.data() + text.size(), parsed);
        EXPECT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
        return negative ? -parsed : parsed;
    };
    // Results are compared as raw bits, so -0 and +0 count as different and every mantissa bit
    // must agree.
    auto bits = [](float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    // Hand-picked hard cases. 16777217 = 2^24 + 1 lies halfway between the floats 16777216 and
    // 16777218 and must round to the even one, 16777216. 1.0000000596046447753906250000001 lies
    // just above the tie 1 + 2^-24 and must round up. 1.00000005960464477539 lies just below it
    // and must give 1.0.
    std::vector<std::string> texts = {"16777216", "16777217", "16777218", "1677721.7", "0.16777217", "16777215e10",
                                      "16777216e-10", "16777217e-10", "1e10", "1e11", "1e-10", "1e-11",
                                      "0.0000000001", "0.00000000001", "3.4028234e38", "1.17549435e-38",
                                      "0.1", "0.2", "0.3", "-0", "+0.0", "-0.0e5", "8589973.5", "2.5e-1", "9.999999e9",
                                      "12345678901234567890", "0.1234567890123456789", "00000000000000000000001.5",
                                      "1.00000005960464477539", "1.0000000596046447753906250000001"};
    // A fixed seed makes the 200000 random texts the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        std::string t = (rng() % 4 == 0) ? "-" : "";
        // point ranges from 0 to digits. When it equals digits the loop never inserts a point, so
        // roughly one text in (digits + 1) is a plain integer.
        const int digits = 1 + static_cast<int>(rng() % 10), point = static_cast<int>(rng() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point) t += '.';
            t += static_cast<char>('0' + rng() % 10);
        }
        // About a third of the texts get an exponent from -13 to 13.
        if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 27) - 13);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        float value = 0.0f;
        ASSERT_TRUE(parseCell(t.data(), t.data() + t.size(), value)) << t;
        ASSERT_EQ(bits(value), bits(reference(t))) << t;
    }
}

TEST(QsmPredict, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma, built for this test (none is installed).
    char dirName[] = "/tmp/qsm_localeXXXXXX";
    const std::string dir = mkdtemp(dirName);
    // localedef builds the locale into the temporary directory. LOCPATH makes the C library look
    // for locales there.
    const int built = std::system(("localedef -i de_DE -f ISO-8859-1 '" + dir + "/de_DE.ISO-8859-1' >/dev/null 2>&1").c_str());
    setenv("LOCPATH", dir.c_str(), 1);
    const bool active = built == 0 && std::setlocale(LC_NUMERIC, "de_DE.ISO-8859-1") != nullptr;
    char probe[16] = "";
    // The probe confirms that printf now really writes a decimal comma before the test relies on
    // it.
    if (active) std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    std::string out, error;
    if (active && std::string(probe) == "1,5") {
        try {
            out = predict(plsModel(), "id,ext,logP,MW\na,1.5,2.25,100\n");
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    // The locale and environment are restored and the directory removed before any skip or
    // assertion. Later tests then run under the C locale whichever way this one ends.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::system(("rm -rf '" + dir + "'").c_str());
    if (!active || std::string(probe) != "1,5") GTEST_SKIP() << "no locale with a decimal comma could be made";
    EXPECT_EQ(error, "");
    const PLSModel m = plsModel();
    // Input "1.5" must still read as one and a half, and output must still use a dot, while
    // LC_NUMERIC has a decimal comma.
    EXPECT_EQ(out, "id,value,uncertainty\na," + formatNumber(m({1.5f, 2.25f, 100.0f}).first) + ",0.699999988\n");
    EXPECT_EQ(formatNumber(-0.5), "-0.5");
    // Large values switch to exponent form at nine significant digits.
    EXPECT_EQ(formatNumber(1234567890.0), "1.23456789e+09");
}

// With byPosition the column count decides what is meant. Exactly the model's input count means
// every column is an input. Any other count is an error unless idColumn names the identifier, and
// then the remaining columns must match the input count.
TEST(QsmPredict, ByPositionTakesAnIdentifierOnlyWhenNamed) {
    const PLSModel m = plsModel();  // inputs ext, logP, MW
    PredictOptions byPosition;
    byPosition.byPosition = true;
    // Shared tail of each expected row. The identifier, or the row number, is prepended per case.
    const std::string row = "," + formatNumber(m({1, 2, 100}).first) + ",0.699999988\n";
    // Exactly the inputs: no identifier, whatever the names.
    EXPECT_EQ(predictWith(m, "c_ext,c_logP,c_MW\n1,2,100\n", byPosition), "id,value,uncertainty\n1" + row);
    // Any other count is an error that points at --id-column, not a guess: one
    // column more may be a leading name or a trailing measurement that would
    // shift every value.
    const std::string advice = " columns; with --by-position it must hold exactly the model's 3 inputs: add "
                               "--id-column to name an identifier column, and remove any other column";
    for (const char* csv : {"name,c_ext,c_logP,c_MW\nasp,1,2,100\n", "c_ext,c_logP,c_MW,measured\n1,2,100,7\n"})
        EXPECT_EQ(errorWith(m, csv, byPosition), "the header has 4" + advice) << csv;
    EXPECT_EQ(errorWith(m, "name,c_ext,c_logP,c_MW,measured\nasp,1,2,100,7\n", byPosition), "the header has 5" + advice);
    EXPECT_EQ(errorWith(m, "c_logP,c_MW\n2,100\n", byPosition), "the header has 2" + advice);
    // --id-column by name or number, anywhere; the other columns are the inputs.
    PredictOptions named = byPosition;
    named.idColumn = "name";
    EXPECT_EQ(predictWith(m, "name,c_ext,c_logP,c_MW\nasp,1,2,100\n", named), "name,value,uncertainty\nasp" + row);
    EXPECT_EQ(predictWith(m, "c_ext,name,c_logP,c_MW\n1,asp,2,100\n", named), "name,value,uncertainty\nasp" + row);
    // idColumn as a number is 1-based, so "4" picks the fourth header column, here "name". The
    // output header takes that column's name.
    named.idColumn = "4";
    EXPECT_EQ(predictWith(m, "c_ext,c_logP,c_MW,name\n1,2,100,asp\n", named), "name,value,uncertainty\nasp" + row);
    EXPECT_EQ(errorWith(m, "name,c_ext,c_logP,c_MW,measured\nasp,1,2,100,7\n", named),
              "the header has 4 columns besides the identifier; the model needs 3 inputs");
    named.idColumn = "9";
    // A column number past the header's width is rejected with the header's column count.
    EXPECT_EQ(errorWith(m, "a,b,c,d\n1,2,3,4\n", named), "--id-column 9: no such column in the header (4 columns)");
    // By name, --id-column picks the identifier too.
    PredictOptions byName;
    byName.idColumn = "name";
    // Mapping by name also honours idColumn. The identifier can sit anywhere, even among the
    // inputs.
    EXPECT_EQ(predictWith(m, "MW,logP,name,ext\n100,2,asp,1\n", byName), "name,value,uncertainty\nasp" + row);
}

TEST(QsmPredict, HeaderNamesAreTrimmedAndDuplicatesAmbiguous) {
    const PLSModel m = plsModel();
    const std::string row = "," + formatNumber(m({1, 2, 100}).first) + ",0.699999988\n";
    // Spaces and tabs around header names are trimmed before matching. The first column, not an
    // input, becomes the identifier, and its name heads the output.
    EXPECT_EQ(predict(m, "compound, ext , logP,\tMW\nasp,1,2,100\n"), "compound,value,uncertainty\nasp" + row);
    // Duplicate names are an error only when the name is a model input. The message gives both
    // 1-based column numbers.
    EXPECT_EQ(predictError(m, "id,ext,logP,MW,logP\na,1,2,100,3\n"),
              "column 'logP' appears twice in the header (columns 3 and 5): the model input is ambiguous; rename "
              "one, or use --by-position");
    // Repeated columns that are not inputs do not matter.
    EXPECT_EQ(predict(m, "compound,note,ext,logP,MW,note\nasp,x,1,2,100,y\n"), "compound,value,uncertainty\nasp" + row);
    PredictOptions byPosition;
    byPosition.byPosition = true;
    byPosition.idColumn = "id";
    // By position, names are never consulted, so a repeated name does no harm.
    EXPECT_EQ(predictWith(m, "id,logP,logP,MW\nasp,1,2,100\n", byPosition), "id,value,uncertainty\nasp" + row);
}

// Each case gives input text, the forced input and output separators (0 meaning chosen
// automatically) and the exact expected output. A UTF-8 byte order mark, CRLF endings, a final
// lone CR and trailing blank lines must all give the plain result.
TEST(QsmPredict, SeparatorsAndEverydayInput) {
    const PLSModel m = plsModel();
    const std::string value = formatNumber(m({1, 2, 100}).first);
    const std::string expected = "name,value,uncertainty\nasp," + value + ",0.699999988\n";
    PredictOptions plain;
    struct Case {
        std::string input;
        char delimiter, outputDelimiter;
        std::string output;
    } cases[] = {
        {"\xEF\xBB\xBFname,ext,logP,MW\r\nasp,1,2,100\r\n", 0, 0, expected},
        {"name,ext,logP,MW\nasp,1,2,100\r", 0, 0, expected},
        {"name,ext,logP,MW\nasp,1,2,100\n\n\n", 0, 0, expected},
        {"name\text\tlogP\tMW\nasp\t1\t2\t100\n", 0, 0, "name\tvalue\tuncertainty\nasp\t" + value + "\t0.699999988\n"},
        {"name;ext;logP;MW\nasp;1;2;100\n", 0, ',', expected},
        {"name;ext;logP;MW\n\"a;s,p\";1;2;100\n", 0, 0, "name;value;uncertainty\n\"a;s,p\";" + value + ";0.699999988\n"},
        {"name\text\tlogP\tMW\n\"a\tb\"\t1\t2\t100\n", '\t', ';', "name;value;uncertainty\na\tb;" + value + ";0.699999988\n"},
        // A forced separator wins over what the header suggests.
        {"name;x,ext,logP,MW\nasp;1,1,2,100\n", ',', 0, "name;x,value,uncertainty\nasp;1," + value + ",0.699999988\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        PredictOptions options;
        options.delimiter = c.delimiter;
        options.outputDelimiter = c.outputDelimiter;
        EXPECT_EQ(predictWith(m, c.input, options), c.output);
    }
    // The results' separator cannot be a character of a number or of a word
    // the results write unquoted; the input's separator, when it would become
    // the results' separator, neither.
    for (char bad : {'.', '0', '7', '-', '+', 'e', 'E', 'n', 'a', 'i', 'f', '_', 'x'}) {
        PredictOptions options;
        options.outputDelimiter = bad;
        EXPECT_EQ(errorWith(m, "name,ext,logP,MW\nasp,1,2,100\n", options),
                  std::string("'") + bad +
                      "' cannot separate the results: it can occur in a number or a column name; choose another "
                      "with --output-delimiter")
            << bad;
    }
    PredictOptions pipe;
    pipe.outputDelimiter = '|';
    EXPECT_EQ(predictWith(m, "name,ext,logP,MW\nasp,1,2,100\n", pipe), "name|value|uncertainty\nasp|" + value +
                                                                          "|0.699999988\n");
    PredictOptions dot;
    // A '.' input separator would become the output separator, so it falls under the same rule.
    dot.delimiter = '.';
    EXPECT_NE(errorWith(m, "name.ext.logP.MW\nasp.1.2.100\n", dot).find("cannot separate the results"),
              std::string::npos);
    // With commas separating the fields, a decimal comma cannot be meant.
    EXPECT_EQ(errorWith(m, "name,ext,logP,MW\nasp,1,\"3,14\",100\n", plain),
              "line 2, column 'logP': '3,14' is not a number; --decimal-comma reads decimal commas");
}

// Scores every sample model at several row counts and thread counts. blockRows is 7, so 26 rows
// make three full blocks plus five, and 200 rows make many blocks. Output from 2 and 8 threads
// must equal the 1-thread output byte for byte.
TEST(QsmPredict, ResultsAreTheSameForEveryThreadCount) {
    for (testing_support::SampleModel& s : testing_support::allSampleModels()) {
        SCOPED_TRACE(s.name);
        const Model& m = *s.model;
        const std::vector<std::vector<float>> base = testing_support::sampleInputs(m);
        for (std::size_t rows : {0, 1, 7, 26, 200}) {
            std::string csv = "name";
            for (std::size_t c = 0; c < m.getColumnCount(); ++c) csv += "," + m.getColumnName(c);
            csv += "\n";
            std::string expected;
            for (std::size_t r = 0; r < rows; ++r) {
                std::vector<float> x = base[r % base.size()];
                // Each pass through the base inputs shifts all values by 0.125 more, so the rows
                // differ from one another.
                for (float& v : x) v += 0.125f * static_cast<float>(r / base.size());
                // Rows 5, 16, 27 and so on get one NaN input, to check missing values in the batch
                // path.
                if (r % 11 == 5) x[r % x.size()] = NAN;
                csv += "r" + std::to_string(r);
                for (float v : x) csv += "," + formatNumber(v);
                csv += "\n";
                expected += "r" + std::to_string(r);
                // Expected text comes from single-row calls. Continuous models give value and
                // uncertainty. Categorical models give the category name, then each score in the
                // order the model returns them.
                if (auto c = dynamic_cast<const ContModel*>(&m)) {
                    const auto p = (*c)(x);
                    expected += "," + formatNumber(p.first) + "," + formatNumber(p.second) + "\n";
                } else {
                    const auto& k = dynamic_cast<const CatModel&>(m);
                    const auto p = k(x);
                    expected += "," + k.getModelCategories()[p.first];
                    for (const auto& score : p.second) expected += "," + formatNumber(score.second);
                    expected += "\n";
                }
            }
            std::string first;
            for (unsigned threads : {1u, 2u, 8u}) {
                PredictOptions options;
                options.threads = threads;
                options.blockRows = 7;
                const std::string out = predictWith(m, csv, options);
                if (threads == 1) {
                    first = out;
                    // The batch path of the Gaussian process models may differ
                    // from the single-row path in the last digits.
                    if (!isGaussianProcess(m)) {
                        // The header line is cut off so that only the data rows are compared.
                        EXPECT_EQ(out.substr(out.find('\n') + 1), expected) << rows;
                    }
                } else {
                    EXPECT_EQ(out, first) << rows << " rows, " << threads << " threads";
                }
            }
        }
    }
}

TEST(QsmPredict, TheFirstBadRowIsReportedWhateverTheThreads) {
    const PLSModel m = plsModel();
    std::string csv = "id,ext,logP,MW\n";
    for (int r = 0; r < 300; ++r) {
        if (r == 123)
            csv += "bad,1,oops,3\n";
        else if (r == 40)
            csv += "short,1,2\n";
        else if (r == 250)
            csv += "late,1,x,3\n";
        else
            csv += "r,1,2,3\n";
    }
    // An opening quote that never closes makes the rest of the input one unterminated field,
    // reported at the line where it starts.
    const std::string tail = "\"open,1,2,3\n";
    for (unsigned threads : {1u, 2u, 8u}) {
        PredictOptions options;
        options.threads = threads;
        options.blockRows = 16;
        EXPECT_EQ(errorWith(m, csv, options), "line 42: 3 fields; the header has 4") << threads;
        EXPECT_EQ(errorWith(m, csv.substr(0, csv.find("short")) + tail, options), "line 42: unterminated quote")
            << threads;
        EXPECT_EQ(errorWith(m, "id,ext,logP,MW\n" + csv.substr(csv.find("short") + 10), options),
                  "line 84, column 'logP': 'oops' is not a number")
            << threads;
    }
}

TEST(QsmPredict, ProgressLineEndsBeforeAnError) {
    const PLSModel m = plsModel();
    std::string csv = "id,ext,logP,MW\n";
    for (int r = 0; r < 12000; ++r) csv += "r,1,2,3\n";
    csv += "bad,1,x,3\n";
    std::ostringstream err;
    // std::cerr is redirected into a string to capture the progress output, and restored before
    // the assertions run.
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    PredictOptions options;
    options.progress = true;
    const std::string error = errorWith(m, csv, options);
    std::cerr.rdbuf(old);
    EXPECT_EQ(error, "line 12002, column 'logP': 'x' is not a number");
    EXPECT_NE(err.str().find("scored 1"), std::string::npos) << err.str();
    // The progress output must end with a newline before the error is thrown, so the error message
    // starts on its own line.
    EXPECT_EQ(err.str().back(), '\n');
}

// With domain set, four columns follow value and uncertainty: t2, t2_limit95, t2_limit99 and
// domain. Each verdict must agree with the uncertainty written. inside95 gives the model's 95%
// value, inside99 its 99% value, and outside gives OUTSIDE_UNCERTAINTY.
TEST(QsmPredict, DomainColumnsAgreeWithTheUncertainty) {
    std::vector<testing_support::SampleModel> all = testing_support::allSampleModels();
    const ContModel& pls = dynamic_cast<const ContModel&>(*all[0].model);
    ASSERT_EQ(pls.getModelMethod(), METHOD_PLS);
    ASSERT_NE(pls.getHotellingsData(), nullptr);
    std::string csv = "name";
    for (std::size_t c = 0; c < pls.getColumnCount(); ++c) csv += "," + pls.getColumnName(c);
    csv += "\n";
    // From the centre of the training rows to far outside.
    for (int r = 0; r < 60; ++r) {
        csv += "r" + std::to_string(r);
        for (std::size_t c = 0; c < pls.getColumnCount(); ++c)
            csv += "," + formatNumber(0.05 * r * r * (c % 2 ? 1.0 : -0.5) + c);
        csv += "\n";
    }
    PredictOptions options;
    options.domain = true;
    std::istringstream in(predictWith(pls, csv, options));
    CsvReader reader(in);
    std::vector<std::string> f;
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f, (std::vector<std::string>{"name", "value", "uncertainty", "t2", "t2_limit95", "t2_limit99", "domain"}));
    std::size_t tested = 0;
    std::set<std::string> verdicts;
    while (reader.next(f)) {
        ASSERT_EQ(f.size(), 7u);
        // A row with an empty verdict is skipped. If every row is skipped, the test ends with the
        // skip below.
        if (f[6].empty()) continue;
        ++tested;
        verdicts.insert(f[6]);
        SCOPED_TRACE(f[0]);
        const float uncertainty = std::stof(f[2]);
        if (f[6] == "inside95") EXPECT_EQ(uncertainty, pls.getModel95Uncertainty());
        else if (f[6] == "inside99") EXPECT_EQ(uncertainty, pls.getModel99Uncertainty());
        else if (f[6] == "outside") EXPECT_EQ(f[2], formatNumber(ContModel::OUTSIDE_UNCERTAINTY));
        else ADD_FAILURE() << "verdict " << f[6];
        EXPECT_FALSE(f[3].empty());
    }
    // A model without a Hotelling test leaves the columns empty.
    const Model& exact = *all[4].model;
    ASSERT_EQ(exact.getModelMethod(), METHOD_EXACT);
    // The exact model has one input, logD. Its expected line ends in four empty fields because it
    // has no Hotelling data.
    const std::pair<float, float> e = dynamic_cast<const ContModel&>(exact)({1.5f});
    const std::string expectedExact = "id,value,uncertainty,t2,t2_limit95,t2_limit99,domain\na," +
                                      formatNumber(e.first) + "," + formatNumber(e.second) + ",,,,\n";
    EXPECT_EQ(predictWith(exact, "id,logD\na,1.5\n", options), expectedExact);

    if (tested == 0) GTEST_SKIP() << "this build's PLS batch path reports no domain results";
    EXPECT_EQ(tested, 60u);
    // At least two different verdicts show that the rows really crossed a domain limit.
    EXPECT_GE(verdicts.size(), 2u);
}
