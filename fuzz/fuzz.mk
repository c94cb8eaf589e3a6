# libFuzzer targets, included by the top-level Makefile.
#   make fuzz             every target for FUZZ_SECONDS (default 60) each
#   make fuzz-smoke       the regression inputs, then about 20 s per target (CI)
#   make fuzz-regress     only the regression inputs of every target
# New inputs go to $(FUZZ_BUILD)/fuzz-corpus/<target>; the seeds under
# fuzz/corpus are read, never written. Findings land in
# $(FUZZ_BUILD)/fuzz-artifacts/<target>/.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS := fuzz_request_head fuzz_http_text fuzz_sigv4 fuzz_body fuzz_xml_get_tag \
  fuzz_delete_objects fuzz_xml_key_decode fuzz_range fuzz_copy_source fuzz_meta_load fuzz_complete_upload \
  fuzz_complete_order
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: fuzz fuzz-smoke fuzz-regress fuzz-build

fuzz-build:
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DQS3_FUZZ=ON -DQS3_TESTS=OFF -DQS3_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target qs3_fuzz -j $(FUZZ_JOBS)

# Runs every regression input once; a crash fails the command.
fuzz-regress: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  [ -x $(FUZZ_BUILD)/fuzz/$$t ] || { echo "$$t: not built"; continue; }; \
	  files=$$(find fuzz/regressions/$$t -type f 2>/dev/null | sort); \
	  [ -n "$$files" ] || continue; \
	  mkdir -p $(FUZZ_BUILD)/fuzz-artifacts/$$t; \
	  log=$(FUZZ_BUILD)/fuzz-artifacts/$$t/regress.log; \
	  if $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$t $$files > $$log 2>&1; then \
	    echo "$$t: $$(echo $$files | wc -w) regression inputs pass"; \
	  else tail -n 40 $$log; exit 1; fi; \
	done

# Every target runs even after one has found something; the command fails at
# the end, naming the targets with findings.
define fuzz_run
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  [ -x $(FUZZ_BUILD)/fuzz/$$t ] || { echo "$$t: not built"; continue; }; \
	  mkdir -p $(FUZZ_BUILD)/fuzz-corpus/$$t $(FUZZ_BUILD)/fuzz-artifacts/$$t; \
	  case $$t in fuzz_xml*|fuzz_delete_objects|fuzz_complete_*) dict=fuzz/dict/xml.dict;; \
	    *) dict=fuzz/dict/http.dict;; esac; \
	  echo "== $$t for $(1) s"; \
	  $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -dict=$$dict -artifact_prefix=$(FUZZ_BUILD)/fuzz-artifacts/$$t/ \
	    $(FUZZ_BUILD)/fuzz-corpus/$$t fuzz/corpus/$$t > $(FUZZ_BUILD)/fuzz-artifacts/$$t/log 2>&1 \
	    || { grep -E 'fuzz check failed|ERROR|SUMMARY|Test unit written' $(FUZZ_BUILD)/fuzz-artifacts/$$t/log; \
	         failed="$$failed $$t"; continue; }; \
	  grep -E '^#[0-9]+.*DONE' $(FUZZ_BUILD)/fuzz-artifacts/$$t/log | tail -n 1; \
	done; \
	[ -z "$$failed" ] || { echo "findings in:$$failed"; exit 1; }
endef

fuzz: fuzz-build
	$(call fuzz_run,$(FUZZ_SECONDS))

fuzz-smoke: fuzz-regress
	$(call fuzz_run,$(FUZZ_SMOKE_SECONDS))
