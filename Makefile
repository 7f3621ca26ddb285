# llm-metrics: the front door. `make test` and `make demo` install what is missing (Debian
# packages), configure, build and run.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages the build and the tests need.
DEB_PACKAGES := g++ cmake make pkg-config libicu-dev nlohmann-json3-dev libcsv-dev \
  libspdlog-dev libfmt-dev libcli11-dev libopenblas-dev libgtest-dev libgmock-dev \
  libbenchmark-dev pybind11-dev python3-dev python3-pybind11 python3-pandas python3-pytest \
  python3-dask python3-distributed python3-setuptools python3-wheel python3-pip python3-venv \
  python3-mypy zlib1g-dev chromium libstemmer-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev

.PHONY: all build deps configure test unit-test demo bench bench-compare bench-compare-venv eval eval-models \
  reference-venv lexicon install sanitize-test install-test wheel fuzz serve-fuzz serve-fuzz-venv clean help

all: build

help:
	@echo "make            build into $(BUILD)/ (the tool: $(BUILD)/bin/llm-metrics)"
	@echo "make test       install missing packages, build, run every test"
	@echo "make demo       install missing packages, build, score the bundled examples"
	@echo "make bench      build and run the benchmarks"
	@echo "make bench-compare  the engine against PyTorch and ONNX Runtime on trained checkpoints (COMPARE_*)"
	@echo "make eval       quality harness: evaluate on data/eval/ against bench/expected/"
	@echo "make eval-models  the harness over trained checkpoints fetched by id (bench/expected-models/)"
	@echo "make lexicon    rebuild data/lexicon/ (WordNet table, builtin-v2 weights) from wordnet-base"
	@echo "make install PREFIX=/opt/llm-metrics"
	@echo "make wheel      the Python package's wheel, from $(BUILD)/, into dist/"
	@echo "make sanitize-test   unit tests under AddressSanitizer and UBSan ($(ASAN_BUILD)/)"
	@echo "make fuzz       libFuzzer on the parsers of untrusted input, FUZZ_SECONDS each"
	@echo "make serve-fuzz schemathesis (PyPI) against llm-metrics serve's /openapi.json, SERVE_FUZZ_SECONDS"

deps:
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages; run:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

# Benchmarks are built by `make bench` (which switches them on in the same tree), not by
# `make test`, to keep a fresh build short.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DLLM_METRICS_WERROR=ON \
	  -DLLM_METRICS_BUILD_BENCH=OFF $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test: deps
	$(MAKE) unit-test

# The demo builds only what it runs: the tool and the plug-in modules it loads.
demo: deps
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target llm-metrics
	./examples/demo.sh $(BUILD)/bin/llm-metrics

# The comparisons run against NLTK's Punkt and PyTorch eager, installed here when root
# (tools/transformer_reference/make_goldens.py also needs sentencepiece).
BENCH_PACKAGES := python3-nltk python3-torch python3-sentencepiece
bench: deps
	@$(MAKE) --no-print-directory DEB_PACKAGES="$(BENCH_PACKAGES)" deps
	$(MAKE) configure
	cmake -S . -B $(BUILD) -DLLM_METRICS_BUILD_BENCH=ON > /dev/null
	$(MAKE) build
	./bench/run.sh $(BUILD)

# The engine against PyPI's current torch (with transformers) and ONNX Runtime, fp32 and dynamic
# int8, on the same trained checkpoints and the same inputs, collected from a run of the metrics
# (bench/compare/README.md). Not part of `make test`: it installs some 6 GB of packages into
# $(BUILD)/bench-compare-venv and, with the defaults, runs for a long while. A quick look:
#   make bench-compare COMPARE_PAIRS=64 COMPARE_THREADS=2 COMPARE_MODELS=nli-deberta-v3-base
COMPARE_MODELS  ?= nli-deberta-v3-base bart-large-mnli bert-base-uncased
COMPARE_THREADS ?= $(shell nproc 2>/dev/null || echo 2) 2
COMPARE_PAIRS   ?= 300
COMPARE_ENGINES ?= ours torch ort
COMPARE_OUT     ?= $(BUILD)/bench-compare
bench-compare-venv:
	test -f $(BUILD)/bench-compare-venv/installed || { /usr/bin/python3 -m venv $(BUILD)/bench-compare-venv && \
	  $(BUILD)/bench-compare-venv/bin/pip install -q torch transformers onnxruntime onnx onnxscript sentencepiece \
	  protobuf && touch $(BUILD)/bench-compare-venv/installed; }

