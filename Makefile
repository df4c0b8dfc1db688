.PHONY: build run test test-build tsan tsan-build readme-check demo-check fuzz-ci setup setup-build format format-check clean bench

JOBS ?= $(shell nproc)
# The suites wait on sockets, children and agents more than they compute: one test per core,
# and on a small machine still 4 side by side (two cores run about half busy with 2).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -ge 4 ] && echo $$n || echo 4)

# Everything the tests need (npm peers included); the release build and the demo need less.
setup:
	@bash scripts/setup

setup-build:
	@bash scripts/setup --build

build: setup-build
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# The local demo: the release binary and the fake tunnel service, on 127.0.0.1 until Ctrl-C.
run: setup-build
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target grellix grellix-fake-tunnel
	@bash scripts/demo

test: test-build
	@ctest --preset ci -j $(TEST_JOBS)

test-build: setup
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci -j $(JOBS)

# The concurrent packages' tests under ThreadSanitizer.
tsan: tsan-build
	@ctest --preset tsan -j $(TEST_JOBS)

tsan-build: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

# The README's examples and the demo, against the ci build (after make test).
readme-check:
	@bash scripts/readme-check build/ci

demo-check:
	@bash scripts/demo-check --offline-clone build/ci

fuzz-ci: setup
	@bash fuzz/ci.sh

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

format-check:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format --dry-run -Werror

clean:
	@rm -rf build
