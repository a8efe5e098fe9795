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
	@echo "make test-s390x / test-armhf   the tests built for s390x (big-endian) / armhf (32-bit), under qemu"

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

# The demo needs only the daemon, the IoT manager's tool and the gateway simulator.
demo: deps-base
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j$(NPROC) --target blemeshd blemesh-ctl meshgw-sim sync-sim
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
	if [ $$status != 0 ]; then echo "make test: FAILED"; else echo "make test: all passed"; fi; \
	exit $$status

bench: build
	@benches=$$(find build/bench -maxdepth 1 -type f -executable | sort); \
	if [ -z "$$benches" ]; then echo "no benchmarks built"; exit 1; fi; \
	for b in $$benches; do echo "== $$b"; $$b || exit 1; done

# ---- Cross builds of the tests: other CPUs under user-mode emulation (tools/cross-test.sh) ----
#   make test-s390x   big-endian; part of make test
#   make test-armhf   32-bit ARM; on demand
# The target's libraries are Debian packages of its architecture, fetched into a sysroot under
# the build folder by tools/cross-sysroot.sh; nothing is installed for the second architecture.
CROSS_S390X_PACKAGES := g++-s390x-linux-gnu qemu-user-static
CROSS_ARMHF_PACKAGES := g++-arm-linux-gnueabihf qemu-user-static

.PHONY: deps-cross deps-cross-armhf test-s390x test-armhf

deps-cross:
	$(call check_packages,$(CROSS_S390X_PACKAGES))

deps-cross-armhf:
	$(call check_packages,$(CROSS_ARMHF_PACKAGES))

test-s390x: deps-cross
	NPROC=$(NPROC) tools/cross-test.sh s390x build-s390x

test-armhf: deps-cross-armhf
	NPROC=$(NPROC) tools/cross-test.sh armhf build-armhf
