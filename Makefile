PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps format-check clean

# The packages a build and a run need; the npm packages of the peer checks come with the tests.
deps:
	@scripts/install-deps.sh --no-peers

test-deps:
	@scripts/install-deps.sh

# Configured once: the build itself configures again whenever a CMake file changes.
build: deps
	@[ -f build/$(PRESET)/build.ninja ] || cmake --preset $(PRESET) $(if $(CI),-DORBELO_WERROR=ON) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@build/$(PRESET)/launcher/orbelo

test: build test-deps
	@PRESET=$(PRESET) scripts/test-env.sh ctest --preset $(PRESET) -j $(JOBS)

# Every C++ file as .clang-format writes it.
format-check: deps
	@git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf build/$(PRESET)
