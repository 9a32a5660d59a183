// The model card of `qsm report`: escaping, the sections of every class, the
// scored rows and the command's errors.

#include "app/qsm/Report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "numerics/Matrix.h"
#include "support/SampleModels.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Renders the page into a string, with no scored rows and default options unless the caller passes
// them, so that tests can search the whole page at once.
std::string reportOf(const Model& model, const ReportRows* rows = nullptr,
                     const ReportOptions& options = ReportOptions()) {
    std::ostringstream out;
    writeReport(model, out, rows, options);
    return out.str();
}

bool isForest(const Model& model) {
    return model.getModelMethod() == METHOD_RANDOM_FOREST_REGRESSION ||
           model.getModelMethod() == METHOD_RANDOM_FOREST_CLASSIFICATION;
}

// The first tree drawn for forests, nothing more for the other classes.
ReportOptions firstTree(const Model& model) {
    // Tree 1 is asked for only for the two random forest methods; every other class gets 0,
    // because checkReportOptions rejects a forest tree for a model that is not a forest.
    ReportOptions options;
    options.forestTree = isForest(model) ? 1 : 0;
    return options;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character past each match, so matches that overlap are all counted:
    // count("aaa", "aa") is 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The document the description frame shows: its srcdoc attribute, unescaped
// as the HTML parser does.
std::string frameDocument(const std::string& page) {
    const std::string key = "srcdoc=\"";
    const std::size_t begin = page.find(key);
    if (begin == std::string::npos) return std::string();
    // The next double quote ends the value because any quote inside the frame's document is
    // written as &quot; within the attribute.
    const std::size_t end = page.find('"', begin + key.size());
    std::string value = page.substr(begin + key.size(), end - begin - key.size());
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out += value[i];
            continue;
        }
        // Only these five entities are decoded, which is enough to compare the result with
        // getDescriptionHTML().
        static const std::pair<const char*, const char*> entities[] = {
            {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
        bool known = false;
        for (const auto& e : entities)
            if (value.compare(i, std::strlen(e.first), e.first) == 0) {
                out += e.second;
                // The step is one short of the entity's length because the loop's ++i adds the
                // last step. For "&lt;" at i, i moves 3, and the loop then lands just past the
                // semicolon.
                i += std::strlen(e.first) - 1;
                known = true;
                break;
            }
        // An ampersand that starts none of the five entities is kept as it stands, as the HTML
        // parser does with a stray ampersand.
        if (!known) out += '&';
    }
    return out;
}

// The page less the frame's document, which is the library's own text.
std::string ownText(const std::string& page) {
    const std::size_t begin = page.find("srcdoc=\"");
    if (begin == std::string::npos) return page;
    // Eight is the length of `srcdoc="`. Cutting from there to the closing quote leaves
    // `srcdoc=""`, so the checks on the rest of the page see nothing of the library's description.
    return page.substr(0, begin) + page.substr(page.find('"', begin + 8));
}

ReportRows scoreCsv(const Model& model, const std::string& csv) {
    std::istringstream in(csv);
    return scoreRowsForReport(model, in);
}

// With withId false the header starts empty, so the first column name gets no leading comma. The
// names follow the model's own column order.
std::string headerOf(const Model& model, bool withId) {
    std::string header = withId ? "id" : "";
    for (std::size_t c = 0; c < model.getColumnCount(); ++c) header += (header.empty() ? "" : ",") + model.getColumnName(c);
    return header + "\n";
}

}  // namespace

TEST(ReportHtml, EscapesEveryMarkupCharacter) {
    // The cases cover the empty string, every markup character, an existing entity (which is
    // escaped again, not kept) and non-ASCII UTF-8 (which passes through byte for byte). An
    // embedded NUL is replaced by U+FFFD, so the string is built with an explicit length of 3.
    const std::pair<std::string, std::string> cases[] = {
        {"logP", "logP"},
        {"", ""},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"say \"x\" or 'y'", "say &quot;x&quot; or &#39;y&#39;"},
        {"&lt;", "&amp;lt;"},
        {"\xce\xbc" "M \xe2\x89\xa4 5", "\xce\xbc" "M \xe2\x89\xa4 5"},  // UTF-8 passes through
        {std::string("a\0b", 3), "a&#xFFFD;b"},
    };
    for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.first), c.second) << c.first;
}

