# Entry points. Each target does its own set-up: packages, configure, build.
# build/ is the plain build of run and bench; the tests and the fuzz harnesses run from
# build-sanitize/.
BUILD_DIR    ?= build
SAN_DIR      ?= build-sanitize
TSAN_DIR     ?= build-tsan
JOBS         ?= $(shell nproc)
# Compile and link jobs; one more than the cores keeps them busy while a job waits on the disk.
BUILD_JOBS   ?= $(JOBS)
CTEST_ARGS   ?=
CMAKE_ARGS   ?=

.PHONY: all setup build run run-programs run-units cli test build-sanitize test-sanitize test-tsan fuzz fuzz-run bench \
        check-fresh install-kit clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD_DIR)/build.ninja: | setup
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

# The service in the foreground, as root, logging to standard output. Its install directory lives
# on a tmpfs over /opt in a private mount namespace, so nothing of the host is touched (Ctrl-C
# stops it). Beside it runs the fake management agent: it serves its start-up message on the
# agent's bootstrap socket, a configuration signed with a key pair of its own (RUN_UNITS) and one
# diagnostics request, and prints what the service sent. Four things are kept under the build
# folder, so that a second run goes on where the first stopped: the output folder RUN_OUTPUT
# (tail -f build/run-output/documents.ndjson from another shell), the state folder RUN_STATE
# (stored configuration, document log, last sent id), the agent's key pair RUN_AGENT_KEY and the
# artifact server's RUN_ARTIFACT_KEY, which the stored configuration names. Remove them for a
# fresh start.
RUN_UNITS     ?= endpoint/service/main/fake-agent-units.json
RUN_OUTPUT    ?= $(BUILD_DIR)/run-output
RUN_STATE     ?= $(BUILD_DIR)/run-state
RUN_AGENT_KEY ?= $(BUILD_DIR)/run-agent-key.pem
RUN_ARTIFACT_KEY ?= $(BUILD_DIR)/run-artifact-key.pem
RUN_PID       ?= $(BUILD_DIR)/run.pid
# The artifact server beside them serves the global and user artifact sets the configuration names,
# built from RUN_ARTIFACTS (a file per artifact; empty lists for the others).
RUN_ARTIFACTS     ?= endpoint/service/main/run-artifacts
RUN_ARTIFACT_PORT ?= 8220
# RUN_UNITS names the artifact server at 127.0.0.1:8220; the run's copy names RUN_ARTIFACT_PORT.
RUN_UNITS_COPY    ?= $(BUILD_DIR)/run-units.json
# Only what the run starts and copies: the service, the fake agent, the artifact server and the
# host-isolation eBPF objects (make build and make bench build the tests and benchmarks too).
RUN_TARGETS = norvane-endpoint fake-agent artifact-server host_isolation_tc_filter \
              host_isolation_kprobe_hook host_isolation_tracepoint_hook
run-programs: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS) --target $(RUN_TARGETS)

run-units:
	@mkdir -p $(dir $(RUN_UNITS_COPY))
	sed 's/127\.0\.0\.1:8220\b/127.0.0.1:$(RUN_ARTIFACT_PORT)/g' $(RUN_UNITS) > $(RUN_UNITS_COPY)

