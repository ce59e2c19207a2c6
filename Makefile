# Front door: `make` builds vorn, the check build and the generated docs, and runs the check build; `make test`
# builds every target (tests, their helpers, benchmarks) and runs every registered test.
# `make windows` cross-builds the Windows executables; `make windows-test` runs them under Wine.
# `make bench` measures every vorn path beside its physical floor (docs/PERFORMANCE.md).
# Beyond them: `make sanitize` (ASan+UBSan), `make tsan` (ThreadSanitizer), `make fuzz` / `make fuzz-smoke`.
BUILD    ?= build
VERSION  := 1.9.1
PACKAGES := g++ cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev libbenchmark-dev
# g++ brings the sanitizer runtimes (libasan, libubsan, libtsan); libFuzzer comes with clang's runtime.
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev

# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS := 10
# One name per fuzz/<name>_fuzz.cpp; its seeds are in fuzz/corpus/<name>/.
FUZZERS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

# ASan, LeakSanitizer and TSan reports go to files, so that a report from any process (a vorn binary a test ran,
# whatever its exit status) fails the run. g++'s UBSan runtime ignores log_path beside ASan: it reports on stderr
# and ends the process with status 99, which no vorn command uses, so a test expecting 1 cannot mistake it.
SAN_LOGS  = $(CURDIR)/$(1)/sanitizer-logs
ASAN_ENV  = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$(call SAN_LOGS,build-asan)/asan \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=99
TSAN_ENV  = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(call SAN_LOGS,build-tsan)/tsan:suppressions=$(CURDIR)/tools/tsan-suppressions.txt

ASAN_CMAKE := -DVORN_SANITIZE=address,undefined -DCMAKE_UNITY_BUILD=ON
TSAN_CMAKE := -DVORN_SANITIZE=thread
FUZZ_CMAKE := -DCMAKE_CXX_COMPILER=clang++-19 -DVORN_FUZZ=ON

WINDOWS_BUILD    ?= build-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev wine64
# A private Wine prefix under the build directory; Wine's own chatter is silenced.
WINE_ENV := WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine-prefix WINEARCH=win64 WINEDEBUG=-all

.PHONY: all check test build build-all bench deps dist clean install host mcp-client codex sanitize tsan fuzz fuzz-smoke fuzz-build fuzz-one plugin windows windows-deps windows-dist windows-test

all: check

# The packages a target needs: PACKAGES, extended per target below (a target's variables reach its prerequisites).
# windows-deps: the cross build's packages instead, and npm (which fetches the SQLite source).
windows-deps: PACKAGES = $(WINDOWS_PACKAGES)
deps windows-deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ $@ = windows-deps ] && ! command -v npm >/dev/null; then missing="$$missing npm"; fi; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing Debian packages:$$missing"; \
	    echo "install them with: sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi

fuzz fuzz-smoke fuzz-build: PACKAGES += $(FUZZ_PACKAGES)

# What a first `make` needs: the tool, the check build, and the man page and completion that install and the plugin
# use. The tests, their helpers and the benchmarks wait for `make test`.
FIRST_TARGETS := vorn vorn-mcp vorn-check vorn-docs
# $(BUILD) and build-asan compile each target's sources in batches (CMake's unity build): a first build takes half
# the compile time, an edit recompiles its batch. The fuzz and Windows builds compile file by file, so CI builds
# both ways.
BUILD_CMAKE := -DCMAKE_UNITY_BUILD=ON
build: deps
	$(call build_in,$(BUILD),$(BUILD_CMAKE),--target $(FIRST_TARGETS))

build-all: deps
	$(call build_in,$(BUILD),$(BUILD_CMAKE))

check: build
	$(BUILD)/vorn-check

# vorn-bench and the vorn it starts, then the whole suite; the summary table comes last. Flags for vorn-bench go in
# BENCH_ARGS (e.g. BENCH_ARGS=--benchmark_filter=proc/), its scratch directory in VORN_BENCH_DIR.
bench: deps
	$(call build_in,$(BUILD),$(BUILD_CMAKE),--target vorn vorn-bench)
	$(BUILD)/vorn-bench $(BENCH_ARGS)

# host-e2e and host-plugin drive the host interactively in tmux; zsh runs the zsh completion's test; the bridge
# test runs vorn-bridge (built with the NATS C client) against Debian's NATS server.
test: PACKAGES += tmux zsh lintian nats-server libnats-dev libssl-dev openssl
test: build-all host mcp-client codex plugin
	cd $(BUILD) && ctest --output-on-failure

# The pinned host application for the host-e2e test, into $(BUILD)/host/ (npm ci; nothing when already there).
host:
	node tests/host/install.mjs $(BUILD)

# The pinned MCP client SDK for the mcp-client test, into $(BUILD)/mcp-client/ (npm ci; nothing when already there).
mcp-client:
	node tests/mcp/install.mjs $(BUILD)

# The pinned Codex CLI for the host-codex test, into $(BUILD)/codex-cli/ (npm ci; nothing when already there).
codex:
	node tests/codex/install.mjs $(BUILD)

