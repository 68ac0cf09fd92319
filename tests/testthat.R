library(testthat)
library(korvat)

test_check("korvat")