run:
	@if [ "$$(id -u)" -ne 0 ]; then \
	  echo "make run needs root: the service loads eBPF programs and watches the whole host, and the run" >&2; \
	  echo "mounts a tmpfs over /opt in a private mount namespace. Run it as root (sudo make run)." >&2; \
	  exit 1; fi
	@$(MAKE) --no-print-directory run-programs run-units
	mkdir -p $(RUN_OUTPUT)
	mkdir -p -m 0700 $(RUN_STATE)
	trap 'rm -f $(RUN_PID)' EXIT INT TERM; \
	unshare --mount --propagation private sh -c 'echo $$$$ > $(RUN_PID) && \
	  mount -t tmpfs -o mode=0755 norvane-run /opt && \
	  mkdir -p /opt/Norvane/Zivededi/output /opt/Norvane/Zivededi/state && \
	  mount --bind $(abspath $(RUN_OUTPUT)) /opt/Norvane/Zivededi/output && \
	  mount --bind $(abspath $(RUN_STATE)) /opt/Norvane/Zivededi/state && \
	  install -d -m 0700 /opt/Norvane/Zivededi/cache /opt/Norvane/Zivededi/cache/eBPF && \
	  cp $(BUILD_DIR)/eBPF/TcFilter.bpf.o $(BUILD_DIR)/eBPF/TracepointConnectHook.bpf.o /opt/Norvane/Zivededi/cache/eBPF/ && \
	  cp $(BUILD_DIR)/eBPF/KprobeConnectHook_*.bpf.o /opt/Norvane/Zivededi/cache/eBPF/KprobeConnectHook.bpf.o && \
	  exec ./$(BUILD_DIR)/endpoint/agent/artifact-server --port $(RUN_ARTIFACT_PORT) \
	    --artifacts $(RUN_ARTIFACTS) --key-out /opt/norvane-run/manifest-key.pem \
	    --sign-key $(abspath $(RUN_ARTIFACT_KEY)) -- \
	  ./$(BUILD_DIR)/symbolizer/agent/testpeer/fake-agent --bootstrap /opt/Norvane/Agent/.nvaci.sock \
	    --sign-key $(abspath $(RUN_AGENT_KEY)) --diagnostics $(RUN_UNITS_COPY) \
	    ./$(BUILD_DIR)/endpoint/service/norvane-endpoint run --log stdout'

# A command of the tool against the service of `make run`, in its mount namespace:
# make cli ARGS=status, make cli ARGS=diagnostics, make cli ARGS=stop. RUN_PID names the run's
# artifact server while the run goes; a pid that is no longer that program is never entered. The
# program is compared as a file, not by the path /proc names, and the tool runs in the run's root
# as well as its mount namespace: inside a chroot, /proc names the program by the host's path and
# the namespace's own root does not hold the build.
# The diagnostics archive is written into the run's cache, which goes with the run: a copy is
# kept in RUN_DIAGNOSTICS.
RUN_DIAGNOSTICS ?= $(BUILD_DIR)/run-diagnostics
cli:
	@pid=$$(cat $(RUN_PID) 2>/dev/null); \
	if [ -z "$$pid" ] || ! [ /proc/$$pid/exe -ef $(abspath $(BUILD_DIR))/endpoint/agent/artifact-server ]; then \
	  echo "No make run is going (nothing runs under $(RUN_PID)): start one with make run" >&2; exit 1; fi; \
	nsenter -m -r -t $$pid $(abspath $(BUILD_DIR))/endpoint/service/norvane-endpoint $(ARGS) || exit $$?; \
	if [ "$(firstword $(ARGS))" = diagnostics ]; then \
	  for archive in /proc/$$pid/root/opt/Norvane/Zivededi/cache/endpoint-diagnostics-*.zip; do \
	    [ -f "$$archive" ] || continue; \
	    mkdir -p -m 0700 $(RUN_DIAGNOSTICS) && cp "$$archive" $(RUN_DIAGNOSTICS)/ || exit 1; \
	    echo "Outside the run the archive is $(RUN_DIAGNOSTICS)/$${archive##*/}"; \
	  done; \
	fi

