#ifndef QSM_FUZZ_FUZZSUPPORT_H
#define QSM_FUZZ_FUZZSUPPORT_H

// Shared by the fuzz targets: temporary files for path-based loaders, and a walk
// over everything a successfully loaded model offers (reports, writers,
// predictions), so that a model a reader accepted is also safe to use.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "models/linear/PLSModel.h"

namespace fuzz_support {

class TempFile {
public:
    TempFile(const std::uint8_t* data, std::size_t size) {
        char name[] = "/tmp/qsm_fuzzXXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        path_ = name;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void exercise(Model& model) {
    model.getAsString();
    model.getDescriptionHTML();
    const int size = model.getModelSize();
    if (size < 0 || size > (1 << 26)) std::abort();
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    if (model.writeToStream(buffer.data()) != size) std::abort();
    std::FILE* f = std::tmpfile();
    model.writeToFile(f);
    std::fclose(f);

    const std::size_t columns = model.getColumnCount();
    if (columns > 4096) return;
    std::vector<float> x(columns, 0.5f);
    std::vector<std::vector<float>> weights(columns, std::vector<float>(3, 0.25f));
    std::vector<float> contributions;
    // Predictions may refuse inputs (std::invalid_argument) and forest labels may
    // not be numbers (boost::bad_lexical_cast); anything else is a finding.
    try {
        if (ContModel* cont = dynamic_cast<ContModel*>(&model)) {
            (*cont)(x);
            if (columns > 0) (*cont)({x[0]}, std::vector<float>(x.begin() + 1, x.end()));
            if (columns > 0) cont->runGlowing(x, weights, contributions);
        } else if (CatModel* cat = dynamic_cast<CatModel*>(&model)) {
            (*cat)(x);
            if (columns > 0) (*cat)({x[0]}, std::vector<float>(x.begin() + 1, x.end()));
            if (columns > 0) cat->runGlowing(x, weights, contributions);
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::bad_cast&) {
    }
}

// The small model the `qsm predict` fuzzers score with: one external input
// ("ext") and two descriptors ("a", "b").
inline const PLSModel& predictModel() {
    static const PLSModel m = [] {
        PLSModel p;
        p.setExternalDescriptors({"ext"});
        p.setDescriptors({{"a", ""}, {"b", ""}});
        p.setModelCoefficients({1.0f, 2.0f, 3.0f});
        p.setModelRawCoefficients({1.0f, 2.0f, 3.0f});
        return p;
    }();
    return m;
}

}  // namespace fuzz_support

#endif  // QSM_FUZZ_FUZZSUPPORT_H
