#ifndef QSM_MODELS_RANDOM_FOREST_TREERECORDENTRYPOINTS_H
#define QSM_MODELS_RANDOM_FOREST_TREERECORDENTRYPOINTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

namespace Classifiers {

// The stream, file and size entry points of a forest tree, the same for both
// kinds of tree: each is a thin wrapper over the tree's own record encoders,
// `Tree::writeRecord(qsm::Writer&)` and `Tree::readRecord(qsm::Reader&)`.
// `Tree::kRecordName` names the record in size errors.
template <class Tree>
class TreeRecordEntryPoints {
public:
    // Writes the record at `position` and moves `position` past it; returns its length.
    int writeToStream(char*& position) const {
        getSize();  // refuses a record an int cannot count before writing
        qsm::Writer out = qsm::Writer::toBuffer(position);
        tree().writeRecord(out);
        position += out.bytesWritten();
        return static_cast<int>(out.bytesWritten());
    }
    // Replaces the tree by the record at `position` and moves `position` past it;
    // returns the bytes consumed. The buffer must hold the whole record.
    int readFromStream(const char*& position) {
        return readFromStream(position, SIZE_MAX - reinterpret_cast<std::uintptr_t>(position));
    }
    // As above, reading no more than `length` bytes: a record that does not fit
    // or disagrees with itself raises std::logic_error and leaves the tree as it was.
    int readFromStream(const char*& position, std::size_t length) {
        qsm::Reader in = qsm::Reader::fromBuffer(position, length);
        tree().readRecord(in);
        position += in.consumed();
        return static_cast<int>(in.consumed());
    }
    void writeToFile(std::FILE* file) const {
        if (file == nullptr) return;
        qsm::Writer out = qsm::Writer::toFile(file);
        tree().writeRecord(out);
    }
    // Reads the record at the file's position; std::logic_error on a truncated
    // or corrupt record, leaving the tree as it was.
    void readFromFile(std::FILE* file) {
        qsm::Reader in = qsm::Reader::fromFile(file);
        tree().readRecord(in);
    }
    // Record length in bytes; std::length_error beyond what an int counts.
    int getSize() const {
        qsm::Writer out = qsm::Writer::counter();
        tree().writeRecord(out);
        return qsm::sizeAsInt(out.bytesWritten(), Tree::kRecordName);
    }

private:
    const Tree& tree() const { return static_cast<const Tree&>(*this); }
    Tree& tree() { return static_cast<Tree&>(*this); }
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_TREERECORDENTRYPOINTS_H
