# The README's commands. Everything else is plain CMake and CTest.
#   make demo    build, then a scripted session with the daemon in a sandbox
#   make test    normal, ASan+UBSan and TSan builds; every test in the first two, the
#                integration tests in the third; then every test built for s390x and for
#                mipsel under qemu
#   make bench   Release build, then every benchmark; fails when one fails or reports an error
#   make fuzz    clang build with ASan+UBSan, then every libFuzzer binary for FUZZ_SECONDS

SHELL := /bin/bash
NPROC := $(shell nproc 2>/dev/null || echo 2)

BASE_PACKAGES := cmake g++ pkg-config libjson-c-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
TEST_PACKAGES := $(BASE_PACKAGES) clang shellcheck

# build/ serves the demo, the tests and the benchmarks alike, so it is configured one way.
BUILD_FLAGS := -DCMAKE_BUILD_TYPE=Release -DBLEMESHD_WERROR=ON
ASAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLEMESHD_SANITIZE=address -DBLEMESHD_BENCH=OFF
TSAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLEMESHD_SANITIZE=thread -DBLEMESHD_BENCH=OFF
# The fuzzers want clang's libFuzzer; the sanitizers turn quiet corruption into a finding.
FUZZ_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBLEMESHD_SANITIZE=address -DBLEMESHD_FUZZ=ON -DBLEMESHD_BENCH=OFF
# Each fuzzer runs this long on its seed corpus (fuzz/corpus/NAME, never written) and the
# inputs it found before (build-fuzz/corpus/NAME); findings go to build-fuzz/findings/.
FUZZ_SECONDS ?= 60
FUZZERS := core_record handlers_payload gateway_frame gateway_model state_merge state_history uci_host

# Sanitizer findings end the process that has them; the integration harness also reads the
# daemon's stderr for reports.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1
# TSan's shadow memory clashes with wide mmap randomisation on some kernels
# (vm.mmap_rnd_bits above 28); running without address randomisation avoids that everywhere
# personality(2) is allowed.
TSAN_WRAP := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo "setarch $$(uname -m) -R")

CTEST := ctest --output-on-failure -j$(NPROC)

.PHONY: help demo test bench fuzz deps-base deps-test deps-fuzz build
.DEFAULT_GOAL := help

help:
	@echo "make demo     build, then a scripted session with blemeshd in a sandbox (tools/demo.sh)"
	@echo "make test     normal, ASan+UBSan and TSan builds and their tests (NPROC=N to use N cores)"
	@echo "make bench    Release build, then every benchmark"
	@echo "make test-s390x / test-mipsel / test-armhf   the tests built for s390x (big-endian) /"
	@echo "              mipsel (a router's 32-bit MIPS) / armhf (32-bit ARM), under qemu"

	@echo "make fuzz     clang ASan+UBSan build, then each libFuzzer binary for FUZZ_SECONDS (default 60)"

# Installs what is missing when root; otherwise prints the command and stops.
define check_packages
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "Missing Debian packages:$$missing"; \
	    echo "Install them with:"; \
	    echo "  sudo apt-get update && sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
endef

deps-base:
	$(call check_packages,$(BASE_PACKAGES))

deps-test:
	$(call check_packages,$(TEST_PACKAGES))

deps-fuzz:
	$(call check_packages,$(BASE_PACKAGES) clang)

build: deps-base
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j$(NPROC)

# The demo needs only the daemon, the IoT manager's tool and the gateway simulator. A newcomer
# sees the build's progress lines, not the nested makes' directory changes, then the story.
demo: deps-base
	cmake -S . -B build $(BUILD_FLAGS)
	MAKEFLAGS=--no-print-directory cmake --build build -j$(NPROC) --target blemeshd blemesh-ctl meshgw-sim sync-sim
	tools/demo.sh build