TEST(ReportHtml, EveryClassHasItsSectionsAndItsOwnDescriptionUnchanged) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        const Model& m = *s.model;
        const std::string page = reportOf(m);
        // rfind with start position 0 can only match at the very start, so this checks that the
        // page begins with the doctype.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_TRUE(has(page, "<meta charset=\"utf-8\">"));
        EXPECT_TRUE(has(page, "Content-Security-Policy\" content=\"default-src 'none'"));
        // Each fixed section id must occur exactly once. A second occurrence would mean a section
        // was written twice or a model text produced a duplicate id.
        for (const char* id : {"id=\"model\"", "id=\"inputs\"", "id=\"quality\"", "id=\"domain\"", "id=\"description\""})
            EXPECT_EQ(count(page, id), 1u) << id;
        EXPECT_FALSE(has(page, "id=\"scored\""));
        // Self-contained: nothing is fetched and nothing runs.
        for (const char* foreign : {"<script", "<link", "src=\"http", "href=\"http", "url(", "@import"})
            EXPECT_FALSE(has(page, foreign)) << foreign;
        // The frame's document, once unescaped, holds the model's description HTML between body
        // tags, unchanged.
        EXPECT_TRUE(has(frameDocument(page), "<body>" + m.getDescriptionHTML() + "</body>"));
        // Every input has a row of its own in the inputs table.
        for (std::size_t c = 0; c < m.getColumnCount(); ++c)
            EXPECT_TRUE(has(page, "<td class=\"n\">" + std::to_string(c + 1) + "</td><td class=\"name\">" +
                                      htmlEscape(m.getColumnName(c))));
        // One "external" tag is expected for each external descriptor, so a model with none shows
        // no tag.
        EXPECT_EQ(count(page, "<span class=\"tag ext\">external</span>"), m.getExternalDescriptors().size());
        EXPECT_FALSE(has(ownText(page), "nan")) << "NaN must read as a dash";

        const bool categorical = dynamic_cast<const CatModel*>(&m) != nullptr;
        EXPECT_EQ(has(page, "<h3>Confusion matrices</h3>"), categorical);
        // Categorical models are expected to show exactly three confusion tables, and all other
        // models none.
        EXPECT_EQ(count(page, "<table class=\"confusion\">"), categorical ? 3u : 0u);
        const Model_Method method = m.getModelMethod();
        EXPECT_EQ(has(page, "<title>Descriptor importances</title>"), method == METHOD_RANDOM_FOREST_CLASSIFICATION);
        EXPECT_EQ(has(page, "<title>Length scales</title>"),
                  method == METHOD_GAUSSIAN_PROCESS || method == METHOD_GAUSSIAN_PROCESS_CAT);
        EXPECT_EQ(has(page, "<title>Normalised length scales</title>"),
                  method == METHOD_GAUSSIAN_PROCESS || method == METHOD_GAUSSIAN_PROCESS_CAT);
        EXPECT_EQ(has(page, "<title>Coefficients</title>"), method == METHOD_PLS);
        EXPECT_EQ(has(page, "<title>Sub-model 1</title>"), method == METHOD_DTPLS);
    }
}

TEST(ReportHtml, MarkupInModelTextsIsShownNotObeyed) {
    // The text has a script element, an unclosed comment opener and both kinds of quote. A single
    // unescaped character among them would leave a "<script", "<!--" or "'x')" on the page.
    const std::string hostile = "<script>alert('x')</script><!-- \"quoted\" & 'single'";
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        m.setModelName(hostile);
        m.setModelLongName(hostile + "\r\n" + hostile);
        m.setModelDescription(hostile);
        m.setModelHeader(hostile);
        m.setModelID(hostile);
        // External descriptors are replaced only when the sample has some, so a model without them
        // keeps none.
        if (!m.getExternalDescriptors().empty()) m.setExternalDescriptors({hostile});
        auto descriptors = m.getDescriptors();
        // The first descriptor gets hostile text in both of its strings. The first string also
        // gets a "d" appended, so it differs from the second.
        descriptors[0] = {hostile + "d", hostile};
        m.setDescriptors(descriptors);
        if (auto* cat = dynamic_cast<CatModel*>(&m)) {
            auto names = cat->getModelCategories();
            names[0] = hostile;
            cat->setModelCategories(names);
        }
        // Forests draw a tree, whose splits and leaves name inputs and categories.
        const std::string page = reportOf(m, nullptr, firstTree(m));
        // Not one tag, comment or attribute comes from the texts: they appear
        // only escaped, and the frame's document is one attribute value.
        EXPECT_FALSE(has(page, "<script"));
        EXPECT_FALSE(has(page, "<!--"));
        // Escaping turns the single quote into &#39;, so the raw "'x')" can appear only if a text
        // went onto the page, or into the srcdoc attribute, unescaped.
        EXPECT_FALSE(has(page, "'x')"));
        EXPECT_TRUE(has(page, "<h1>" + htmlEscape(hostile) + "</h1>"));
        EXPECT_TRUE(has(page, "<title>" + htmlEscape(hostile) + " \u2014 model report</title>"));
        // The single frame is the description's own, so the hostile texts added no frame of their
        // own.
        EXPECT_EQ(count(page, "<iframe"), 1u);
        EXPECT_TRUE(has(page, "<iframe class=\"description\" sandbox=\"\""));
        EXPECT_TRUE(has(frameDocument(page), m.getDescriptionHTML()));
    }
}

