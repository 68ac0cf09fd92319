# Development entry points. `make test` and `make demo` work on a fresh machine:
# both install the dependencies and the package first.
R ?= R
RSCRIPT ?= Rscript
JOBS ?= 2

.PHONY: deps install test demo check document bench fuzz fuzz-quick sanitize fuzz-sanitize clean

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

fuzz: install
	$(RSCRIPT) tools/fuzz.R --calls 60000

fuzz-quick: install
	$(RSCRIPT) tools/fuzz.R --calls 3000

sanitize: deps
	bash tools/sanitize.sh

# The full campaign against the instrumented build.
fuzz-sanitize: deps
	FUZZ_CALLS=60000 bash tools/sanitize.sh

clean:
	rm -rf src/*.o src/*/*.o src/*.so
