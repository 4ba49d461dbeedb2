# A thin layer over CMake. `make` builds the product (morvex-pack and the
# launcher image it carries) in Release into build/, and nothing of the
# tests; `make check` builds and runs the whole suite in the Release build
# alone, the quick loop;
# `make test` builds and runs every test, in the Release build and under
# AddressSanitizer and UndefinedBehaviorSanitizer, the full gate that CI runs; `make demo` packs and runs examples/hello;
# `make install` installs the Release build under PREFIX (staged below
# DESTDIR when that is set, as packagers do); `make deb` makes its Debian
# package.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = template payload_reader unpack compressed_unpack elf_needs signature_readers completion_record
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

# Builds made here are developers' and CI's: warnings stop them. A plain
# cmake build from a release tarball leaves MORVEX_WERROR off.
WERROR_FLAGS = -DMORVEX_WERROR=ON

AARCH64_DIR ?= build-aarch64

.PHONY: all deps test-deps configure build build-tests demo install deb check test test-release test-sanitize cross-aarch64 fuzz bench clean

all: build

# What building the product needs; test-deps adds what only the tests need.
deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh --tests

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(WERROR_FLAGS) $(CMAKE_FLAGS)

$(SANITIZE_DIR)/build.ninja: | deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON $(WERROR_FLAGS) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tests are configured once GoogleTest is there: the configure step is
# run again after test-deps, for a build directory made without it.
build-tests: build test-deps
	cmake $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target morvex-tests

demo: build
	cmake --build $(BUILD_DIR) --target demo

# morvex-pack (which carries the launcher image) and the CMake package (see
# README.md).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package of the tool, $(BUILD_DIR)/morvex-onefile_<version>_amd64.deb
# (see cmake/MorvexOnefilePackage.cmake); `apt install ./<that file>`
# installs it.
deb: build
	cd $(BUILD_DIR) && cpack -G DEB

check: test-release

test: test-release test-sanitize

test-release: build-tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize: $(SANITIZE_DIR)/build.ninja | test-deps
	cmake $(SANITIZE_DIR)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target morvex-tests
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# The packer, its tests and the launcher's unit tests built for aarch64 with
# the cross compilers, into $(AARCH64_DIR)/: the sources build on that
# machine as they do here. Their binaries run under qemu (QEMU_LD_PREFIX=
# /usr/aarch64-linux-gnu); the packer's process tests there still assume an
# x86-64 host, so this target runs nothing. The packer's unit tests run
# that way in the suite itself (ctest pack_unit_tests_aarch64).
cross-aarch64: | deps
	cmake -S . -B $(AARCH64_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(WERROR_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake $(CMAKE_FLAGS)
	cmake --build $(AARCH64_DIR) -j $(JOBS) --target morvex-pack pack_tests launcher_unit_tests

# Runs each fuzz target for FUZZ_SECONDS with libFuzzer (clang), starting
# from the committed corpus. New inputs go to $(FUZZ_DIR)/corpus; any input
# that finds a fault belongs in tests/fuzz/corpus/<target>/ once fixed.
fuzz:
	@bash scripts/install-deps.sh --tests clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVEX_SANITIZE=ON -DMORVEX_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target $(FUZZ_DIR)/artifacts/$$target; \
	  echo "fuzzing $$target for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/tests/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$target/ \
	    $(FUZZ_DIR)/corpus/$$target tests/fuzz/corpus/$$target || exit 1; \
	done

# Times one launch of morvex's launcher against makeself, tar and two floor
# programs, its memory and morvex-pack's build time, on all cores and again on
# two (taskset -c 0,1; BENCH_TWO_CORES=0 leaves that out), and writes
# docs/benchmarks.md and docs/benchmarks.png (BENCH_QUICK=1: a trial on small
# trees, reported under $(BUILD_DIR)/bench-quick/ instead).
bench: build
	BUILD_DIR=$(BUILD_DIR) bash bench/run.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(AARCH64_DIR)
