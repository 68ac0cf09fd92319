#' Pair scans on a cluster of R processes
#'
#' [gpc_counts()], [win_statistics()], [btd()], [gpc_power()] and
#' [gpc_sample_size()] take a `cluster` argument:
#' a cluster from the `parallel` package (anything [parallel::clusterApply()]
#' accepts: PSOCK workers on this or other hosts, MPI clusters, or the PSOCK
#' clusters of a scheduler's allocation). The pairs are then compared on the
#' workers: the row blocks of the scan are cut into one contiguous range per
#' worker, in proportion to its threads, each worker scans its range on its
#' own `threads` (by default its own [korvat_threads()]), returns one record
#' per block, and this R session adds the records up in block order. The
#' same functions take `cluster = "future"` for the workers of the current
#' [future::plan()] instead; see [korvat_backend()].
#'
#' @section Same results as one machine:
#' For a given `blocks`, results are the same bits as the in-process call with
#' that `blocks`, whatever the number of workers, their threads, or how the
#' blocks fall to the workers: every block sums its own pairs in the same
#' order, and the records are merged in block order. Counts and win
#' statistics are exact whatever `blocks` is. Without `blocks`, a cluster call
#' uses eight blocks per worker thread (at least 32), which differs from the
#' in-process default; pass `blocks` to compare a btd() fit on a cluster with
#' one on a single machine bit for bit.
#'
#' @section What runs on a cluster:
#' Every scan of [gpc_counts()] and [win_statistics()] (with strata, levels,
#' several groups, permutation and bootstrap inference, Gehan or
#' Kaplan-Meier scoring), and [btd()] fits of all pairs with the totals
#' engine. With Kaplan-Meier scoring the workers' sums of fractional pair
#' weights are added worker by worker, so results agree with a single
#' process to rounding (about 1e-15 relative) rather than to the bit, and the
#' curves' influence on the standard errors (`km_se = "curves"`, and the
#' pooled curve's influence in a btd() sandwich) is one scan run whole by the
#' first worker. Not yet: btd() with `strata`, explicit `pairs` or
#' `engine = "reference"`; these stop with an error of class
#' `korvat_error_cluster` before any data is sent.
#'
#' @section Checks and failures:
#' Before anything else, every worker is asked for its korvat version; a
#' worker that has another version, or cannot load korvat, stops the call with
#' an error of class `korvat_error_cluster_version` naming the worker (its
#' number and host) and both versions. A worker that fails during the call
#' stops it with an error of class `korvat_error_cluster_worker` naming the
#' worker and what it was doing (its row blocks, or its simulated trials;
#' the condition's `worker` field holds its number); nothing partial is
#' returned, and the other workers' answers are still collected, so the
#' cluster stays usable. A worker that dies (its process killed, its host
#' gone) is noticed on its own connection: the call waits on every worker's
#' connection at once, a quarter of a second at a time, so the error comes
#' within about a second of the death whatever the other workers are still
#' computing. That worker's connection is then booked as lost: the next call
#' on the same cluster stops at once with `korvat_error_cluster_broken`,
#' naming it; leave it out (`cl[-k]`) or make a new cluster. The data a call
#' leaves on the workers are removed when the call ends, also after an
#' error. A worker that hangs without closing its connection makes the call
#' wait until it answers, its connection closes, or the call is interrupted.
#'
#' @section Interrupts:
#' Ctrl-C (or a time limit of [setTimeLimit()]) stops a cluster call within
#' a quarter of a second, between messages: a message is never cut halfway
#' by an interrupt, and a time limit is checked just before each message is
#' read or written. The workers finish the task they were given. Their
#' answers are still owed to this R session: when the call ends it reads
#' those that arrive within a second ([gpc_power()] and [gpc_sample_size()],
#' whose trials go out in waves of about 0.2 seconds per worker, wait up to
#' three, so that parallel's own next [parallel::clusterCall()] gets its own
#' answers), and the next korvat call on the cluster reads the others before
#' it sends anything, so the cluster stays in step (a second Ctrl-C changes
#' nothing to that). A worker still busy two seconds into that next call
#' stops it with an error of class `korvat_error_cluster_busy`: wait and
#' call again, or make a new cluster. R checks a time limit also while it
#' reads a socket, so a limit that passes while a long answer is still
#' arriving can cut it: the worker is then booked as broken and the next
#' call says so (`korvat_error_cluster_broken`) rather than read a stream
#' out of step.
#'
#' @section Transport:
#' The messages go through parallel's node-level calls (the send and
#' receive that [parallel::clusterApply()] itself makes) rather than
#' through its public calls, which always send before they receive and
#' receive node by node: with them an interrupted call would leave its
#' answers for the next call to take as its own, and a dead worker would
#' give an unclassed error naming no worker and leave the others out of
#' step. A future plan ([korvat_backend()]) uses only the future package's
#' public calls.
#'
#' @section Functions of the caller on the workers:
#' [gpc_power()] runs `generate` on the workers. It is sent with the objects
#' and functions of the global environment it names, directly or through
#' the functions it calls (found with the globals package, as the future
#' package finds them), and the workers attach the packages it takes
#' functions from; what it reaches otherwise (through [get()] or a string)
#' must be passed through `...` or sent with [parallel::clusterExport()],
#' as the error of a worker that cannot find it says.
#'
#' @section Expected speed-up:
#' The scans cost a fixed time per pair per core, so the time of a call is
#' about `n (n - 1) / 2 x (time per pair) / (total worker threads)` plus the
#' transfers below, which grow only with `n`. On this package's benchmark
#' machine a pair costs about 3 ns to compare, 3.5 ns per evaluation of the
#' likelihood with its information, and about 100 ns in the covariance's
#' score pass; a btd() fit on 10^6 subjects (5 x 10^11 pairs, 7 evaluations)
#' then takes about 17 hours on one core, about 4 minutes on 8 hosts of 32
#' cores and under 40 seconds on 64 such hosts, most of it in the score pass;
#' win statistics take seconds there.
#' Two workers of one thread each run as fast as one process with two
#' threads; see `bench/README.md` in the sources for measured figures. A call
#' on a few thousand subjects is no faster on a cluster: every message costs
#' some milliseconds.
#'
#' @section What goes over the network:
#' With `W` workers, `n` subjects, `c` columns read by the hierarchy, `L`
#' levels, `B` blocks (8 bytes per double, 4 per integer; R's serialisation
#' adds some hundred bytes per message):
#' * once per call, to each worker: the version question, then the hierarchy's
#'   rules and data matrix, `8 n c` bytes;
#' * [gpc_counts()]: to each worker its block range; back, `8 (L + 3)` bytes
#'   per block. With `group`, also the scan of the pairs across the groups
#'   of [win_statistics()] below, once;
#' * [win_statistics()]: one scan of the pairs across the groups for each
#'   comparison (one per stratum with Kaplan-Meier scoring), every level in
#'   one visit, sending the row numbers of the subjects compared (`4 n`
#'   bytes) to each worker and receiving each subject's wins and losses per
#'   level and ties, `8 n (2 L + 1)` bytes, from each; a permutation test adds
#'   one scan of `16 n` bytes back per stratum, a bootstrap one scan per
#'   resample (its multiplicities, `8 n` bytes, go with it); the data matrix
#'   still goes once;
#' * [btd()] (totals engine, all pairs, no `strata`): the outcome totals come
#'   back once, `16 n` bytes from each worker; then the distinct covariate
#'   rows go to each worker once, `8 K p + 8 K + 4 n` bytes for `K` distinct
#'   rows of `p` covariates (`K` is at most `n`, and far less with categorical
#'   covariates). Each evaluation of the likelihood sends each worker only the
#'   coefficients, some 400 bytes with the message's framing, and receives one
#'   record per block of the distinct rows: the log-likelihood, gradient and
#'   information, `8 (1 + q + q^2)` bytes with `q = p + 1` parameters
#'   (`q = p` without ties). The covariance's per-subject score sums come
#'   back once, `8 n q` bytes in all, plus `8 q^2` bytes per block.
#'
#' So an iteration of a fit with p = 4 and ties on 8 workers of 32 threads
#' (2048 blocks by default) moves `8 x 400 + 2048 x 8 x 31`, about 0.5 MB,
#' however many subjects and pairs there are; the data sent once per call are
#' about `W x 8 n (c + p + 1.5)` bytes, 840 MB for a million subjects on 8
#' workers with c = 5 and p = 4: about 1 s at 10 Gbit/s, against minutes of
#' scanning.
#'
#' @examples
#' \dontrun{
#' # Two hosts reached over SSH (korvat installed on each, same version):
#' cl <- parallel::makePSOCKcluster(c("node1", "node2"))
#' fit <- btd(~ arm + age, data = registry, hierarchy = h, cluster = cl, threads = 32)
#' ws <- win_statistics(h, registry, group = "arm", cluster = cl, threads = 32)
#' parallel::stopCluster(cl)
#'
#' # Inside a Slurm allocation: one worker per allocated node, each using
#' # the cores the scheduler gave it.
#' nodes <- system("scontrol show hostnames \"$SLURM_JOB_NODELIST\"", intern = TRUE)
#' cl <- parallel::makePSOCKcluster(nodes)
#' cores <- as.integer(Sys.getenv("SLURM_CPUS_ON_NODE", "1"))
#' fit <- btd(~ arm + age + sex, data = registry, hierarchy = h, cluster = cl,
#'            threads = cores)
#' parallel::stopCluster(cl)
#'
#' # The same bits as one machine for the same blocks:
#' cl <- parallel::makePSOCKcluster(2)
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' identical(gpc_counts(h, korvat_trial, group = "arm", blocks = 64, cluster = cl),
#'           gpc_counts(h, korvat_trial, group = "arm", blocks = 64))
#' parallel::stopCluster(cl)
#' }
#' @name korvat_cluster
NULL
