#ifndef QSM_MODEL_MODELENTRYPOINTS_H
#define QSM_MODEL_MODELENTRYPOINTS_H

#include <cstdio>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "model/Model.h"

// The stream, file and size entry points of the model classes, the same for
// every class: thin wrappers that put the class's own section after the
// section chain of `Base`. A class derives from
//   ModelEntryPoints<Class, Base, method>   a concrete class and its method
//   ModelEntryPoints<Class, Model>          the abstract layers, ContModel and CatModel
// names it a friend and supplies
//   void readSection(qsm::Reader& in);          its section; in.isFile() tells
//   void writeSection(qsm::Writer& out) const;  files from streams (out.isFile())
// a concrete class also
//   void swap(Class& other) noexcept;           every field, the bases' included
// and, where a model can hold what its reader would take differently, hides
//   void checkWritable() const;        refuses such a model, files and streams
//   void checkStreamWritable() const;  the same for streams only
// Both checks run before the first byte is written. Its FILE* constructor
// calls readFileSection once its own members exist.
//
// A concrete class reads a stream into a copy of the model and swaps it in once
// the whole stream has read, so a failed read leaves the model as it was, and
// it refuses a file or stream of another method before reading its section.
// The abstract layers read in place: they are only ever read as part of a
// concrete class's copy.
template <class Derived, class Base, int Method = -1>
class ModelEntryPoints : public Base {
public:
    using Base::Base;

    int readFromStream(char* buffer, int length) override {
        if (buffer == nullptr) return 0;
        if constexpr (Method < 0) {
            return readChain(derived(), buffer, length);
        } else {
            Derived read(derived());
            const int n = readChain(read, buffer, length);
            derived().swap(read);
            return n;
        }
    }

    int writeToStream(char* buffer) override {
        if (buffer == nullptr) return 0;
        derived().checkWritable();
        derived().checkStreamWritable();
        const int n = Base::writeToStream(buffer);
        qsm::Writer out = qsm::Writer::toBuffer(buffer + n);
        derived().writeSection(out);
        return n + static_cast<int>(out.bytesWritten());
    }

    void writeToFile(std::FILE* file) override {
        if (file == nullptr) return;
        derived().checkWritable();
        Base::writeToFile(file);
        qsm::Writer out = qsm::Writer::toFile(file);
        derived().writeSection(out);
    }

    // The stream size, measured by running the section writer on a counter.
    int getModelSize() override {
        qsm::Writer out = qsm::Writer::counter();
        derived().writeSection(out);
        return Model::streamSize(Base::getModelSize(), out);
    }

protected:
    // The class's section of a model file, after the sections of its bases.
    void readFileSection(std::FILE* file) {
        qsm::Reader in = qsm::Reader::fromFile(file);
        if constexpr (Method >= 0) this->expectMethod(static_cast<Model_Method>(Method), in);
        derived().readSection(in);
    }

    // Nothing to refuse unless the class says otherwise.
    void checkWritable() const {}
    void checkStreamWritable() const {}

private:
    // The sections of `Base`, then this class's, read into `model`; the bytes read.
    static int readChain(Derived& model, char* buffer, int length) {
        const int n = model.Base::readFromStream(buffer, length);
        qsm::Reader in = qsm::Reader::forSection(buffer, length, n);
        if constexpr (Method >= 0) model.expectMethod(static_cast<Model_Method>(Method), in);
        model.readSection(in);
        return n + static_cast<int>(in.consumed());
    }

    Derived& derived() { return static_cast<Derived&>(*this); }
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

#endif  // QSM_MODEL_MODELENTRYPOINTS_H
