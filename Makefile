# Wraps CMake. `make` builds into build/, `make test` builds and runs every
# test, `make demo` builds a demonstration model and estimates a query file.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo clean

all: build

build: web/node_modules
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=$(SANITIZE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	@touch $(BUILD)/.orvane-built

# The page's editor and the browser test's driver, from the committed lock
# file (skipped where npm is missing: the page then has no editor and its
# browser test says why).
web/node_modules: web/package-lock.json
	@if command -v npm >/dev/null; then (cd web && npm ci --no-audit --no-fund --loglevel=error) && touch $@; fi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	bash bin/demo

clean:
	rm -rf $(BUILD)
