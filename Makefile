# Development entry points. `make test` and `make demo` work on a fresh machine:
# both install the dependencies and the package first.
R ?= R
RSCRIPT ?= Rscript
JOBS ?= 2
# pipefail for the install's compiler log, which is written through tee
SHELL := /bin/bash

.PHONY: deps registry depend install test test-all demo check document bench fuzz fuzz-quick fuzz-api sanitize fuzz-sanitize valgrind-deps valgrind site-deps site site-check clean FORCE

# --strip drops the debug information R's default -g puts in the shared
# library (32 of the 33 MB an unstripped copy takes). GNU strip's
# --strip-debug keeps the symbol table, so backtraces still name functions and
# R CMD check can still inspect the compiled code (R's default,
# --strip-unneeded, removes it).
STRIP_SHARED ?= strip --strip-debug
INSTALL_FLAGS ?= --no-multiarch --strip
INSTALL_PKG = MAKEFLAGS=-j$(JOBS) R_STRIP_SHARED_LIB="$(STRIP_SHARED)" $(R) CMD INSTALL $(INSTALL_FLAGS) .

deps:
	bash tools/install-deps.sh

# The native routines' wrappers and table (src/routines/registry.cpp), written from
# their declarations in src/routines/call_frame.h; install fails while they differ.
registry:
	$(RSCRIPT) tools/gen-registry.R

# The objects' header dependencies in src/Makevars, from the sources' includes;
# install fails while they are out of date.
depend:
	$(RSCRIPT) tools/gen-deps.R

# Installs the package with its rendered vignettes. R CMD INSTALL from the
# source tree installs no vignette output, and R CMD build would compile the
# package once more to render them; so the package is installed, the vignettes
# are rendered with it into inst/doc (a build folder, not committed), and the
# tree installed again, which compiles nothing. Without pandoc the vignettes
# are left out, with one message. The compiler's output is kept in
# .make/build.log, which must hold no warning from the package's own files
# (tools/check-build-log.sh).
#
# The install is skipped when nothing it reads changed since the last one into
# the same library: the stamp .make/installed is newer than every file below
# and names the library (R's first library path: R_LIBS, or the default) the
# package went to, and the package is still there.
STAMP := .make/installed
BUILD_LOG := .make/build.log
SOURCES := $(shell find R src man vignettes inst data DESCRIPTION NAMESPACE -type f \
  ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -path 'inst/doc/*' 2>/dev/null)
# asked of R once per make run, and only when a rule needs it
R_LIB = $(eval R_LIB := $(shell $(RSCRIPT) -e 'cat(.libPaths()[1])'))$(R_LIB)
stamp_current = $(and $(wildcard $(R_LIB)/korvat/DESCRIPTION),$(filter $(R_LIB),$(shell cat $(STAMP) 2>/dev/null)))

install: $(STAMP)
	@:

$(STAMP): $(SOURCES) $(if $(stamp_current),,FORCE)
	bash tools/install-deps.sh
	RSCRIPT="$(RSCRIPT)" bash tools/check-makevars.sh
	bash tools/check-layers.sh
	RSCRIPT="$(RSCRIPT)" bash tools/check-registry.sh
	rm -rf inst/doc $(STAMP)
	mkdir -p $(dir $(STAMP))
	set -o pipefail; $(INSTALL_PKG) 2>&1 | tee $(BUILD_LOG)
	bash tools/check-build-log.sh $(BUILD_LOG)
	@status=0; $(RSCRIPT) tools/build-vignettes.R inst/doc || status=$$?; \
	if [ $$status -eq 0 ]; then $(INSTALL_PKG) > /dev/null && rm -rf inst/doc && echo "korvat: installed with its vignettes"; \
	elif [ $$status -ne 2 ]; then exit $$status; fi
	@echo "$(R_LIB)" > $(STAMP)

FORCE:

# The test suite runs on at most 2 threads (tools/run-tests.R); the fuzz
# campaigns and the long combination runs only with KORVAT_TEST_ALL=true,
# which test-all sets (CI runs test-all).
test: install
	$(RSCRIPT) tools/run-tests.R

test-all: install
	KORVAT_TEST_ALL=true $(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) -e 'demo("korvat-analysis", package = "korvat", ask = FALSE, echo = TRUE)'

# Documentation is generated from the installed package, so no extra build tools
# are needed; reinstall afterwards so the new help pages are installed too.
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_installed)'
	$(MAKE) install

# R CMD check on a built tarball (vignettes rendered by R CMD build), in a
# folder outside the source tree; the check's own install is stripped as above.
# CHECK_ARGS=--no-tests skips the test suite (CI runs it separately).
CHECK_DIR ?= /tmp/korvat-check
CHECK_ARGS ?=
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && MAKEFLAGS=-j$(JOBS) $(R) CMD build $(CURDIR) && \
	  MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="$(STRIP_SHARED)" \
	  $(R) CMD check --no-manual --no-build-vignettes $(CHECK_ARGS) korvat_*.tar.gz

# The benchmark cases of bench/run.R at 2 threads; a CSV per run in
# bench/results/. BENCH_ARGS="--compare bench/results/<baseline>.csv" prints
# the ratios to a saved run.
BENCH_ARGS ?=
bench: install
	$(RSCRIPT) bench/run.R $(BENCH_ARGS)

# Malformed calls to every registered native routine; fails on a crash or on a
# registered routine the harness does not call.
FUZZ_CALLS ?= 100000
fuzz: install
	$(RSCRIPT) inst/fuzz/fuzz.R --calls $(FUZZ_CALLS) --strict

fuzz-quick: install
	$(RSCRIPT) inst/fuzz/fuzz.R --calls 3000

# Careless data fed to every exported function and method; prints the calls
# per function and every failure with the seed that rebuilds it.
API_CALLS ?= 20000
fuzz-api: install
	$(RSCRIPT) inst/fuzz/api-fuzz.R --calls $(API_CALLS)

sanitize: deps
	bash tools/sanitize.sh

# The full campaign against the instrumented build.
fuzz-sanitize: deps
	FUZZ_CALLS=$(FUZZ_CALLS) bash tools/sanitize.sh

# The native paths of the test suite under valgrind memcheck. valgrind is
# installed by its own step, only for this target.
valgrind-deps: deps
	bash tools/install-valgrind.sh

valgrind: valgrind-deps
	bash tools/valgrind.sh

# The documentation site (pkgdown) in docs/, from the installed package;
# pkgdown and headless Chromium are installed by their own step, only for these
# targets. site-check opens the pages in Chromium and checks links and figures.
site-deps: deps
	bash tools/install-site-deps.sh

site: install site-deps
	$(RSCRIPT) tools/site.R

site-check: site
	$(RSCRIPT) tools/site-check.R docs

clean:
	rm -rf src/*.o src/*/*.o src/*.so .make
