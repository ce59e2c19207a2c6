# Front door: `make` builds and runs the check build; `make test` runs every registered test.
BUILD    ?= build
PACKAGES := g++ cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev libbenchmark-dev

.PHONY: all check test build deps clean host plugin

all: check

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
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

test: build host plugin
	cd $(BUILD) && ctest --output-on-failure

# The pinned host application for the host-e2e test, into $(BUILD)/host/ (npm ci; nothing when already there).
# host-e2e also drives the host interactively in tmux.
PACKAGES += tmux
host:
	node tests/host/install.mjs $(BUILD)

# A local marketplace "lumbry" with the plugin "kiv" and this build's vorn (a copy: the host's install drops links).
MARKET := $(BUILD)/plugin-marketplace
plugin: build
	rm -rf $(MARKET) && mkdir -p $(MARKET)/.claude-plugin $(MARKET)/plugins
	cp -R plugin $(MARKET)/plugins/kiv && mkdir -p $(MARKET)/plugins/kiv/bin && cp $(BUILD)/vorn $(MARKET)/plugins/kiv/bin/vorn
	printf '%s\n' '{"name":"lumbry","owner":{"name":"vorn"},"plugins":[{"name":"kiv","source":"./plugins/kiv"}]}' \
	  > $(MARKET)/.claude-plugin/marketplace.json

clean:
	rm -rf $(BUILD)
