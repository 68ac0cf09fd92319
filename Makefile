# Development entry points. `make test` and `make demo` work on a fresh machine:
# both install the dependencies and the package first.
R ?= R
RSCRIPT ?= Rscript
JOBS ?= 2

.PHONY: deps install test demo check document bench fuzz fuzz-quick fuzz-api sanitize fuzz-sanitize valgrind-deps valgrind clean

deps:
	bash tools/install-deps.sh

install: deps
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) -e 'demo("korvat-analysis", package = "korvat", ask = FALSE, echo = TRUE)'

# Documentation is generated from the installed package, so no extra build tools
# are needed; reinstall afterwards so the new help pages are installed too.
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_installed)'
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch .

# R CMD check on a built tarball, in a folder outside the source tree.
CHECK_DIR ?= /tmp/korvat-check
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R) CMD build $(CURDIR) && MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual korvat_*.tar.gz

bench: install
	$(RSCRIPT) bench/bench.R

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

clean:
	rm -rf src/*.o src/*/*.o src/*.so