test: deps-test deps-cross
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j$(NPROC)
	cmake -S . -B build-asan $(ASAN_FLAGS)
	cmake --build build-asan -j$(NPROC)
	cmake -S . -B build-tsan $(TSAN_FLAGS)
	cmake --build build-tsan -j$(NPROC)
	@status=0; \
	echo "== build: all tests"; (cd build && $(CTEST)) || status=1; \
	echo "== build-asan: all tests (ASan+UBSan)"; (cd build-asan && $(CTEST)) || status=1; \
	echo "== build-tsan: integration tests (TSan)"; (cd build-tsan && $(TSAN_WRAP) $(CTEST) -L integration) || status=1; \
	echo "== build-s390x: all tests, big-endian under emulation"; $(MAKE) --no-print-directory test-s390x || status=1; \
	echo "== build-mipsel: all tests, a router's 32-bit MIPS under emulation"; $(MAKE) --no-print-directory test-mipsel || status=1; \
	if [ $$status != 0 ]; then echo "make test: FAILED"; else echo "make test: all passed"; fi; \
	exit $$status

bench: build
	@benches=$$(find build/bench -maxdepth 1 -type f -executable | sort); \
	if [ -z "$$benches" ]; then echo "no benchmarks built"; exit 1; fi; \
	tools/run-benchmarks.sh build/bench-results $$benches

# ---- Cross builds of the tests: other CPUs under user-mode emulation (tools/cross-test.sh) ----
#   make test-s390x   big-endian; part of make test
#   make test-mipsel  32-bit MIPS as most routers have it: no 8-byte atomics, no unaligned
#                     loads; part of make test
#   make test-armhf   32-bit ARM; on demand
# The target's libraries are Debian packages of its architecture, fetched into a sysroot under
# the build folder by tools/cross-sysroot.sh; nothing is installed for the second architecture.
CROSS_PACKAGES := g++-s390x-linux-gnu g++-mipsel-linux-gnu qemu-user-static
CROSS_ARMHF_PACKAGES := g++-arm-linux-gnueabihf qemu-user-static

.PHONY: deps-cross deps-cross-armhf test-s390x test-mipsel test-armhf

deps-cross:
	$(call check_packages,$(CROSS_PACKAGES))

deps-cross-armhf:
	$(call check_packages,$(CROSS_ARMHF_PACKAGES))

test-s390x: deps-cross
	NPROC=$(NPROC) tools/cross-test.sh s390x build-s390x

test-mipsel: deps-cross
	NPROC=$(NPROC) tools/cross-test.sh mipsel build-mipsel

test-armhf: deps-cross-armhf
	NPROC=$(NPROC) tools/cross-test.sh armhf build-armhf

# Every fuzzer in turn; a finding is kept with its input and the others still run.
fuzz: deps-fuzz
	cmake -S . -B build-fuzz $(FUZZ_FLAGS)
	MAKEFLAGS=--no-print-directory cmake --build build-fuzz -j$(NPROC) --target $(addsuffix _fuzzer,$(FUZZERS))
	@mkdir -p build-fuzz/findings; status=0; \
	for f in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$f; \
	  dict=; [ ! -f fuzz/$$f.dict ] || dict=-dict=fuzz/$$f.dict; \
	  echo "== $$f: $(FUZZ_SECONDS) s"; \
	  build-fuzz/fuzz/$${f}_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$dict \
	    -artifact_prefix=build-fuzz/findings/$$f- build-fuzz/corpus/$$f fuzz/corpus/$$f \
	    2>build-fuzz/$$f.log || { tail -n 40 build-fuzz/$$f.log; echo "== $$f: FOUND A FAULT (build-fuzz/$$f.log, build-fuzz/findings/)"; status=1; continue; }; \
	  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' build-fuzz/$$f.log | tr '\n' ' '; echo; \
	done; \
	if [ $$status != 0 ]; then echo "make fuzz: FOUND FAULTS"; else echo "make fuzz: no findings"; fi; \
	exit $$status
