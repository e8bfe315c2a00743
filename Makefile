# quorvel: the user's entry point.
#
#   make          install what is missing, build the native library and
#                 quorvel.dll, and verify a sample token with both
#   make test     build and run every test
#   make fuzz     run each fuzzer for FUZZ_SECONDS seconds (default 60)
#   make bench    run the benchmarks, write docs/benchmarks/ (not a test)
#   make stack-usage
#                 measure each function's stack use (docs/dll.md)
#   make check-all
#                 make test, then the slow tier: a long random
#                 differential run
#   make release KEY_FILE=<public key .pem> [PKCS12=<.p12> PKCS12_PASS_FILE=<file>]
#                 build, check, sign and package for shipping, in dist/
#                 (README: Shipping quorvel)
#
# Builds go to build/native and build/win32 (the CMake presets of the same
# names). Pass your own key with KEY=<64 hex digits> or KEY_FILE=<.pem>;
# without one the test key is used.

# Taken from the command line only: a KEY variable that happens to be in the
# environment must not end up built in.
KEY := $(if $(filter command line,$(origin KEY)),$(KEY))
KEY_FILE := $(if $(filter command line,$(origin KEY_FILE)),$(KEY_FILE))

# Both are always passed, so that a build without them goes back to the test
# key rather than keeping the last one given.
CMAKE_ARGS := -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_PUBLIC_KEY=$(KEY) \
              -DQUORVEL_PUBLIC_KEY_FILE=$(if $(KEY_FILE),$(abspath $(KEY_FILE)))

# The tests' expected answers hold for the test key only.
ifneq ($(filter test,$(MAKECMDGOALS)),)
$(if $(KEY)$(KEY_FILE),$(error make test uses the test key: run it without KEY or KEY_FILE))
endif

WINE := env WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEARCH=win32 \
        WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
SAMPLE_TOKEN := $(shell cat examples/sample-token.txt)
SAMPLE_SIG := $(shell cat examples/sample-token.sig.hex)

.PHONY: all deps build native win32 demo test clean asan fuzzers fuzz check-all

all: build demo

deps:
	@tools/install-deps.sh

build: native win32

native win32: deps
	cmake --preset $@ $(CMAKE_ARGS)
	cmake --build --preset $@

ifneq ($(KEY)$(KEY_FILE),)
# The sample token is signed with the test key: with your key, say so instead.
demo: build
	@echo
	@echo "Built with your key: $$(build/native/quorvel-cli pubkey)"
	@echo "Sign a token with tools/sign-token.sh and check it with"
	@echo "build/native/quorvel-cli verify (README: Your own key)."
else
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
endif

test: build asan tsan fuzzers
	ctest --preset native
	ctest --preset win32
	ctest --preset asan
	ctest --preset tsan
	ctest --preset fuzz

# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the libFuzzer harnesses (clang); `make test` runs each fuzzer briefly.
FUZZ_SECONDS ?= 60

asan: deps
	cmake --preset asan $(CMAKE_ARGS)
	cmake --build --preset asan

fuzzers: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzzers
	tests/fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS)

check-all: test
	ctest --preset slow

clean:
	rm -rf build

# The concurrency test under ThreadSanitizer (build/tsan); part of `make test`.
.PHONY: tsan stack-usage
tsan: deps
	cmake --preset tsan $(CMAKE_ARGS)
	cmake --build --preset tsan

# How much stack each function uses, natively and in quorvel.dll under Wine
# (the figures in docs/dll.md).
stack-usage: build
	build/native/stack_usage
	@cd build/win32 && $(WINE) wine stack_usage.exe

# Benchmarks, not part of test: builds in build/bench, writes docs/benchmarks/
# (see docs/benchmarks/README.md). About ten minutes.
.PHONY: bench
bench:
	@tools/install-deps.sh gnuplot-nox
	bench/run.sh

# A package to ship, in dist/ (README: Shipping quorvel). Signing is optional:
# PKCS12= with PKCS12_PASS_FILE=, or a hardware token with PKCS11_MODULE=,
# PKCS11_KEY= and SIGN_CERT=; SIGN_CA= and TIMESTAMP_URL= as wanted.
.PHONY: release
release: deps
	tools/release/release.py $(if $(KEY_FILE),--key-file '$(KEY_FILE)') $(if $(KEY),--key '$(KEY)') \
	    $(if $(PKCS12),--pkcs12 '$(PKCS12)') $(if $(PKCS12_PASS_FILE),--pass-file '$(PKCS12_PASS_FILE)') \
	    $(if $(PKCS11_MODULE),--pkcs11-module '$(PKCS11_MODULE)') \
	    $(if $(PKCS11_ENGINE),--pkcs11-engine '$(PKCS11_ENGINE)') \
	    $(if $(PKCS11_KEY),--pkcs11-key '$(PKCS11_KEY)') $(if $(SIGN_CERT),--sign-cert '$(SIGN_CERT)') \
	    $(if $(SIGN_CA),--sign-ca '$(SIGN_CA)') $(if $(TIMESTAMP_URL),--timestamp-url '$(TIMESTAMP_URL)')
