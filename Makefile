# Vora BLE — the two commands that matter:
#   make demo   builds and runs the demo session in a simulated radio world
#   make test   builds and runs every test (plain; under CI=true also with
#               AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer),
#               and the engine suite in the real engine when one is at hand
# and, once the libraries are built (docs/release.md):
#   make package  the addon as an Asset Library zip, build/vora_ble.zip

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
DEMO_ARGS ?=

.PHONY: all build-plain build-demo deps demo test stages test-plain test-asan test-tsan test-fuzz test-sanitizers bench fuzz package clean \
	test-engine test-engine-asan

all: build-plain

deps:
	@bash scripts/deps.sh

# $(call configure_build,<folder>,<build type>,<cmake options>[,<targets>]):
# configures $(BUILD)/<folder> and builds the targets given, or everything.
define configure_build
	cmake -S . -B $(BUILD)/$(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) $(3) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/$(1) -j $(JOBS) $(if $(4),--target $(4))
endef

# The demo shares the plain build folder but builds only itself and what it
# links; make test builds the rest there.
build-demo: deps
	$(call configure_build,plain,RelWithDebInfo,,vora_demo)

build-plain: deps
	$(call configure_build,plain,RelWithDebInfo,)

demo: build-demo
	./$(BUILD)/plain/demo/vora_demo $(DEMO_ARGS)

# ---- the stages of make test ----
# A stage NAME is the target test-NAME; its recipe starts with $(stage_start),
# the line by which .ci/run finds the stage's own output (ctest's "tests
# failed out of N", or fuzz/run.sh's "fuzz <target>: ok|FAILED" lines).
# A new stage: its target below, and its name in STAGES or CI_STAGES.
STAGES := plain
# CI=true also runs everything under AddressSanitizer+UBSan and under
# ThreadSanitizer, and every fuzz target briefly from its seed corpus.
CI_STAGES := asan tsan fuzz
# The engine suite in the real engine, and under CI also with ASan+UBSan.
STAGES += engine
CI_STAGES += engine-asan
ifeq ($(CI),true)
STAGES += $(CI_STAGES)
endif
# The BlueZ backend's suites (their targets are at the end). The real Linux
# stack in a virtual machine runs wherever qemu can start it.
STAGES += bluez $(if $(filter true,$(CI)),bluez-asan bluez-tsan bluez-engine) bluez-vm
# The example and the simulator in the real engine on the shipped Linux build.
STAGES += $(if $(filter true,$(CI)),virtual-engine)

stage_start = @echo "== stage $(patsubst test-%,%,$@)"

test: $(addprefix test-,$(STAGES))

# The stages make test runs here, for .ci/run.
stages:
	@echo $(STAGES)

test-plain: build-plain
	$(stage_start)
	ctest --test-dir $(BUILD)/plain --output-on-failure -j $(JOBS)

test-asan: deps
	$(stage_start)
	$(call configure_build,asan,Debug,-DVORA_SANITIZE=address -DVORA_BENCH=OFF)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-tsan: deps
	$(stage_start)
	$(call configure_build,tsan,RelWithDebInfo,-DVORA_SANITIZE=thread -DVORA_BENCH=OFF)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS)

test-fuzz: deps
	$(stage_start)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10

test-sanitizers: test-asan test-tsan

# The engine suite: the simulated flavour of the extension against the real
# godot-cpp, in the real engine (VORA_GODOT, or the build in ENGINE_DIR,
# ../shared/engine by default). Without an engine test-engine says so in one
# line and passes, except under CI=true; test-engine-asan always fails then.
test-engine: deps
	$(stage_start)
	@bash scripts/engine_suite.sh --when-present $(BUILD)/engine-plain "" $(JOBS)

test-engine-asan: deps
	$(stage_start)
	bash scripts/engine_suite.sh $(BUILD)/engine-asan address $(JOBS)

FUZZ_SECONDS ?= 60

# Instructions first (callgrind, repeatable), then the timed run, whose table
# shows both.
bench: build-plain
	bash bench/profile.sh --figures ./$(BUILD)/plain/bench/vora_bench $(BUILD)/plain/bench/instructions.txt
	VORA_INSTRUCTIONS=$(BUILD)/plain/bench/instructions.txt ./$(BUILD)/plain/bench/vora_bench

# FUZZ_SANITIZE=undefined fuzzes without AddressSanitizer, about three
# times faster, for long runs; FUZZ_RUNS=N runs N inputs per target instead
# of FUZZ_SECONDS; FUZZ_TARGETS="advert ids" runs only those.
FUZZ_SANITIZE ?= address
FUZZ_RUNS ?=
FUZZ_TARGETS ?=
ifeq ($(FUZZ_SANITIZE),undefined)
FUZZ_BUILD = $(BUILD)/fuzz-undefined
FUZZ_VORA_SANITIZE = fuzzer-undefined
else
FUZZ_BUILD = $(BUILD)/fuzz
FUZZ_VORA_SANITIZE = fuzzer
endif

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DVORA_FUZZ=ON -DVORA_SANITIZE=$(FUZZ_VORA_SANITIZE) -DVORA_TESTS=OFF -DVORA_BENCH=OFF -DVORA_DEMO=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Zips project/addons/vora_ble with the libraries its .gdextension names that
# bin/ holds; refuses when there is none, and refuses by name every library
# that would not load where the .gdextension says. Needs cmake only, so it
# installs nothing.
package:
	@bash scripts/package.sh . $(BUILD)/vora_ble.zip

