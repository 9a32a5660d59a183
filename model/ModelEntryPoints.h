#ifndef QSM_MODEL_MODELENTRYPOINTS_H
#define QSM_MODEL_MODELENTRYPOINTS_H

#include <cstdio>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "model/Model.h"

// The stream, file and size entry points of a concrete model class, the same
// for every class: thin wrappers that put the class's own section after the
// section chain of `Base` (ContModel or CatModel). A class derives from
// ModelEntryPoints<Class, Base, method>, names it a friend and supplies
//   void readSection(qsm::Reader& in);          its section; in.isFile() tells
//   void writeSection(qsm::Writer& out) const;  files from streams (out.isFile())
//   void swap(Class& other) noexcept;           every field, the bases' included
// and, where a model can hold what its reader would take differently, hides
//   void checkWritable() const;        refuses such a model, files and streams
//   void checkStreamWritable() const;  the same for streams only
// Both checks run before the first byte is written. Its FILE* constructor
// calls readFileSection once its own members exist.
template <class Derived, class Base, Model_Method Method>
class ModelEntryPoints : public Base {
public:
    using Base::Base;

    // Reads into a copy of the model and swaps it in once the whole stream has
    // read: a failed read leaves the model as it was.
    int readFromStream(char* buffer, int length) override {
        if (buffer == nullptr) return 0;
        Derived read(derived());
        const int n = read.Base::readFromStream(buffer, length);
        qsm::Reader in = qsm::Reader::forSection(buffer, length, n);
        read.expectMethod(Method, in);
        read.readSection(in);
        derived().swap(read);
        return n + static_cast<int>(in.consumed());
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
    // The class's section of a model file, after the sections of its bases; the
    // file must name this class's method.
    void readFileSection(std::FILE* file) {
        qsm::Reader in = qsm::Reader::fromFile(file);
        this->expectMethod(Method, in);
        derived().readSection(in);
    }

    // Nothing to refuse unless the class says otherwise.
    void checkWritable() const {}
    void checkStreamWritable() const {}

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

#endif  // QSM_MODEL_MODELENTRYPOINTS_H