TEST(ReportHtml, ConfusionMatricesGiveSensitivitySpecificityAndPrecision) {
    std::vector<SampleModel> all = allSampleModels();
    for (SampleModel& s : all) {
        auto* cat = dynamic_cast<CatModel*>(s.model.get());
        if (cat == nullptr) continue;
        SCOPED_TRACE(s.name);
        // Two categories are set to match the 2-by-2 matrix below, because a sample may hold more
        // categories than that.
        cat->setModelCategories({"a", "b"});
        // (i, j) counts predicted i, observed j: 9 observed a, 8 of them found;
        // 10 predicted a, 2 of them wrongly; 9 of the 11 b kept out of a.
        Matrix m(2, 2);
        m(0, 0) = 8;
        m(0, 1) = 2;
        m(1, 0) = 1;
        m(1, 1) = 9;
        cat->setTrainingConfusionMatrix(m);
        cat->setValidationConfusionMatrix(Matrix());
        const std::string page = reportOf(*cat);
        // The page's row for a category lists its observed cases by predicted category. For a that
        // is 8 and 1, giving sensitivity 8/9 = 0.889, specificity 9/11 = 0.818 and precision 8/10
        // = 0.8. For b it is 9/11 = 0.818, 8/9 = 0.889 and 9/10 = 0.9.
        EXPECT_TRUE(has(page, "<tr><th>a</th><td class=\"c\" style=\"background:rgba(61,154,91,0.717)\">8</td>"
                              "<td class=\"c\" style=\"background:rgba(200,69,59,0.133)\">1</td>"
                              "<td class=\"n\">0.889</td><td class=\"n\">0.818</td><td class=\"n\">0.8</td></tr>"))
            << page;
        EXPECT_TRUE(has(page, "<tr><th>b</th><td class=\"c\" style=\"background:rgba(200,69,59,0.186)\">2</td>"
                              "<td class=\"c\" style=\"background:rgba(61,154,91,0.664)\">9</td>"
                              "<td class=\"n\">0.818</td><td class=\"n\">0.889</td><td class=\"n\">0.9</td></tr>"));
        // An empty validation matrix is said to be missing, not drawn.
        EXPECT_TRUE(has(page, "<h3>Validation set</h3><p class=\"note\">Not recorded.</p>"));
        // Only the first categorical sample is checked. The expected strings depend only on the
        // matrix set here.
        break;
    }
}

TEST(ReportHtml, MissingStatisticsAndDomainReadAsWords) {
    std::vector<SampleModel> all = allSampleModels();
    // The first sample has to be a PLS model. Otherwise the reference cast throws and the test
    // fails.
    PLSModel& pls = dynamic_cast<PLSModel&>(*all.front().model);
    const float nan = std::nanf("");
    // Both training statistics are NaN, so both cells of the Training row must show an en dash.
    pls.setTrainingSetStats({nan, nan});
    pls.setQsqr(nan);
    std::string page = reportOf(pls);
    EXPECT_TRUE(has(page, "<tr><td>Training</td><td class=\"n\">\u2013</td><td class=\"n\">\u2013</td></tr>"));
    EXPECT_FALSE(has(ownText(page), "nan"));
    // The limits come from the record: B x coefficient x (N - 1) / (N - B).
    const HOTI* record = pls.getHotellingsData();
    char limit[32];
    // The page prints the limit to four significant digits, so the expected value is formatted the
    // same way, from the same record and coefficient.
    std::snprintf(limit, sizeof limit, "%.4g",
                  record->componentCount * pls.getHotellings95Coeff() * (record->sampleCount - 1.0) /
                      (record->sampleCount - record->componentCount));
    EXPECT_TRUE(has(page, std::string("T\u00b2 below <b>") + limit + "</b> (the 95% region)")) << limit;
    // The record pointer is kept in `record` before the model is given nullptr, so the page can be
    // checked without a training-set summary and the record handed back afterwards.
    pls.setHotellingsData(nullptr);
    page = reportOf(pls);
    EXPECT_TRUE(has(page, "This model holds no training-set summary"));
    pls.setHotellingsData(const_cast<HOTI*>(record));  // released by the model again
}

