.PHONY: build test setup format format-check clean bench

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: setup
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci -j $(JOBS)
	@ctest --preset ci -j $(JOBS)

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

format-check:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format --dry-run -Werror

clean:
	@rm -rf build
