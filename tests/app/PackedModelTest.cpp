// A model packed from coefficients alone, through `qsm predict --domain` and
// `qsm report`: it has no region to test, and neither command says otherwise.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/PLSAssembly.h"
#include "app/qsm/QsmCommands.h"
#include "app/qsm/Report.h"

namespace {

struct Packed {
    std::unique_ptr<PLSModel> model;
    explicit Packed(const std::string& descriptors) {
        char name[] = "/tmp/qsm_packedXXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        std::ofstream(name, std::ios::binary) << descriptors;
        ModelSettings settings{"Packed"};
        settings.defaultError = 0.8;
        model.reset(createPLSModel(name, settings));
        std::remove(name);
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Rows at the synthetic data's centre, on it, empty, and far from it.
const char* const kRows = "id,a,b,c\ncentre,100,101,102\nsynthetic,100,102,104\nempty,,,\nfar,1000,-50,7\n";

}  // namespace

TEST(PackedModel, PredictGivesNoVerdictAndTheDefaultError) {
    Packed packed("a\t\t1\nb\t\t2\nc\t\t3\n");
    ASSERT_TRUE(packed.model);
    PredictOptions options;
    options.domain = true;
    std::istringstream in(kRows);
    std::ostringstream out;
    predictCsv(*packed.model, in, out, options);
    EXPECT_EQ(out.str(),
              "id,value,uncertainty,t2,t2_limit95,t2_limit99,domain\n"
              "centre,608,0.800000012,,,,\n"
              "synthetic,616,0.800000012,,,,\n"
              "empty,nan,0.800000012,,,,\n"
              "far,921,0.800000012,,,,\n");
}

TEST(PackedModel, ReportWordsAndTableAgree) {
    Packed packed("a\t\t1\nb\t\t2\nc\t\t3\n");
    ASSERT_TRUE(packed.model);
    std::istringstream in(kRows);
    const ReportRows rows = scoreRowsForReport(*packed.model, in);
    ASSERT_EQ(rows.size(), 4u);
    std::ostringstream out;
    writeReport(*packed.model, out, &rows);
    const std::string page = out.str();

    // The words: no real domain, and no training molecules behind the summary.
    EXPECT_TRUE(has(page, "This model has no real applicability domain"));
    EXPECT_TRUE(has(page, "three synthetic rows"));
    EXPECT_FALSE(has(page, "training molecules over"));
    EXPECT_FALSE(has(page, "counts as outside the domain"));
    // The table and its summary: every row untested, none inside or outside.
    EXPECT_TRUE(has(page, "4 rows scored. No row was given an applicability verdict."));
    EXPECT_EQ(count(page, "class=\"verdict\""), 4u);
    EXPECT_EQ(count(page, "class=\"verdict\" style=\"background:#9aa3ad\">not tested</span>"), 4u);
    // Nowhere, legend included, does the page name a region a row could be in.
    EXPECT_FALSE(has(page, "inside the 95% region"));
    EXPECT_FALSE(has(page, "inside the 99% region"));
}

// With a 95% coefficient and no 99% one, a row beyond the 95% limit is called
// outside in the words and in the table alike, while it keeps the 99%
// uncertainty.
TEST(PackedModel, WithoutA99PercentLevelRowsBeyondTheLimitAreOutsideEverywhere) {
    Packed packed("a\t\t1\nb\t\t2\nc\t\t3\n");
    ASSERT_TRUE(packed.model);
    packed.model->setHotellings95Coeff(5.0f);
    std::istringstream in(kRows);
    const ReportRows rows = scoreRowsForReport(*packed.model, in);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.domain[0].verdict, DomainVerdict::Inside95);
    EXPECT_EQ(rows.domain[3].verdict, DomainVerdict::Outside);
    EXPECT_EQ(rows.uncertainties[3], 0.8f);
    std::ostringstream out;
    writeReport(*packed.model, out, &rows);
    const std::string page = out.str();
    EXPECT_TRUE(has(page, "every molecule outside the 95% region counts as outside the domain"));
    EXPECT_EQ(count(page, "style=\"background:#e0a526\">inside the 99% region</span></td>"), 0u);
    EXPECT_GE(count(page, "style=\"background:#c8453b\">outside the domain</span></td>"), 1u);
}
