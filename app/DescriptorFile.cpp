/*
 * Reads a tab-separated descriptor file into two parallel lists, one of (name, text) pairs and one
 * of float coefficients. readDescriptorFile pulls lines one at a time with readLine.
 * parseDescriptorLine splits each line on tabs with splitString and reads the third piece through
 * parseLeadingNumber, which does not depend on the locale. The two output vectors only ever grow
 * together, so entry k pairs with coefficient k.
 */
#include "app/DescriptorFile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

void splitString(std::vector<std::string>& pieces, const std::string& text, char separator) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            // A text with no separator gives one piece, and an empty text gives one empty piece,
            // so every call appends at least one piece.
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

double parseLeadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // The sign is remembered by position and applied at the end, since from_chars takes no '+';
    // for "-2.5e3x" the scan stops after "e3" and the result is -2500.
    const std::size_t signAt = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t mantissaAt = i;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    // A lone sign or dot, or text such as "abc", has no digit and counts as 0, which
    // parseDescriptorLine then rejects.
    if (digits == 0) return 0.0;
    // An exponent is taken only with at least one digit: in "4e" or "4e+" the scan stops at the
    // 'e' and the result is 4.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            i = j;
        }
    }
    // from_chars is independent of the locale; it takes no '+' sign.
    double value = 0.0;
    const char* begin = text.data() + mantissaAt;
    const auto result = std::from_chars(begin, text.data() + i, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond a double: a negative exponent makes it zero, else infinite.
        const std::size_t e = text.find_first_of("eE", mantissaAt);
        // For "1e999" this gives HUGE_VAL and for "1e-999" it gives 0.0.
        value = (e < i && text[e + 1] == '-') ? 0.0 : HUGE_VAL;
    }
    return text[signAt] == '-' ? -value : value;
}

bool parseDescriptorLine(const std::string& line, DescriptorEntry& entry, float& coefficient) {
    std::vector<std::string> pieces;
    splitString(pieces, line, '\t');
    // Exactly three pieces are needed: a fourth column, or a trailing tab that adds an empty
    // piece, makes the line fail.
    if (pieces.size() != 3) return false;
    // Narrowing to float can turn a very small value into 0, which is then skipped like a zero
    // coefficient.
    const float value = static_cast<float>(parseLeadingNumber(pieces[2]));
    if (value == 0.0f) return false;
    entry = DescriptorEntry(pieces[0], pieces[1]);
    coefficient = value;
    return true;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one line without its line end (LF, or CR LF). False at the end of the
// file or when the line is longer than MAX_DESCRIPTOR_LINE characters.
bool readLine(std::FILE* file, std::string& line) {
    line.clear();
    int c = std::getc(file);
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
        // Stopping at one past the limit ends an overlong line early, while leaving room for a
        // trailing CR: 2047 characters plus CR still pass once the CR is removed.
        if (line.size() > MAX_DESCRIPTOR_LINE + 1) return false;
        c = std::getc(file);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A false result here also ends the loop in readDescriptorFile, so lines after an overlong one
    // are never read.
    return line.size() <= MAX_DESCRIPTOR_LINE;
}

}  // namespace

bool readDescriptorFile(const std::string& path, std::vector<DescriptorEntry>& entries,
                        std::vector<float>& coefficients) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::cout << "Failed to open descriptor file" << std::endl;
        return false;
    }
    std::string line;
    while (readLine(file.get(), line)) {
        DescriptorEntry entry;
        float coefficient = 0.0f;
        if (parseDescriptorLine(line, entry, coefficient)) {
            entries.push_back(std::move(entry));
            coefficients.push_back(coefficient);
        }
    }
    // True even when no line defines a descriptor; callers learn that from an empty coefficient
    // list.
    return true;
}
