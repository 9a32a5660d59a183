/*
 * Tests for CsvReader, which turns text into records of fields one next() call at a time and
 * reports through lineNumber() the line on which the last record began. Quoting, LF, CR LF and
 * CR-only line ends, a leading UTF-8 byte-order mark and blank lines are all handled while
 * reading. detectDelimiter() picks the separator from a header line. The static split() breaks one
 * record into fields, keeps only as many as the caller asks for and refuses more than MAX_FIELDS.
 * A reader takes either an istream or a ByteSource, and one test feeds it a few bytes at a time to
 * check what it carries across reads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/CsvReader.h"

namespace {

// Reuses one fields vector for every call; next() must replace its contents, since a shorter
// record follows a longer one in several cases below.
std::vector<std::vector<std::string>> readAll(const std::string& text) {
    std::istringstream in(text);
    CsvReader reader(in);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    while (reader.next(fields)) records.push_back(fields);
    return records;
}

using Records = std::vector<std::vector<std::string>>;

}  // namespace

TEST(CsvReader, Records) {
    EXPECT_EQ(readAll(""), Records{});
    EXPECT_EQ(readAll("a,b\n1,2\n"), (Records{{"a", "b"}, {"1", "2"}}));
    EXPECT_EQ(readAll("a,b\r\n1,\r\n"), (Records{{"a", "b"}, {"1", ""}}));
    // A lone separator gives two empty fields, and a last line with no line end is still a record.
    EXPECT_EQ(readAll("x\n,\n3"), (Records{{"x"}, {"", ""}, {"3"}}));
    EXPECT_EQ(readAll("\"a,b\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\n"),
              (Records{{"a,b", "say \"hi\""}, {"two\nlines", "z"}}));
}

TEST(CsvReader, LineNumbersAndErrors) {
    std::istringstream in("h\n\"a\nb\"\nnext\n");
    CsvReader reader(in);
    std::vector<std::string> fields;
    reader.next(fields);
    EXPECT_EQ(reader.lineNumber(), 1u);
    reader.next(fields);
    EXPECT_EQ(reader.lineNumber(), 2u);
    reader.next(fields);
    EXPECT_EQ(reader.lineNumber(), 4u);
    // A quote still open at the end of input throws rather than yielding a partial record.
    EXPECT_THROW(readAll("a,\"open\n"), std::runtime_error);
}

TEST(CsvReader, EverydayFileShapes) {
    // Byte-order mark, CR LF, a last line ending in CR alone, blank lines.
    EXPECT_EQ(readAll("\xEF\xBB\xBFid,x\r\n1,2\r\n"), (Records{{"id", "x"}, {"1", "2"}}));
    EXPECT_EQ(readAll("a,b\n1,2\r"), (Records{{"a", "b"}, {"1", "2"}}));
    EXPECT_EQ(readAll("a,b\n1,2\n\n"), (Records{{"a", "b"}, {"1", "2"}}));
    EXPECT_EQ(readAll("a,b\n\r\n1,2\n\n\n3,4"), (Records{{"a", "b"}, {"1", "2"}, {"3", "4"}}));
    EXPECT_EQ(readAll("\xEF\xBB\xBF"), Records{});
    // A mark anywhere but at the start is data.
    EXPECT_EQ(readAll("a\n\xEF\xBB\xBF\n"), (Records{{"a"}, {"\xEF\xBB\xBF"}}));
}

TEST(CsvReader, Separators) {
    struct Case {
        const char* header;
        char expected;
    } cases[] = {
        {"a,b,c", ','},    {"a\tb\tc", '\t'},   {"a;b;c", ';'},       {"single", ','},
        {"a,b;c", ','},    {"a;b;c,d", ';'},    {"a\tb,c", ','},      {"\"x;y;z\",b", ','},
        {"a,b\tc\td", '\t'}, {"\"a,b,c\";d;e", ';'},
    };
    // The most frequent separator outside quotes wins; ties, as in "a\tb,c", and a header with
    // none both give a comma.
    for (const Case& c : cases) EXPECT_EQ(CsvReader::detectDelimiter(c.header), c.expected) << c.header;

    std::istringstream in("a;\"b;c\";3,14\nx\t;y\n");
    CsvReader reader(in, ';');
    std::vector<std::string> fields;
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b;c", "3,14"}));
    ASSERT_TRUE(reader.next(fields));
    // With ';' chosen, commas and tabs are plain data and fields are not trimmed.
    EXPECT_EQ(fields, (std::vector<std::string>{"x\t", "y"}));
}

TEST(CsvReader, RecordsAcrossReadBlocks) {
    // Records, quoted line ends and a mark that straddle the reader's blocks,
    // fed a few bytes at a time.
    std::string text = "\xEF\xBB\xBFname,value\n";
    Records expected{{"name", "value"}};
    for (int i = 0; i < 60000; ++i) {
        const std::string name = "row" + std::to_string(i);
        if (i % 7 == 0) {
            text += "\"" + name + ",\n\"\"q\"\"\"," + std::to_string(i) + "\r\n";
            expected.push_back({name + ",\n\"q\"", std::to_string(i)});
        } else {
            text += name + "," + std::to_string(i) + "\n";
            expected.push_back({name, std::to_string(i)});
        }
    }
    class Trickle : public ByteSource {
    public:
        explicit Trickle(const std::string& t) : text_(t) {}
        std::size_t read(char* buffer, std::size_t size) override {
            // Hands out between 1 and 5000 bytes, capped by the buffer and by what is left, so
            // records, quoted line ends and the mark all fall across reads; it returns 0 at the
            // end.
            const std::size_t n = std::min({size, text_.size() - at_, std::size_t(1) + at_ % 5000});
            std::copy(text_.data() + at_, text_.data() + at_ + n, buffer);
            at_ += n;
            return n;
        }

    private:
        const std::string& text_;
        std::size_t at_ = 0;
    } trickle(text);
    CsvReader reader(trickle);
    Records got;
    std::vector<std::string> fields;
    while (reader.next(fields)) got.push_back(fields);
    EXPECT_EQ(got, expected);
    // The last record (i = 59999) starts after the header, 59999 one-line records and one extra
    // line for each of the 8572 quoted ones (i = 0, 7, ..., 59997): 1 + 59999 + 8572 + 1 = 68573.
    EXPECT_EQ(reader.lineNumber(), 60000u + 1 + 60000u / 7 + 1);
}

// A record's fields cost memory beyond its bytes: a caller that knows the
// count keeps no more than that, and no record keeps more than MAX_FIELDS.
TEST(CsvReader, FieldCountsBoundTheFieldsKept) {
    std::vector<std::string> fields;
    const std::string plain = "a,b,c,d,e", quoted = "a,\"b,\"\"\",c,\"d\",e";
    for (const std::string& record : {plain, quoted}) {
        SCOPED_TRACE(record);
        // Returns the full count of 5, but with the limit of 2 keeps only the first two fields.
        EXPECT_EQ(CsvReader::split(record.data(), record.data() + record.size(), ',', fields, 1, 2), 5u);
        EXPECT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], "a");
        EXPECT_EQ(CsvReader::split(record.data(), record.data() + record.size(), ',', fields, 1), 5u);
        EXPECT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[4], "e");
    }
    // MAX_FIELDS commas make MAX_FIELDS + 1 fields; with a limit they are counted, not kept, so
    // nothing throws.
    const std::string wide(CsvReader::MAX_FIELDS, ',');  // MAX_FIELDS + 1 empty fields
    EXPECT_EQ(CsvReader::split(wide.data(), wide.data() + wide.size(), ',', fields, 7, 3), CsvReader::MAX_FIELDS + 1);
    EXPECT_EQ(fields.size(), 3u);
    try {
        // Without a limit the same record throws, naming the line number passed in (7).
        CsvReader::split(wide.data(), wide.data() + wide.size(), ',', fields, 7);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "line 7: more than " + std::to_string(CsvReader::MAX_FIELDS) + " fields");
    }
    const std::string fits(CsvReader::MAX_FIELDS - 1, ',');
    // One comma fewer gives exactly MAX_FIELDS fields, which is allowed.
    EXPECT_EQ(CsvReader::split(fits.data(), fits.data() + fits.size(), ',', fields, 1), CsvReader::MAX_FIELDS);
}

TEST(CsvReader, LinesEndingInCarriageReturnsAlone) {
    // Older Mac programs end every line with CR; quoted fields still span them.
    EXPECT_EQ(readAll("a,b\r1,2\r\r\"x\ry\",4\r5,6"), (Records{{"a", "b"}, {"1", "2"}, {"x\ry", "4"}, {"5", "6"}}));
    std::istringstream in("h\r1\r\r2\r");
    CsvReader reader(in);
    std::vector<std::string> fields;
    std::vector<std::size_t> lines;
    while (reader.next(fields)) lines.push_back(reader.lineNumber());
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4}));
    // A CR inside a line of an LF file stays in its field.
    EXPECT_EQ(readAll("a,b\n1\r2,3\n"), (Records{{"a", "b"}, {"1\r2", "3"}}));
}

TEST(CsvReader, RowsOfSeparatorsAloneAreSkippedWhenAsked) {
    std::istringstream in("id;x\n;;\na;1\n ; \n;;\nb;\n");
    CsvReader reader(in, ';');
    // Rows whose fields are all empty or blank (";;", " ; ") are dropped, while "b;" stays because
    // one field holds text.
    reader.setSkipEmptyRows(true);
    Records records;
    std::vector<std::string> fields;
    while (reader.next(fields)) records.push_back(fields);
    EXPECT_EQ(records, (Records{{"id", "x"}, {"a", "1"}, {"b", ""}}));
}
