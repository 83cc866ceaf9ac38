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

test: build
	ctest --preset release -j$(JOBS)

fuzz: deps
	@scripts/run-fuzz $(or $(SECONDS_PER_TARGET),60)

stress: build
	@scripts/run-stress

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

clean:
	rm -rf build
