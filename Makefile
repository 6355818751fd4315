# The two Quick-start commands: `make demo` and `make test`.
SHELL := /bin/bash
CLI := build/release/halyard-cli
DEMO_IMAGE := build/demo/demo-ntfs.img
DEMO_MEDIA := build/demo/demo-media.img
LOST_IMAGE := build/demo/lost-mbr.img

.PHONY: all deps release asan tsan demo app test test-release test-asan bench install package clean

all: release

deps:
	@tools/install-deps.sh

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

build/demo/%.img: demo/%.img.xz
	@mkdir -p $(dir $@)
	xz -dc $< > $@

$(LOST_IMAGE): tests/fixtures/images/lost-mbr.img.xz
	@mkdir -p $(dir $@)
	xz -dc $< > $@

# Deleted Recovery of the demo stick: list what was found, then save it under ./recovered.
# Then Digital Media Recovery of the formatted demo card: its pictures, sounds and clips found
# by their content and saved under ./recovered as well. Last, Partition Recovery of a disk whose
# partition table was wiped (FAT16, FAT32, NTFS and exFAT partitions): the partitions found and
# ranked, then their files saved under ./recovered-partitions.
# The thumbnail worker's test alone under ThreadSanitizer (the worker stopped mid-queue).
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

demo: release $(DEMO_IMAGE) $(DEMO_MEDIA) $(LOST_IMAGE)
	$(CLI) info $(DEMO_IMAGE)
	@echo
	$(CLI) scan $(DEMO_IMAGE) --mode deleted
	@echo
	@mkdir -p recovered
	$(CLI) recover $(DEMO_IMAGE) --mode deleted --out recovered
	@echo
	$(CLI) scan $(DEMO_MEDIA) --mode media
	@echo
	$(CLI) recover $(DEMO_MEDIA) --mode media --out recovered
	@echo
	$(CLI) partitions $(LOST_IMAGE)
	@echo
	$(CLI) scan $(LOST_IMAGE) --mode partition
	@echo
	@mkdir -p recovered-partitions
	$(CLI) recover $(LOST_IMAGE) --mode partition --out recovered-partitions
	@echo
	@echo "The desktop application: make app  (then \"Add disk image...\" and pick $(DEMO_IMAGE))"

# The desktop application, started with the demo images' folder as the place to pick from.
app: release $(DEMO_IMAGE) $(DEMO_MEDIA)
	HALYARD_IMAGE_DIR=$(CURDIR)/build/demo build/release/app/halyard

# Installs the two programs, the desktop entry, the icon, the AppStream metainfo, the polkit
# action, the man pages and the bash completion under PREFIX (as root; or into a scratch root
# with DESTDIR=...).
PREFIX ?= /usr/local
install: release
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# A Debian package of the same under /usr, in build/release/package.
package: release
	cpack --config build/release/CPackConfig.cmake -B build/release/package

test-release: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

test: test-release test-asan

bench: release
	build/release/bench/halyard_bench

clean:
	rm -rf build