TEST(ReportRowsTest, ScoresThroughTheModelAndShowsEveryRow) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        const Model& m = *s.model;
        // The inputs are written to the CSV through std::to_string, which keeps six decimals. Each
        // row's expected prediction therefore comes from those same rounded values.
        const auto inputs = sampleInputs(m);
        std::string csv = headerOf(m, true);
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            // The identifiers hold markup, so the rows must keep them raw while the page escapes
            // them.
            csv += "<b>row" + std::to_string(r) + "</b>";
            for (float v : inputs[r]) csv += "," + std::to_string(v);
            csv += "\n";
        }
        // An identifier followed by one comma per column gives as many fields as the header, each
        // one empty, so every input of that row is read as NaN.
        csv += "empty" + std::string(m.getColumnCount(), ',') + "\n";  // all NaN
        const ReportRows rows = scoreCsv(m, csv);
        ASSERT_EQ(rows.size(), inputs.size() + 1);
        EXPECT_EQ(rows.ids[0], "<b>row0</b>");
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            std::vector<float> x;
            // std::stof(std::to_string(v)) repeats the rounding the CSV text went through, so the
            // direct model call sees exactly the values the scorer parsed.
            for (float v : inputs[r]) x.push_back(std::stof(std::to_string(v)));
            if (auto* cont = dynamic_cast<const ContModel*>(&m)) {
                const auto p = (*cont)(x);
                // The values are compared with ==, and NaN never equals itself, so NaN on both
                // sides is accepted as a separate case.
                EXPECT_TRUE(rows.values[r] == p.first || (std::isnan(rows.values[r]) && std::isnan(p.first)));
                EXPECT_TRUE(rows.uncertainties[r] == p.second ||
                            (std::isnan(rows.uncertainties[r]) && std::isnan(p.second)));
                // The verdict agrees with the uncertainty the model's own test chose.
                const Model_Method method = m.getModelMethod();
                if (method == METHOD_PLS || method == METHOD_RBF || method == METHOD_RANDOM_FOREST_REGRESSION) {
                    // The expected verdict is Outside when the model returned its outside
                    // sentinel, or when it returned anything other than its 95% uncertainty while
                    // having no 99% coefficient. Otherwise it is Inside95 when the uncertainty
                    // equals the 95% value, and Inside99 when it does not.
                    const bool outside = p.second == ContModel::OUTSIDE_UNCERTAINTY ||
                                         (p.second != cont->getModel95Uncertainty() && cont->getHotellings99Coeff() == 0);
                    const DomainVerdict expected = outside ? DomainVerdict::Outside
                                                   : p.second == cont->getModel95Uncertainty() ? DomainVerdict::Inside95
                                                                                                : DomainVerdict::Inside99;
                    EXPECT_EQ(rows.domain[r].verdict, expected) << "row " << r;
                }
            } else {
                const auto p = dynamic_cast<const CatModel&>(m)(x);
                EXPECT_EQ(rows.categories[r], static_cast<std::int32_t>(p.first));
            }
        }
        // Once rows are passed in, the scored section appears exactly once and says how many rows
        // it holds, the all-NaN row included.
        const std::string page = reportOf(m, &rows);
        EXPECT_EQ(count(page, "id=\"scored\""), 1u);
        EXPECT_TRUE(has(page, std::to_string(rows.size()) + " rows scored."));
        EXPECT_TRUE(has(page, "<td class=\"name\">&lt;b&gt;row0&lt;/b&gt;</td>"));
        EXPECT_FALSE(has(page, "<b>row0"));
        EXPECT_TRUE(has(page, "<title>Rows per predicted"));
        EXPECT_FALSE(has(ownText(page), "nan"));
    }
}

TEST(ReportRowsTest, VerdictsAndTheOutsideUncertaintyReadAsWords) {
    std::vector<SampleModel> all = allSampleModels();
    const Model& m = *all.front().model;
    ReportRows rows;
    // The rows are built by hand, one for each verdict, plus a fourth row whose value and
    // uncertainty are NaN.
    rows.ids = {"in", "edge", "out", "untested"};
    rows.values = {1.0f, 2.0f, 3.0f, std::nanf("")};
    rows.uncertainties = {0.5f, 0.9f, ContModel::OUTSIDE_UNCERTAINTY, std::nanf("")};
    rows.domain.resize(4);
    // The first field of each domain entry is the number printed in the row's last column, 35 for
    // "out". The fourth entry keeps its default value and is shown as not tested, with dashes.
    rows.domain[0] = {1.5f, 10.0f, 20.0f, DomainVerdict::Inside95};
    rows.domain[1] = {15.0f, 10.0f, 20.0f, DomainVerdict::Inside99};
    rows.domain[2] = {35.0f, 10.0f, 20.0f, DomainVerdict::Outside};
    const std::string page = reportOf(m, &rows);
    EXPECT_TRUE(has(page, "1 inside the 95% region. 1 inside the 99% region. 1 outside the domain."));
    EXPECT_TRUE(has(page, ">outside</td><td><span class=\"verdict\" style=\"background:#c8453b\">outside the domain"
                          "</span></td><td class=\"n\">35</td>"));
    EXPECT_TRUE(has(page, "<td class=\"name\">untested</td><td class=\"n\">\u2013</td><td class=\"n\">\u2013"
                          "</td><td><span class=\"verdict\" style=\"background:#9aa3ad\">not tested</span></td>"
                          "<td class=\"n\">\u2013</td>"));
    // The outside sentinel must read as words, never as its numeric value.
    EXPECT_FALSE(has(page, "3.4e+38</td>"));
}

