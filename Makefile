PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) $(if $(CI),-DORBELO_WERROR=ON) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@build/$(PRESET)/launcher/orbelo

test: build
	@PRESET=$(PRESET) scripts/test-env.sh ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build/$(PRESET)
