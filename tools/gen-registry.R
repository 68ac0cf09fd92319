# Writes src/routines/registry.cpp from the declarations in src/routines/call_frame.h:
# one .Call wrapper per declaration and the routine table, in the order of the
# declarations; and R/routines-generated.R, one R function per routine with
# named arguments.
#
# Usage (from anywhere):
#   Rscript tools/gen-registry.R          rewrite src/routines/registry.cpp
#   Rscript tools/gen-registry.R --check  exit 1 when it is out of date
#
# The wrappers have the form Rcpp::compileAttributes() gives: a random-number
# scope, Rcpp's typed conversion of every argument (so R users meet Rcpp's
# messages, "Expecting a single value: [extent=2]." and the like), and
# BEGIN_RCPP/END_RCPP so that a C++ exception reaches R as an error condition.
# Plain R, so that no Rcpp attributes (and no source scan of the whole tree) are
# needed.

args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- normalizePath(file.path(dirname(script), ".."))
header <- file.path(root, "src", "routines", "call_frame.h")
target <- file.path(root, "src", "routines", "registry.cpp")
r_target <- file.path(root, "R", "routines-generated.R")
no_rng_marker <- "// registry: no RNG scope"
args_marker <- "// registry: args "

fail <- function(...) {
  message("gen-registry: ", ...)
  quit(status = 2)
}

# Declarations of call_frame.h in file order: list(ret, name, types, params, rng).
read_declarations <- function(path) {
  lines <- readLines(path, warn = FALSE)
  decls <- list()
  text <- character()
  no_rng <- FALSE
  list_args <- NULL
  for (k in seq_along(lines)) {
    line <- trimws(lines[[k]])
    if (identical(line, no_rng_marker)) {
      no_rng <- TRUE
      next
    }
    if (startsWith(line, args_marker)) {
      list_args <- trimws(split_top_level(substring(line, nchar(args_marker) + 1L)))
      next
    }
    if (!length(text) && (!nzchar(line) || startsWith(line, "//") || startsWith(line, "#"))) next
    code <- trimws(sub("//.*$", "", line))
    text <- c(text, code)
    if (!grepl(";$", code)) next
    d <- parse_declaration(paste(text, collapse = " "), k, !no_rng)
    if (!is.null(list_args) && (length(d$params) != 1L || d$types != "Rcpp::List"))
      fail(path, " line ", k, ": '", args_marker, "...' precedes a routine that does not take ",
           "one Rcpp::List")
    d$list_args <- list_args
    decls[[length(decls) + 1L]] <- d
    text <- character()
    no_rng <- FALSE
    list_args <- NULL
  }
  if (length(text)) fail(path, ": a declaration is not closed by ';'")
  if (no_rng) fail(path, ": '", no_rng_marker, "' is not followed by a declaration")
  names(decls) <- vapply(decls, `[[`, "", "name")
  dup <- unique(names(decls)[duplicated(names(decls))])
  if (length(dup)) fail(path, ": routine declared twice: ", paste(dup, collapse = ", "))
  decls
}

parse_declaration <- function(text, line, rng) {
  text <- gsub("\\s+", " ", sub(";$", "", trimws(text)))
  if (grepl(";", text, fixed = TRUE) || lengths(regmatches(text, gregexpr("[()]", text))) != 2L)
    fail("call_frame.h line ", line, ": write one plain declaration per statement: ", text)
  parts <- regmatches(text, regexec("^(.+?) ([A-Za-z_][A-Za-z0-9_]*) ?\\((.*)\\)$", text))[[1]]
  if (!length(parts)) fail("call_frame.h line ", line, ": not a function declaration: ", text)
  params <- trimws(split_top_level(parts[[4]]))
  params <- params[nzchar(params) & params != "void"]
  if (any(grepl("=", params, fixed = TRUE)))
    fail("call_frame.h line ", line, ": ", parts[[3]], " has a default value; .Call passes every argument")
  typed <- regmatches(params, regexec("^(.+[^ ]) ?\\b([A-Za-z_][A-Za-z0-9_]*)$", params))
  bad <- lengths(typed) == 0L
  if (any(bad)) fail("call_frame.h line ", line, ": ", parts[[3]], ": parameter without a type and a name: ",
                     paste(params[bad], collapse = ", "))
  list(ret = parts[[2]], name = parts[[3]],
       types = trimws(vapply(typed, `[[`, "", 2)), params = vapply(typed, `[[`, "", 3), rng = rng)
}

# Splits a parameter list at the commas outside template brackets.
split_top_level <- function(s) {
  chars <- strsplit(s, "")[[1]]
  depth <- cumsum((chars == "<") - (chars == ">"))
  cuts <- which(chars == "," & depth == 0L)
  if (!length(cuts)) return(s)
  substring(s, c(1L, cuts + 1L), c(cuts - 1L, nchar(s)))
}

