# Benchmarks, included by the top-level Makefile. Never part of `make test`.
#   make bench            the side-by-side matrix (BENCH_QUICK=1: about a minute)
#   make bench-limits     the per-core limits of this machine
.PHONY: bench bench-limits

bench:
	@scripts/install-deps --bench
	@$(MAKE) --no-print-directory build
	@/usr/bin/python3 bench/scripts/matrix.py --build $(BUILD)
	@scripts/install-deps --cluster && /usr/bin/python3 bench/scripts/cluster.py --build $(BUILD)

bench-limits:
	@scripts/install-deps --bench
	@$(MAKE) --no-print-directory build
	@/usr/bin/python3 bench/scripts/matrix.py --build $(BUILD) --limits