windows: windows-deps
	@[ -f $(WINDOWS_BUILD)/build.ninja ] || cmake -S . -B $(WINDOWS_BUILD) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINDOWS_BUILD) --target vorn vorn-mcp vorn-faults vorn-check vorn-tests

# The Windows zip $(WINDOWS_ZIP): vorn.exe, vorn-mcp.exe, the README, the licence, and a Claude Code marketplace
# whose plugin's hooks run its own bin/vorn.exe (the host copies a plugin whole, so it carries the executable).
WINDOWS_ZIP := $(WINDOWS_BUILD)/vorn-$(VERSION)-windows-x64.zip
windows-dist: windows
	rm -rf $(WINDOWS_BUILD)/zip $(WINDOWS_ZIP)
	mkdir -p $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/.claude-plugin $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins
	cp $(WINDOWS_BUILD)/vorn.exe $(WINDOWS_BUILD)/vorn-mcp.exe README.md LICENSE packaging/THIRD-PARTY-NOTICES $(WINDOWS_BUILD)/zip/vorn/
	cp -R plugin $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins/kiv
	mkdir -p $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins/kiv/bin
	cp $(WINDOWS_BUILD)/vorn.exe $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins/kiv/bin/vorn.exe
	sed 's|/bin/vorn\\"|/bin/vorn.exe\\"|g' plugin/hooks/hooks.json > $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins/kiv/hooks/hooks.json
	printf '%s\n' '{"name":"lumbry","owner":{"name":"vorn"},"plugins":[{"name":"kiv","source":"./plugins/kiv"}]}' \
	  > $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/.claude-plugin/marketplace.json
	x86_64-w64-mingw32-strip $(WINDOWS_BUILD)/zip/vorn/vorn.exe $(WINDOWS_BUILD)/zip/vorn/vorn-mcp.exe \
	  $(WINDOWS_BUILD)/zip/vorn/claude-marketplace/plugins/kiv/bin/vorn.exe
	cd $(WINDOWS_BUILD)/zip && cmake -E tar cf ../$(notdir $(WINDOWS_ZIP)) --format=zip vorn
	@[ -f $(WINDOWS_BUILD)/wine-prefix/system.reg ] || { $(WINE_ENV) wineboot -i >/dev/null 2>&1; $(WINE_ENV) wineserver -w; }
	$(WINE_ENV) sh tests/windows-zip.sh $(WINDOWS_ZIP)

windows-test: windows
	@[ -f $(WINDOWS_BUILD)/wine-prefix/system.reg ] || { $(WINE_ENV) wineboot -i >/dev/null 2>&1; $(WINE_ENV) wineserver -w; }
	$(WINE_ENV) wine $(WINDOWS_BUILD)/vorn-check.exe
	$(WINE_ENV) wine $(WINDOWS_BUILD)/vorn-tests.exe

# Configures and builds directory $(1) with the cmake options $(2) (kept from the first configuration).
define build_in
	@[ -f $(1)/build.ninja ] || cmake -S . -B $(1) -G Ninja $(2)
	cmake --build $(1) $(3)
endef

# tools/run-sanitized.sh empties the log directory, runs the tests and fails on their status or on any report a
# process left in the log directory.
# The sanitized vorn-mcp is driven by the real MCP client too (its SDK installed beside that build).
sanitize: deps
	$(call build_in,build-asan,$(ASAN_CMAKE))
	node tests/mcp/install.mjs build-asan
	@sh tools/run-sanitized.sh "$(call SAN_LOGS,build-asan)" -- \
	  sh -c "cd build-asan && $(ASAN_ENV) ctest --output-on-failure -E '^host-'"

# ThreadSanitizer on the threaded tests and on both machines of the bridge test (vorn's most threaded process);
# tools/tsan-suppressions.txt says what it leaves out and why.
tsan: PACKAGES += nats-server libnats-dev libssl-dev openssl
tsan: deps
	$(call build_in,build-tsan,$(TSAN_CMAKE),--target vorn-check vorn-tests vorn vorn-bridge)
	@sh tools/run-sanitized.sh "$(call SAN_LOGS,build-tsan)" -- \
	  sh -c "$(TSAN_ENV) build-tsan/vorn-check && $(TSAN_ENV) build-tsan/vorn-tests harness && \
	         $(TSAN_ENV) node tests/bridge/run.mjs --build-dir build-tsan"

fuzz-build: deps
	$(call build_in,build-fuzz,$(FUZZ_CMAKE),--target $(FUZZERS:%=%_fuzz))

# Each target on a working copy of its corpus in build-fuzz/corpus/<name> (new finds are kept there between runs;
# merge good ones into fuzz/corpus/<name> with -merge=1). A crash leaves its input in build-fuzz/artifacts/.
fuzz: fuzz-build
	@for n in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$n build-fuzz/artifacts && \
	  if [ -d fuzz/corpus/$$n ]; then cp -R fuzz/corpus/$$n/. build-fuzz/corpus/$$n/; fi && \
	  $(MAKE) -s --no-print-directory fuzz-one NAME=$$n SECONDS_EACH=$(FUZZ_SECONDS) CORPORA=build-fuzz/corpus/$$n || exit 1; \
	done

