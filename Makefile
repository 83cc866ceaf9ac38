# The two commands: `make run` and `make test`. Both install what is missing first: `run` (and
# `install`, `deb`) only what building and running need, `test` (and `fuzz`, `stress`, `crash`) the
# test tools as well.
.PHONY: run test build deps test-deps fuzz stress crash bench install deb lint format-check format clean

JOBS ?= 2
PREFIX ?= /usr/local

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# Configures the release tree and builds the targets in $(1) (all of them when empty).
define build-release
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j$(JOBS) $(if $(1),--target $(1))
endef

build: deps
	$(call build-release)

run: deps
	$(call build-release,quorvane)
	./build/release/src/quorvane

# `make install PREFIX=/usr/local DESTDIR=...`: the program, its desktop entry, icons, metainfo,
# manual page and systemd user unit.
install: deps
	$(call build-release,quorvane)
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# A Debian package in build/release/package/, from the same release build.
deb: deps
	$(call build-release,quorvane)
	cd build/release && cpack -B package

# End-to-end files left out of the AddressSanitizer pass: the window test needs a build with the
# window, the four page tests spend their time in Chromium, not in the program, and the package test
# packages the release build. The short power-cut round (crash_short) runs on the release build only:
# what it checks is what reached the disk, which the sanitizer does not change.
ASAN_E2E_SKIP := window|page|status_page|thumbs_page|lang_pages|package
FUZZ_SECONDS ?= 15

test: test-deps
	$(call build-release)
	ctest --preset release -j$(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS) -E '^(e2e_($(ASAN_E2E_SKIP))|crash_short)$$'
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j$(JOBS) --target concurrency_stress_test
	TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan --no-tests=error -R '^ConcurrencyStress\.'
	@if command -v clang++-14 >/dev/null; then scripts/run-fuzz $(FUZZ_SECONDS); \
	else echo "clang++-14 missing: fuzzing left out"; fi

fuzz: test-deps
	@scripts/run-fuzz $(or $(SECONDS_PER_TARGET),60)

stress: test-deps
	$(call build-release)
	@scripts/run-stress

# Power cuts (tests/crash/): 100 crash points on ext4 and 100 on XFS against the release binary, each
# a file system shut down without its log at a random moment, mounted again and every answered change
# checked. Needs root; CRASH_ARGS passes options (--points N, --seed S, --fs ext4).
crash: test-deps
	$(call build-release)
	QV_BIN=build/release/src/quorvane node tests/crash/crash.mjs $(CRASH_ARGS)

# Every script in bench/ against its references, measured in the same run, then one table of
# figure, ours, reference, ratio, target and held (bench/run-all; logs in build/bench/). Run it on
# a quiet machine: the figures are only as good as that.
bench: test-deps
	$(call build-release)
	@bench/run-all

# The C++ sources under version control, as clang-format and clang-tidy see them.
CXX_SOURCES = $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

# Formatting (.clang-format) of every tracked source, then clang-tidy (.clang-tidy) on every
# translation unit of the libraries, the program, the tests and bench/ through the "lint" preset's
# build; any finding fails. scripts/tidy-cached remembers the units that passed, so a later run (a
# fresh clone on this machine too) checks again only what changed. The same build links with LTO and
# -Werror=odr, so two different definitions of one type in the program fail it.
lint: format-check
	@cmake --preset lint >/dev/null
	cmake --build --preset lint -j$(JOBS) -- -k 0

# The formatting half alone: seconds.
format-check: test-deps
	@echo "clang-format --dry-run -Werror: the tracked C++ sources"
	@clang-format --dry-run -Werror $(CXX_SOURCES)

format:
	@clang-format -i $(CXX_SOURCES)

clean:
	rm -rf build