wrapper <- function(d) {
  sym <- paste0("_korvat_", d$name)
  formals <- paste0("SEXP ", d$params, "SEXP", collapse = ", ")
  if (!length(d$params)) formals <- ""
  call <- sprintf("%s(%s)", d$name, paste(d$params, collapse = ", "))
  void <- identical(d$ret, "void")
  c(sprintf("RcppExport SEXP %s(%s) {", sym, formals),
    "BEGIN_RCPP",
    if (!void) "    Rcpp::RObject rcpp_result_gen;",
    if (d$rng) "    Rcpp::RNGScope rcpp_rngScope_gen;",
    sprintf("    Rcpp::traits::input_parameter< %s >::type %s(%sSEXP);", d$types, d$params, d$params),
    "    try {",
    if (void) c(sprintf("        %s;", call), "        return R_NilValue;")
    else c(sprintf("        rcpp_result_gen = Rcpp::wrap(%s);", call), "        return rcpp_result_gen;"),
    "    } catch (const korvat::InputError& e) {",
    "        throw Rcpp::exception(e.what());",
    "    }",
    "END_RCPP",
    "}",
    "")
}

generate <- function(decls) {
  entries <- vapply(decls, function(d)
    sprintf("    {\"_korvat_%s\", (DL_FUNC)&_korvat_%s, %d},", d$name, d$name, length(d$params)), "")
  c("// Generated by tools/gen-registry.R from src/routines/call_frame.h: do not edit",
    "// by hand. A routine is added by its declaration there; `make registry`",
    "// rewrites this file (make install fails while it is out of date).",
    "//",
    "// Registered .Call wrappers and the routine table.",
    "//",
    "// Each wrapper has the standard Rcpp form: a random-number scope (unless",
    "// call_frame.h marks the routine), typed conversion of every argument, and",
    "// BEGIN_RCPP/END_RCPP so that any C++ exception reaches R as an error",
    "// condition carrying its message; the plain core's refusals",
    "// (korvat::InputError) become the Rcpp exception the routines' own checks",
    "// raise, so R sees one class whichever layer refused. No routine is found",
    "// by dynamic lookup.",
    "#include \"rcpp_eigen.h\"",
    "#include <R_ext/Rdynload.h>",
    "",
    "#include \"../errors/fail.h\"",
    "#include \"call_frame.h\"",
    "",
    unlist(lapply(decls, wrapper), use.names = FALSE),
    "static const R_CallMethodDef CallEntries[] = {",
    unname(entries),
    "    {NULL, NULL, 0}",
    "};",
    "",
    "RcppExport void R_init_korvat(DllInfo* dll) {",
    "    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);",
    "    R_useDynamicSymbols(dll, FALSE);",
    "}")
}

# The R function of a routine: native_<name>() with the routine's parameters
# as arguments (for a routine of one named list, the list's elements with
# their defaults), calling it through call_native().
r_wrapper <- function(d) {
  fname <- paste0("native_", sub("^cpp_", "", d$name))
  sym <- paste0("`_korvat_", d$name, "`")
  if (!is.null(d$list_args)) {
    names <- trimws(sub("=.*$", "", d$list_args))
    formals <- paste(d$list_args, collapse = ", ")
    body <- sprintf("call_native(%s, list(%s))", sym,
                    paste(sprintf("%s = %s", names, names), collapse = ", "))
  } else {
    formals <- paste(d$params, collapse = ", ")
    body <- sprintf("call_native(%s%s)", sym,
                    if (length(d$params)) paste0(", ", paste(d$params, collapse = ", ")) else "")
  }
  c(sprintf("%s <- function(%s)", fname, formals), paste0("  ", body), "")
}

generate_r <- function(decls)
  c("# Generated by tools/gen-registry.R from src/routines/call_frame.h: do not edit",
    "# by hand (`make registry` rewrites it; make install fails while it is out of",
    "# date). One function per native routine, with its parameters as arguments.",
    "",
    unlist(lapply(decls, r_wrapper), use.names = FALSE))

decls <- read_declarations(header)
if (!length(decls)) fail(header, ": no declarations found")
out <- generate(decls)
r_out <- generate_r(decls)
# the R file's lines as written and read back (a wrapper of many arguments
# may wrap)
r_out <- unlist(lapply(strsplit(r_out, "\n", fixed = TRUE), function(x) if (length(x)) x else ""))
current <- if (file.exists(target)) readLines(target, warn = FALSE) else character()
r_current <- if (file.exists(r_target)) readLines(r_target, warn = FALSE) else character()
if (check) {
  if (!identical(current, unname(out)) || !identical(r_current, r_out)) {
    message("src/routines/registry.cpp or R/routines-generated.R is out of date with ",
            "src/routines/call_frame.h: run `make registry` (Rscript tools/gen-registry.R) and ",
            "commit them")
    quit(status = 1)
  }
} else {
  if (identical(current, unname(out))) {
    # left untouched, so that make sees nothing to rebuild
    cat(sprintf("gen-registry: %s is up to date (%d routines)\n", target, length(decls)))
  } else {
    writeLines(out, target)
    cat(sprintf("gen-registry: wrote %s (%d routines)\n", target, length(decls)))
  }
  if (!identical(r_current, r_out)) {
    writeLines(r_out, r_target)
    cat(sprintf("gen-registry: wrote %s\n", r_target))
  }
}
