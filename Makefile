# Thin front over CMake. `make run` and `make test` install missing Debian packages first.
BUILD       ?= build
TEST_BUILD  ?= build-test
BENCH_BUILD ?= build-bench
JOBS        ?= $(shell nproc)
CMAKE_ARGS  ?=
# Each configure first drops the project's own settings (QMR_*) from the CMake cache, so a plain
# build gets the defaults of CMakeLists.txt and a CMAKE_ARGS value holds for that command only.
CONFIGURE    = cmake -S . -G Ninja -U 'QMR_*'

.PHONY: deps run build test bench format format-check clean

deps:
	bash scripts/deps.sh

build: deps
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMR_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target qmr-desktop

run: build
	./$(BUILD)/qmr-desktop

# Every test, warnings as errors, under AddressSanitizer and UBSan.
test: deps
	$(CONFIGURE) -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQMR_WERROR=ON -DQMR_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQMR_BUILD_TESTS=OFF -DQMR_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

format:
	find src tests bench tools -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

# Fails when a C++ source is not formatted; `make test` runs it as the CTest test `format`.
format-check:
	bash scripts/format-check.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD)
