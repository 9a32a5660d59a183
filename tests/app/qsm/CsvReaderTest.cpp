#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/qsm/CsvReader.h"

namespace {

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
    EXPECT_THROW(readAll("a,\"open\n"), std::runtime_error);
}
