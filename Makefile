# make run   - build (Release) and start the console on the current directory
#              (make run DIR=/some/path watches another directory)
# make test  - build and run every test, with warnings as errors as in CI
# make bench - time an Update against a floor walk (bench/floor.cpp), du and gdu
#              on generated trees
# Both first install the Debian packages that are missing.

BUILD      ?= build
JOBS       ?= $(shell nproc)
DIR        ?= .
CMAKEFLAGS ?=
BUILD_PKGS := cmake make g++ pkg-config libncurses-dev libgtest-dev
TEST_PKGS  := $(BUILD_PKGS) tmux cups cups-client cups-daemon faketime util-linux strace dpkg-dev file lintian mandoc \
              prometheus prometheus-node-exporter curl
BENCH_PKGS := $(BUILD_PKGS) gdu time util-linux

.PHONY: run test bench build deps-build deps-test package install clean FORCE

deps-build:
	@scripts/install-deps.sh $(BUILD_PKGS)

deps-test:
	@scripts/install-deps.sh $(TEST_PKGS)

# What configures the build folder: CMAKEFLAGS, and for the tests warnings
# as errors first (CI fails on a warning, so a change that warns fails here
# too; CMAKEFLAGS=-DQUENTAR_WERROR=OFF turns it off again). A build for
# running alone leaves the option as the folder has it, so a user's newer
# compiler with a new warning still builds the program.
CONFIGURE  = $(CMAKEFLAGS)
test: CONFIGURE = -DQUENTAR_WERROR=ON $(CMAKEFLAGS)

# The flags of the last configure, kept beside the cache: the stamp is
# rewritten only when they differ from it, so a build folder that already
# exists is configured again exactly when the flags change.
$(BUILD)/cmakeflags.stamp: FORCE
	@mkdir -p $(BUILD)
	@echo '$(CONFIGURE)' | cmp -s - $@ || echo '$(CONFIGURE)' > $@

$(BUILD)/CMakeCache.txt: $(BUILD)/cmakeflags.stamp
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CONFIGURE)

FORCE:

build: deps-build $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quentar quentar-export helpfile docfiles

run: build
	cd '$(DIR)' && '$(abspath $(BUILD))/quentar'

test: deps-test $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: deps-build $(BUILD)/CMakeCache.txt
	@scripts/install-deps.sh $(BENCH_PKGS)
	cmake --build $(BUILD) -j $(JOBS) --target quentar
	BUILD=$(BUILD) bench/run.sh

package: build
	@scripts/install-deps.sh dpkg-dev file
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
