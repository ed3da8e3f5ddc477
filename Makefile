# Wraps CMake. `make` builds into build/, `make test` builds and runs every
# test, `make demo` builds a demonstration model and estimates a query file.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test-deps build test demo clean package

all: build

# The Debian packages and the page's npm packages, installed when missing
# (bin/install-deps stops here, before compiling, when it cannot).
deps:
	@bash bin/install-deps build

test-deps:
	@bash bin/install-deps build test

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=$(SANITIZE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	@touch $(BUILD)/.orvane-built

test: test-deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	bash bin/demo

# The Debian package orvane_VERSION_amd64.deb, in the build directory.
package: build
	@bash bin/install-deps package
	cd $(BUILD) && cpack -G DEB >/dev/null && ls -1 $(CURDIR)/$(BUILD)/orvane_*.deb

# Only the build: the models live in the model home ($ORVANE_HOME or
# ~/.local/share/orvane), which this never touches.
clean:
	rm -rf $(BUILD)
