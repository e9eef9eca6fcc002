# The two commands of the quick start, and a few more.
#   make run    set up, build, and run the board with the firmware and its default assets
#   make test   set up, build, and run every test suite
#   make build  build only (firmware at build/firmware/firmware.elf, board at build/bin/vboard)
#   make bench  build and run the benchmarks
#   make deps   install what a fresh Debian machine lacks
#   make board-load-script  the real board's load script and SDRAM bundle (build/board/)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VBOARD_ARGS ?=

.PHONY: run test build deps bench format clean board-load-script

run: deps build
	build/bin/vboard $(VBOARD_ARGS)

test: deps build
	ctest --preset default -j $(JOBS)

build:
	@test -f build/build.ninja || cmake --preset default
	cmake --build --preset default -j $(JOBS)

board-load-script: build
	cmake --build --preset default --target board-load-script

deps:
	@tools/deps.sh

bench: build
	@for b in build/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