# Each target for at most 10 s, seeded from the repository's corpus, which it only reads: new inputs go to a
# temporary directory that is removed afterwards.
fuzz-smoke: fuzz-build
	@for n in $(FUZZERS); do \
	  scratch=$$(mktemp -d) && mkdir -p build-fuzz/artifacts && \
	  $(MAKE) -s --no-print-directory fuzz-one NAME=$$n SECONDS_EACH=$(FUZZ_SMOKE_SECONDS) CORPORA="$$scratch $$([ -d fuzz/corpus/$$n ] && echo fuzz/corpus/$$n)"; \
	  status=$$?; rm -rf "$$scratch"; [ $$status = 0 ] || exit 1; \
	done

# One libFuzzer run; its log is kept in build-fuzz/logs and shown in full only when it fails.
fuzz-one:
	@log=build-fuzz/logs/$(NAME).log; mkdir -p build-fuzz/logs; \
	if build-fuzz/$(NAME)_fuzz -max_total_time=$(SECONDS_EACH) -timeout=10 -rss_limit_mb=2048 \
	     -artifact_prefix=build-fuzz/artifacts/$(NAME)- $(CORPORA) >$$log 2>&1; then \
	  echo "fuzz $(NAME): $$(grep -E '^Done [0-9]+ runs' $$log)"; \
	else \
	  echo "fuzz $(NAME): FAILED (log $$log)"; tail -n 80 $$log; exit 1; \
	fi

# A local marketplace "lumbry" with the plugin "kiv" and this build's vorn (a copy: the host's install drops links).
MARKET := $(BUILD)/plugin-marketplace
plugin: build
	rm -rf $(MARKET) && mkdir -p $(MARKET)/.claude-plugin $(MARKET)/plugins
	cp -R plugin $(MARKET)/plugins/kiv && mkdir -p $(MARKET)/plugins/kiv/bin && cp $(BUILD)/vorn $(MARKET)/plugins/kiv/bin/vorn
	printf '%s\n' '{"name":"lumbry","owner":{"name":"vorn"},"plugins":[{"name":"kiv","source":"./plugins/kiv"}]}' \
	  > $(MARKET)/.claude-plugin/marketplace.json

# `make install PREFIX=…` (default /usr/local; DESTDIR stages): vorn, vorn-mcp, the man pages, bash and zsh
# completion (generated from the command table by the build), Codex CLI's configuration in share/vorn/codex, and
# vorn-bridge when it was built.
PREFIX ?= /usr/local
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 \
	  $(DESTDIR)$(PREFIX)/share/bash-completion/completions $(DESTDIR)$(PREFIX)/share/zsh/site-functions
	install -m 755 $(BUILD)/vorn $(DESTDIR)$(PREFIX)/bin/vorn
	install -m 755 $(BUILD)/vorn-mcp $(DESTDIR)$(PREFIX)/bin/vorn-mcp
	install -m 644 $(BUILD)/share/vorn.1 $(DESTDIR)$(PREFIX)/share/man/man1/vorn.1
	install -m 644 docs/vorn-mcp.1 $(DESTDIR)$(PREFIX)/share/man/man1/vorn-mcp.1
	install -m 644 $(BUILD)/share/vorn.bash $(DESTDIR)$(PREFIX)/share/bash-completion/completions/vorn
	install -m 644 $(BUILD)/share/_vorn $(DESTDIR)$(PREFIX)/share/zsh/site-functions/_vorn
	cmake -D "VORN=$(PREFIX)/bin/vorn" -D "VORN_MCP=$(PREFIX)/bin/vorn-mcp" -D "OUT=$(DESTDIR)$(PREFIX)/share/vorn/codex" \
	  -P codex/configure.cmake
	@# vorn-bridge where it was built (`make build-all` with the NATS C client installed).
	if [ -x $(BUILD)/vorn-bridge ]; then \
	  install -m 755 $(BUILD)/vorn-bridge $(DESTDIR)$(PREFIX)/bin/vorn-bridge && \
	  install -m 644 docs/vorn-bridge.1 $(DESTDIR)$(PREFIX)/share/man/man1/vorn-bridge.1; \
	fi

# The Debian package $(BUILD)/vorn_$(VERSION)_amd64.deb (CPack), checked by lintian (no warning, no error).
# Both packages: vorn, and vorn-bridge (built with the NATS C client).
dist: PACKAGES += lintian libnats-dev libssl-dev
dist: build
	cmake --build $(BUILD) --target vorn-dist-files vorn-bridge
	rm -f $(BUILD)/vorn_*.deb $(BUILD)/vorn-bridge_*.deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on warning $(BUILD)/vorn_$(VERSION)_amd64.deb $(BUILD)/vorn-bridge_$(VERSION)_amd64.deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(WINDOWS_BUILD)
