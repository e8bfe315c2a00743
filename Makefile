# quorvel: the user's entry point. Every build is a CMake preset
# (CMakePresets.json; HACKING.md says what each one runs).
#
#   make          install what is missing, build the native library and
#                 quorvel.dll for 32-bit, x64 and ARM64 Windows, and verify
#                 a sample token with each (ARM64 under Debian's Wine for
#                 ARM64 and QEMU)
#   make test     run the workflow (configure, build, test) of every test
#                 preset: cmake --workflow --preset <preset>
#   make clang-cl build quorvel.dll for 32-bit, x64 and ARM64 Windows with
#                 clang-cl and lld-link, and their test programs (make test
#                 runs them: x86 and x64 under Wine, ARM64 under Wine for
#                 ARM64 and QEMU)
#   make fuzz     run each fuzzer for FUZZ_SECONDS seconds (default 60)
#   make bench    run the benchmarks, write docs/benchmarks/ (not a test)
#   make stack-usage
#                 measure each function's stack use, write docs/stack-usage.md
#   make correctness-figures
#                 run the differential classes, write their counts to
#                 docs/correctness-figures.md
#   make check-all
#                 make test, then the slow tier: a long random
#                 differential run
#   make wine-stress [STARTS=2000] [LOAD=1]
#                 start many short Windows programs under Wine and count
#                 those that lose their wineserver (not a test: about
#                 half an hour)
#   make release KEY_FILE=<public key .pem> [PKCS12=<.p12> PKCS12_PASS_FILE=<file>]
#                 [SAMPLE_TOKEN=<file> SAMPLE_SIG=<file>]
#                 [OTHER_KEY_FILE=<.pem> OTHER_KEY_ROLE=next|retiring] [...]
#                 build the DLLs afresh, check, sign and package them for
#                 shipping, in dist/ (docs/shipping.md)
#   make <preset> configure and build one preset: native, win32, win64,
#                 clang-cl-x86, clang-cl-x64, clang-cl-arm64, asan, tsan
#   make clean    remove build/
#
# A preset builds in build/<preset> (the bench presets in build/bench/).
# Pass your own key with KEY=<64 hex digits> or KEY_FILE=<.pem>: every
# preset this Makefile configures takes it; without one the test key is
# used. The goals whose results hold for the test key only refuse one.

# --- Settings ----------------------------------------------------------------

# Settings are taken from the command line only, and as they are written:
# a KEY that happens to be in the environment must not end up built in, nor
# an ALLOW_RAW_KEY or PKCS11_MODULE be taken up unasked; and make must not
# expand a $(...) inside a value (KEY_FILE='k$(shell ...).pem' runs nothing).
# $(value) gives the text as written; := keeps it so. make would expand the
# variables again to put them in the environment of every command: they are
# not exported.
from_command_line = $(if $(filter command line,$(origin $(1))),$(value $(1)))
# The settings' names (KEY and KEY_FILE among them) are
# tools/release/settings.py's, asked only when the command line gives any
# variable. No variable of the command line reaches that command (a make
# that exports to $(shell) would expand them); those not settings are
# exported again after it, as make does by default.
COMMAND_LINE_VARIABLES := $(strip $(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(v))))
unexport $(COMMAND_LINE_VARIABLES)
RELEASE_VARIABLES := $(if $(COMMAND_LINE_VARIABLES),$(shell python3 -m tools.release.settings))
$(if $(COMMAND_LINE_VARIABLES),$(if $(RELEASE_VARIABLES),,$(error python3 -m tools.release.settings named no settings: run make deps first)))
export $(filter-out $(RELEASE_VARIABLES),$(COMMAND_LINE_VARIABLES))
KEY_TEXT := $(call from_command_line,KEY)
KEY_FILE_TEXT := $(call from_command_line,KEY_FILE)

