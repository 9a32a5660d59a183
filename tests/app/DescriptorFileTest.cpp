/*
 * Tests the descriptor-file reader and the PLS model built from it, from the smallest piece up.
 * splitString and parseLeadingNumber are checked alone, then parseDescriptorLine, which decides
 * whether one tab-separated line defines a descriptor, then readDescriptorFile over whole files
 * written through TempPath. createPLSModel comes last: it takes a file path and ModelSettings to a
 * PLSModel whose prediction is the weighted sum of the inputs, with the default error as its
 * uncertainty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/DescriptorFile.h"
#include "app/PLSAssembly.h"

namespace {

// mkstemp only reserves a unique name; the file is then rewritten through an ofstream in binary
// mode so \r\n bytes reach the reader unchanged.
struct TempPath {
    std::string path;
    explicit TempPath(const std::string& contents) {
        char name[] = "/tmp/qsm_descXXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << contents;
    }
    // Deleting in the destructor means an early ASSERT exit still removes the file.
    ~TempPath() { std::remove(path.c_str()); }
};

}  // namespace

TEST(DescriptorFile, SplitKeepsEmptyPieces) {
    std::vector<std::string> pieces;
    // A doubled tab yields an empty piece and a trailing tab a final empty one, so fields stay in
    // their positions.
    splitString(pieces, "a\t\tb\t", '\t');
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b", ""}));
    pieces.clear();
    // Even an empty string yields one empty piece, never an empty vector.
    splitString(pieces, "", '\t');
    EXPECT_EQ(pieces, (std::vector<std::string>{""}));
}

TEST(DescriptorFile, LeadingNumbers) {
    // Optional leading spaces and sign, digits with an optional point and exponent, anything after
    // is ignored; "1e" stops before the e. Hex, "inf", words, a lone sign and the underflowing
    // "1e-400" all give 0.
    const std::pair<const char*, double> cases[] = {
        {"0.5", 0.5}, {"-0.01", -0.01}, {"1.5e-3abc", 0.0015}, {"  +2", 2.0}, {".5", 0.5}, {"1e", 1.0},
        {"7.", 7.0},  {"coef", 0.0},    {"", 0.0},            {"-", 0.0},    {"0x10", 0.0}, {"inf", 0.0},
        {"1e-400", 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseLeadingNumber(c.first), c.second) << c.first;
}

TEST(DescriptorFile, LinesThatDefineDescriptors) {
    struct Case {
        const char* line;
        bool defines;
        const char* name;
        const char* second;
        float coefficient;
    };
    // A line defines a descriptor only with exactly three tab fields and a coefficient that is
    // nonzero as a float; names keep their spaces. "1e-50" is nonzero as a double but rounds to 0
    // as a float, and "coef" parses to 0, which is how header lines drop out.
    const Case cases[] = {
        {"logP\tx\t0.5", true, "logP", "x", 0.5f},
        {"MW\t\t-0.01", true, "MW", "", -0.01f},
        {" sp ace \t x \t 2", true, " sp ace ", " x ", 2.0f},
        {"a\tb\t0", false, "", "", 0},
        {"a\tb\t0.0", false, "", "", 0},
        {"a\tb\tcoef", false, "", "", 0},
        {"a\tb\t1e-50", false, "", "", 0},  // zero as a float
        {"a\tb\t1\td", false, "", "", 0},
        {"a\t1", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        DescriptorEntry entry;
        float coefficient = 0.0f;
        ASSERT_EQ(parseDescriptorLine(c.line, entry, coefficient), c.defines) << c.line;
        // A rejected line's entry and coefficient are left unchecked.
        if (!c.defines) continue;
        EXPECT_EQ(entry.first, c.name);
        EXPECT_EQ(entry.second, c.second);
        EXPECT_EQ(coefficient, c.coefficient);
    }
}

TEST(DescriptorFile, ReadsQualifyingLinesInOrderUntilAnOverlongLine) {
    // The header is rejected, \r\n endings and blank lines are handled, then the 3000-character
    // line ends reading, so "late" is never read although it qualifies; the call still returns
    // true.
    TempPath file("name\tnote\tcoefficient\r\nlogP\tx\t0.5\r\n\nMW\t\t-0.01\n" + std::string(3000, 'z') +
                  "\nlate\t\t1\n");
    std::vector<DescriptorEntry> entries;
    std::vector<float> coefficients;
    EXPECT_TRUE(readDescriptorFile(file.path, entries, coefficients));
    EXPECT_EQ(entries, (std::vector<DescriptorEntry>{{"logP", "x"}, {"MW", ""}}));
    EXPECT_EQ(coefficients, (std::vector<float>{0.5f, -0.01f}));

    // A last line without a newline is still read.
    TempPath noFinalFeed("a\tb\t3");
    entries.clear();
    coefficients.clear();
    readDescriptorFile(noFinalFeed.path, entries, coefficients);
    EXPECT_EQ(coefficients, (std::vector<float>{3.0f}));

    // 4 + 1 + 2042 = 2047 characters still fits, so reading goes on to "c"; with the 3000 case
    // this puts the line limit between 2047 and 3000.
    TempPath longest(std::string("a\tb\t") + "1" + std::string(2042, ' ') + "\nc\td\t2\n");  // 2047 characters
    entries.clear();
    coefficients.clear();
    readDescriptorFile(longest.path, entries, coefficients);
    EXPECT_EQ(coefficients, (std::vector<float>{1.0f, 2.0f}));

    testing::internal::CaptureStdout();
    // An open failure is printed on stdout and returns false.
    EXPECT_FALSE(readDescriptorFile("/nonexistent/file.txt", entries, coefficients));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open descriptor file\n");
}

TEST(PLSAssembly, ModelFromDescriptorFile) {
    TempPath file("a\t\t1\nb\t\t2\nc\t\t3\n");
    ModelSettings settings;
    settings.name = "Demo";
    settings.defaultError = 2.5;
    settings.minValue = 1;
    settings.maxValue = 9;
    std::unique_ptr<PLSModel> m(createPLSModel(file.path, settings));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getModelName(), "Demo");
    EXPECT_EQ(m->getModelLongName(), "Demo");
    EXPECT_EQ(m->getModelHeader(), "Demo");
    // The long name and header copy the name; the description and ID stay empty.
    EXPECT_EQ(m->getModelDescription(), "");
    EXPECT_EQ(m->getModelID(), "");
    EXPECT_EQ(m->getRange(), std::make_pair(1.0f, 9.0f));
    // Only the 99% uncertainty takes the default error; the 95% one is 0.
    EXPECT_EQ(m->getModel95Uncertainty(), 0.0f);
    EXPECT_EQ(m->getModel99Uncertainty(), 2.5f);
    EXPECT_EQ(m->getModelRawCoefficients(), m->getModelCoefficients());
    // Synthetic rows (100,100,100), (100,101,102), (100,102,104): means and one component.
    const HOTI* h = m->getHotellingsData();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->sampleCount, 3u);
    EXPECT_EQ(h->componentCount, 1u);
    // The third column's mean is (100 + 102 + 104) / 3 = 102.
    EXPECT_DOUBLE_EQ(h->means[2], 102.0);
    // The prediction is the weighted sum with the default error.
    EXPECT_EQ((*m)({1, 1, 1}), std::make_pair(6.0f, 2.5f));
    // The uncertainty stays 2.5 even for a row far from the synthetic data.
    EXPECT_EQ((*m)({1000, -50, 7}).second, 2.5f);
}

TEST(PLSAssembly, SingleDescriptorAndEmptyFile) {
    TempPath one("only\t\t4\n");
    // ModelSettings{"One"} sets only the name; the other fields keep their defaults.
    std::unique_ptr<PLSModel> m(createPLSModel(one.path, ModelSettings{"One"}));
    ASSERT_TRUE(m && m->getHotellingsData());
    EXPECT_EQ(m->getHotellingsData()->componentCount, 0u);

    TempPath none("header\tonly\tcoef\n");
    // Here, unlike the command, a file with no qualifying line still yields a model, with no
    // descriptors and a null Hotelling pointer.
    std::unique_ptr<PLSModel> empty(createPLSModel(none.path, ModelSettings{"None"}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->getDescriptors().empty());
    EXPECT_EQ(empty->getHotellingsData(), nullptr);
}

// Both Hotelling coefficients of a packed model are 0, so it has no region to
// hold a row against: no row is called inside any region (a row of missing
// values and one far from the synthetic data included), and every row keeps
// the default error as its uncertainty.
TEST(PLSAssembly, PackedModelsTestNoRegion) {
    ModelSettings settings{"Packed"};
    settings.defaultError = 0.8;
    // One model with three inputs, then one with a single input.
    for (const char* text : {"a\t\t1\nb\t\t2\nc\t\t3\n", "only\t\t4\n"}) {
        TempPath file(text);
        std::unique_ptr<PLSModel> m(createPLSModel(file.path, settings));
        ASSERT_TRUE(m && m->getHotellingsData());
        const std::size_t d = m->getColumnCount();
        std::vector<float> block;
        for (const float v : {100.0f, 0.0f, NAN, 1e6f, -3.5f})
            for (std::size_t c = 0; c < d; ++c) block.push_back(v + static_cast<float>(c));
        const std::size_t rows = block.size() / d;
        std::vector<float> values(rows), uncertainties(rows);
        std::vector<DomainResult> domain(rows);
        // The whole block goes through one call, then each row again alone below, so the batch and
        // single-row paths must agree.
        m->predictBatch(RowBlock{block.data(), rows, d, d}, values.data(), uncertainties.data(), domain.data());
        for (std::size_t r = 0; r < rows; ++r) {
            SCOPED_TRACE(testing::Message() << d << " inputs, row " << r);
            EXPECT_EQ(domain[r].verdict, DomainVerdict::NotTested);
            // Untested rows report NaN for both limits rather than 0.
            EXPECT_TRUE(std::isnan(domain[r].limit95) && std::isnan(domain[r].limit99));
            EXPECT_EQ(uncertainties[r], 0.8f);
            DomainResult one;
            float value = 0, uncertainty = 0;
            m->predictBatch(RowBlock{block.data() + r * d, 1, d, d}, &value, &uncertainty, &one);
            EXPECT_EQ(one.verdict, DomainVerdict::NotTested);
            EXPECT_EQ(uncertainty, 0.8f);
        }
    }
}
