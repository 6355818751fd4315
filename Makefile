# The two Quick-start commands: `make demo` and `make test`.
SHELL := /bin/bash
CLI := build/release/halyard-cli
DEMO_IMAGE := build/demo/demo-ntfs.img
LOST_IMAGE := build/demo/lost-mbr.img

.PHONY: all deps release asan demo test test-release test-asan bench clean

all: release

deps:
	@tools/install-deps.sh

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

$(DEMO_IMAGE): demo/demo-ntfs.img.xz
	@mkdir -p $(dir $@)
	xz -dc $< > $@

$(LOST_IMAGE): tests/fixtures/images/lost-mbr.img.xz
	@mkdir -p $(dir $@)
	xz -dc $< > $@

# Deleted Recovery of the demo image: list what was found, then save it under ./recovered.
# Then Partition Recovery of a disk whose partition table was wiped (FAT16, FAT32, NTFS and
# exFAT partitions): the partitions found and ranked, then their files saved under
# ./recovered-partitions.
demo: release $(DEMO_IMAGE) $(LOST_IMAGE)
	$(CLI) info $(DEMO_IMAGE)
	@echo
	$(CLI) scan $(DEMO_IMAGE) --mode deleted
	@echo
	@mkdir -p recovered
	$(CLI) recover $(DEMO_IMAGE) --mode deleted --out recovered
	@echo
	$(CLI) partitions $(LOST_IMAGE)
	@echo
	$(CLI) scan $(LOST_IMAGE) --mode partition
	@echo
	@mkdir -p recovered-partitions
	$(CLI) recover $(LOST_IMAGE) --mode partition --out recovered-partitions

test-release: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

test: test-release test-asan

bench: release
	build/release/bench/halyard_bench

clean:
	rm -rf build