# The tests and the fuzz harnesses come from one build: clang, Debug, under AddressSanitizer and
# UndefinedBehaviorSanitizer with the fuzzer's coverage, without the benchmarks. The harnesses
# link libFuzzer from the same objects as the tests. TEST_DEBUG_FLAGS=-g1 (line tables only)
# compiles faster. The stamp makes an older GCC build-sanitize/ reconfigure.
TEST_DEBUG_FLAGS ?= -g
SAN_STAMP = $(SAN_DIR)/.configured-clang-fuzz
$(SAN_STAMP): | setup
	@if [ -f $(SAN_DIR)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang' $(SAN_DIR)/CMakeCache.txt; then \
	  rm -rf $(SAN_DIR)/CMakeCache.txt $(SAN_DIR)/CMakeFiles; fi
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON -DFUZZ=ON -DNORVANE_BENCH=OFF \
	  "-DCMAKE_C_FLAGS_DEBUG=$(TEST_DEBUG_FLAGS)" "-DCMAKE_CXX_FLAGS_DEBUG=$(TEST_DEBUG_FLAGS)" $(CMAKE_ARGS)
	touch $@

build-sanitize: setup $(SAN_STAMP)
	cmake --build $(SAN_DIR) -j $(BUILD_JOBS)

# The kernel tests run after the others, one at a time: started among them, each would first wait
# for every running test to end.
TEST_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test: build-sanitize
	$(TEST_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS) -LE kernel $(CTEST_ARGS)
	$(TEST_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure -L kernel $(CTEST_ARGS)

test-sanitize: test

# ThreadSanitizer needs speed, not a debugger: -O1 with line tables.
INSTRUMENTED_FLAGS ?= -O1 -g1 -DNDEBUG
INSTRUMENTED_CMAKE  = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BENCH=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(INSTRUMENTED_FLAGS)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(INSTRUMENTED_FLAGS)"

# The test programs whose libraries exercise threads, under ThreadSanitizer; only they are built.
TSAN_TESTS   ?= endpoint/comms/endpoint_comms_tests endpoint/core/endpoint_core_tests \
                endpoint/service/endpoint_service_tests endpoint/rulq/endpoint_rulq_tests \
                endpoint/events/endpoint_events_tests endpoint/values/endpoint_values_tests \
                endpoint/protection/filecache/endpoint_protection_filecache_tests \
                endpoint/agent/endpoint_agent_tests endpoint/rules/endpoint_rules_tests \
                endpoint/sensors/endpoint_sensors_tests endpoint/platform/endpoint_platform_tests \
                endpoint/agent/policy/endpoint_agent_policy_tests \
                endpoint/rules/filterlib/endpoint_rules_filterlib_tests \
                endpoint/protection/yara/endpoint_protection_yara_tests \
                endpoint/protection/endpoint_protection_tests \
                endpoint/protection/filescore/endpoint_protection_filescore_tests \
                endpoint/protection/memory/endpoint_protection_memory_tests \
                endpoint/protection/responseactions/endpoint_protection_responseactions_tests \
                endpoint/telemetry/endpoint_telemetry_tests
$(TSAN_DIR)/build.ninja: | setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DNORVANE_TSAN=ON $(INSTRUMENTED_CMAKE) $(CMAKE_ARGS)

# ThreadSanitizer holds a signal until the thread it landed on makes an intercepted call, so a
# SIGTERM sent right after SIGCONT can sit on a parked thread for good; that test runs in the
# other builds only.
# librdkafka is not instrumented: its threads crash or report inside the library.
# The single-threaded limit and crash tests that took half the stage's time on two cores show
# ThreadSanitizer nothing; they run in the test stage.
TSAN_SINGLE_THREADED = CrashHarnessTest.*:ParseQueryLimits.*
TSAN_SINGLE_THREADED := $(TSAN_SINGLE_THREADED):Yaml.AliasesAreExpandedButBounded:HashFileTest.SizeLimitOfOneGibibyte
TSAN_SINGLE_THREADED := $(TSAN_SINGLE_THREADED):ExecTest.OutputIsCappedKeepingFirstOrLastPart
# In a child forked from a multi-threaded process ThreadSanitizer ignores its interceptors, so a
# signal it defers there is never delivered; the heap-profiling signal test's child is
# single-threaded anyway.
TSAN_SINGLE_THREADED := $(TSAN_SINGLE_THREADED):HeapProfilingSignalTest.*
# A kill -9 of a forked writer: ThreadSanitizer on two cores slowed its restart past the wait.
TSAN_SINGLE_THREADED := $(TSAN_SINGLE_THREADED):DocumentLogRoadTest.NothingAcceptedASecondBeforeAKillIsLost
TSAN_GTEST_FILTER ?= -ServiceRunTest.ASecondServiceBesideAStoppedFirstEndsBeforeAnyComponent:CommsRoadTest.AKafka*:KafkaMockTest.*:KafkaLibraryMockTest.*:KafkaRouteTest.*:$(TSAN_SINGLE_THREADED)
# The longest programs run in shards (program:shards), contiguous runs of their tests, so that one of them
# does not end the stage alone on one core.
TSAN_SHARDS ?= endpoint/service/endpoint_service_tests:16 endpoint/comms/endpoint_comms_tests:3 \
               endpoint/core/endpoint_core_tests:2 endpoint/events/endpoint_events_tests:2 \
               endpoint/agent/endpoint_agent_tests:2 endpoint/telemetry/endpoint_telemetry_tests:2
test-tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(BUILD_JOBS) --target $(notdir $(TSAN_TESTS))
	@for test in $(TSAN_TESTS); do \
	  shards=1; for entry in $(TSAN_SHARDS); do [ "$${entry%:*}" = "$$test" ] && shards=$${entry##*:}; done; \
	  i=0; while [ $$i -lt $$shards ]; do echo "$$test@$$i:$$shards"; i=$$((i + 1)); done; \
	done | scripts/run-each.sh $(JOBS) $(TSAN_DIR)/logs \
	  'program=./$(TSAN_DIR)/$${1%@*}; shard=$${1##*@}; \
	   suites=$$(scripts/gtest-shard-filter.sh $$program $${shard%:*} $${shard#*:}) || exit 1; \
	   [ -n "$$suites" ] || exit 0; \
	   TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" $$program --gtest_filter="$$suites$(TSAN_GTEST_FILTER)"'

fuzz: setup $(SAN_STAMP)
	cmake --build $(SAN_DIR) -j $(BUILD_JOBS) --target fuzz_all

# Each harness runs FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_SECONDS ?= 15
fuzz-run: fuzz
	@ls -d $(SAN_DIR)/fuzz/fuzz_* | scripts/run-each.sh $(JOBS) $(SAN_DIR)/corpus/logs \
	  'name=$${1##*/fuzz_}; work=$(SAN_DIR)/corpus/$$name; mkdir -p $$work; \
	   if [ -d fuzz/corpus/$$name ]; then cp -r fuzz/corpus/$$name/. $$work/; fi; \
	   $$1 -max_total_time=$(FUZZ_SECONDS) $$work'

bench: build

# Proves on a fresh minimal Debian 12 root (debootstrap, as root) that make setup installs all
# the build needs: configures the build there and builds a probe of every library, generator,
# eBPF tool and sanitizer runtime (cmake/probe). FULL=1 also builds make run's programs there.
FULL ?= 0
check-fresh:
	@FULL=$(FULL) BUILD_JOBS=$(BUILD_JOBS) bash scripts/fresh-root/check.sh

# The install package and initial configuration of the README's install example, made from the
# plain build into INSTALL_KIT: package.zip (the service, the global artifacts of RUN_ARTIFACTS
# signed with RUN_ARTIFACT_KEY, the eBPF objects) and config.yaml (the policy of RUN_UNITS).
INSTALL_KIT ?= $(BUILD_DIR)/install-kit
install-kit: run-programs run-units
	bash scripts/install-kit.sh $(BUILD_DIR) $(INSTALL_KIT) $(RUN_ARTIFACTS) $(RUN_ARTIFACT_KEY) \
	  $(RUN_UNITS_COPY)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)
