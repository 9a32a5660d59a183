# Two entry points, each doing all of its set-up:
#   make demo   builds coefpack, packs examples/solubility.txt into a model file,
#               describes it with qsm and scores examples/solubility.csv
#   make test   builds everything and runs the whole test suite
BUILD ?= build
JOBS ?= 2

.PHONY: setup build demo test clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	mkdir -p $(BUILD)/demo
	$(BUILD)/coefpack -input examples/solubility.txt -output Solubility -dest $(BUILD)/demo \
	    -defaulterror 0.8 -min -10 -max 2
	ls -l $(BUILD)/demo/Solubility.qsm
	$(BUILD)/qsm describe $(BUILD)/demo/Solubility.qsm
	$(BUILD)/qsm predict $(BUILD)/demo/Solubility.qsm examples/solubility.csv

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
