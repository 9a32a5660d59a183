# Entry points; each does all of its own set-up.
#   make demo      builds coefpack, packs examples/solubility.txt into a model file,
#                  describes it with qsm, scores examples/solubility.csv, writes
#                  its model card (build/demo/Solubility.html) and scores again from Python;
#                  then the CHEMBL example (examples/chembl): RDKit descriptors, scikit-learn
#                  models exported to model files, qsm predict, pictures in build/chembl,
#                  and 200 NCI structures of an SD file scored with python3 -m qsm.chem score
#   make test      builds everything and runs the whole test suite (C++ and Python)
#   make python-install  (part of build) installs the Python package qsm into the
#                  site-packages of Debian's interpreter /usr/bin/python3 (the
#                  `python-system` component; `cmake --install build --prefix P`
#                  never writes there and keeps everything, the package included, under P)
# Hardening (also run by CI, see .ci/run):
#   make sanitize  the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   make fuzz-smoke  a short run of every fuzz target (FUZZ_SECONDS each, default 60)
#   make fuzz      a longer campaign (FUZZ_SECONDS=1800 by default)
#   make tsan      the concurrency tests (and qsm predict's threads) under ThreadSanitizer
#   make valgrind  the test suite under valgrind's memcheck
SHELL := /bin/bash
BUILD ?= build
JOBS ?= 2
FUZZ_SECONDS ?= 60
FUZZ_CORPUS ?= build-fuzz/corpus
FUZZERS = fuzz_model_file fuzz_query_model_file fuzz_model_stream fuzz_descriptor_file fuzz_predict_csv \
          fuzz_predict_gzip

.PHONY: setup build python-install demo test sanitize fuzz-build fuzz-seeds fuzz-smoke fuzz tsan valgrind clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)
	$(MAKE) python-install

python-install:
	cmake --install $(BUILD) --component python-system

demo: build
	mkdir -p $(BUILD)/demo
	$(BUILD)/coefpack -input examples/solubility.txt -output Solubility -dest $(BUILD)/demo \
	    -defaulterror 0.8 -min -10 -max 2
	ls -l $(BUILD)/demo/Solubility.qsm
	$(BUILD)/qsm describe $(BUILD)/demo/Solubility.qsm
	$(BUILD)/qsm predict $(BUILD)/demo/Solubility.qsm examples/solubility.csv
	$(BUILD)/qsm report $(BUILD)/demo/Solubility.qsm --input examples/solubility.csv -o $(BUILD)/demo/Solubility.html
	@echo "model card: $(BUILD)/demo/Solubility.html"
	/usr/bin/python3 examples/python_predict.py $(BUILD)/demo/Solubility.qsm examples/solubility.csv
	/usr/bin/python3 examples/chembl/run.py -o $(BUILD)/chembl --qsm $(BUILD)/qsm
	/usr/bin/python3 -m qsm.chem score $(BUILD)/chembl/chembl_rf.qsm /usr/share/RDKit/Data/NCI/first_200.props.sdf \
	    --domain -o $(BUILD)/chembl/nci200_scored.csv
	head -5 $(BUILD)/chembl/nci200_scored.csv
	@echo "local page and API: /usr/bin/python3 -m qsm.serve $(BUILD)/chembl/chembl_rf.qsm $(BUILD)/chembl/chembl_gp.qsm $(BUILD)/demo/Solubility.qsm --qsm $(BUILD)/qsm, then open http://127.0.0.1:8000/"

# ctest runs the GoogleTest suite and, as `python_package`, the pytest suite of
# the Python package (/usr/bin/python3 -m pytest python/tests).
test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

sanitize: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQSM_SANITIZE=ON -DQSM_BENCHMARKS=OFF
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQSM_FUZZ=ON \
	    -DBUILD_TESTING=OFF -DQSM_BENCHMARKS=OFF
	cmake --build build-fuzz -j$(JOBS)

# Seed corpora: valid files and streams of every class and format version,
# written by build-fuzz/make_seeds, plus the shipped examples.
fuzz-seeds: fuzz-build
	rm -rf $(FUZZ_CORPUS)/seeds && mkdir -p $(FUZZ_CORPUS)/seeds
	build-fuzz/make_seeds $(FUZZ_CORPUS)/seeds
	for f in $(FUZZERS); do mkdir -p $(FUZZ_CORPUS)/$$f; done
	cp $(FUZZ_CORPUS)/seeds/file/* $(FUZZ_CORPUS)/fuzz_model_file/
	cp $(FUZZ_CORPUS)/seeds/file/* $(FUZZ_CORPUS)/fuzz_query_model_file/
	cp $(FUZZ_CORPUS)/seeds/stream/* $(FUZZ_CORPUS)/fuzz_model_stream/
	cp examples/*.txt $(FUZZ_CORPUS)/fuzz_descriptor_file/
	cp examples/*.csv $(FUZZ_CORPUS)/fuzz_predict_csv/
	for f in examples/*.csv; do gzip -nc $$f > $(FUZZ_CORPUS)/fuzz_predict_gzip/$$(basename $$f).gz; done
	printf 'id\ta\tb\text\r\nx\t1\t2\t3\r\n' | gzip -nc > $(FUZZ_CORPUS)/fuzz_predict_gzip/tabs.tsv.gz

fuzz-smoke fuzz: fuzz-seeds
	set -e; for f in $(FUZZERS); do \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
	      -artifact_prefix=build-fuzz/$$f- $(FUZZ_CORPUS)/$$f 2>&1 | grep -E '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' ; \
	  test $${PIPESTATUS[0]} -eq 0; \
	done
fuzz: FUZZ_SECONDS = 1800

tsan: setup
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQSM_BENCHMARKS=OFF \
	    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build build-tsan -j$(JOBS) --target qsm_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/qsm_tests \
	    --gtest_filter='ConcurrentReads*:ForestLoading.TreesAreBuiltOnceWhenAskedConcurrently:QsmPredict.ResultsAreTheSameForEveryThreadCount:QsmPredict.TheFirstBadRow*'

valgrind: build
	valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	    $(BUILD)/qsm_tests --gtest_filter=-Coefpack*:ConcurrentReads*:QsmCli*:ReportCommand*:*ReportBrowser*

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-tsan
