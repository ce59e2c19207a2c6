# Front door: `make` builds and runs the check build; `make test` runs every registered test.
# `make windows` cross-builds the Windows executables; `make windows-test` runs them under Wine.
BUILD    ?= build
PACKAGES := g++ cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev libbenchmark-dev
WINDOWS_BUILD    ?= build-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev wine64
# A private Wine prefix under the build directory; Wine's own chatter is silenced.
WINE_ENV := WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine-prefix WINEARCH=win64 WINEDEBUG=-all

.PHONY: all check test build deps clean host windows windows-deps windows-test

all: check

deps windows-deps: PKGS = $(if $(filter windows-deps,$@),$(WINDOWS_PACKAGES),$(PACKAGES))
deps windows-deps:
	@missing=""; for p in $(PKGS); do \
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

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD)

check: build
	$(BUILD)/vorn-check

test: build host
	cd $(BUILD) && ctest --output-on-failure

# The pinned host application for the host-e2e test, into $(BUILD)/host/ (npm ci; nothing when already there).
# host-e2e also drives the host interactively in tmux.
PACKAGES += tmux
host:
	node tests/host/install.mjs $(BUILD)

windows: windows-deps
	@[ -f $(WINDOWS_BUILD)/build.ninja ] || cmake -S . -B $(WINDOWS_BUILD) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINDOWS_BUILD) --target vorn vorn-check vorn-tests

windows-test: windows
	@[ -f $(WINDOWS_BUILD)/wine-prefix/system.reg ] || { $(WINE_ENV) wineboot -i >/dev/null 2>&1; $(WINE_ENV) wineserver -w; }
	$(WINE_ENV) wine $(WINDOWS_BUILD)/vorn-check.exe
	$(WINE_ENV) wine $(WINDOWS_BUILD)/vorn-tests.exe

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
