# The README's commands. Everything else is plain CMake and CTest.
#   make demo    build, then a scripted session with the daemon in a sandbox
#   make test    normal, ASan+UBSan and TSan builds; every test in the first two, the
#                integration tests in the third
#   make bench   Release build, then every benchmark

SHELL := /bin/bash
NPROC := $(shell nproc 2>/dev/null || echo 2)

BASE_PACKAGES := cmake g++ pkg-config libjson-c-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
TEST_PACKAGES := $(BASE_PACKAGES) clang shellcheck

# build/ serves the demo, the tests and the benchmarks alike, so it is configured one way.
BUILD_FLAGS := -DCMAKE_BUILD_TYPE=Release -DBLEMESHD_WERROR=ON
ASAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLEMESHD_SANITIZE=address -DBLEMESHD_BENCH=OFF
TSAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLEMESHD_SANITIZE=thread -DBLEMESHD_BENCH=OFF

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

.PHONY: help demo test bench deps-base deps-test build
.DEFAULT_GOAL := help

help:
	@echo "make demo     build, then a scripted session with blemeshd in a sandbox (tools/demo.sh)"
	@echo "make test     normal, ASan+UBSan and TSan builds and their tests (NPROC=N to use N cores)"
	@echo "make bench    Release build, then every benchmark"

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

build: deps-base
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j$(NPROC)

# The demo needs only the daemon, the IoT manager's tool and the gateway simulator. A newcomer
# sees the build's progress lines, not the nested makes' directory changes, then the story.
demo: deps-base
	cmake -S . -B build $(BUILD_FLAGS)
	MAKEFLAGS=--no-print-directory cmake --build build -j$(NPROC) --target blemeshd blemesh-ctl meshgw-sim sync-sim
	tools/demo.sh build

test: deps-test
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
	if [ $$status != 0 ]; then echo "make test: FAILED"; else echo "make test: all passed"; fi; \
	exit $$status

bench: build
	@benches=$$(find build/bench -maxdepth 1 -type f -executable | sort); \
	if [ -z "$$benches" ]; then echo "no benchmarks built"; exit 1; fi; \
	for b in $$benches; do echo "== $$b"; $$b || exit 1; done
