# Wraps CMake. `make` builds into build/, `make test` builds and runs every
# test, `make demo` builds a demonstration model and estimates a query file.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=$(SANITIZE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	@touch $(BUILD)/.orvane-built

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	bash bin/demo

clean:
	rm -rf $(BUILD)