# Quoted for the shell, since a path may hold spaces (or quotes).
shell_quote = '$(subst ','\'',$(1))'
# Absolute, since CMake runs elsewhere; by hand, since $(abspath) splits a
# path with spaces into words.
KEY_PATH := $(if $(KEY_FILE_TEXT),$(if $(filter /%,$(firstword $(KEY_FILE_TEXT))),,$(CURDIR)/)$(KEY_FILE_TEXT))

# The key arguments of every preset configured here. Both are always passed
# (the presets also start from the test key), so that a build without them
# goes back to the test key rather than keeping the last one given.
CMAKE_ARGS := -DQUORVEL_PUBLIC_KEY=$(call shell_quote,$(KEY_TEXT)) \
              -DQUORVEL_PUBLIC_KEY_FILE=$(call shell_quote,$(KEY_PATH))

# The tests' expected answers, and the figures in docs/, hold for the test
# key only: every goal that runs or writes them is refused a key of one's
# own.
TEST_KEY_GOALS := test check-all correctness-figures stack-usage bench
ifneq ($(filter $(TEST_KEY_GOALS),$(MAKECMDGOALS)),)
$(if $(KEY_TEXT)$(KEY_FILE_TEXT),$(error make $(filter $(TEST_KEY_GOALS),$(MAKECMDGOALS)) uses the test key: run it without KEY or KEY_FILE))
endif

# configure and build one preset, with the key arguments.
define build_preset
cmake --preset $(1) $(CMAKE_ARGS)
cmake --build --preset $(1)
endef

CLANG_CL_PRESETS := clang-cl-x86 clang-cl-x64 clang-cl-arm64
TEST_PRESETS := native win32 win64 $(CLANG_CL_PRESETS) asan tsan fuzz \
    bench-native bench-win32 bench-win64
FUZZ_SECONDS ?= 60
STARTS ?= 2000

DEMO_TOKEN := $(shell cat examples/sample-token.txt)
DEMO_SIG := $(shell cat examples/sample-token.sig.hex)

.PHONY: all deps build native win32 win64 demo test clang-cl $(CLANG_CL_PRESETS) \
    asan tsan fuzzers fuzz bench stack-usage correctness-figures check-all \
    wine-stress release clean

# --- make: build and demonstrate ---------------------------------------------

all: build demo

deps:
	@tools/setup/install-deps.sh

build: native win32 win64 clang-cl-arm64

native win32 win64 $(CLANG_CL_PRESETS) asan tsan: deps
	$(call build_preset,$@)

ifneq ($(KEY_TEXT)$(KEY_FILE_TEXT),)
# The sample token is signed with the test key: with your key, say so instead.
demo: build
	@echo
	@echo "Built with your key: $$(build/native/quorvel-cli pubkey)"
	@echo "Sign a token with tools/sign-token.sh and check it with"
	@echo "build/native/quorvel-cli verify (docs/keys.md)."
else
# Wine for ARM64 under QEMU names a program started by its Linux path
# \\?\unix\..., a path from which the sample cannot load the DLL beside it:
# the ARM64 sample is started by its path on drive Z:.
demo: build
	@echo
	@echo "== native libquorvel.so =="
	@$(call demo_run,build/native/verify_token '$(DEMO_TOKEN)' $(DEMO_SIG))
	@echo
	@echo "== quorvel.dll (32-bit) under Wine =="
	@$(call demo_run,build/win32/wine-run build/win32/verify_token.exe '$(DEMO_TOKEN)' $(DEMO_SIG))
	@echo
	@echo "== quorvel.dll (x64) under Wine =="
	@$(call demo_run,build/win64/wine-run build/win64/verify_token.exe '$(DEMO_TOKEN)' $(DEMO_SIG))
	@echo
	@echo "== quorvel.dll (ARM64) under Wine for ARM64, QEMU =="
	@$(call demo_run,build/clang-cl-arm64/wine-run $(call shell_quote,Z:$(CURDIR)/build/clang-cl-arm64/dll_hosts/verify_token.exe) '$(DEMO_TOKEN)' $(DEMO_SIG))
	@echo
	@echo "== the same token with one byte changed =="
	@$(call demo_run,build/native/verify_token '$(subst alice,alicf,$(DEMO_TOKEN))' $(DEMO_SIG)) || true
