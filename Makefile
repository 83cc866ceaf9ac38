# The two commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test build deps fuzz stress bench format clean

JOBS ?= 2

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j$(JOBS)

run: build
	./build/release/src/quorvane

# End-to-end files left out of the AddressSanitizer pass: the window test needs a build with the
# window, and the two page tests spend their time in Chromium, not in the program.
ASAN_E2E_SKIP := window|page|status_page
FUZZ_SECONDS ?= 15

test: build
	ctest --preset release -j$(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS) -E '^e2e_($(ASAN_E2E_SKIP))$$'
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j$(JOBS) --target concurrency_stress_test
	TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan --no-tests=error -R '^ConcurrencyStress\.'
	@if command -v clang++-14 >/dev/null; then scripts/run-fuzz $(FUZZ_SECONDS); \
	else echo "clang++-14 missing: fuzzing left out"; fi

fuzz: deps
	@scripts/run-fuzz $(or $(SECONDS_PER_TARGET),60)

stress: build
	@scripts/run-stress

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

clean:
	rm -rf build
