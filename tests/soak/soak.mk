# The long soak, included by the top-level Makefile. Never part of `make test`.
#   make soak                       32 clients for 60 s, then 40 for 20 s; then the
#                                   same load for 60 s through the load balancer of
#                                   scripts/cluster, and 60 s more with a backend killed
#   make soak SOAK_ARGS="--auth"    the in-process soak with every request signed
.PHONY: soak
SOAK_PHASES ?= --phase 32:60 --phase 40:20
SOAK_ARGS ?=
SOAK_CLUSTER_SECONDS ?= 60

soak: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target soak_driver quorvane-s3d -j $(JOBS)
	./$(BUILD)/tests/soak/soak_driver $(SOAK_PHASES) --max-requests 3000000 $(SOAK_ARGS)
	@scripts/install-deps --cluster
	QS3_CLUSTER_DIR=$(CURDIR)/$(BUILD)/cluster-soak /usr/bin/python3 tests/cluster/fixture.py with \
	  $(CURDIR)/$(BUILD)/quorvane-s3d -- /bin/sh -c '\
	    /usr/bin/python3 tests/cluster/soak.py $(CURDIR)/$(BUILD)/tests/soak/soak_driver --bucket soak \
	      --seconds $(SOAK_CLUSTER_SECONDS) && \
	    /usr/bin/python3 tests/cluster/soak.py $(CURDIR)/$(BUILD)/tests/soak/soak_driver --bucket soakkill \
	      --seconds $(SOAK_CLUSTER_SECONDS) --kill'