bench-compare: deps bench-compare-venv
	$(MAKE) configure
	cmake -S . -B $(BUILD) -DLLM_METRICS_BUILD_BENCH=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target compare_engines
	$(BUILD)/bench-compare-venv/bin/python bench/compare/compare.py --tool-dir $(BUILD)/bin \
	  --python $(BUILD)/bench-compare-venv/bin/python --out $(COMPARE_OUT) --models $(COMPARE_MODELS) \
	  --threads $(COMPARE_THREADS) --pairs $(COMPARE_PAIRS) --engines $(COMPARE_ENGINES)

# Fails when a figure drops by more than 0.005 from bench/expected/ (see bench/check_eval.py).
eval: build
	/usr/bin/python3 bench/check_eval.py --tool $(BUILD)/bin/llm-metrics --jobs $(JOBS)

# The same harness over trained checkpoints fetched by id (bench/expected-models/): not part of
# `make test` or `make eval`, as it downloads several GB and runs for a long while on CPU.
eval-models: build
	/usr/bin/python3 bench/check_eval.py --tool $(BUILD)/bin/llm-metrics --jobs $(JOBS) \
	  --expected bench/expected-models

# PyPI's torch and transformers in $(BUILD)/reference-venv, for tools/transformer_parity and its
# test (skipped without them); test and tooling dependencies only, never the tool's.
reference-venv:
	/usr/bin/python3 -m venv $(BUILD)/reference-venv
	$(BUILD)/reference-venv/bin/pip install -q torch transformers sentencepiece protobuf

# The builtin-v2 scorer's WordNet table and weights; both ship in data/lexicon/, so only
# this target needs Debian's wordnet-base.
LEXICON_PACKAGES := wordnet-base python3
lexicon: deps
	@$(MAKE) --no-print-directory DEB_PACKAGES="$(LEXICON_PACKAGES)" deps
	/usr/bin/python3 tools/compile_wordnet/compile_wordnet.py --wordnet /usr/share/wordnet \
	  --output data/lexicon/wordnet.bin
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target train_alignment
	$(BUILD)/bin/train_alignment train --data data/eval --output data/lexicon/alignment_weights.txt

install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# Installs into a scratch prefix and builds a small program against the installed package.
install-test: build
	rm -rf $(BUILD)/_install $(BUILD)/_consumer
	cmake --install $(BUILD) --prefix $(BUILD)/_install > /dev/null
	cmake -S tests/install -B $(BUILD)/_consumer -DCMAKE_PREFIX_PATH=$(abspath $(BUILD)/_install) > /dev/null
	cmake --build $(BUILD)/_consumer -j $(JOBS) > /dev/null
	$(BUILD)/_consumer/consumer $(abspath $(BUILD)/_install)

# The wheel is made from this build tree (setup.py installs it into the package directory);
# Debian's interpreter, whose setuptools and wheel are installed.
wheel: deps
	$(MAKE) build
	LLM_METRICS_BUILD_DIR=$(BUILD) /usr/bin/python3 -m pip wheel --no-build-isolation --no-deps \
	  --no-index -w dist .

sanitize-test: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DLLM_METRICS_SANITIZE=ON \
	  -DLLM_METRICS_WERROR=ON -DLLM_METRICS_BUILD_BENCH=OFF -DLLM_METRICS_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# libFuzzer on the parsers of untrusted input (CSV, JSON Lines, nested JSON, pair texts,
# safetensors, tokenizer files), FUZZ_SECONDS each; needs clang-16 (installed when run as root).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZERS := csv_fuzzer jsonl_fuzzer json_depth_fuzzer pair_text_fuzzer transformer_safetensors_fuzzer \
  transformer_tokenizer_json_fuzzer transformer_tokenizer_text_fuzzer transformer_model_config_fuzzer
fuzz: deps
	@$(MAKE) --no-print-directory DEB_PACKAGES="clang-16 libclang-rt-16-dev" deps
	CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLLM_METRICS_FUZZ=ON \
	  -DLLM_METRICS_BUILD_BENCH=OFF -DLLM_METRICS_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZERS)
	./tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZERS)

# schemathesis (PyPI) in $(BUILD)/serve-fuzz-venv: the ctest serve_schemathesis_test runs where
# it exists (skipped otherwise); serve-fuzz runs it longer, its reports kept in
# $(BUILD)/serve-fuzz.
SERVE_FUZZ_SECONDS ?= 300
serve-fuzz-venv:
	test -x $(BUILD)/serve-fuzz-venv/bin/schemathesis || { /usr/bin/python3 -m venv $(BUILD)/serve-fuzz-venv && \
	  $(BUILD)/serve-fuzz-venv/bin/pip install -q schemathesis; }

serve-fuzz: deps serve-fuzz-venv
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target llm-metrics
	/usr/bin/python3 tests/serve/schemathesis_run.py --tool $(BUILD)/bin/llm-metrics \
	  --venv $(BUILD)/serve-fuzz-venv --max-time $(SERVE_FUZZ_SECONDS) --keep $(BUILD)/serve-fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
