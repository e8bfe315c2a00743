# quorvel: the user's entry point.
#
#   make          install what is missing, build the native library and
#                 quorvel.dll, and verify a sample token with both
#   make test     build and run every test
#
# Builds go to build/native and build/win32 (the CMake presets of the same
# names). Pass your own key with KEY=<64 hex digits> or KEY_FILE=<.pem>;
# without one the test key is used.

KEY ?=
KEY_FILE ?=

CMAKE_ARGS := -DQUORVEL_BUILD_TESTS=ON
ifneq ($(KEY),)
CMAKE_ARGS += -DQUORVEL_PUBLIC_KEY=$(KEY)
endif
ifneq ($(KEY_FILE),)
CMAKE_ARGS += -DQUORVEL_PUBLIC_KEY_FILE=$(abspath $(KEY_FILE))
endif

WINE := env WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEARCH=win32 \
        WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
SAMPLE_TOKEN := $(shell cat examples/sample-token.txt)
SAMPLE_SIG := $(shell cat examples/sample-token.sig.hex)

.PHONY: all deps build native win32 demo test clean

all: build demo

deps:
	@tools/install-deps.sh

build: native win32

native win32: deps
	cmake --preset $@ $(CMAKE_ARGS)
	cmake --build --preset $@

demo: build
	@echo
	@echo "== native libquorvel.so =="
	@build/native/verify_token '$(SAMPLE_TOKEN)' $(SAMPLE_SIG)
	@echo
	@echo "== quorvel.dll under Wine =="
	@cd build/win32 && $(WINE) wine verify_token.exe '$(SAMPLE_TOKEN)' $(SAMPLE_SIG)
	@echo
	@echo "== the same token with one byte changed =="
	@build/native/verify_token '$(subst alice,alicf,$(SAMPLE_TOKEN))' $(SAMPLE_SIG) || true

test: build
	ctest --preset native
	ctest --preset win32

clean:
	rm -rf build

# Benchmarks, not part of test: builds in build/bench, writes docs/benchmarks/
# (see docs/benchmarks/README.md). About ten minutes.
.PHONY: bench
bench:
	@tools/install-deps.sh gnuplot-nox
	bench/run.sh
