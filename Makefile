# kelvo: `make run` starts the program on the current X display, `make test` runs every suite,
# `make bench` prints the benchmarks. Each installs what is missing and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-ui test-unit test-x11 test-wayland build-asan test-asan stress bench clean

setup:
	@scripts/install-deps

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kelvo

test: build
	@status=0; rm -rf $(RETRY_LOGS); \
	$(MAKE) --no-print-directory test-ui || status=1; \
	$(MAKE) --no-print-directory test-unit || status=1; \
	$(MAKE) --no-print-directory test-x11 || status=1; \
	$(MAKE) --no-print-directory test-wayland || status=1; \
	scripts/retried-cases $(RETRY_LOGS)/*.log; \
	exit $$status

test-ui:
	cd ui && npm run --silent check && npm test --silent && npm run --silent test:browser

test-unit:
	ctest --test-dir $(BUILD) --output-on-failure -L unit -j $(JOBS)

# Suites that need an X server and a session bus get private ones; they share one screen and
# keyboard, so they run one at a time. The program's own tests run on a desktop with a window
# manager, as users have: openbox, and the cases that meet its windows once more under xfwm4 with
# its compositor.
# A case of the real program that fails is run once more before it counts: its timing rides on
# WebKit's and the window manager's, which a busy machine stretches.
# Each such run keeps its output in $(RETRY_LOGS), named by its session, and `make test` ends with
# the cases that needed their retry.
E2E_RETRY = --repeat until-pass:2
RETRY_LOGS = $(abspath $(BUILD))/retry-logs
e2e_log = -O $(RETRY_LOGS)/$(1).log
# The screens the layout cases run on (scripts/x-session --layout); each case skips in the others.
LAYOUTS = 4k 4k-hd two three uncovered
E2E_WINDOWS = AtRest|Startup|Screenshot|OverlayVeil|FastHand|Editor|Recording|VideoEditorE2E|VideoPlayback|Settings|UpdatesE2E|PageRecovery

test-x11:
	@status=0; mkdir -p $(RETRY_LOGS); \
	scripts/x-session ctest --test-dir $(BUILD) --output-on-failure -L x11 || status=1; \
	scripts/x-session --wm openbox ctest --test-dir $(BUILD) --output-on-failure -L e2e $(E2E_RETRY) \
	  $(call e2e_log,openbox) || status=1; \
	scripts/x-session --wm xfwm4 ctest --test-dir $(BUILD) --output-on-failure -L e2e -R '$(E2E_WINDOWS)' $(E2E_RETRY) \
	  $(call e2e_log,xfwm4) || status=1; \
	for layout in $(LAYOUTS); do \
	  scripts/x-session --layout $$layout --wm openbox ctest --test-dir $(BUILD) --output-on-failure -L layouts $(E2E_RETRY) \
	    $(call e2e_log,layout-$$layout) || status=1; \
	done; \
	exit $$status

# Suites that need a Wayland desktop run in a headless GNOME session of their own (two virtual
# monitors, PipeWire, the portals), one at a time as the X suites do.
test-wayland:
	scripts/wayland-session --writable $(BUILD)/Testing ctest --test-dir $(BUILD) --output-on-failure -L wayland

# AddressSanitizer's build, in a folder of its own. Its reports go to files, one per process, that
# are looked for afterwards: a report in a program the tests start need not fail a test. Leaks are
# not looked for: GTK, GLib and fontconfig keep what they allocate until the end.
ASAN_BUILD ?= build-asan
ASAN_REPORTS = $(abspath $(ASAN_BUILD))/asan-reports
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:log_path=$(ASAN_REPORTS)/report
E2E_CAPTURE = AtRest|Startup|Screenshot|OverlayVeil|FastHand
asan_reports = found=$$(find $(ASAN_REPORTS) -type f 2>/dev/null); \
	if [ -n "$$found" ]; then echo "AddressSanitizer reported:"; for f in $$found; do echo "==> $$f"; cat "$$f"; done; status=1; fi

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DKELVO_SANITIZE=address >/dev/null
	@ASAN_OPTIONS=detect_leaks=0 cmake --build $(ASAN_BUILD) -j $(JOBS)

# The X suites and the capture cases of the real program under AddressSanitizer.
test-asan: build-asan
	@rm -rf $(ASAN_REPORTS); mkdir -p $(ASAN_REPORTS); status=0; \
	$(ASAN_ENV) scripts/x-session ctest --test-dir $(ASAN_BUILD) --output-on-failure -L x11 || status=1; \
	$(ASAN_ENV) scripts/x-session --wm openbox ctest --test-dir $(ASAN_BUILD) --output-on-failure -L e2e \
	  -R '$(E2E_CAPTURE)' $(E2E_RETRY) || status=1; \
	$(asan_reports); exit $$status

# Hundreds of rounds under AddressSanitizer: the frozen frame's covers, then Print in the real
# program (scripts/print-stress). `make stress COVER_ROUNDS=50 PRINTS=20` for a short one.
COVER_ROUNDS ?= 500
PRINTS ?= 200
stress: build-asan
	@rm -rf $(ASAN_REPORTS); mkdir -p $(ASAN_REPORTS); status=0; \
	$(ASAN_ENV) scripts/x-session $(ASAN_BUILD)/desktop_x11_tests --gtest_filter='FrameCoverTest.*' \
	  --gtest_repeat=$(COVER_ROUNDS) --gtest_break_on_failure --gtest_brief=1 || status=1; \
	scripts/x-session --wm openbox scripts/print-stress $(ASAN_BUILD)/kelvo $(PRINTS) || status=1; \
	$(asan_reports); exit $$status

# Every benchmark runs to its end: one that fails says why, the rest still run, and the target
# fails at the end naming them.
bench: build
	@failed=""; \
	run() { echo "==> $$*"; "$$@" || { echo "==> failed with status $$?: $$*"; failed="$$failed|$$*"; }; }; \
	run scripts/x-session $(BUILD)/framework_bench; \
	run scripts/x-session $(BUILD)/media_bench; \
	run scripts/x-session --one-monitor $(BUILD)/playback_bench; \
	run scripts/x-session $(BUILD)/grab_bench; \
	run bench/screenshots.sh $(BUILD)/bench; \
	run $(BUILD)/image_bench $(BUILD)/bench/desktop-1080p.png $(BUILD)/bench/desktop-4k.png; \
	run scripts/x-session --one-monitor $(BUILD)/overlay_bench $(BUILD)/kelvo; \
	run scripts/x-session $(BUILD)/overlay_bench $(BUILD)/kelvo; \
	run scripts/x-session --wm openbox $(BUILD)/overlay_bench $(BUILD)/kelvo; \
	run scripts/x-session --wm xfwm4 $(BUILD)/overlay_bench $(BUILD)/kelvo; \
	run scripts/wayland-session $(BUILD)/wayland_overlay_bench $(BUILD)/kelvo $(BUILD)/colour_window; \
	run scripts/x-session --wm openbox $(BUILD)/editor_bench $(BUILD)/kelvo; \
	run scripts/x-session --wm openbox $(BUILD)/memory_bench $(BUILD)/kelvo; \
	run $(BUILD)/codec_bench; \
	run scripts/x-session --one-monitor $(BUILD)/recorder_bench; \
	run $(BUILD)/export_bench; \
	run $(BUILD)/export_frame_bench; \
	run scripts/x-session --one-monitor $(BUILD)/video_export_bench; \
	run $(BUILD)/tracker_bench; \
	run $(BUILD)/tracking_job_bench; \
	run scripts/x-session $(BUILD)/updates_bench; \
	run sh -c 'cd ui && npx rolldown bench/effectsBench.ts --file $(abspath $(BUILD))/effects_bench.mjs --platform node --format esm >/dev/null'; \
	run node $(BUILD)/effects_bench.mjs; \
	if [ -n "$$failed" ]; then echo "benchmarks that failed:"; echo "$$failed" | tr '|' '\n' | sed '/^$$/d; s/^/  /'; exit 1; fi

clean:
	rm -rf $(BUILD) ui/dist
