# kelvo: `make run` starts the program on the current X display, `make test` runs every suite,
# `make bench` prints the benchmarks. Each installs what is missing and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-ui test-unit test-x11 bench clean

setup:
	@scripts/install-deps

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kelvo

test: build
	@status=0; \
	$(MAKE) --no-print-directory test-ui || status=1; \
	$(MAKE) --no-print-directory test-unit || status=1; \
	$(MAKE) --no-print-directory test-x11 || status=1; \
	exit $$status

test-ui:
	cd ui && npm run --silent check && npm test --silent && npm run --silent test:browser

test-unit:
	ctest --test-dir $(BUILD) --output-on-failure -L unit -j $(JOBS)

# Suites that need an X server and a session bus get private ones; they share one screen and
# keyboard, so they run one at a time. The program's own tests run on a desktop with a window
# manager, as users have: openbox, and the cases that meet its windows once more under xfwm4 with
# its compositor.
E2E_WINDOWS = AtRest|Startup|Screenshot|OverlayVeil|FastHand|Editor|Recording|VideoEditorE2E|Settings|UpdatesE2E

test-x11:
	@status=0; \
	scripts/x-session ctest --test-dir $(BUILD) --output-on-failure -L x11 || status=1; \
	scripts/x-session --wm openbox ctest --test-dir $(BUILD) --output-on-failure -L e2e || status=1; \
	scripts/x-session --wm xfwm4 ctest --test-dir $(BUILD) --output-on-failure -L e2e -R '$(E2E_WINDOWS)' || status=1; \
	exit $$status

bench: build
	scripts/x-session $(BUILD)/framework_bench
	scripts/x-session $(BUILD)/media_bench
	scripts/x-session $(BUILD)/grab_bench
	bench/screenshots.sh $(BUILD)/bench
	$(BUILD)/image_bench $(BUILD)/bench/desktop-1080p.png $(BUILD)/bench/desktop-4k.png
	scripts/x-session --one-monitor $(BUILD)/overlay_bench $(BUILD)/kelvo
	scripts/x-session $(BUILD)/overlay_bench $(BUILD)/kelvo
	scripts/x-session --wm openbox $(BUILD)/overlay_bench $(BUILD)/kelvo
	scripts/x-session --wm xfwm4 $(BUILD)/overlay_bench $(BUILD)/kelvo
	$(BUILD)/codec_bench
	scripts/x-session --one-monitor $(BUILD)/recorder_bench
	$(BUILD)/export_bench
	scripts/x-session --one-monitor $(BUILD)/video_export_bench
	$(BUILD)/tracker_bench
	$(BUILD)/tracking_job_bench
	scripts/x-session $(BUILD)/updates_bench
	cd ui && npx rolldown bench/effectsBench.ts --file $(abspath $(BUILD))/effects_bench.mjs --platform node --format esm >/dev/null
	node $(BUILD)/effects_bench.mjs

clean:
	rm -rf $(BUILD) ui/dist
