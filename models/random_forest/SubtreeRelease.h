#ifndef QSM_MODELS_RANDOM_FOREST_SUBTREERELEASE_H
#define QSM_MODELS_RANDOM_FOREST_SUBTREERELEASE_H

// Releasing a chain of shared forest nodes one at a time.
//
// A node's children are released by its destructor, which would release their
// children in turn: a tree read from a record of a few megabytes can be a chain
// of hundreds of thousands of nodes, deep enough to exhaust the stack. The node
// destructors hand their children here instead, where every child held by no
// one else is taken apart in a loop. Subtrees still shared with another tree
// are left to their other owners.

#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Classifiers {
namespace detail {

template <class Node>
void releaseSubtrees(boost::shared_ptr<Node>& left, boost::shared_ptr<Node>& right) noexcept {
    // Nothing to take apart: the children are absent, shared or leaves.
    auto deep = [](const boost::shared_ptr<Node>& p) { return p && p.unique() && (p->left || p->right); };
    if (!deep(left) && !deep(right)) return;
    try {
        std::vector<boost::shared_ptr<Node>> pending;
        pending.push_back(std::move(left));
        pending.push_back(std::move(right));
        while (!pending.empty()) {
            boost::shared_ptr<Node> node = std::move(pending.back());
            pending.pop_back();
            if (node && node.unique()) {
                pending.push_back(std::move(node->left));
                pending.push_back(std::move(node->right));
            }
            // `node` is released here with its children already moved out.
        }
    } catch (...) {
        // Out of memory for the list: what is left is released the ordinary way.
    }
}

}  // namespace detail
}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_SUBTREERELEASE_H
