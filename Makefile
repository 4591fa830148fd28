# The commands a newcomer needs: `make run` (terminal), `make web` (browser), `make test`.
# All start with the set-up step, which installs missing Debian packages.
.PHONY: all setup target host build test lint coverage fuzz run web bench prove flash clean debug debug-image characterise charts figures soak powercut mutate

all: build

setup:
	@scripts/setup.sh

target: setup
	@cmake --preset target >/dev/null
	@cmake --build --preset target

host: setup target
	@cmake --preset host >/dev/null
	@cmake --build --preset host
	@ln -sfn build/host/compile_commands.json compile_commands.json

build: target host

test: build
	@ctest --preset host -j $$(nproc)

coverage: build
	@scripts/coverage.sh

lint: build
	@scripts/lint.sh

# Fuzz the scenario reader, the image loader and the GDB session with libFuzzer (FUZZ_TIME seconds each).
fuzz: build
	@tests/fuzz/run.sh

run: build
	@build/host/vemlik-sim --image build/target/firmware.elf

# The device in the browser: open the address it prints. WEB_PORT=0 takes any free port.
WEB_PORT ?= 8080
web: build
	@build/host/vemlik-sim --image build/target/firmware.elf --web $(WEB_PORT)

bench: build
	@build/host/vemlik-sim --image build/target/firmware.elf --bench

# The debug image (-Og -g3) on the virtual device, waiting for GDB on GDB_PORT.
GDB_PORT ?= 3333
debug-image: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug

debug: debug-image host
	@build/host/vemlik-sim --image build/debug/firmware.elf --gdb $(GDB_PORT)

# The integer arithmetic of the rate reading and the dose screen against the float forms,
# over whole domains on every core (minutes; make test runs a sample).
prove: host
	@build/host/prove

# Accuracy and response of the meter on the image (all cores): figures and charts into
# build/characterise/. `make charts` then refreshes the README's copies in docs/charts/.
characterise: build
	@build/host/vemlik-sim --image build/target/firmware.elf --characterise build/characterise
	@/usr/bin/python3 scripts/characterise_plot.py build/characterise

charts: characterise
	@cp build/characterise/accuracy.png build/characterise/step.png docs/charts/
	@echo "charts: docs/charts/accuracy.png, docs/charts/step.png refreshed"

# The README's figures from the commands that give them: the bench's and the power cuts'
# (run here), the coverage's and the characterisation's from their last runs in build/.
figures: build
	@scripts/readme_figures.py --write

# Random soak with invariants over all cores: SEEDS=FIRST-LAST; failing seeds are shrunk
# to scenarios in build/soak/ (replay one: vemlik-sim --soak-replay FILE).
SEEDS ?= 1-200
soak: build
	@build/host/vemlik-sim --image build/target/firmware.elf --soak $(SEEDS) --soak-out build/soak

# Power cuts at every cycle of every save to the backup domain: a table of outcomes.
powercut: build
	@build/host/vemlik-sim --image build/target/firmware.elf --powercut

# Mutants of firmware/ against the tests that use the image (all cores): a table per folder
# and the survivors in build/mutate/report.txt. MUTANTS=N tries a random sample of N
# (MUTANT_SEED picks it); MUTATE_ONLY=ui limits it to a folder; MUTATE_AGAIN=FILE tests the
# survivors in an earlier run's results.json again (after tests were added).
MUTANTS ?= 0
MUTANT_SEED ?= 1
MUTATE_ONLY ?=
MUTATE_AGAIN ?=
mutate: build
	@/usr/bin/python3 scripts/mutate.py --mutants $(MUTANTS) --seed $(MUTANT_SEED) --only "$(MUTATE_ONLY)" $(if $(MUTATE_AGAIN),--again $(MUTATE_AGAIN))

flash: target
	@scripts/flash.sh build/target/firmware.bin

clean:
	rm -rf build
