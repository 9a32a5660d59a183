#ifndef QSM_MODELS_DECISION_TREE_TREETEXT_H
#define QSM_MODELS_DECISION_TREE_TREETEXT_H

// Pieces shared by the text and HTML renderings of trees and rules.

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace treetext {

// names[index], or "[index]" when the list has no such entry: a report of a
// model whose indices and lists disagree still shows where each item points.
inline std::string nameAt(const std::vector<std::string>& names, std::size_t index) {
    if (index < names.size()) return names[index];
    return "[" + std::to_string(index) + "]";
}

// "(Trn: a/b Val:c/d Test:e/f)", the statistics as leaves and rules print them.
inline std::string countsText(const std::pair<std::uint32_t, std::uint32_t>& training,
                              const std::pair<std::uint32_t, std::uint32_t>& validation,
                              const std::pair<std::uint32_t, std::uint32_t>& test) {
    std::ostringstream s;
    s << "(Trn: " << training.first << "/" << training.second << " Val:" << validation.first << "/"
      << validation.second << " Test:" << test.first << "/" << test.second << ")";
    return s.str();
}

}  // namespace treetext

#endif  // QSM_MODELS_DECISION_TREE_TREETEXT_H