clean:
	rm -rf $(BUILD)

# The BlueZ backend's suites: its own build (VORA_PLATFORM=bluez) against a
# scripted bluetoothd on a private bus that the tests start themselves.
.PHONY: test-bluez test-bluez-asan test-bluez-tsan test-bluez-engine test-virtual-engine
BLUEZ_FLAGS = -DVORA_PLATFORM=bluez -DVORA_DEMO=OFF -DVORA_BENCH=OFF

test-bluez: deps
	$(stage_start)
	$(call configure_build,bluez-plain,RelWithDebInfo,$(BLUEZ_FLAGS))
	ctest --test-dir $(BUILD)/bluez-plain --output-on-failure -j $(JOBS)

test-bluez-asan: deps
	$(stage_start)
	$(call configure_build,bluez-asan,Debug,$(BLUEZ_FLAGS) -DVORA_SANITIZE=address)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(BUILD)/bluez-asan --output-on-failure -j $(JOBS)

test-bluez-tsan: deps
	$(stage_start)
	$(call configure_build,bluez-tsan,RelWithDebInfo,$(BLUEZ_FLAGS) -DVORA_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir $(BUILD)/bluez-tsan --output-on-failure -j $(JOBS)

# The heart-rate example in the real engine (ENGINE_DIR) on the BlueZ build.
test-bluez-engine: deps
	$(stage_start)
	bash scripts/bluez_engine.sh $(ENGINE_DIR) $(BUILD) $(JOBS)

# The real Linux stack: Debian's kernel and bluetoothd in qemu, the
# extension in the real engine inside (tests/bluez/vm/, docs/real-stack.md).
# Where the machine cannot be started (no qemu, no engine, or no image and
# no root to make one) it says so in one line and passes, except under CI=true.
.PHONY: test-bluez-vm
test-bluez-vm: deps
	$(stage_start)
	bash scripts/bluez_vm.sh $(ENGINE_DIR) $(BUILD) $(JOBS)

# The example project in the real engine on the shipped Linux build with no
# bluetoothd, against a virtual strap.
.PHONY: test-virtual-engine
test-virtual-engine: deps
	$(stage_start)
	bash scripts/virtual_engine.sh $(ENGINE_DIR) $(BUILD) $(JOBS)

# The BlueZ backend's worker (bench/bluez), beside the floor the Windows
# rows use: the floor is counted in the Windows benchmark program, the
# BlueZ rows in their own, into one file of instructions (as for make bench),
# then the timed run prints the table. Both builds take the same options.
BLUEZ_BENCH_COUNTS = $(BUILD)/bluez-bench/instructions.txt
.PHONY: bench-bluez
bench-bluez: deps
	$(call configure_build,plain,RelWithDebInfo,,vora_bench)
	$(call configure_build,bluez-bench,RelWithDebInfo,-DVORA_PLATFORM=bluez -DVORA_DEMO=OFF,vora_bluez_bench)
	rm -f $(BLUEZ_BENCH_COUNTS)
	bash bench/profile.sh --figures ./$(BUILD)/plain/bench/vora_bench $(BLUEZ_BENCH_COUNTS) \
		"floor/notification/queued 10000" "floor/advertisement/queued 10000"
	bash bench/profile.sh --figures ./$(BUILD)/bluez-bench/bench/bluez/vora_bluez_bench $(BLUEZ_BENCH_COUNTS) \
		"linux-floor/advertisement/queued 2000" "linux-floor/notification/queued 2000" \
		"libdbus/advertisement/queued 2000" "libdbus/notification/queued 2000" \
		"bluez/advertisement/queued 2000" "bluez/notification/queued 2000" "bluez/notification/decode-value 1000"
	VORA_INSTRUCTIONS=$(BLUEZ_BENCH_COUNTS) ./$(BUILD)/bluez-bench/bench/bluez/vora_bluez_bench

# The shipped Linux libraries, against the real godot-cpp fetched at the
# pinned commit, as for Windows; offline against a local godot-cpp
# (GODOT_CPP=<folder>) and, when it has none, its API file (GODOT_API_FILE).
.PHONY: linux-libraries
ENGINE_DIR ?= ../shared/engine
GODOT_CPP ?=
GODOT_API_FILE ?=
linux-libraries: deps
	bash scripts/linux_libraries.sh $(BUILD) $(JOBS) $(if $(GODOT_CPP),--godot-cpp $(GODOT_CPP)) \
		$(if $(GODOT_API_FILE),--api-file $(GODOT_API_FILE))
