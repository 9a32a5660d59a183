#ifndef QSM_APP_DESCRIPTORFILE_H
#define QSM_APP_DESCRIPTORFILE_H

// The descriptor file: tab-separated text, one descriptor per line as
// "name<TAB>second text<TAB>coefficient". Lines of any other shape, and lines
// whose coefficient is zero or not a number, are skipped. A line longer than
// MAX_LINE characters ends the reading.

#include <string>
#include <utility>
#include <vector>

using DescriptorEntry = std::pair<std::string, std::string>;

const std::size_t MAX_DESCRIPTOR_LINE = 2047;

// Appends the pieces of `text` between `separator` characters (every separator
// counts, so consecutive separators give empty pieces).
void splitString(std::vector<std::string>& pieces, const std::string& text, char separator);
// True, with `entry` and `coefficient` filled, when `line` defines a descriptor.
bool parseDescriptorLine(const std::string& line, DescriptorEntry& entry, float& coefficient);
// The longest leading decimal number of `text` (after white space), or 0.
double parseLeadingNumber(const std::string& text);
// Appends the descriptors of a file; false (after printing "Failed to open
// descriptor file") when the file cannot be opened.
bool readDescriptorFile(const std::string& path, std::vector<DescriptorEntry>& entries,
                        std::vector<float>& coefficients);

#endif  // QSM_APP_DESCRIPTORFILE_H
