# Quillhaven: the two commands of the README, plus a few for developers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The builds below run make again (CMake's makefiles): without this, each of
# those runs prints an "Entering/Leaving directory" line.
MAKEFLAGS += --no-print-directory
# Every build folder uses clang 16 (g++ 12 miscompiles coroutines).
CC := clang-16
CXX := clang++-16
export CC CXX
# A build folder configured with another compiler is configured anew, not reused.
define configure
	@if [ -f $(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*$(CXX)$$' $(1)/CMakeCache.txt; then \
	  echo "$(1): configured with another compiler, configuring anew"; rm -rf $(1); fi
	cmake -S $(2) -B $(1) -DCMAKE_CXX_COMPILER=$(CXX) $(3) $(CMAKE_FLAGS) >/dev/null
endef

.PHONY: deps deps-run run build test-build test stress tsan fuzz bench clean

# What building and running the program needs; the tests add their own peers.
deps-run:
	@bash scripts/install-deps.sh run

deps:
	@bash scripts/install-deps.sh test

build: deps-run
	$(call configure,build/release,.,-DCMAKE_BUILD_TYPE=Release -DQH_TESTS=OFF -DQH_BENCH=OFF)
	cmake --build build/release -j $(JOBS) --target quillhaven

run: build
	./build/release/src/shell/quillhaven $(ARGS)

# The sanitizers' settings of every run of the `make test` build.
TEST_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/support/ubsan_webkit.supp

test-build: deps
	$(call configure,build/test,.,-DCMAKE_BUILD_TYPE=Debug -DQH_SANITIZE=ON -DQH_BENCH=OFF)
	cmake --build build/test -j $(JOBS)

test: test-build
	cd build/test && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# Chosen tests of the `make test` build under load: REPEAT runs of those that
# match TESTS (a ctest regular expression) and, when given, LABELS (one of
# their labels), pinned to two CPUs (STRESS_CPUS) that a busy loop each also
# holds, in a network namespace of their own.
TESTS ?=
LABELS ?=
REPEAT ?= 30
STRESS_CPUS ?= 0,1
# Each value reaches the script as it was typed, through the environment: make
# expands no `$` in it, and no quote in it meets the recipe's shell.
stress: export QH_STRESS_TESTS := $(value TESTS)
stress: export QH_STRESS_LABELS := $(value LABELS)
stress: export QH_STRESS_REPEAT := $(value REPEAT)
stress: export QH_STRESS_CPUS := $(value STRESS_CPUS)
stress: test-build
	@$(TEST_ENV) bash scripts/stress.sh build/test "$$QH_STRESS_TESTS" "$$QH_STRESS_REPEAT" "$$QH_STRESS_CPUS" "$$QH_STRESS_LABELS"

# Every test under ThreadSanitizer, but those that drive the desktop toolkits
# across threads (the window, the tray, notifications, the desktop program):
# GTK, WebKitGTK and GLib are not built with it, and their hand-offs between
# threads (through the GLib main loop, D-Bus) are invisible to it.
TSAN_DESKTOP_TESTS = ^(DesktopProgram|DesktopPage|BridgeWindow|WebView|UpdateErrorWindow|Notify|Facilities|Program|RunningInstance)\.|^Desktop\.(TheWorkArea|AHiddenIconified|TheTrayItem)
tsan: deps
	$(call configure,build/tsan,.,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_TSAN=ON -DQH_BENCH=OFF)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0:suppressions=$(CURDIR)/tests/support/tsan_desktop.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(TSAN_DESKTOP_TESTS)'

# Fuzz targets of the parsers (clang, libFuzzer); FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: deps
	$(call configure,build/fuzz,fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build build/fuzz -j $(JOBS)
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench: deps
	$(call configure,build/bench,.,-DCMAKE_BUILD_TYPE=Release -DQH_TESTS=OFF -DQH_BENCH=ON)
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
