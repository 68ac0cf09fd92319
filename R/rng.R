# Simulations that must be reproducible from their own seed without touching
# the session's random numbers: `setup` sets the generator (kind and seed or
# state), `expr` is evaluated after it, and the session's generator kind and
# state are restored on the way out.
with_rng <- function(setup, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(kind[1], kind[2], kind[3]))
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  })
  setup()
  expr
}
