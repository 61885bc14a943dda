# make demo  - build the module and run examples/quickstart.py
# make test  - build everything, run pytest and CTest, the sanitizer build and the numpy 1.x check
# make bench - build and run the benchmarks
# make fuzz  - build the libFuzzer targets (clang) and run each for FUZZ_SECONDS (not part of test)
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV      := .venv
VENV_NP1  := .venv-np1
PY        := $(VENV)/bin/python
BUILD     := build/release
BUILD_SAN := build/sanitize
SUDO      := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# CPython 3.12: pyenv's installs first, then whatever is on PATH.
PY312 := $(firstword $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12) \
                     $(shell command -v python3.12 2>/dev/null))

.PHONY: stubs demo test test-python test-native test-sanitize test-numpy1 test-package build bench deps debian-deps \
        clean fuzz fuzz-deps

define need_python312
	@if [ -z "$(PY312)" ]; then \
	  echo "error: CPython 3.12 not found (looked under 'pyenv root'/versions/3.12.* and for python3.12 on PATH)."; \
	  echo "       Install it, e.g. 'pyenv install 3.12', and run make again."; exit 1; fi
endef

$(VENV)/.ready: requirements-dev.txt
	$(need_python312)
	@[ -x $(PY) ] || $(PY312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# The stamp names what the environment holds: numpy 1.26 and the package's run-time dependencies.
$(VENV_NP1)/.ready-package-gguf:
	$(need_python312)
	@[ -x $(VENV_NP1)/bin/python ] || $(PY312) -m venv $(VENV_NP1)
	$(VENV_NP1)/bin/python -m pip install -q "numpy==1.26.*" pytest ml_dtypes safetensors tqdm pyyaml \
	  tokenizers jinja2 gguf
	@touch $@

debian-deps:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { \
	  echo "installing libgtest-dev from Debian"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq libgtest-dev; }

deps: $(VENV)/.ready debian-deps

CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
  -DPython_EXECUTABLE=$(abspath $(PY))

build: deps
	$(VENV)/bin/cmake -S . -B $(BUILD) $(CMAKE_ARGS) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)

test: test-python test-native test-sanitize test-numpy1 test-package
	@echo "all test suites passed"

# The package (python/ostrel_nano) runs from the source tree over the freshly built module.
test-python: build
	PYTHONPATH=$(BUILD):python $(PY) -m pytest -q tests/python

test-native: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j2

test-sanitize: deps
	$(VENV)/bin/cmake -S . -B $(BUILD_SAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_SANITIZE=ON >/dev/null
	$(VENV)/bin/cmake --build $(BUILD_SAN)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(BUILD_SAN) --output-on-failure -j2

# The module must work with numpy 1.x too: run the array-conversion tests under numpy 1.26.
# The package's tests too (all but the type check, which needs mypy).
test-numpy1: build $(VENV_NP1)/.ready-package-gguf
	PYTHONPATH=$(BUILD):python $(VENV_NP1)/bin/python -m pytest -q -p no:cacheprovider \
	  tests/python/test_conversion.py $$(ls tests/python/test_package_*.py | grep -v typing)

# The core library and headers install as a CMake package; a small native caller finds and uses it.
test-package: build
	rm -rf build/package
	$(VENV)/bin/cmake --install $(BUILD) --prefix build/package/prefix >/dev/null
	$(VENV)/bin/cmake -S examples/native_consumer -B build/package/consumer -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DCMAKE_PREFIX_PATH=$(abspath build/package/prefix) >/dev/null
	$(VENV)/bin/cmake --build build/package/consumer
	build/package/consumer/consumer

demo: deps
	$(PY) -m pip install -q --no-build-isolation .
	$(PY) examples/quickstart.py

bench: build
	$(VENV)/bin/cmake --build $(BUILD) --target all $$(cd bench && ls *.cpp 2>/dev/null | sed 's/\.cpp$$//')
	@for b in $$(cd bench && ls *.cpp 2>/dev/null | sed 's/\.cpp$$//'); do echo "== $$b"; $(BUILD)/$$b; done
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=$(BUILD):python $(PY) $$b; done

# Fuzzing of the file readers: clang's libFuzzer with ASan and UBSan. Each target starts from its
# committed seed corpus (fuzz/corpus/<target>) and keeps what it finds in fuzz/corpus-work/<target>;
# crashing inputs land in build/fuzz/. FUZZ_SECONDS bounds every target's run. The index sources
# build without OpenMP here (their parallel loops then run on the calling thread).
# fuzz_header_json compares the weight-file header parser with nlohmann::json (Debian's
# nlohmann-json3-dev) on the same bytes; fuzz_groundtruth runs under the malloc and RSS limits
# below, which no ground-truth header may push a reader past.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS := fuzz_safetensors fuzz_header_json fuzz_load_config fuzz_load_index fuzz_groundtruth
FUZZ_BUILD   := build/fuzz
CLANGXX      := clang++-14
FUZZ_FLAGS   := -std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer \
                -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Iinclude -Isrc

fuzz-deps:
	@command -v $(CLANGXX) >/dev/null && dpkg -s libclang-rt-14-dev nlohmann-json3-dev >/dev/null 2>&1 || { \
	  echo "installing clang-14, libclang-rt-14-dev and nlohmann-json3-dev from Debian"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang-14 libclang-rt-14-dev nlohmann-json3-dev; }

fuzz: fuzz-deps
	@mkdir -p $(FUZZ_BUILD)
	@for t in $(FUZZ_TARGETS); do \
	  echo "== building $$t"; \
	  $(CLANGXX) $(FUZZ_FLAGS) fuzz/$$t.cpp src/common/*.cpp src/model_files/*.cpp src/index/*.cpp -o $(FUZZ_BUILD)/$$t || exit 1; \
	done
	@for t in $(FUZZ_TARGETS); do \
	  echo "== fuzzing $$t for $(FUZZ_SECONDS) s"; mkdir -p fuzz/corpus-work/$$t; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=16384 -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
	    -dict=fuzz/$$t.dict -artifact_prefix=$(FUZZ_BUILD)/$$t- \
	    fuzz/corpus-work/$$t fuzz/corpus/$$t 2>&1 | tee $(FUZZ_BUILD)/$$t.log \
	    | grep -E --line-buffered "INITED|DONE|ERROR|SUMMARY|Test unit written|stat::|pulse" ; \
	  [ "$${PIPESTATUS[0]}" = 0 ] || { echo "$$t failed: see $(FUZZ_BUILD)/$$t.log"; exit 1; }; \
	done

# Regenerate the type stub after changing the Python surface (tests/python/test_stub.py checks it).
stubs: build
	$(PY) -m pip install -q pybind11-stubgen
	PYTHONPATH=$(BUILD) $(VENV)/bin/pybind11-stubgen _ostrel_nano -o build/stubs
	@# StreamEngine(opts) is registered before StreamOptions, so its signature names the C++ type,
	@# which the generator writes as "...": name the Python class instead. Classes with value
	@# equality are unhashable; type checkers want that override of object.__hash__ marked as
	@# typeshed marks it.
	sed -e 's/opts: \.\.\./opts: StreamOptions/' \
	    -e 's/^\( *__hash__: typing.ClassVar\[None\] = None\)$$/\1  # type: ignore[assignment]/' \
	    build/stubs/_ostrel_nano.pyi > python/_ostrel_nano.pyi

clean:
	rm -rf build
