.PHONY: build run test tsan readme-check demo-check fuzz-ci setup format format-check clean bench

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# The local demo: the release binary and the fake tunnel service, on 127.0.0.1 until Ctrl-C.
run: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target grellix grellix-fake-tunnel
	@bash scripts/demo

test: setup
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci -j $(JOBS)
	@ctest --preset ci -j $(JOBS)

# The concurrent packages' tests under ThreadSanitizer.
tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

# The README's examples and the demo, against the ci build (after make test).
readme-check:
	@bash scripts/readme-check build/ci

demo-check:
	@bash scripts/demo-check build/ci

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