TEST(ReportRowsTest, BadInputNamesLineAndColumn) {
    std::vector<SampleModel> all = allSampleModels();
    const Model& m = *all.front().model;  // inputs ext, logP, MW, TPSA
    const std::pair<std::string, std::string> cases[] = {
        {"", "the input is empty: a header row is needed"},
        {"id,ext,logP,MW\n", "column 'TPSA' (model input 4) is missing from the header"},
        {"id,ext,logP,MW,TPSA\nr1,1,2,3\n", "line 2: 4 fields; the header has 5"},
        {"id,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,1,x,3,4\n", "line 3, column 'logP': 'x' is not a number"},
    };
    for (const auto& c : cases) {
        try {
            scoreCsv(m, c.first);
            ADD_FAILURE() << "no error for " << c.first;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
    // Inputs in any order, no identifier column: rows are numbered.
    const ReportRows rows = scoreCsv(m, "TPSA,MW,logP,ext\n4,3,2,1\n4,3,2,nan\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.ids[1], "2");
    // The header lists the inputs in reverse, yet the first row's prediction equals the model
    // called with 1, 2, 3, 4 in its own order. This shows that columns are matched by name, not by
    // position.
    EXPECT_EQ(rows.values[0], dynamic_cast<const ContModel&>(m)({1, 2, 3, 4}).first);
}

TEST(ReportHtml, DescriptionPageWrapsTheDescriptionAlone) {
    std::vector<SampleModel> all = allSampleModels();
    // The last sample's description page is checked with a name holding markup, so the title must
    // show the name escaped.
    Model& m = *all.back().model;
    m.setModelName("a <b> & c");
    std::ostringstream out;
    writeDescriptionPage(m, out);
    const std::string page = out.str();
    // The page must start with exactly this prefix: the doctype, the html element with its
    // language, and the charset meta tag.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
    EXPECT_TRUE(has(page, "<title>a &lt;b&gt; &amp; c \u2014 description</title>"));
    EXPECT_TRUE(has(page, "script-src") || has(page, "default-src 'none'"));
    EXPECT_TRUE(has(page, "<body>\n" + m.getDescriptionHTML() + "\n</body></html>\n"));
}

TEST(ReportCommand, WritesThePageOrNothing) {
    char name[] = "/tmp/qsm_reportXXXXXX";
    const std::string dir = mkdtemp(name);
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    const std::string model = dir + "/m.qsm";
    {
        File f(std::fopen(model.c_str(), "wb"));
        m.writeToFile(f.get());
    }
    // The page shows the model as read back (format version and all).
    const std::unique_ptr<Model> loaded = Model::loadModelFile(model);
    std::ofstream(dir + "/good.csv") << headerOf(m, true) << "r1,1,2,3,4\n";
    std::ofstream(dir + "/bad.csv") << headerOf(m, true) << "r1,1,2,3,oops\n";
    // Each run sends stdout and stderr to files and reads stdin from /dev/null, then returns the
    // exit code, or -1 if the command did not exit normally.
    auto run = [&](const std::string& args) {
        const int status = std::system(("'" QSM_CLI_PATH "' " + args + " > '" + dir + "/out.txt' 2> '" + dir +
                                        "/err.txt' < /dev/null").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto slurp = [&](const std::string& file) {
        std::ifstream in(dir + "/" + file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The CLI's page must equal, byte for byte, the page built in-process from the same CSV and
    // the model as read back from the file.
    EXPECT_EQ(run("report '" + model + "' -o '" + dir + "/page.html' --input '" + dir + "/good.csv'"), 0)
        << slurp("err.txt");
    EXPECT_EQ(slurp("page.html"), [&] {
        std::istringstream csv(slurp("good.csv"));
        const ReportRows rows = scoreRowsForReport(*loaded, csv);
        return reportOf(*loaded, &rows);
    }());
    // With no -o, the page goes to standard output.
    EXPECT_EQ(run("report '" + model + "'"), 0);
    EXPECT_EQ(slurp("out.txt"), reportOf(*loaded));
    // Exit code 2 and one error line on stderr are expected for a non-number in the input CSV.
    EXPECT_EQ(run("report '" + model + "' -o '" + dir + "/bad.html' --input '" + dir + "/bad.csv'"), 2);
    EXPECT_EQ(slurp("err.txt"), "qsm: " + dir + "/bad.csv: line 2, column 'TPSA': 'oops' is not a number\n");
    // After the failed run there must be neither the page nor a leftover .part file.
    EXPECT_FALSE(std::ifstream(dir + "/bad.html").good());
    EXPECT_FALSE(std::ifstream(dir + "/bad.html.part").good());
    // A page written through a link replaces the link's target, keeping the
    // link and the target's private mode.
    std::ofstream(dir + "/private.html") << "old";
    ASSERT_EQ(chmod((dir + "/private.html").c_str(), 0600), 0);
    ASSERT_EQ(symlink("private.html", (dir + "/link.html").c_str()), 0);
    EXPECT_EQ(run("report '" + model + "' -o '" + dir + "/link.html'"), 0) << slurp("err.txt");
    // lstat describes the link itself and stat its target, so both the kept link and the target's
    // 0600 mode can be checked.
    struct stat link {}, target {};
    ASSERT_EQ(lstat((dir + "/link.html").c_str(), &link), 0);
    ASSERT_EQ(stat((dir + "/private.html").c_str(), &target), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(target.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp("private.html"), reportOf(*loaded));
    // A forest tree of a model that has none is refused before anything is written.
    EXPECT_EQ(run("report '" + model + "' -o '" + dir + "/tree.html' --forest-tree 1"), 2);
    EXPECT_EQ(slurp("err.txt"), "qsm: --forest-tree draws a tree of a forest model; this model is PLS\n");
    EXPECT_FALSE(std::ifstream(dir + "/tree.html").good());
    // "describe --html --page" must print the same page as writeDescriptionPage, and --page
    // without --html exits 2.
    EXPECT_EQ(run("describe '" + model + "' --html --page"), 0);
    std::ostringstream page;
    writeDescriptionPage(*loaded, page);
    EXPECT_EQ(slurp("out.txt"), page.str());
    EXPECT_EQ(run("describe '" + model + "' --page"), 2);
    EXPECT_EQ(slurp("err.txt"), "qsm: --page needs --html\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

namespace {

// A box of a tree picture as drawn: its kind (leaf, split, cut), its tooltip
// and its rectangle.
struct DrawnBox {
    std::string kind, title;
    double x = 0, y = 0, width = 0, height = 0;
};

// Each box is found from a `<g class="` opening. Groups of any kind other than leaf, split or cut
// are skipped. The tooltip is the first title after the opening, and the rectangle is the first
// rect after that title.
std::vector<DrawnBox> treeBoxes(const std::string& page) {
    std::vector<DrawnBox> boxes;
    const std::string open = "<g class=\"";
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        DrawnBox box;
        const std::size_t kindEnd = page.find('"', at + open.size());
        box.kind = page.substr(at + open.size(), kindEnd - at - open.size());
        if (box.kind != "leaf" && box.kind != "split" && box.kind != "cut") continue;
        const std::size_t title = page.find("<title>", kindEnd) + 7;
        box.title = page.substr(title, page.find("</title>", title) - title);
        const std::size_t rect = page.find("<rect ", title);
        // The format expects x, y, width and height in exactly that order. A box drawn with its
        // attributes in another order fails here and shows the first 80 characters of its rect.
        EXPECT_EQ(std::sscanf(page.c_str() + rect, "<rect x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"%lf\"", &box.x,
                              &box.y, &box.width, &box.height),
                  4)
            << page.substr(rect, 80);
        boxes.push_back(box);
    }
    return boxes;
}

std::size_t boxesOf(const std::vector<DrawnBox>& boxes, const std::string& kind) {
    std::size_t n = 0;
    for (const DrawnBox& b : boxes) n += b.kind == kind;
    return n;
}

// No two boxes of a picture overlap (pictures are drawn one per page here).
void expectApart(const std::vector<DrawnBox>& boxes) {
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const DrawnBox &a = boxes[i], &b = boxes[j];
            // Boxes that only touch at an edge count as apart, because the comparisons use <=.
            const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                               b.y + b.height <= a.y;
            // ASSERT_TRUE returns from this helper at the first overlapping pair, so a picture
            // reports only one overlap.
            ASSERT_TRUE(apart) << a.title << " overlaps " << b.title;
        }
}

// The page's picture has these boxes, none overlapping another.
void expectBoxes(const std::string& page, std::size_t splits, std::size_t leaves, std::size_t cuts) {
    const std::vector<DrawnBox> boxes = treeBoxes(page);
    EXPECT_EQ(boxesOf(boxes, "split"), splits);
    EXPECT_EQ(boxesOf(boxes, "leaf"), leaves);
    EXPECT_EQ(boxesOf(boxes, "cut"), cuts);
    expectApart(boxes);
}

// Each leaf gets two probabilities, matching the two categories treeModel sets.
DecisionTree* treeLeaf(unsigned result) {
    DecisionTree* leaf = new DecisionTree;
    leaf->setResult(result);
    leaf->setProbabilities({0.5f, 0.5f});
    return leaf;
}

// A decision tree model over inputs MW and logP with the tree at `root`.
std::unique_ptr<DTreeModel> treeModel(DecisionTree* root) {
    // Both descriptors keep their own order, so descriptor index 0 is MW and index 1 is logP in
    // the drawn splits.
    auto m = std::make_unique<DTreeModel>();
    m->setDescriptors({{"MW", "MW"}, {"logP", "logP"}});
    m->setModelCategories({"inactive", "active"});
    m->setDescriptorOrder({0, 1});
    m->setTree(root);
    return m;
}

}  // namespace

TEST(ReportTrees, EachTreeModelClassIsDrawnItsOwnWay) {
    struct Case {
        std::string sample;
        std::string label;                     // what the case shows
        std::function<void(Model&)> prepare;   // changes to the sample
        std::size_t leaves, splits;            // boxes of the picture
        std::vector<std::string> shown;        // parts of the page
        std::vector<std::string> absent;
    };
    using Node = Classifiers::ClassificationNode;
    // The expected leaves and splits are counted from each case's tree. In the DTPLS case, the
    // sample's 2 leaves and 1 split plus the new root and its added leaf give 3 leaves and 2
    // splits.
    const Case cases[] = {
        {"DTreeModel", "tree", nullptr, 3, 2,
         {"<h2>Decision tree</h2>", ">MW</text>", ">\u2264 3 ?</text>",
          "<title>Leaf 1: active; scores inactive 0.1, active 0.9; training 1/3, validation 0/0, test 0/0</title>"},
         {"<table class=\"rules\">"}},
        {"DTreeModelVoting", "voting rules", nullptr, 0, 0,
         {"<h2>Voting rules</h2>", "<th class=\"n\">Weight</th>", "<i>always</i>",
          "<span class=\"cond\">y \u2264 1</span>", "<i>otherwise</i> (the default rule)",
          "<h3>Scores of the winning category</h3>"},
         {"<svg class=\"tree\""}},
        {"DTreeModelVoting", "rules without voting",
         [](Model& m) {
             auto& tree = dynamic_cast<DTreeModel&>(m);
             tree.setRuleset(tree.getRuleset(), false);
         },
         0, 0, {"<h2>Rules</h2>", "the first whose conditions all hold", "<span class=\"cond\">y \u2264 1</span>"},
         {"<th class=\"n\">Weight</th>", "winning category"}},
        {"DTPLSModel", "tree of sub-models, one leaf naming a sub-model the model lacks",
         [](Model& m) {
             auto& dtpls = dynamic_cast<DTPLSModel&>(m);
             DecisionTree* root = new DecisionTree;
             root->setThreshold(0.5f);
             DecisionTree* lacking = new DecisionTree;
             // Leaf result 6 is shown as "Sub-model 7", because the page numbers sub-models from
             // 1.
             lacking->setResult(6);
             // The sample's tree becomes a branch of the new root, which then owns it.
             root->setChildren(lacking, const_cast<DecisionTree*>(dtpls.getTree()));
             dtpls.setTree(root);
         },
         3, 2,
         {"<h2>Decision tree and its sub-models</h2>", ">Sub-model 1</text>", ">Sub-model 2</text>",
          ">free term 5</text>", ">Sub-model 7</text>", ">not in the model</text>"},
         {}},
        {"RandomForestRegressionModel", "first tree", nullptr, 2, 1,
         {"<h3>Tree 1 of 4</h3>", "<title>Leaf: 2</title>", "<title>Leaf: \u22121</title>", ">ext</text>"}, {}},
        {"RandomForestClassificationModel", "first tree", nullptr, 2, 1,
         {"<h3>Tree 1 of 5</h3>", ">medium</text>", ">high</text>", ">\u2264 0 ?</text>"}, {}},
        {"RandomForestClassificationModel", "a label naming no category and a node answering itself",
         [](Model& m) {
             // The root has a label and only a left child, and the child's label is a number
             // outside the categories. The expected 2 leaves and 1 split include the side with no
             // child, where the node answers with its own label.
             auto root = boost::make_shared<Node>();
             root->label = "oops";
             root->left = boost::make_shared<Node>();
             root->left->label = "7";
             root->left->descriptorIndex = 1;
             dynamic_cast<RandomForestClassificationModel&>(m).setTreeEnsemble({Classifiers::ClassificationTree(root)});
         },
         2, 1,
         {"The node answers itself: label \u201coops\u201d names no category", "Leaf: label \u201c7\u201d names no category",
          ">MW</text>"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample + ": " + c.label);
        std::vector<SampleModel> all = allSampleModels();
        Model* m = nullptr;
        for (SampleModel& s : all)
            if (s.name == c.sample) m = s.model.get();
        ASSERT_NE(m, nullptr);
        if (c.prepare) c.prepare(*m);
        // Every case asks for the first tree, which firstTree turns into a tree request only for
        // the forests.
        const std::string page = reportOf(*m, nullptr, firstTree(*m));
        EXPECT_EQ(count(page, "id=\"tree\""), 1u);
        // The picture comes right after the header: it is what people look at first.
        EXPECT_LT(page.find("id=\"tree\""), page.find("id=\"inputs\""));
        expectBoxes(page, c.splits, c.leaves, 0);
        for (const std::string& part : c.shown) EXPECT_TRUE(has(page, part)) << part;
        for (const std::string& part : c.absent) EXPECT_FALSE(has(page, part)) << part;
    }
    // Forests draw a tree only on request; the other classes have no tree.
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        const std::string page = reportOf(*s.model);
        // Without a tree request, forest pages show no tree picture, only the hint naming
        // --forest-tree 1. Decision trees and DTPLS models always have a tree section.
        EXPECT_FALSE(has(page, "<svg class=\"tree\"") && isForest(*s.model));
        EXPECT_EQ(has(page, "--forest-tree 1</code> draws the first"), isForest(*s.model));
        const Model_Method method = s.model->getModelMethod();
        EXPECT_EQ(has(page, "id=\"tree\""), isForest(*s.model) || method == METHOD_DECISION_TREE || method == METHOD_DTPLS);
    }
}

TEST(ReportTrees, BigTreesAreDrawnToAReadableDepthWithANoteOfWhatIsCut) {
    // A full tree eight levels deep: 511 nodes, 256 leaves. Five levels fit;
    // each of the 32 subtrees below holds 15 nodes and 8 leaves.
    DecisionTree* full = new DecisionTree;
    // The tree is grown with an explicit stack of (node, depth) pairs. Every node at depth 8
    // becomes a leaf, so the tree has 2^9 − 1 = 511 nodes.
    std::vector<std::pair<DecisionTree*, int>> grow{{full, 0}};
    while (!grow.empty()) {
        const auto [node, depth] = grow.back();
        grow.pop_back();
        if (depth == 8) {
            node->setResult(depth % 2);
            node->setProbabilities({0.25f, 0.75f});
            continue;
        }
        node->setDescriptorIndex(depth % 2);
        node->setThreshold(static_cast<float>(depth));
        node->setChildren(new DecisionTree, new DecisionTree);
        grow.push_back({node->getGreaterChild(), depth + 1});
        grow.push_back({node->getLessEqualChild(), depth + 1});
    }
    std::string page = reportOf(*treeModel(full));
    // Five drawn levels give 31 splits. None of the 256 leaves lies in those levels, so no leaf
    // box is expected.
    expectBoxes(page, 31, 0, 32);
    EXPECT_TRUE(has(page, "The whole tree has 511 nodes and 256 leaves, 8 levels deep. <b>Drawn to depth 5</b>: "
                          "the 32 grey boxes stand for 480 nodes (256 leaves) below that"));
    EXPECT_TRUE(has(page, "<title>A subtree of 15 nodes and 8 leaves, below the depth drawn</title>"));

    // A chain: a leaf and a split on every level, one subtree below the cut.
    // (Not deeper: the model's own description indents every level.) Built
    // from the bottom up, so that no link check walks the chain.
    const int levels = 300;
    DecisionTree* chain = treeLeaf(0);
    // Each new split takes the chain built so far as its less-or-equal child and a fresh leaf as
    // its greater child. The result has 300 splits and 301 leaves, 601 nodes in all.
    for (int d = levels; d-- > 0;) {
        DecisionTree* split = new DecisionTree;
        split->setThreshold(static_cast<float>(d));
        split->setChildren(chain, treeLeaf(1));
        chain = split;
    }
    page = reportOf(*treeModel(chain));
    // Five levels show 5 splits and 5 leaves. The one cut box covers the remaining 601 − 10 = 591
    // nodes and 301 − 5 = 296 leaves.
    expectBoxes(page, 5, 5, 1);
    EXPECT_TRUE(has(page, "The whole tree has 601 nodes and 301 leaves, 300 levels deep. <b>Drawn to depth 5</b>: "
                          "the 1 grey box stands for 591 nodes (296 leaves)"));

    // A small tree is drawn whole.
    DecisionTree* small = new DecisionTree;
    // Three nodes sit within the drawn depth, so the tree is drawn whole with no cut box.
    small->setChildren(treeLeaf(0), treeLeaf(1));
    page = reportOf(*treeModel(small));
    expectBoxes(page, 1, 2, 0);
    EXPECT_TRUE(has(page, "The whole tree has 3 nodes and 2 leaves, 1 level deep. Hover"));
    EXPECT_FALSE(has(page, "grey box"));
}

TEST(ReportTrees, ForestTreeOptionNamesATreeOfAForest) {
    std::vector<SampleModel> all = allSampleModels();
    ReportOptions options;
    for (SampleModel& s : all) {
        SCOPED_TRACE(s.name);
        // The option is reset on every pass because the previous forest left it past the end of
        // its own trees.
        options.forestTree = 1;
        if (!isForest(*s.model)) {
            EXPECT_THROW(checkReportOptions(*s.model, options), std::runtime_error);
            continue;
        }
        // The regression forest sample has 4 trees and the classification one 5. Trees are
        // numbered from 1, so the tree count itself names the last tree.
        const std::size_t trees = s.model->getModelMethod() == METHOD_RANDOM_FOREST_REGRESSION ? 4 : 5;
        options.forestTree = trees;
        EXPECT_TRUE(has(reportOf(*s.model, nullptr, options),
                        "<h3>Tree " + std::to_string(trees) + " of " + std::to_string(trees) + "</h3>"));
        // One past the last tree is rejected by writeReport itself with a runtime_error naming the
        // forest's size.
        options.forestTree = trees + 1;
        try {
            std::ostringstream out;
            writeReport(*s.model, out, nullptr, options);
            ADD_FAILURE() << "tree " << trees + 1 << " was drawn";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "--forest-tree " + std::to_string(trees + 1) + ": the forest has " +
                                                 std::to_string(trees) + " trees");
        }
    }
}
