# The two commands of the quick start, and a few more.
#   make run    set up, build the board and the firmware only, and run them with the default assets
#   make test   set up, build, and run every test suite
#   make build  build only (firmware at build/firmware/firmware.elf, board at build/bin/vboard)
#   make bench  build and run the benchmarks
#   make test-asan  the model and command-line tests under ASan and UBSan (build-asan)
#   make fuzz   build and run the fuzz targets for FUZZ_SECONDS each (clang; build-fuzz)
#   make deps   install what a fresh Debian machine lacks
#   make board-load-script  the real board's load script and SDRAM bundle (build/board/)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VBOARD_ARGS ?=

.PHONY: run test test-asan build configure deps bench fuzz format clean board-load-script

run: deps configure
	cmake --build --preset default -j $(JOBS) --target board
	build/bin/vboard $(VBOARD_ARGS)

# One test more than cores: the browser tests spend part of their time
# waiting on the page and the board's real time.
test: deps build
	ctest --preset default -j $$(( $(JOBS) + 1 ))

configure:
	@test -f build/build.ninja || cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

board-load-script: build
	cmake --build --preset default --target board-load-script

# Only what the model and command-line tests need; `ctest --preset asan`
# after a whole `cmake --build --preset asan` runs every suite so.
test-asan: deps
	@test -f build-asan/build.ninja || cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target model_tests cli_tests vboard
	ctest --preset asan -j $(JOBS) -L '^(model|cli)$$'

FUZZ_SECONDS ?= 600
fuzz: deps
	@tools/deps.sh fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

deps:
	@tools/deps.sh

bench: build
	cmake --build --preset default -j $(JOBS) --target benches
	@for b in build/bin/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/web_traffic.py"; python3 bench/web_traffic.py build/bin/vboard \
	  --firmware build/firmware/firmware.elf --assets build/assets/default.map --web-root web
	@echo "== bench/gdb_watches.py"; python3 bench/gdb_watches.py build/bin/vboard \
	  --firmware build/firmware/firmware.elf --assets build/assets/default.map
	@echo "== bench/python_suite.py"; bench/python_suite.py

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-fuzz
