// Writes the seed corpora of the fuzz targets: a model file and a memory stream
// of every class (the sample models the tests use), files with every older
// format version number, and streams in the older layout without magic.
//
//   make_seeds OUTDIR   ->  OUTDIR/file/*.qsm, OUTDIR/stream/*.stream

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/SampleModels.h"

namespace {

void save(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::cerr << "cannot write " << path << std::endl;
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds OUTDIR" << std::endl;
        return 1;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/file").c_str(), 0755);
    mkdir((dir + "/stream").c_str(), 0755);
    int count = 0;
    for (testing_support::SampleModel& s : testing_support::allSampleModels()) {
        Model& m = *s.model;
        std::FILE* f = std::tmpfile();
        m.writeToFile(f);
        std::string file(static_cast<std::size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        if (std::fread(&file[0], 1, file.size(), f) != file.size()) return 1;
        std::fclose(f);
        // Bytes 4..7 hold the format version; older versions take other branches
        // of the class readers (matrix element width, tree record fields, ...).
        for (char version = 4; version <= 9; ++version) {
            std::string v = file;
            v[4] = version;
            save(dir + "/file/" + s.name + "-v" + std::to_string(version) + ".qsm", v);
            ++count;
        }
        std::string stream(static_cast<std::size_t>(m.getModelSize()), '\0');
        m.writeToStream(&stream[0]);
        save(dir + "/stream/" + s.name + ".stream", stream);
        // The older stream layout: no magic and no version after the method.
        save(dir + "/stream/" + s.name + "-older.stream", stream.substr(0, 4) + stream.substr(12));
        count += 2;
    }
    std::cout << count << " seeds written to " << dir << std::endl;
    return 0;
}