endif

# The samples print the key they find built in. Here that is the published
# test key, and a key printed bare by `make` reads as the build's own: the
# line after it says whose it is. Only that value is labelled, so a build
# holding any other key shows it as it is. A Windows program's lines end in
# CR LF.
DEMO_TEST_KEY := d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
DEMO_KEY_LABEL := ^ the published test key (RFC 8032, TEST 1): never ship a build that holds it
# Runs the sample command line $(1) and exits as it does. Its output is
# labelled once it has ended: a pipe into sed would give sed's exit status.
demo_run = (out=$$($(1)); status=$$?; printf '%s\n' "$$out" | \
    sed '/^built-in key: $(DEMO_TEST_KEY)\r\{0,1\}$$/a\              $(DEMO_KEY_LABEL)'; \
    exit $$status)

# --- make test ---------------------------------------------------------------

# Each test preset's workflow in turn; the first that fails stops the run.
test: deps
	@for preset in $(TEST_PRESETS); do \
	    echo "== cmake --workflow --preset $$preset"; \
	    cmake --workflow --preset $$preset || exit 1; \
	done

# --- make clang-cl -----------------------------------------------------------

# The x86 and x64 ones are not part of `make`, which builds and demonstrates
# the DLLs that are shipped and stays quick.
clang-cl: $(CLANG_CL_PRESETS)

# --- make fuzz ---------------------------------------------------------------

# The libFuzzer harnesses (the fuzz preset, clang); `make test` runs each
# briefly.
fuzzers: deps
	$(call build_preset,fuzz)

fuzz: fuzzers
	tests/fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# --- Generated figures -------------------------------------------------------

# Benchmarks, not part of test: builds the bench-* presets, writes
# docs/benchmarks/ (see docs/benchmarks/README.md). About ten minutes.
bench:
	@tools/setup/install-deps.sh gnuplot-nox
	bench/run.sh

# How much stack each function uses, natively, in both quorvel.dll under
# Wine and in the ARM64 one under Wine for ARM64: writes docs/stack-usage.md, which
# docs/dll.md refers to.
stack-usage: build clang-cl-arm64
	python3 tools/dev/write_stack_usage.py docs/stack-usage.md

# The differential run's counts by class (native, both drivers): writes
# docs/correctness-figures.md, which docs/correctness.md refers to.
correctness-figures: native
	python3 -m tests.differential.run_differential \
	    --internal-driver build/native/internal_driver \
	    --export-driver build/native/export_driver \
	    --figures docs/correctness-figures.md

# --- make check-all, make wine-stress ----------------------------------------

check-all: test
	ctest --preset slow

# Windows programs under Wine never meet a wineserver on its way out: every
# caller runs them through its build's runner (build/<tree>/wine-run).
# This counts, over STARTS program starts in the win32 and win64 prefixes,
# those that fail; LOAD=1 keeps every core busy meanwhile.
wine-stress: win32 win64
	python3 tools/dev/wine_stress.py --starts $(STARTS) $(if $(LOAD),--load) build/win32 build/win64

# --- make release ------------------------------------------------------------

# A package to ship, in dist/ (docs/shipping.md). Each setting given on the
# command line goes to the tool as one argument NAME=value, quoted for the
# shell as written (not stripped: $(strip) would make a tab or two spaces in
# a path one space); tools/release/settings.py makes it the option.
release_settings = $(foreach v,$(RELEASE_VARIABLES),$(if $(call from_command_line,$(v)),$(call shell_quote,$(v)=$(call from_command_line,$(v)))))
release: deps
	@python3 -m tools.release.release --make-settings $(release_settings)

# --- make clean --------------------------------------------------------------

clean:
	rm -rf build
