#ifndef QSM_MODELS_RANDOM_FOREST_TREEENSEMBLE_H
#define QSM_MODELS_RANDOM_FOREST_TREEENSEMBLE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/random_forest/FlatForest.h"

namespace Classifiers {

// The trees of a forest model, as set by a caller or as read from a model file
// or stream. A model reads its routing straight from the tree records
// (FlatForest) and keeps only the records' bytes here; the trees' nodes are
// built from those bytes the first time a caller asks for the trees, once,
// even when several threads ask at the same time. Writing a read ensemble
// writes the bytes kept, which are those the trees would write.
//
// Copies share everything: nothing changes once made, except the trees being
// built on demand, which happens once for the copies together (copies of a
// forest share their nodes anyway).
template <class Tree>
class TreeEnsemble {
public:
    TreeEnsemble() : state_(std::make_shared<State>()) {}
    explicit TreeEnsemble(std::vector<Tree> trees) : state_(std::make_shared<State>()) {
        state_->count = trees.size();
        state_->trees = std::move(trees);
    }
    // `records` holds `count` valid tree records one after another.
    TreeEnsemble(std::vector<char> records, std::size_t count) : state_(std::make_shared<State>()) {
        state_->count = count;
        state_->records = std::move(records);
        state_->fromRecords = true;
    }

    std::size_t size() const { return state_->count; }

    const std::vector<Tree>& get() const {
        const State& state = *state_;
        if (state.fromRecords) {
            std::call_once(state.built, [&state] {
                qsm::Reader in = qsm::Reader::fromBuffer(state.records.data(), state.records.size());
                std::vector<Tree> trees(state.count);
                for (Tree& tree : trees) tree.readRecord(in);
                state.trees = std::move(trees);
            });
        }
        return state.trees;
    }

    void write(qsm::Writer& out) const {
        const State& state = *state_;
        if (state.fromRecords)
            out.putBytes(state.records.data(), state.records.size());
        else
            for (const Tree& tree : state.trees) tree.writeRecord(out);
    }

    void swap(TreeEnsemble& other) noexcept { state_.swap(other.state_); }

private:
    struct State {
        std::size_t count = 0;
        bool fromRecords = false;
        std::vector<char> records;
        mutable std::once_flag built;
        mutable std::vector<Tree> trees;  // from records: filled under `built`
    };
    std::shared_ptr<State> state_;
};

// A forest's trees with the routing made from them, as the forest models hold
// them: made together, so that they always agree.
template <class Tree>
struct RoutedTrees {
    TreeEnsemble<Tree> trees;
    std::shared_ptr<const FlatForest> routing;
};

// The trees a caller sets.
template <class Tree>
RoutedTrees<Tree> routedTrees(const std::vector<Tree>& trees) {
    auto routing = std::make_shared<const FlatForest>(trees);
    return {TreeEnsemble<Tree>(trees), std::move(routing)};
}

// `count` tree records read from `in`: the routing straight from the records,
// the ensemble keeping their bytes and building the nodes only when asked.
template <class Tree>
RoutedTrees<Tree> readRoutedTrees(qsm::Reader& in, std::size_t count) {
    // The records cannot outgrow what remains of the input.
    std::vector<char> records;
    records.reserve(in.remaining());
    FlatForest routing = std::is_same<Tree, RegressionTree>::value
                             ? FlatForest::readRegressionRecords(in, count, records)
                             : FlatForest::readClassificationRecords(in, count, records);
    // Give back a large unused part of what was reserved.
    if (records.capacity() - records.size() > records.size() / 8) records.shrink_to_fit();
    return {TreeEnsemble<Tree>(std::move(records), count), std::make_shared<const FlatForest>(std::move(routing))};
}

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_TREEENSEMBLE_H
