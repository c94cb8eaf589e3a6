# The long soak, included by the top-level Makefile. Never part of `make test`.
#   make soak                       32 clients for 60 s, then 40 for 20 s
#   make soak SOAK_ARGS="--auth"    the same with every request signed
.PHONY: soak
SOAK_PHASES ?= --phase 32:60 --phase 40:20
SOAK_ARGS ?=

soak: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target soak_driver -j $(JOBS)
	./$(BUILD)/tests/soak/soak_driver $(SOAK_PHASES) --max-requests 3000000 $(SOAK_ARGS)
